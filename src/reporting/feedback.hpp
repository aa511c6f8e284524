#pragma once
// Reports to the maker's collector: activity reports, user feedback and front-end error logs.
// Each report is one JSON object, written compactly with its members in ascending key order,
// posted once over HTTPS to an endpoint of its own; the collector answers with a small JSON
// object that carries a receipt. Every body starts from the client identity object: the
// anonymous client id and the locale that the web application passes with every call, the
// application version and a description of the running system.
//
// The host keeps nothing between calls: no client id, no queue, no retries, no files. The one
// state is the process-wide limiter of error-log uploads (at most 10 started in any 60 s).
//
// The three commands run as tasks of the async runtime; each network exchange runs on the
// runtime's blocking pool with an HTTP client of its own.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/guarded.hpp"
#include "base/json.hpp"
#include "framework/runtime.hpp"
#include "src/config/maker_service.hpp"

namespace feedback {

// ---- The platform named in every report ---------------------------------------------------

#if defined(_WIN32)
inline constexpr std::string_view kPlatform = "windows";
#elif defined(__linux__)
inline constexpr std::string_view kPlatform = "linux";
#else
#error "name this platform for the collector"
#endif

#if defined(__x86_64__) || defined(_M_X64)
inline constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view kArch = "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
inline constexpr std::string_view kArch = "x86";
#elif defined(__arm__)
inline constexpr std::string_view kArch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
inline constexpr std::string_view kArch = "riscv64";
#elif defined(__powerpc64__)
inline constexpr std::string_view kArch = "powerpc64";
#elif defined(__s390x__)
inline constexpr std::string_view kArch = "s390x";
#elif defined(__loongarch64)
inline constexpr std::string_view kArch = "loongarch64";
#else
#error "name this architecture for the collector"
#endif

// ---- Collector client and client identity -------------------------------------------------

inline constexpr std::string_view kActivityPath = "/api/v1/activity";
inline constexpr std::string_view kFeedbackPath = "/api/v1/feedback";
inline constexpr std::string_view kLogsPath = "/api/v1/logs";
// The longest collector reply read; one byte more is refused.
inline constexpr std::size_t kMaxCollectorReplyBytes = 16384;

// Where the collector is and how it is reached. The app uses the defaults: the maker's service
// origin and the system's CA store. Tests point the collector at a loopback server with a CA of
// their own and short time limits.
struct CollectorSettings {
  // Scheme and host (and port), no path, no trailing "/".
  std::string origin = std::string(config::kMakerServiceOrigin);
  // Trusted instead of the system's CA store when set.
  std::filesystem::path ca_file;
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds total_timeout = std::chrono::seconds(30);
};

// The endpoint text unchanged when it is an absolute https URL with a host and without user
// name, password or fragment; else "Missing collector endpoint", "Invalid collector endpoint"
// or "Collector requires an HTTPS endpoint".
base::Result<std::string> check_collector_endpoint(std::optional<std::string_view> endpoint);

struct CollectorEndpoints {
  std::string feedback;
  std::string logs;
};

// The feedback and logs endpoints, both checked (the first refusal is the error). Made afresh
// on every call.
base::Result<CollectorEndpoints> collector_endpoint(const CollectorSettings& settings = {});

// What the OS version query tells: the system's type ("Windows", "Linux"), its version as
// major.minor.build when known, and an edition text when there is one.
struct OsVersionInfo {
  std::string type;
  std::optional<std::string> version;
  std::optional<std::string> edition;
};

// The running system, asked afresh.
OsVersionInfo query_os_version();
// What uname's system name and release tell: the type as named, the version from the
// release's leading "major.minor.build" numbers ("6.1.0-18-amd64" gives "6.1.0", "5.10" gives
// "5.10.0"), none when the release does not begin with a number.
OsVersionInfo os_version_from_uname(std::string_view sysname, std::string_view release);
// "os_version": the first two words of a Windows edition text, else the type, a space and the
// version ("Unknown" when not known).
std::string describe_os_version(const OsVersionInfo& info);

// {"arch", "client_id", "locale", "os_version", "platform", "version"}, or "Invalid anonymous
// client identity" for a client id that is not 20 to 80 ASCII letters, digits, "-" and "_", or
// a locale over 40 UTF-16 units.
base::Result<base::Json> build_client_identity(std::string_view client_id, std::string_view locale,
                                               std::string_view version);

// Posts the body once as compact JSON and gives the collector's reply when it accepted it
// (status 200 to 299, a JSON object whose "ok" is true). Blocks for the whole exchange: run it
// on the blocking pool.
base::Result<base::Json> post_to_collector(const std::string& endpoint, base::Json body,
                                           const CollectorSettings& settings = {});

// ---- The commands' inputs -----------------------------------------------------------------

// Each reader takes the command's "input" argument as a JSON object (members by name) or a JSON
// array (members in the order below) of texts, and gives the reason of a refusal in the JSON
// reader's words ("missing field `title`", "unknown field `x`, expected ...", "invalid type:
// null, expected a string", "invalid length 1, expected struct ActivityInput with 2 elements").

struct ActivityInput {
  std::string client_id;
  std::string locale;
};
// "clientId" and "locale", both required.
base::Result<ActivityInput> read_activity_input(const base::Json& value);

struct FeedbackInput {
  std::string title;
  std::string description;
  std::string type;
  std::string contact;
  std::string client_id;  // absent: empty
  std::string locale;     // absent: empty
};
// "title", "description", "type", "contact" required; "clientId", "locale" optional.
base::Result<FeedbackInput> read_feedback_input(const base::Json& value);

struct ErrorLogInput {
  std::string source;
  std::string message;
  std::string stack;
  std::string occurred_at;
  std::string client_id;  // absent: empty
  std::string locale;     // absent: empty
};
// "source", "message", "stack", "occurredAt" required; "clientId", "locale" optional.
base::Result<ErrorLogInput> read_error_log_input(const base::Json& value);

// ---- Activity reports ---------------------------------------------------------------------

// The day on which the collector recorded the activity (its "recorded_day", a text of exactly
// 10 bytes), or the error text.
base::Result<std::string> report_activity(framework::Runtime& runtime, std::string_view version, ActivityInput input,
                                          const CollectorSettings& settings = {});
// The blocking part.
base::Result<std::string> send_activity(const std::string& endpoint, base::Json body,
                                        const CollectorSettings& settings = {});

// ---- Feedback -----------------------------------------------------------------------------

// The collector's receipt id for the feedback, or the error text.
base::Result<std::string> submit_feedback(framework::Runtime& runtime, std::string_view version, FeedbackInput input,
                                          const CollectorSettings& settings = {});
// The feedback body: the identity with "category", "message" and "contact" added.
base::Result<base::Json> build_feedback(FeedbackInput input, std::string_view version);
// The blocking part.
base::Result<std::string> send_feedback(const std::string& endpoint, base::Json body,
                                        const CollectorSettings& settings = {});
// "feedback_id" when it is a text of 1 to 100 bytes, else "Missing feedback receipt".
base::Result<std::string> read_feedback_receipt(const base::Json& reply);

// ---- Error logs ---------------------------------------------------------------------------

// The limiter of error-log uploads: the start instants of the uploads of the last 60 seconds,
// at most 10, taken from a monotonic clock. Its mutex is held only to prune, count and append.
class ErrorLogLimit {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxUploads = 10;
  static constexpr std::chrono::seconds kWindow{60};

