#pragma once
// PDF loading for printing: the bytes become a document on a worker thread of its own, which
// hands any failure back to the caller, who waits for it.

#include <poppler.h>

#include <cstddef>
#include <cstdint>

#include "src/documents/print_native/gobject_ptr.hpp"
#include "src/documents/print_native/print_failure.hpp"

namespace print_native {

using PdfDocument = GObjectPtr<PopplerDocument>;

// Loads the PDF in `bytes`, which must stay alive and unchanged while the returned document
// lives: the document reads them in place. No password is given, so a document that needs one
// fails with kWrongPassword; a damaged one or one that is no PDF fails with
// kUnspecifiedFailure; both with the PDF library's text.
PrintResult<PdfDocument> load_pdf(const std::uint8_t* bytes, std::size_t size);

// A page's size in device-independent pixels (1/96 inch), single precision as pages report it.
struct PageSize {
  float width = 0;
  float height = 0;
};
PageSize page_size(PopplerPage* page);

// Page `index` of the document, or a failure naming it.
PrintResult<GObjectPtr<PopplerPage>> document_page(PopplerDocument* document, int index);

}  // namespace print_native
