#include "src/documents/printing.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/encoding.hpp"
#include "framework/headless_fixture.hpp"
#include "src/documents/print_native/test_pdfs.hpp"

namespace printing {
namespace {

using base::Json;

TEST(PrintTitle, FromTheHeaderOrDocument) {
  auto b64 = [](std::string_view s) { return base::base64_encode(s); };
  struct Case {
    std::optional<std::string> header;
    std::string title;
  };
  const Case cases[] = {
      {std::nullopt, "Document"},
      {b64("Quarterly report"), "Quarterly report"},
      {b64("年度报告"), "年度报告"},
      {"", ""},                                          // an empty value is an empty title
      {"UmVwb3J0", "Report"},                            // no padding needed
      {"UmVwb3J0MQ", "Document"},                        // its padding missing
      {"UmVwb3J0MQ==", "Report1"},
      {"UmVw b3J0", "Document"},                         // an inner space
      {"UmVwb3J0MR==", "Document"},                      // trailing bits not zero
      {b64("\xff\xfe"), "Document"},                     // not UTF-8
      {"UmVwb3J0\x80", "Document"},                      // a byte outside printable ASCII
      {"\tUmVwb3J0", "Document"},                        // TAB is allowed text, but no Base64
      {b64(std::string("a\r\nb\tc\0d", 8)), "a  b\tc d"},  // CR LF: two spaces; TAB stays
      {std::string(4100, 'A'), "Document"},              // too long, not decoded
      {std::string(4096, 'A'), std::string(3072, ' ')},  // the longest header: 3072 NULs
  };
  for (const Case& c : cases) {
    EXPECT_EQ(print_title(c.header ? &*c.header : nullptr), c.title) << (c.header ? *c.header : "<absent>");
  }
}

TEST(JobResult, MapsTheEntryAnswer) {
  std::array<char, 16> buffer{};
  EXPECT_EQ(job_result(0, buffer).text, "submitted");
  EXPECT_TRUE(job_result(0, buffer).ok);
  EXPECT_EQ(job_result(1, buffer).text, "cancelled");
  std::memcpy(buffer.data(), "it failed\0junk", 14);
  EXPECT_FALSE(job_result(-1, buffer).ok);
  EXPECT_EQ(job_result(-1, buffer).text, "it failed");
  EXPECT_EQ(job_result(7, buffer).text, "it failed");
  // Cut inside a multi-byte character, without a NUL in the buffer.
  const std::string cut = "abcdefghijklmn\xe5\xb9";
  std::memcpy(buffer.data(), cut.data(), 16);
  EXPECT_EQ(job_result(-1, buffer).text, "abcdefghijklmn\xEF\xBF\xBD");
}

// The command in a headless application: the native entry is a stand-in that the test holds
// open like a dialog, on the application's main thread.
std::promise<void>* g_entered = nullptr;
std::shared_future<int32_t>* g_answer = nullptr;
std::string g_title;

int32_t held_entry(const uint8_t*, uint64_t, const char* title, uint64_t owner, char* error, uint64_t size) {
  g_title = title;
  EXPECT_EQ(owner, 0u) << "a headless window has no owner for the dialog";
  g_entered->set_value();
  int32_t answer = g_answer->get();
  if (answer < 0) std::snprintf(error, size, "%s", "it failed");
  return answer;
}

class PrintCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    app.context.config.windows[0].create = true;
    app.start();
    main = app.handle->get_window("main");
    ASSERT_TRUE(main);
  }

  framework::Invoke call(const std::string& body, bool binary = true) {
    framework::Invoke c;
    c.command = "print_document";
    c.binary = binary;
    c.body.assign(body.begin(), body.end());
    c.headers.items.emplace_back("X-Office-Print-Title", base::base64_encode("Plan"));
    c.window_label = "main";
    c.core = app.handle->core_ptr();
    return c;
  }

  // The job releases its claim on the main thread right after it has answered: once a later
  // driver command has run there, the release has happened.
  bool dialog_open_after_job() {
    app.command(Json{{"op", "ping"}});
    return print_dialog_open();
  }

  std::string error_of(const framework::Reply& r) {
    return r.kind == framework::Reply::Kind::Error ? r.error : "<not an error: " + r.json.dump() + ">";
  }

  framework::testing::HeadlessApp app;
  std::optional<framework::Window> main;
};