  explicit ErrorLogLimit(std::function<Clock::time_point()> now = Clock::now) : now_(std::move(now)) {}

  // True when an upload may start now (its instant is then recorded), false when 10 started in
  // the last 60 seconds; "Log limiter unavailable" when the lock is poisoned.
  base::Result<bool> admit();

  // Marks the lock poisoned, as a holder that failed would.
  void poison() { starts_.poison(); }

 private:
  std::function<Clock::time_point()> now_;
  base::Guarded<std::vector<Clock::time_point>> starts_;
};

// The process's limiter, created empty when first used.
ErrorLogLimit& error_log_limit();

// Null (success) when the collector accepted the report and also when the limiter dropped it
// without a request; else the error text.
base::Status upload_error_log(framework::Runtime& runtime, std::string_view version, ErrorLogInput input,
                              const CollectorSettings& settings = {}, ErrorLogLimit& limit = error_log_limit());
// The error-log body: the identity with "context", "level", "message" and "stack" added.
base::Result<base::Json> build_error_log(ErrorLogInput input, std::string_view version);
// The blocking part: the reply must carry an "id" from 1 to the largest unsigned 64-bit value.
base::Status send_error_log(const std::string& endpoint, base::Json body, const CollectorSettings& settings = {});

}  // namespace feedback
