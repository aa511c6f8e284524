/*
 * Tests the report code from its text helpers up to full HTTPS exchanges. The first tests call the
 * checks and body builders directly with tables of inputs and expected texts, mostly placed on
 * either side of a limit. The limiter is driven by a clock that the test moves by hand, so no test
 * waits a minute. The Collector fixture starts an HTTPS server on loopback, sets its canned reply,
 * runs the real commands against it and then inspects the recorded requests. Counting those
 * requests shows that refused or dropped reports send nothing.
 */
#include "src/reporting/feedback.hpp"

#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "base/https_test_server.hpp"
#include "base/test_support.hpp"

namespace feedback {
namespace {

using base::Json;
using base::testing::HttpsTestServer;
using base::testing::ScopedEnv;
using base::testing::TempDir;

// Exactly 20 characters, the shortest id accepted. Adding one character to it stays well below the
// upper limit, so a refusal must come from the character itself.
const std::string kId20 = "abcdefghij0123456789";
// Expected bodies below spell this version out as "1.8.1", so a change here has to be made there
// too.
const std::string kVersion = "1.8.1";

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// The error text of a result, or "ok".
template <class T>
std::string outcome(const base::Result<T>& r) {
  // Lets one table column hold both successes and error texts.
  return r ? std::string("ok") : r.error().message;
}

// Expected bodies take the system text from the code under test, so they match on any kernel; the
// text itself is checked in OsVersionTexts.
std::string os_version_here() { return describe_os_version(query_os_version()); }

// ---- Client identity ----------------------------------------------------------------------

TEST(CollectorIdentity, ClientIdAndLocaleLimits) {
  const std::string astral = "\xF0\x9F\x98\x80";  // U+1F600: two UTF-16 units
  // The id rows cover 19, 20, 80 and 81 characters; repeat("Z9", 40) is the 80. The locale rows
  // show that UTF-16 units count, not bytes: 40 CJK characters take 120 bytes and pass, while 21
  // emoji make 42 units and fail.
  const struct {
    std::string id, locale;
    bool ok;
  } cases[] = {
      {repeat("a", 19), "zh-CN", false},
      {repeat("a", 20), "zh-CN", true},
      {repeat("Z9", 40), "zh-CN", true},
      {repeat("a", 81), "zh-CN", false},
      {repeat("-_", 10), "", true},
      {kId20 + ".", "", false},
      {kId20 + " ", "", false},
      {kId20 + "+", "", false},
      {kId20 + "\xC3\xA9", "", false},  // é
      {"", "", false},
      {kId20, repeat("x", 40), true},
      {kId20, repeat("x", 41), false},
      {kId20, repeat(astral, 20), true},
      {kId20, repeat(astral, 21), false},
      {kId20, repeat("\xE4\xB8\xAD", 40), true},  // 40 CJK characters, 120 bytes
  };
  for (const auto& c : cases) {
    auto identity = build_client_identity(c.id, c.locale, kVersion);
    // A bad id and a bad locale share one error text, so the output names both values to tell the
    // rows apart.
    EXPECT_EQ(outcome(identity), c.ok ? "ok" : "Invalid anonymous client identity") << c.id << " / " << c.locale;
  }
}

TEST(CollectorIdentity, WrittenCompactInKeyOrder) {
  auto identity = build_client_identity(kId20, "", kVersion);
  ASSERT_TRUE(identity);
  // Architecture, platform and system text are filled in from the running build. What is fixed is
  // the set of members, their ascending order and the absence of white space.
  EXPECT_EQ(base::json_compact(*identity),
            R"({"arch":")" + std::string(kArch) + R"(","client_id":")" + kId20 + R"(","locale":"","os_version":")" +
                os_version_here() + R"(","platform":")" + std::string(kPlatform) + R"(","version":"1.8.1"})");
  // The id and locale go out exactly as given, untrimmed.
  auto spaced = build_client_identity(kId20, " zh ", "x");
  // The assertion stops the test before the result is dereferenced, which would be undefined for
  // an error.
  ASSERT_TRUE(spaced);
  EXPECT_EQ((*spaced)["locale"], " zh ");
  EXPECT_EQ((*spaced)["version"], "x");
}