TEST_F(PrintCommand, OneDialogAtATimeAndTheClaimComesBack) {
  std::promise<void> entered;
  std::promise<int32_t> answer;
  std::shared_future<int32_t> answer_future = answer.get_future().share();
  g_entered = &entered;
  g_answer = &answer_future;

  std::future<framework::Reply> first = std::async(std::launch::async, [&] {
    framework::Invoke c = call("%PDF-1.7 first");
    return print_document(c, *main, held_entry);
  });
  entered.get_future().wait();
  EXPECT_EQ(g_title, "Plan");
  EXPECT_TRUE(print_dialog_open());

  // While the first dialog is up, a second request is refused at once and changes nothing.
  framework::Invoke second = call("%PDF-1.7 second");
  EXPECT_EQ(error_of(print_document(second, *main, held_entry)), "A print dialog is already open.");
  EXPECT_TRUE(print_dialog_open());

  answer.set_value(1);
  framework::Reply r = first.get();
  ASSERT_EQ(r.kind, framework::Reply::Kind::Json);
  EXPECT_EQ(r.json, Json("cancelled"));
  EXPECT_FALSE(dialog_open_after_job());

  // Accepted again once the first has ended; a failure text passes through.
  for (int32_t status : {0, -1}) {
    std::promise<void> again;
    std::promise<int32_t> ready;
    ready.set_value(status);
    std::shared_future<int32_t> f = ready.get_future().share();
    g_entered = &again;
    g_answer = &f;
    framework::Invoke third = call("%PDF-1.7 third");
    framework::Reply reply = print_document(third, *main, held_entry);
    if (status == 0) {
      EXPECT_EQ(reply.json, Json("submitted"));
    } else {
      EXPECT_EQ(error_of(reply), "it failed");
    }
    EXPECT_FALSE(dialog_open_after_job());
  }
}

TEST_F(PrintCommand, ChecksComeInOrderBeforeAnyClaim) {
  auto entry = +[](const uint8_t*, uint64_t, const char*, uint64_t, char*, uint64_t) -> int32_t {
    ADD_FAILURE() << "the entry must not run";
    return 0;
  };
  framework::WindowConfig audience;
  audience.label = "presentation-audience";
  auto other = app.handle->create_window(audience);
  ASSERT_TRUE(other);
  framework::Invoke c = call("not a PDF", false);
  EXPECT_EQ(error_of(print_document(c, *other, entry)), "Only the document host can request printing.");
  c = call("not a PDF", false);
  EXPECT_EQ(error_of(print_document(c, *main, entry)), "Expected binary PDF data.");
  c = call("%PDF-1.7");
  c.body_truncated = true;
  EXPECT_EQ(error_of(print_document(c, *main, entry)), "The print document exceeds 256 MB.");
  for (const char* body : {"", "%PDF", "%pdf-1.7", " %PDF-1.7", "PDF-1.7"}) {
    c = call(body);
    EXPECT_EQ(error_of(print_document(c, *main, entry)), "Printing requires a PDF document.") << body;
  }
  EXPECT_FALSE(print_dialog_open());
}

TEST_F(PrintCommand, BodiesUpTo256MiBReachTheNativeRoutineWhole) {
  // Exactly 256 MiB passes and is loaded by the real routine, which stops at the dialog: this
  // application has no display.
  framework::Invoke c = call(print_native::testing::sized_pdf(kMaxPrintDocumentBytes));
  ASSERT_EQ(c.body.size(), kMaxPrintDocumentBytes);
  EXPECT_EQ(error_of(print_document(c, *main)),
            "Native printing failed (0x80004005): No display is available for the print dialog.");
  ASSERT_FALSE(dialog_open_after_job());
  // The bridge marks a body that it cut one byte past its limit.
  c = call("%PDF-");
  c.body_truncated = true;
  EXPECT_EQ(error_of(print_document(c, *main)), "The print document exceeds 256 MB.");
  c = call("%PDF-");
  c.body.resize(kMaxPrintDocumentBytes + 1);
  EXPECT_EQ(error_of(print_document(c, *main)), "The print document exceeds 256 MB.");
}

TEST_F(PrintCommand, RefusedPostReleasesTheClaim) {
  framework::Invoke c = call("%PDF-1.7");
  app.stop();
  framework::Reply r = print_document(c, *main, held_entry);
  EXPECT_EQ(r.kind, framework::Reply::Kind::Error);
  EXPECT_FALSE(r.error.empty());
  EXPECT_NE(r.error, "A print dialog is already open.");
  EXPECT_FALSE(print_dialog_open());
}

}  // namespace
}  // namespace printing
