// The report commands through the desktop host's dispatcher, driven as the page of a window on
// the headless backend, with the collector on loopback HTTPS.
#include <gtest/gtest.h>

#include "base/https_test_server.hpp"
#include "src/host/host_test_app.hpp"
#include "src/reporting/feedback.hpp"

namespace {

using base::Json;
using base::testing::HttpsTestServer;
using base::testing::ScopedEnv;
using base::testing::TempDir;
using host::testing::HostApp;

// An identity that the commands accept; the error cases leave it out or pass an empty string to
// reach the identity refusal.
const std::string kId = "client_0123456789-abcdef";

class ReportCommands : public ::testing::Test {
 protected:
  // The order matters: the server's origin goes into the settings, and the settings must be on the
  // builder before the app starts.
  void SetUp() override {
    ASSERT_TRUE(server.error().empty()) << server.error();
    // The canned answers show what each command passes on: `recorded_day` becomes the value of
    // report_activity and `feedback_id` that of submit_feedback, while the log's `id` is dropped
    // and the page gets null.
    server.set_routes({{"/api/v1/activity", {{"body", R"({"ok":true,"recorded_day":"2024-05-06"})"}}},
                       {"/api/v1/feedback", {{"body", R"({"ok":true,"feedback_id":"fb-42"})"}}},
                       {"/api/v1/logs", {{"body", R"({"ok":true,"id":9})"}}}});
    // The CA file lets the app's HTTPS client accept the test server's certificate.
    app.startup.builder.manage(std::make_shared<feedback::CollectorSettings>(
        feedback::CollectorSettings{.origin = server.origin(), .ca_file = HttpsTestServer::ca_file()}));
    app.start();
  }