TEST(CollectorIdentity, OsVersionTexts) {
  // describe_os_version works only on its argument, so the Windows rows can run on any system.
  // They cover separators beyond ASCII, a single word, and an edition of blanks, which gives an
  // empty text and not the version.
  const struct {
    OsVersionInfo info;
    std::string text;
  } cases[] = {
      {{"Windows", "10.0.22631", "Windows 11 Pro"}, "Windows 11"},
      {{"Windows", "10.0.19045", "Windows\xE3\x80\x80 10\t\tHome"}, "Windows 10"},  // U+3000 and tabs
      {{"Windows", std::nullopt, "  Solo  "}, "Solo"},
      {{"Windows", "10.0.1", " \xC2\xA0 "}, ""},
      {{"Windows", "10.0.22631", std::nullopt}, "Windows 10.0.22631"},
      {{"Windows", std::nullopt, std::nullopt}, "Windows Unknown"},
      {{"Linux", "6.1.0", std::nullopt}, "Linux 6.1.0"},
      {{"Linux", "6.1.0", "Some Edition Text"}, "Linux 6.1.0"},
      {{"Linux", std::nullopt, std::nullopt}, "Linux Unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_os_version(c.info), c.text) << c.text;

  // Missing parts become 0, a fourth part is ignored, and a text that does not start with a digit
  // gives no version.
  const std::pair<const char*, std::optional<std::string>> releases[] = {
      {"6.1.0-18-amd64", "6.1.0"}, {"5.10", "5.10.0"}, {"4", "4.0.0"},
      {"6.1.0.7", "6.1.0"},        {"rc1", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [release, version] : releases) {
    EXPECT_EQ(os_version_from_uname("Linux", release).version, version) << release;
  }
  // Asks the real system, so only the shape can be checked. regex_match must cover the whole text,
  // so "Linux Unknown" or trailing text would fail.
  EXPECT_TRUE(std::regex_match(os_version_here(), std::regex("Linux [0-9]+\\.[0-9]+\\.[0-9]+"))) << os_version_here();
  // The expected platform is fixed, so this test holds only for a Linux build.
  EXPECT_EQ(kPlatform, "linux");
}

// ---- Endpoints ----------------------------------------------------------------------------

TEST(CollectorEndpoint, Checks) {
  // Texts that do not parse give "Invalid collector endpoint"; those that parse but are not plain
  // https give the HTTPS text. A query and a port are allowed. A bare "#" is refused, because an
  // empty fragment is still a fragment.
  const struct {
    std::optional<std::string_view> endpoint;
    std::string result;
  } cases[] = {
      {std::nullopt, "Missing collector endpoint"},
      {"https://collector.example/api/v1/logs", "https://collector.example/api/v1/logs"},
      {"https://collector.example/api/v1/logs?x=1", "https://collector.example/api/v1/logs?x=1"},
      {"HTTPS://Collector.example/p", "HTTPS://Collector.example/p"},
      {"https://collector.example:8443/p", "https://collector.example:8443/p"},
      {"https://collector.example/p#", "Collector requires an HTTPS endpoint"},
      {"https://collector.example/p#top", "Collector requires an HTTPS endpoint"},
      {"http://collector.example/p", "Collector requires an HTTPS endpoint"},
      {"https://user@collector.example/p", "Collector requires an HTTPS endpoint"},
      {"https://:pw@collector.example/p", "Collector requires an HTTPS endpoint"},
      {"mailto:a@collector.example", "Collector requires an HTTPS endpoint"},
      {"not a url", "Invalid collector endpoint"},
      {"", "Invalid collector endpoint"},
      {"https://exa mple.org/", "Invalid collector endpoint"},
  };
  for (const auto& c : cases) {
    auto checked = check_collector_endpoint(c.endpoint);
    // value_or is needed in the failure output because the first row has no endpoint at all.
    EXPECT_EQ(checked ? *checked : checked.error().message, c.result) << c.endpoint.value_or("<none>");
  }
  // Uses the default settings to check how the addresses are put together. Nothing is sent to
  // them.
  auto both = collector_endpoint();
  ASSERT_TRUE(both);
  EXPECT_EQ(both->feedback, std::string(config::kMakerServiceOrigin) + "/api/v1/feedback");
  EXPECT_EQ(both->logs, std::string(config::kMakerServiceOrigin) + "/api/v1/logs");
  // Both endpoints would fail with this origin; the error comes from the feedback one, which is
  // checked first.
  EXPECT_EQ(outcome(collector_endpoint({.origin = "http://collector.example"})), "Collector requires an HTTPS endpoint");
}

// ---- Inputs -------------------------------------------------------------------------------

TEST(Inputs, ActivityRecord) {
  const std::string expected = "expected `clientId` or `locale`";
  // In the object rows, an unknown name is refused even next to a complete record, and an empty
  // object reports the first field. In the array rows, ["a", false] has the right length and fails
  // on type, while ["a", "b", "c"] has good types and fails on length.
  const std::pair<Json, std::string> cases[] = {
      {{{"clientId", "a"}, {"locale", "b"}}, "ok"},
      {Json::array({"a", "b"}), "ok"},
      {{{"clientId", ""}, {"locale", ""}}, "ok"},
      {{{"clientId", "a"}, {"locale", "b"}, {"extra", 1}}, "unknown field `extra`, " + expected},
      {{{"clientId", "a"}}, "missing field `locale`"},
      {Json::object(), "missing field `clientId`"},
      {{{"clientId", nullptr}, {"locale", "b"}}, "invalid type: null, expected a string"},
      {{{"clientId", 5}, {"locale", "b"}}, "invalid type: integer `5`, expected a string"},
      {{{"clientId", "a"}, {"locale", Json::array()}}, "invalid type: sequence, expected a string"},
      {Json::array({"a"}), "invalid length 1, expected struct ActivityInput with 2 elements"},
      {Json::array(), "invalid length 0, expected struct ActivityInput with 2 elements"},
      {Json::array({"a", "b", "c"}), "invalid length 3, expected fewer elements in array"},
      {Json::array({"a", false}), "invalid type: boolean `false`, expected a string"},
      {"text", "invalid type: string \"text\", expected struct ActivityInput"},
      {7, "invalid type: integer `7`, expected struct ActivityInput"},
  };
  for (const auto& [value, error] : cases) EXPECT_EQ(outcome(read_activity_input(value)), error) << value;
  // Two different texts show that array order maps to the right members; swapped fields would pass
  // the table above.
  auto both = read_activity_input(Json::array({"id", "loc"}));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->client_id, "id");
  EXPECT_EQ(both->locale, "loc");
}

TEST(Inputs, FeedbackAndErrorLogRecords) {
  // With more than two names the list changes to the "one of" form, in declared order and not
  // sorted.
  const std::string six = "expected one of `title`, `description`, `type`, `contact`, `clientId`, `locale`";
  // Four to six elements are accepted, three and seven are not. A null "clientId" is refused
  // although the field may be left out: absent and null are not the same.
  const std::pair<Json, std::string> feedback_cases[] = {
      {{{"title", "t"}, {"description", "d"}, {"type", "bug"}, {"contact", ""}}, "ok"},
      {Json::array({"t", "d", "bug", ""}), "ok"},
      {Json::array({"t", "d", "bug", "", "id", "loc"}), "ok"},
      {Json::array({"t", "d", "bug"}), "invalid length 3, expected struct FeedbackInput with 6 elements"},
      {Json::array({"t", "d", "bug", "", "id", "loc", "x"}), "invalid length 7, expected fewer elements in array"},
      {{{"title", "t"}, {"type", "bug"}, {"contact", ""}}, "missing field `description`"},
      {{{"contact", ""}}, "missing field `title`"},
      {{{"title", "t"}, {"description", "d"}, {"type", "bug"}, {"contact", ""}, {"clientId", nullptr}},
       "invalid type: null, expected a string"},
      {{{"title", "t"}, {"Title", "t"}}, "unknown field `Title`, " + six},
      {nullptr, "invalid type: null, expected struct FeedbackInput"},
  };
  for (const auto& [value, error] : feedback_cases) EXPECT_EQ(outcome(read_feedback_input(value)), error) << value;
  auto feedback = read_feedback_input({{"title", "t"}, {"description", "d"}, {"type", "bug"}, {"contact", "c"}});
  ASSERT_TRUE(feedback);
  // Optional fields that were left out read as empty text, so the readers accept what the identity
  // check will refuse later.
  EXPECT_EQ(feedback->client_id, "");
  EXPECT_EQ(feedback->locale, "");

  // The time's input name is "occurredAt", so the struct's own spelling "occurred_at" is an
  // unknown field. The row with a numeric source lacks other fields as well, yet reports the type,
  // because members are read before missing ones are looked for.
  const std::pair<Json, std::string> log_cases[] = {
      {{{"source", "vue"}, {"message", "m"}, {"stack", ""}, {"occurredAt", ""}}, "ok"},
      {Json::array({"vue", "m", "", "", "id"}), "ok"},
      {{{"source", "vue"}, {"message", "m"}, {"stack", ""}}, "missing field `occurredAt`"},
      {{{"stack", ""}}, "missing field `source`"},
      {{{"source", "vue"}, {"message", "m"}, {"stack", ""}, {"occurred_at", ""}},
       "unknown field `occurred_at`, expected one of `source`, `message`, `stack`, `occurredAt`, `clientId`, `locale`"},
      {Json::array({"vue", "m"}), "invalid length 2, expected struct ErrorLogInput with 6 elements"},
      {Json::object({{"source", 1}}), "invalid type: integer `1`, expected a string"},
      {true, "invalid type: boolean `true`, expected struct ErrorLogInput"},
  };
  for (const auto& [value, error] : log_cases) EXPECT_EQ(outcome(read_error_log_input(value)), error) << value;
}

// ---- Bodies -------------------------------------------------------------------------------

FeedbackInput feedback_input(std::string title, std::string description, std::string type = "bug",
                             std::string contact = "") {
  // Fills in a valid id and locale, so a refusal in the tables comes from the feedback fields.
  // Rows about the identity build the struct directly.
  return FeedbackInput{std::move(title), std::move(description), std::move(type), std::move(contact), kId20, "zh-CN"};
}

TEST(Feedback, ChecksInTheirOrder) {
  const std::string astral = "\xF0\x9F\x98\x80";
  // Ten code points is the shortest description accepted, so rows about other fields use it to
  // pass this check.
  const std::string ten = "0123456789";
  // The limits apply after trimming: a contact of 200 characters with a blank on each side passes,
  // and nine digits among blanks are too short. The type gets no trimming, so " bug" and "bug "
  // fail.
  const struct {
    FeedbackInput input;
    std::string result;
  } cases[] = {
      {feedback_input(repeat("t", 200), ten), "ok"},
      {feedback_input(repeat("t", 201), ten), "Invalid feedback input"},
      {feedback_input(repeat(astral, 100), ten), "ok"},
      {feedback_input(repeat(astral, 101), ten), "Invalid feedback input"},
      {feedback_input("   ", ten), "Invalid feedback input"},
      {feedback_input("t", "   "), "Invalid feedback input"},
      {feedback_input("t", "  123456789  "), "Feedback description is too short"},
      {feedback_input("t", repeat("\xE4\xB8\xAD", 10)), "ok"},
      {feedback_input("t", repeat("d", 7700)), "ok"},
      {feedback_input("t", repeat("d", 7701)), "Invalid feedback input"},
      {feedback_input("t", ten, "bug", repeat("c", 200)), "ok"},
      {feedback_input("t", ten, "bug", " " + repeat("c", 200) + " "), "ok"},
      {feedback_input("t", ten, "bug", repeat("c", 201)), "Invalid feedback input"},
      {feedback_input("t", ten, "Bug"), "Invalid feedback type"},
      {feedback_input("t", ten, " bug"), "Invalid feedback type"},
      {feedback_input("t", ten, "bug "), "Invalid feedback type"},
      {feedback_input("t", ten, ""), "Invalid feedback type"},
      // The input checks come before the identity's.
      {FeedbackInput{"t", ten, "Bug", "", "", ""}, "Invalid feedback type"},
      {FeedbackInput{"t", ten, "bug", "", "", ""}, "Invalid anonymous client identity"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(build_feedback(c.input, kVersion)), c.result) << c.input.title.size() << " " << c.input.type;
  }
  // Every accepted type is listed with its category; the two Chinese labels share a category with
  // an English one.
  const std::pair<std::string, std::string> categories[] = {
      {"bug", "bug"},     {"问题反馈", "bug"},         {"suggestion", "suggestion"},
      {"功能建议", "suggestion"}, {"question", "question"}, {"other", "other"},
  };
  for (const auto& [type, category] : categories) {
    auto body = build_feedback(feedback_input("t", ten, type), kVersion);
    ASSERT_TRUE(body) << type;
    EXPECT_EQ((*body)["category"], category);
  }
}

TEST(Feedback, TrimmedMessageAndContact) {
  // U+3000 and U+00A0 are white space too.
  auto body = build_feedback(feedback_input("\xE3\x80\x80 Title \xC2\xA0", "\n  a description here \t",
                                            "问题反馈", " \xE3\x80\x80 "),
                             kVersion);
  ASSERT_TRUE(body);
  // Title and description are trimmed separately and then joined by an empty line. The blanks
  // inside the description stay.
  EXPECT_EQ((*body)["message"], "Title\n\na description here");
  EXPECT_EQ((*body)["contact"], "");
  EXPECT_EQ((*body)["category"], "bug");
  // Six identity members plus category, message and contact. The title is not sent on its own,
  // only as the start of the message.
  EXPECT_EQ(body->size(), 9u);
  EXPECT_FALSE(body->contains("title"));
}

ErrorLogInput log_input(std::string source, std::string message, std::string stack = "", std::string at = "") {
  // The id is valid and the locale empty, which the identity allows, so refusals in these tables
  // come from the log fields.
  return ErrorLogInput{std::move(source), std::move(message), std::move(stack), std::move(at), kId20, ""};
}

TEST(ErrorLog, ChecksAndBody) {
  const std::string astral = "\xF0\x9F\x98\x80";
  // A thousand emoji are 2000 UTF-16 units and pass; one more letter makes 2001 and fails. The
  // last two rows differ only in the source: with a bad one the log error wins over the bad id, so
  // the log fields are checked first.
  const struct {
    ErrorLogInput input;
    std::string result;
  } cases[] = {
      {log_input("vue", " "), "ok"},
      {log_input("vue", ""), "Invalid error log"},
      {log_input("Vue", "m"), "Invalid error log"},
      {log_input(" vue", "m"), "Invalid error log"},
      {log_input("window ", "m"), "Invalid error log"},
      {log_input(repeat("v", 51), "m"), "Invalid error log"},
      {log_input("operation", repeat("m", 2000)), "ok"},
      {log_input("operation", repeat("m", 2001)), "Invalid error log"},
      {log_input("promise", repeat(astral, 1000)), "ok"},
      {log_input("promise", repeat(astral, 1000) + "m"), "Invalid error log"},
      {log_input("startup", "m", repeat("s", 8000)), "ok"},
      {log_input("startup", "m", repeat("s", 8001)), "Invalid error log"},
      {log_input("window", "m", "", "not a date at all"), "ok"},
      {log_input("window", "m", "", repeat("t", 51)), "Invalid error log"},
      {ErrorLogInput{"vue", "m", "", "", "short", ""}, "Invalid anonymous client identity"},
      {ErrorLogInput{"bad", "m", "", "", "short", ""}, "Invalid error log"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(build_error_log(c.input, kVersion)), c.result) << c.input.source << " " << c.input.message.size();
  }
  // The blanks around the message and stack must survive, unlike those in feedback. The time is
  // just "2024", since no date format is required.
  auto body = build_error_log(log_input("vue", " msg ", " at x ", "2024"), kVersion);
  ASSERT_TRUE(body);
  // Keys are in ascending order inside "context" as well, so "occurredAt" comes before "source".
  EXPECT_EQ(base::json_compact(*body),
            R"({"arch":")" + std::string(kArch) + R"(","client_id":")" + kId20 +
                R"(","context":{"occurredAt":"2024","source":"vue"},"level":"error","locale":"","message":" msg ",)"
                R"("os_version":")" + os_version_here() + R"(","platform":")" + std::string(kPlatform) +
                R"(","stack":" at x ","version":"1.8.1"})");
}

