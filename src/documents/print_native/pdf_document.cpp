/*
 * Opens a PDF held in memory with Poppler and hands out its pages and their sizes. load_pdf gives
 * the caller an owned document; document_page borrows it and returns an owned page, which
 * page_size can measure. Failures leave as a code and a text instead of a GError.
 */
#include "src/documents/print_native/pdf_document.hpp"

#include <thread>

namespace print_native {

namespace {

PrintFailure load_failure(GError* error) {
  PrintFailure failure;
  // GError codes are unique only within their domain, so both are compared.
  failure.code = error->domain == POPPLER_ERROR && error->code == POPPLER_ERROR_ENCRYPTED ? kWrongPassword
                                                                                          : kUnspecifiedFailure;
  failure.text = error->message != nullptr ? error->message : "";
  return failure;
}

}  // namespace

PrintResult<PdfDocument> load_pdf(const std::uint8_t* bytes, std::size_t size) {
  if (bytes == nullptr && size > 0) return raise(kInvalidArgument, "The PDF bytes are missing.");
  // The worker replaces this value on either of its paths. It writes without a lock, which is
  // sound because join finishes before the result is read.
  PrintResult<PdfDocument> result = raise(kUnspecifiedFailure, "The PDF loader did not run.");
  // The worker only builds the document; the caller's thread uses it once the worker is done.
  std::thread worker([&] {
    // Wraps the caller's bytes without copying them, which is why they must outlive the document.
    GBytes* data = g_bytes_new_static(bytes, size);
    GError* error = nullptr;
    PopplerDocument* document = poppler_document_new_from_bytes(data, nullptr, &error);
    g_bytes_unref(data);
    if (document == nullptr) {
      result = std::unexpected(error != nullptr ? load_failure(error) : PrintFailure{kUnspecifiedFailure, {}});
      g_clear_error(&error);
      return;
    }
    result = adopt(document);
  });
  worker.join();
  return result;
}

PageSize page_size(PopplerPage* page) {
  double width = 0, height = 0;
  poppler_page_get_size(page, &width, &height);
  // Points (1/72 inch) to device-independent pixels.
  return {static_cast<float>(width * 96.0 / 72.0), static_cast<float>(height * 96.0 / 72.0)};
}

PrintResult<GObjectPtr<PopplerPage>> document_page(PopplerDocument* document, int index) {
  PopplerPage* page = index >= 0 && index < poppler_document_get_n_pages(document)
                          ? poppler_document_get_page(document, index)
                          : nullptr;
  // Indexes start at 0 but the text counts from 1, so index 0 is reported as page 1.
  if (page == nullptr) return raise(kUnspecifiedFailure, "The PDF page " + std::to_string(index + 1) + " cannot be read.");
  return adopt(page);
}

}  // namespace print_native