  // Members are built in this order and destroyed in reverse. The server needs the folder's path,
  // and the app goes first at the end, while its collector still exists.
  TempDir root;
  HttpsTestServer server{root.path()};
  // Keeps proxy settings of the machine running the test from diverting the loopback requests.
  ScopedEnv no_proxy{"no_proxy", "*"};
  HostApp app;
};

TEST_F(ReportCommands, EachCommandPostsAndAnswersTheCallingWindow) {
  Json day = app.invoke("main", "report_activity", {{"input", {{"clientId", kId}, {"locale", "zh-CN"}}}});
  ASSERT_EQ(day["ok"], true) << day;
  EXPECT_EQ(day["value"], "2024-05-06");
  // The same report given positionally.
  EXPECT_EQ(app.invoke("main", "report_activity", {{"input", {kId, "zh-CN"}}})["value"], "2024-05-06");

  // The type is given by its Chinese label here; the posted body must carry the category `bug` for
  // it, which is checked below.
  Json receipt = app.invoke("main", "submit_feedback",
                            {{"input",
                              {{"title", "Saving"},
                               {"description", "It fails to save twice."},
                               {"type", "问题反馈"},
                               {"contact", ""},
                               {"clientId", kId},
                               {"locale", "zh-CN"}}}});
  ASSERT_EQ(receipt["ok"], true) << receipt;
  EXPECT_EQ(receipt["value"], "fb-42");

  // Positional order is source, message, stack, occurredAt, clientId. The sixth element, the
  // locale, is left out, so the posted body must hold an empty one.
  Json logged = app.invoke("main", "upload_error_log",
                           {{"input", {"window", "TypeError: x is undefined", "at f (app.js:1:2)", "2024-05-06T10:00:00Z", kId}}});
  ASSERT_EQ(logged["ok"], true) << logged;
  EXPECT_TRUE(logged["value"].is_null());

  auto posts = server.request_details();
  // Two activity reports, one feedback and one log, in the order of the calls. The indexes used
  // below rely on this count, so a mismatch ends the test here.
  ASSERT_EQ(posts.size(), 4u);
  // The app's own version goes into every report.
  for (const Json& post : posts) {
    // The server records a body as a string, so it has to be parsed before its fields can be
    // compared.
    Json body = Json::parse(post["body"].get<std::string>());
    EXPECT_EQ(body["version"], "1.8.1") << post;
    EXPECT_EQ(body["client_id"], kId);
    EXPECT_EQ(body["platform"], std::string(feedback::kPlatform));
  }
  // The keyed and the positional form must produce exactly the same body text.
  EXPECT_EQ(posts[0]["body"], posts[1]["body"]);
  EXPECT_EQ(Json::parse(posts[2]["body"].get<std::string>())["category"], "bug");
  EXPECT_EQ(Json::parse(posts[3]["body"].get<std::string>())["locale"], "");
}

TEST_F(ReportCommands, ArgumentAndInputErrors) {
  // Errors found while reading the arguments carry this prefix and those found by checking the
  // values do not, so the expected text also tells which stage refused the input.
  auto prefix = [](const char* command) {
    return std::string("invalid args `input` for command `") + command + "`: ";
  };
  const Json feedback_ok = {{"title", "t"}, {"description", "0123456789"}, {"type", "bug"}, {"contact", ""}};
  // The braces decide the JSON type: `{{"clientId", kId}}` is a list of key and value pairs and
  // becomes an object, while `{kId}` becomes an array of one string and is read positionally,
  // hence "invalid length 1".
  const struct {
    const char* command;
    Json args;
    std::string error;
  } cases[] = {
      {"report_activity", Json::object(), prefix("report_activity") + "command report_activity missing required key input"},
      {"report_activity", {{"input", nullptr}}, prefix("report_activity") + "invalid type: null, expected struct ActivityInput"},
      {"report_activity", {{"input", Json::object()}}, prefix("report_activity") + "missing field `clientId`"},
      {"report_activity", {{"input", {{"clientId", kId}}}}, prefix("report_activity") + "missing field `locale`"},
      {"report_activity", {{"input", {{"clientId", nullptr}, {"locale", ""}}}},
       prefix("report_activity") + "invalid type: null, expected a string"},
      {"report_activity", {{"input", {{"clientId", kId}, {"locale", ""}, {"x", ""}}}},
       prefix("report_activity") + "unknown field `x`, expected `clientId` or `locale`"},
      {"report_activity", {{"input", {kId}}},
       prefix("report_activity") + "invalid length 1, expected struct ActivityInput with 2 elements"},
      {"report_activity", {{"input", {kId, "", ""}}},
       prefix("report_activity") + "invalid length 3, expected fewer elements in array"},
      {"report_activity", {{"input", {{"clientId", ""}, {"locale", ""}}}}, "Invalid anonymous client identity"},
      {"submit_feedback", {{"input", 5}}, prefix("submit_feedback") + "invalid type: integer `5`, expected struct FeedbackInput"},
      {"submit_feedback", {{"input", {{"title", "t"}}}}, prefix("submit_feedback") + "missing field `description`"},
      {"submit_feedback", {{"input", {"t", "0123456789", "bug"}}},
       prefix("submit_feedback") + "invalid length 3, expected struct FeedbackInput with 6 elements"},
      // Read, then refused by the identity check: the client id defaults to empty.
      {"submit_feedback", {{"input", feedback_ok}}, "Invalid anonymous client identity"},
      {"submit_feedback", {{"input", {"t", "0123456789", "Bug", "", kId}}}, "Invalid feedback type"},
      {"upload_error_log", {{"input", "oops"}},
       prefix("upload_error_log") + "invalid type: string \"oops\", expected struct ErrorLogInput"},
      {"upload_error_log", {{"input", {"vue", "m", "", "", kId, "", ""}}},
       prefix("upload_error_log") + "invalid length 7, expected fewer elements in array"},
      {"upload_error_log", {{"input", {{"source", "vue"}, {"message", "m"}, {"stack", ""}}}},
       prefix("upload_error_log") + "missing field `occurredAt`"},
      {"upload_error_log", {{"input", {"Vue", "m", "", "", kId}}}, "Invalid error log"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HostApp::error_of(app.invoke("main", c.command, c.args)), c.error) << c.command << " " << c.args;
  }
  // A bytes payload has no keys to look `input` up in, so it gets an error of its own instead of
  // the missing key one.
  EXPECT_EQ(HostApp::error_of(app.invoke_bytes("main", "upload_error_log", "raw")),
            prefix("upload_error_log") +
                "command upload_error_log expected a value for key input but the IPC call used a bytes payload");
  // Only the application's own content may report.
  for (const char* command : {"report_activity", "submit_feedback", "upload_error_log"}) {
    // The same two-element input goes to all three commands although it only fits report_activity.
    // The ACL answer for the other two shows that the origin is checked before the arguments are
    // read.
    EXPECT_EQ(HostApp::error_of(app.invoke("main", command, {{"input", {kId, ""}}},
                                           {{"origin", "https://elsewhere.example"}})),
              std::string("Command ") + command + " not allowed by ACL");
  }
  // Each refusal above was settled inside the app; no request went out to the collector.
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