TEST(ErrorLog, LimiterWindowWithAnInjectedClock) {
  using namespace std::chrono_literals;
  // An arbitrary start instant. The lambda below captures it by reference, so assigning to now
  // moves the limiter's clock.
  auto now = ErrorLogLimit::Clock::time_point{} + 1000s;
  ErrorLogLimit limit([&now] { return now; });
  const auto first = now;
  // Ten slots are taken one second apart, at 0 to 9 s, so that later they run out one by one and
  // not together.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(limit.admit(), true) << i;
    now += 1s;
  }
  // The clock stands at 10 s and all ten entries are younger than 60 s, so the eleventh is
  // refused.
  EXPECT_EQ(limit.admit(), false);
  now = first + 59999ms;  // the first entry is 59 whole seconds old
  EXPECT_EQ(limit.admit(), false);
  now = first + 60s;  // ... and now 60: its slot is free again, only its own
  EXPECT_EQ(limit.admit(), true);
  // At 60 s the second entry is only 59 s old, so the single freed slot has already been used by
  // the call above. The two refused calls left no entries behind.
  EXPECT_EQ(limit.admit(), false);
  // The newest entry, made at 60 s, is now 140 s old, so the full ten are free again.
  now = first + 200s;  // all are old
  for (int i = 0; i < 10; ++i) EXPECT_EQ(limit.admit(), true) << i;
  EXPECT_EQ(limit.admit(), false);

  limit.poison();
  EXPECT_EQ(outcome(limit.admit()), "Log limiter unavailable");
  // Asked twice to show that the poisoned state stays and is not cleared by the failed call.
  EXPECT_EQ(outcome(limit.admit()), "Log limiter unavailable");
}

