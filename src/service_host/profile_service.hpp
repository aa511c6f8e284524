#pragma once
// The document service host: ProfileService, the managed state that keeps one
// tarnwell-ofd-service child per run. The child is started on the first request that needs it,
// reused while it lives and replaced after it died. Each request is one JSON line on the child's
// standard input; a reader thread pairs the reply lines of its standard output with the waiting
// requests by id.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/error.hpp"
#include "base/guarded.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/unique_fd.hpp"

namespace framework {
class AppHandle;
}

namespace profile_service {

// ---- Fixed values --------------------------------------------------------------------------

inline constexpr const char* kServiceProgramStem = "tarnwell-ofd-service";
inline constexpr const char* kStateFolderName = "document-service";
inline constexpr const char* kInputFolderName = "document-service-input";
inline constexpr const char* kSessionsFolderName = "sessions";
// The service ends when a request line, its line feed included, is longer than this; the host
// never writes such a line.
inline constexpr std::size_t kServiceLineLimit = 2097152;
// The service also ends on a request nested deeper than this (the request object is the first
// level); the host never writes such a line either.
inline constexpr int kServiceJsonDepth = 127;
inline constexpr std::size_t kReplyReadBuffer = 8192;
// The longest reply line, its line feed included.
inline constexpr std::size_t kMaxReplyLine = 16777216;

inline constexpr const char* kServiceLockPoisonedText = "Service lock poisoned";
inline constexpr const char* kStdinLockPoisonedText = "Service stdin lock poisoned";
inline constexpr const char* kStdinClosedText = "Document service stdin is closed";
inline constexpr const char* kRequestTooLargeText = "Service request is too large; use binary upload";
inline constexpr const char* kTimedOutText = "Document operation timed out; its final status may be unknown";
inline constexpr const char* kStoppedText = "Document service stopped; retry the operation";
inline constexpr const char* kInvalidBinaryNameText = "Invalid profile service binary name";
inline constexpr const char* kMissingExecutableDirText = "Missing executable directory";
inline constexpr const char* kWindowPolicyPoisonedText = "Window policy lock poisoned";
// At exit a poisoned process slot is a fatal error with this text.
inline constexpr const char* kProcessLockPoisonedText = "the document service process lock is poisoned";

// How long things may take. The defaults are the product's; tests shorten them.
struct ServiceTimings {
  std::chrono::milliseconds reply_timeout{std::chrono::seconds(180)};
  // A stopping child is asked this many times, this far apart, whether it has ended, then killed.
  int shutdown_checks = 20;
  std::chrono::milliseconds shutdown_interval{25};
};

// ---- Where the service and its folders are -------------------------------------------------

// What the host needs of the application to start the service: its own executable, the
// resource folder, and the per-user data folders (each already joined with the identifier).
// Each fails with the text of the query that could not be answered.
struct ServiceEnvironment {
  std::function<base::Result<std::filesystem::path>()> executable_path;
  std::function<base::Result<std::filesystem::path>()> resource_dir;
  std::function<base::Result<std::filesystem::path>()> app_data_dir;
  std::function<base::Result<std::filesystem::path>()> app_local_data_dir;
};

// The running application's folders (its path resolver) and this process's executable.
ServiceEnvironment app_environment(const framework::AppHandle& app);

struct ServiceDirs {
  std::filesystem::path state;
  std::filesystem::path input;
};

// "document-service" in the application data folder and "document-service-input" in the local
// application data folder, both created (with missing parents, the state folder first) as
// private folders of ours, mode 0700.
base::Result<ServiceDirs> document_service_dirs(const ServiceEnvironment& env);

// The program `stem` (plus the platform's executable suffix) in the executable's folder, else in
// the resource folder. A folder or a dangling link of that name does not count.
base::Result<std::filesystem::path> locate_service_program(std::string_view stem, const ServiceEnvironment& env);

// ---- One child -----------------------------------------------------------------------------

using ReplyOutcome = base::Result<base::Json>;

// Carries at most one reply outcome from the reader thread to one waiting request.
class ReplyChannel {
 public:
  // The first outcome is kept; later ones are dropped.
  void send(ReplyOutcome outcome);
  // The outcome, or nullopt when none came within the limit.
  std::optional<ReplyOutcome> wait_for(std::chrono::milliseconds limit);
  // The outcome if one has come.
  std::optional<ReplyOutcome> take();

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::optional<ReplyOutcome> outcome_;
};

using ReplyTable = base::Guarded<std::unordered_map<std::uint64_t, std::shared_ptr<ReplyChannel>>>;

// One started child, shared by the process slot and by every request that uses it. When the
// last holder lets go it is stopped (as shutdown_service_process does) and its handles closed.
struct ServiceProcess {
  ServiceProcess(base::Child process, base::UniqueFd stdin_pipe, ServiceTimings timings);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // True from the start until the output ends or breaks, a write fails, or it is stopped.
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<ReplyTable> replies = std::make_shared<ReplyTable>();
  base::Guarded<base::Child> child;
  // Empty once closed.
  base::Guarded<base::UniqueFd> input;
  pid_t pid = -1;
  ServiceTimings timings;
};

// Reads reply lines from `output` and hands each to the request waiting for its id, until the
// output ends, breaks, or carries a line that is not JSON or longer than 16 MiB; then marks the
// child dead and fails every waiting request with kStoppedText. The body of a child's reader
// thread.
void read_service_replies(base::UniqueFd output, std::shared_ptr<ReplyTable> replies,
                          std::shared_ptr<std::atomic<bool>> alive);

// Stops one child: marks it dead, closes its input (the service's orderly stop), gives it the
// configured number of checks to end, then kills and reaps it. Never fails.
void shutdown_service_process(ServiceProcess& process);

// ---- The managed state ---------------------------------------------------------------------

struct WindowPolicyState {
  std::optional<std::string> active_document;
  // The latest authorization asked for and not yet applied: documentId and generation.
  std::optional<std::pair<std::string, std::uint64_t>> pending_authorization;
  bool saved_fullscreen = false;
};

struct ProfileService {
  // The one child of this run, or none.
  base::Guarded<std::shared_ptr<ServiceProcess>> process;
  std::atomic<std::uint64_t> next_request_id{1};
  std::atomic<std::uint64_t> policy_generation{1};
  base::Guarded<WindowPolicyState> window_policy;

  ServiceTimings timings;
  // Where the program and the folders are found: the application's own, unless a test points
  // them elsewhere before the first request.
  std::function<ServiceEnvironment(const framework::AppHandle&)> environment = app_environment;
};

// Sends one request {id, method, params} to the live child (started first when there is none
// or it died) and waits for its reply: the reply's "result" (null when absent), or its "error"
// text. Blocking: never call it on the main thread.
base::Result<base::Json> request_document_service(ProfileService& service, const ServiceEnvironment& env,
                                                  std::string_view method, const base::Json& params);

// Takes the child out of the slot and stops it. Called once, by the application's exit. A
// poisoned slot is a fatal error.
void shutdown_document_service(ProfileService& service);

}  // namespace profile_service
