#ifndef TARNWELL_PRINT_NATIVE_H
#define TARNWELL_PRINT_NATIVE_H
/* The native print entry of the desktop host: prints a PDF through the system print dialog on
 * the default printer. Call it on the main thread of the window system; it returns when the job
 * was handed to the print system, the user cancelled, or printing failed.
 *
 *   pdf, pdf_size       the PDF bytes (not NUL-terminated)
 *   title               the job title, UTF-8, NUL-terminated
 *   owner               the X11 id of the toplevel window that owns the dialog (0: none)
 *   error, error_size   the buffer for the failure text, written only on failure: at most
 *                       error_size - 1 bytes, then a NUL
 *
 * Returns 0 when the job was submitted, 1 when the user cancelled, -1 on failure. Nothing is
 * thrown out of it. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int32_t native_print_pdf(const uint8_t* pdf, uint64_t pdf_size, const char* title, uint64_t owner, char* error,
                         uint64_t error_size);

#ifdef __cplusplus
}
#endif

#endif