// ---- A collector on loopback --------------------------------------------------------------

class Collector : public ::testing::Test {
 protected:
  // A fatal failure in SetUp skips the test body, so a server that did not start is reported once
  // with its own error.
  void SetUp() override { ASSERT_TRUE(server.error().empty()) << server.error(); }

  // Points at the loopback server and trusts its CA. Only the total time limit varies, for tests
  // that wait for it to run out.
  CollectorSettings settings(std::chrono::milliseconds total = std::chrono::seconds(30)) const {
    return {.origin = server.origin(),
            .ca_file = HttpsTestServer::ca_file(),
            .connect_timeout = std::chrono::seconds(10),
            .total_timeout = total};
  }
  // Every collector path answers the same.
  void answer(int status, const std::string& body, Json extra = Json::object()) const {
    Json route = {{"status", status}, {"body", body}};
    // Keys in extra are added to the route or replace those in it, which is how a test asks for
    // headers, a stall or an undeclared length.
    route.update(extra);
    server.set_routes({{std::string(kActivityPath), route}, {std::string(kFeedbackPath), route},
                       {std::string(kLogsPath), route}, {"/post", route}});
  }
  std::string post(const Json& body = Json{{"b", 1}, {"a", "x"}}, const CollectorSettings* with = nullptr) const {
    auto reply = post_to_collector(server.url("/post"), body, with ? *with : settings());
    // Folds the result into one text, so a table can compare an accepted reply and an error in the
    // same way.
    return reply ? "ok " + base::json_compact(*reply) : reply.error().message;
  }
  std::vector<Json> posts() const { return server.request_details(); }

