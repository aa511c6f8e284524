// print_document through the headless driver of the real host: the bridge's body limit, the
// request checks and the native routine's failure texts. The headless host has no display, so
// a PDF that loads ends at the dialog with a text of its own.
#include <gtest/gtest.h>

#include "src/documents/print_native/test_pdfs.hpp"
#include "src/documents/printing.hpp"
#include "framework/core.hpp"
#include "src/host/host_test_app.hpp"

namespace {

using base::Json;
using host::testing::HostApp;

class PrintDocument : public ::testing::Test {
 protected:
  void SetUp() override { app.start(); }

  std::string print(const std::string& body, Json headers = Json::object(), const std::string& window = "main") {
    Json reply = app.invoke_bytes(window, "print_document", body, std::move(headers));
    return reply.value("ok", false) ? "<ok: " + reply["value"].dump() + ">" : HostApp::error_of(reply);
  }

  HostApp app;
};

TEST_F(PrintDocument, RequestChecksAndNativeFailures) {
  EXPECT_EQ(print("%PDF"), "Printing requires a PDF document.");
  EXPECT_EQ(print("<html>%PDF-1.7"), "Printing requires a PDF document.");
  EXPECT_EQ(HostApp::error_of(app.invoke("main", "print_document", Json::object())), "Expected binary PDF data.");

  // Exactly the five bytes: the checks pass and the native routine cannot load it.
  const std::string prefix = "Native printing failed (0x80004005): ";
  std::string text = print("%PDF-", {{"x-office-print-title", "bad title"}});
  EXPECT_TRUE(text.starts_with(prefix)) << text;
  EXPECT_GT(text.size(), prefix.size());

  EXPECT_EQ(print(print_native::testing::no_pages_pdf()), "Native printing failed (0x80070057): The PDF has no pages.");
  EXPECT_EQ(print(print_native::testing::black_pages_pdf({{612, 792}})),
            "Native printing failed (0x80004005): No display is available for the print dialog.");

  // Another window than a document window is refused first, whatever it sends.
  framework::WindowConfig audience;
  audience.label = "presentation-audience";
  ASSERT_TRUE(app.handle->create_window(audience));
  ASSERT_TRUE(app.wait_loaded("presentation-audience"));
  EXPECT_EQ(print("not a PDF", Json::object(), "presentation-audience"), "Only the document host can request printing.");
  app.settle();
  EXPECT_FALSE(printing::print_dialog_open());
}

TEST_F(PrintDocument, TheBridgeReadsAtMost256MiBAndOneByte) {
  // The bridge stops reading a body one byte past this limit and marks it cut; the command
  // answers such a body with its size error (the bodies themselves are tried at the command).
  EXPECT_EQ(app.handle->core_ptr()->body_limit("print_document"), printing::kMaxPrintDocumentBytes);
}

}  // namespace