  // Declared before the server, which is built from its path. Members are destroyed in reverse
  // order, so the directory outlives the server.
  TempDir root;
  HttpsTestServer server{root.path()};
  // Keeps proxy settings in the environment from sending loopback requests elsewhere.
  ScopedEnv no_proxy{"no_proxy", "*"};
  framework::Runtime runtime;
};

TEST_F(Collector, RepliesAcceptedAndRefused) {
  // The fixed text around the padding is 18 bytes, 16 before it and 2 after, so the whole reply is
  // exactly the largest size accepted. One added blank puts it over the limit.
  const std::string padding_16384 = R"({"ok":true,"p":")" + repeat("x", 16384 - 18) + R"("})";
  ASSERT_EQ(padding_16384.size(), 16384u);
  // The rows tell three refusals apart: a body that is not valid JSON, valid JSON without a true
  // "ok", and a status outside 200 to 299. In the last case an accepting body does not help.
  const struct {
    int status;
    std::string body;
    Json extra;
    std::string result;
  } cases[] = {
      {200, R"({"ok":true})", {}, R"(ok {"ok":true})"},
      {201, R"({"ok":true,"id":3})", {}, R"(ok {"id":3,"ok":true})"},
      {200, "  {\"ok\":true} \n", {}, R"(ok {"ok":true})"},
      {200, R"({"ok":true} x)", {}, "Invalid collector response"},
      {200, R"({"ok":"true"})", {}, "Collector did not accept the request"},
      {200, R"({"ok":1})", {}, "Collector did not accept the request"},
      {200, R"({"ok":false})", {}, "Collector did not accept the request"},
      {200, R"({"ok":null})", {}, "Collector did not accept the request"},
      {200, R"({"recorded_day":"2024-01-01"})", {}, "Collector did not accept the request"},
      {200, R"([true])", {}, "Collector did not accept the request"},
      {200, "true", {}, "Collector did not accept the request"},
      {200, "", {}, "Invalid collector response"},
      {204, "", {}, "Invalid collector response"},
      {200, "{\"ok\":true", {}, "Invalid collector response"},
      {301, R"({"ok":true})", {{"headers", {{"Location", "/elsewhere"}}}}, "Collector service unavailable"},
      {302, R"({"ok":true})", {{"headers", {{"Location", "/elsewhere"}}}}, "Collector service unavailable"},
      {500, R"({"ok":true})", {}, "Collector service unavailable"},
      {404, "", {}, "Collector service unavailable"},
      {200, padding_16384, {}, "ok"},
      {200, padding_16384 + " ", {}, "Collector response too large"},
      // Found while reading when no length is declared.
      {200, padding_16384 + " ", {{"length", nullptr}}, "Collector response too large"},
      {200, R"({"ok":true})", {{"stall_after", 3}}, "Could not read collector response"},
  };
  for (const auto& c : cases) {
    // Rows that give {} hold a null value here, while answer needs an object to merge into the
    // route.
    answer(c.status, c.body, c.extra.is_null() ? Json::object() : c.extra);
    // Only the stalled reply waits for the time limit.
    const CollectorSettings limited = settings(c.extra.contains("stall_after") ? std::chrono::milliseconds(2000)
                                                                             : std::chrono::milliseconds(30000));
    std::string result = post(Json{{"b", 1}}, &limited);
    // The reply at the size limit would need its full text as the expected value, so for that row
    // only the leading "ok" is compared.
    if (c.result == "ok") result = result.substr(0, 2);
    EXPECT_EQ(result, c.result) << c.status << " " << c.body.substr(0, 40);
  }
  // Redirects are never followed.
  for (const std::string& request : server.requests()) EXPECT_EQ(request, "POST /post");
}

TEST_F(Collector, TransportFailures) {
  // Never answers: the whole request's time limit ends it.
  answer(200, R"({"ok":true})", {{"stall_before_head", true}});
  // A short limit keeps the test quick, since the server never answers and the whole limit is
  // waited out.
  CollectorSettings quick = settings(std::chrono::milliseconds(300));
  EXPECT_EQ(post(Json::object(), &quick), "Collector request failed");
  // The test CA is not trusted: TLS refuses the server.
  answer(200, R"({"ok":true})");
  CollectorSettings untrusted = settings();
  untrusted.ca_file.clear();
  EXPECT_EQ(post(Json::object(), &untrusted), "Collector request failed");
  // Nobody listens.
  CollectorSettings closed = settings();
  {
    // The inner block ends the second server's life while its origin is kept, leaving an address
    // where a server has just stopped listening.
    TempDir other;
    HttpsTestServer gone(other.path());
    ASSERT_TRUE(gone.error().empty());
    closed.origin = gone.origin();
  }
  // Calls post_to_collector directly, because post always aims at the fixture's running server.
  EXPECT_EQ(outcome(post_to_collector(closed.origin + "/post", Json::object(), closed)), "Collector request failed");
  // A client that cannot be built.
  CollectorSettings broken = settings();
  // A missing CA file stops the client from being built, so this error differs from the untrusted
  // case, where the client exists and the handshake fails.
  broken.ca_file = root.path() / "no-such-ca.pem";
  EXPECT_EQ(post(Json::object(), &broken), "Could not initialize collector connection");
}

TEST_F(Collector, PostsCompactSortedJson) {
  answer(200, R"({"ok":true})");
  // Keys are given in descending order at both levels, so the body checked below proves that
  // sorting reaches nested objects. The array must keep its order.
  ASSERT_EQ(post(Json{{"z", {{"b", 1}, {"a", "\xE4\xB8\xAD"}}}, {"a", Json::array({1, 2})}}), R"(ok {"ok":true})");
  auto requests = posts();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(requests[0]["body"], "{\"a\":[1,2],\"z\":{\"a\":\"\xE4\xB8\xAD\",\"b\":1}}");
}

TEST_F(Collector, ActivityReports) {
  // An activity report is nothing more than the identity, so this same text is expected as the
  // body of each request below.
  const std::string identity = base::json_compact(*build_client_identity(kId20, "", kVersion));
  // The receipt must be a text of exactly 10 bytes: three CJK characters and an "x" fit, ten "é"
  // take 20 bytes and do not. The last row has a good day but no "ok", so it fails before the
  // receipt is read.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"ok":true,"recorded_day":"2024-05-06"})", "2024-05-06"},
      {R"({"ok":true,"recorded_day":"xxxxxxxxxx","other":1})", "xxxxxxxxxx"},
      {R"({"ok":true,"recorded_day":"日本語x"})", "日本語x"},  // 10 bytes, 4 characters
      {R"({"ok":true,"recorded_day":"éééééééééé"})", "Invalid activity receipt"},  // 10 characters, 20 bytes
      {R"({"ok":true,"recorded_day":"2024-05-6"})", "Invalid activity receipt"},
      {R"({"ok":true,"recorded_day":"2024-05-066"})", "Invalid activity receipt"},
      {R"({"ok":true,"recorded_day":""})", "Invalid activity receipt"},
      {R"({"ok":true,"recorded_day":20240506})", "Missing activity receipt"},
      {R"({"ok":true,"recorded_day":null})", "Missing activity receipt"},
      {R"({"ok":true})", "Missing activity receipt"},
      {R"({"recorded_day":"2024-05-06"})", "Collector did not accept the request"},
  };
  for (const auto& [reply, result] : cases) {
    answer(200, reply);
    auto day = report_activity(runtime, kVersion, {kId20, ""}, settings());
    EXPECT_EQ(day ? *day : day.error().message, result) << reply;
  }
  auto requests = posts();
  // One request for each case, including those whose receipt was refused: a bad answer does not
  // cause a second post.
  ASSERT_EQ(requests.size(), std::size(cases));
  for (const Json& r : requests) {
    EXPECT_EQ(r["path"], "/api/v1/activity");
    EXPECT_EQ(r["body"], identity);
  }
  // A refused identity, and an origin that is not https, send nothing.
  EXPECT_EQ(outcome(report_activity(runtime, kVersion, {"", ""}, settings())), "Invalid anonymous client identity");
  CollectorSettings plain = settings();
  // Uses the running server's port, so the refusal comes from the scheme and not from a missing
  // listener.
  plain.origin = "http://127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(outcome(report_activity(runtime, kVersion, {kId20, ""}, plain)), "Invalid activity endpoint");
  plain.origin = "https://user@127.0.0.1";
  EXPECT_EQ(outcome(report_activity(runtime, kVersion, {kId20, ""}, plain)), "Invalid activity endpoint");
  // The count has not moved since the table, so none of the three refused reports reached the
  // server.
  EXPECT_EQ(posts().size(), std::size(cases));
}

TEST_F(Collector, TwoActivityReportsAtOnceBothPost) {
  answer(200, R"({"ok":true,"recorded_day":"2024-05-06"})");
  // std::launch::async puts each call on its own thread, so both use the shared runtime and server
  // without waiting for each other to be started.
  auto a = std::async(std::launch::async, [&] { return report_activity(runtime, kVersion, {kId20, "a"}, settings()); });
  auto b = std::async(std::launch::async, [&] { return report_activity(runtime, kVersion, {kId20, "b"}, settings()); });
  // get waits for the call to end, so both posts are complete before they are counted.
  EXPECT_EQ(outcome(a.get()), "ok");
  EXPECT_EQ(outcome(b.get()), "ok");
  EXPECT_EQ(posts().size(), 2u);
}

TEST_F(Collector, FeedbackSubmission) {
  const std::string id100 = repeat("f", 100);
  // The receipt is returned untrimmed, as " x " shows, and 100 bytes is the longest allowed. An
  // "id" member does not stand in for "feedback_id", and "ok" given as 1 fails before the receipt
  // is looked at.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"ok":true,"feedback_id":"fb-1"})", "fb-1"},
      {R"({"ok":true,"feedback_id":" x "})", " x "},
      {R"({"ok":true,"feedback_id":")" + id100 + R"("})", id100},
      {R"({"ok":true,"feedback_id":")" + id100 + R"(f"})", "Missing feedback receipt"},
      {R"({"ok":true,"feedback_id":""})", "Missing feedback receipt"},
      {R"({"ok":true,"feedback_id":7})", "Missing feedback receipt"},
      {R"({"ok":true,"id":7})", "Missing feedback receipt"},
      {R"({"ok":1,"feedback_id":"fb-1"})", "Collector did not accept the request"},
  };
  for (const auto& [reply, result] : cases) {
    answer(200, reply);
    // The texts carry outer blanks and the type is a Chinese label, so the body checked below
    // shows trimming and category mapping on the whole path to the server.
    auto receipt = submit_feedback(runtime, kVersion, feedback_input(" T ", " a long enough text ", "功能建议", " me "),
                                   settings());
    EXPECT_EQ(receipt ? *receipt : receipt.error().message, result) << reply;
  }
  auto requests = posts();
  ASSERT_EQ(requests.size(), std::size(cases));
  EXPECT_EQ(requests[0]["path"], "/api/v1/feedback");
  EXPECT_EQ(requests[0]["body"],
            R"({"arch":")" + std::string(kArch) + R"(","category":"suggestion","client_id":")" + kId20 +
                R"(","contact":"me","locale":"zh-CN","message":"T\n\na long enough text","os_version":")" +
                os_version_here() + R"(","platform":")" + std::string(kPlatform) + R"(","version":"1.8.1"})");

  // Refused input never reaches the network; neither does anything when an endpoint is refused.
  EXPECT_EQ(outcome(submit_feedback(runtime, kVersion, feedback_input("t", "0123456789", "Bug"), settings())),
            "Invalid feedback type");
  EXPECT_EQ(outcome(submit_feedback(runtime, kVersion, feedback_input("t", "short"), settings())),
            "Feedback description is too short");
  CollectorSettings fragment = settings();
  // The path is appended after the "#" and so becomes a fragment. The address still parses as
  // https but is refused.
  fragment.origin += "/#";
  EXPECT_EQ(outcome(submit_feedback(runtime, kVersion, feedback_input("t", "0123456789"), fragment)),
            "Collector requires an HTTPS endpoint");
  // Neither the two refused inputs nor the refused endpoint added a request.
  EXPECT_EQ(posts().size(), std::size(cases));
}

TEST_F(Collector, ErrorLogReceipts) {
  // The largest unsigned 64-bit value is accepted and the next one is not. 1.0 and 1e3 are whole
  // numbers but are written as floating-point ones, so they are refused too.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"ok":true,"id":1})", "ok"},
      {R"({"ok":true,"id":18446744073709551615})", "ok"},
      {R"({"ok":true,"id":18446744073709551616})", "Missing error log receipt"},
      {R"({"ok":true,"id":0})", "Missing error log receipt"},
      {R"({"ok":true,"id":-1})", "Missing error log receipt"},
      {R"({"ok":true,"id":1.5})", "Missing error log receipt"},
      {R"({"ok":true,"id":1.0})", "Missing error log receipt"},
      {R"({"ok":true,"id":1e3})", "Missing error log receipt"},
      {R"({"ok":true,"id":"1"})", "Missing error log receipt"},
      {R"({"ok":true,"id":null})", "Missing error log receipt"},
      {R"({"ok":true})", "Missing error log receipt"},
  };
  for (const auto& [reply, result] : cases) {
    answer(200, reply);
    // Each row gets its own limiter. With a shared one the eleventh row would be dropped, and that
    // reads as "ok" without any request.
    ErrorLogLimit fresh;
    EXPECT_EQ(outcome(upload_error_log(runtime, kVersion, log_input("vue", "m"), settings(), fresh)), result) << reply;
  }
  auto requests = posts();
  ASSERT_EQ(requests.size(), std::size(cases));
  EXPECT_EQ(requests[0]["path"], "/api/v1/logs");
  EXPECT_EQ(requests[0]["body"], base::json_compact(*build_error_log(log_input("vue", "m"), kVersion)));
}

TEST_F(Collector, TenErrorLogsAMinuteAndTheEleventhDropped) {
  using namespace std::chrono_literals;
  // The value of the start instant does not matter; the limiter sees only this variable, and the
  // test moves it by hand while the exchanges run in real time.
  auto now = ErrorLogLimit::Clock::now();
  const auto first = now;
  ErrorLogLimit limit([&now] { return now; });
  answer(200, R"({"ok":true,"id":1})");
  // Refused reports use no slot.
  EXPECT_EQ(outcome(upload_error_log(runtime, kVersion, log_input("Vue", "m"), settings(), limit)), "Invalid error log");
  EXPECT_EQ(outcome(upload_error_log(runtime, kVersion, ErrorLogInput{"vue", "m", "", "", "x", ""}, settings(), limit)),
            "Invalid anonymous client identity");
  // A failed upload does.
  answer(500, "");
  // This upload takes the first slot at the starting instant and keeps it although the collector
  // answered 500.
  EXPECT_EQ(outcome(upload_error_log(runtime, kVersion, log_input("vue", "m"), settings(), limit)),
            "Collector service unavailable");
  answer(200, R"({"ok":true,"id":1})");
  // Nine more at 1 to 9 s, which together with the failed one fill the ten slots.
  for (int i = 1; i < 10; ++i) {
    now += 1s;
    EXPECT_EQ(outcome(upload_error_log(runtime, kVersion, log_input("vue", "m" + std::to_string(i)), settings(), limit)),
              "ok");
  }
  // The nine accepted uploads and the failed one. The two reports refused before it were never
  // posted.
  EXPECT_EQ(posts().size(), 10u);
  // The eleventh: null, and nothing posted.
  EXPECT_EQ(outcome(upload_error_log(runtime, kVersion, log_input("vue", "dropped"), settings(), limit)), "ok");
  // A dropped report answers like a sent one, so only the unchanged count shows that it was
  // dropped.
  EXPECT_EQ(posts().size(), 10u);
  // Once the first is 60 seconds old, the next goes out again.
  now = first + 60s;
  // At 60 s only the failed upload's slot has run out; the next one is 59 s old.
  EXPECT_EQ(outcome(upload_error_log(runtime, kVersion, log_input("vue", "again"), settings(), limit)), "ok");
  auto requests = posts();
  ASSERT_EQ(requests.size(), 11u);
  // The newest request carries "again", which shows that the dropped report was not kept and sent
  // later.
  EXPECT_NE(requests.back()["body"].get<std::string>().find("\"message\":\"again\""), std::string::npos);

  limit.poison();
  // Here the limiter's failure is returned as an error, unlike a full window, which counts as
  // success.
  EXPECT_EQ(outcome(upload_error_log(runtime, kVersion, log_input("vue", "m"), settings(), limit)),
            "Log limiter unavailable");
  // Still eleven: when the limiter cannot be asked, the report is not sent.
  EXPECT_EQ(posts().size(), 11u);
}

}  // namespace
}  // namespace feedback
