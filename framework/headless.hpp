#pragma once
// The headless backend: the same application with windows as records and pages as scripted
// clients. A driver speaks for the pages and the user: it calls commands as a given window,
// raises window events and page loads, and reads what the application does as records.
//
// Driving: with Builder::backend(BackendKind::Headless) and no headless sink, App::run()
// reads driver commands as JSON lines on standard input and writes records as JSON lines on
// standard output (end of input exits with status 0). In-process, give the builder a
// Recorder's sink, run the application on a thread of its own, and send() commands. The
// protocol is described in framework/README.md.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.hpp"

namespace framework::headless {

// Queues one driver command (a JSON object with "op") for the main thread. Its results arrive
// as records. Fails when the event loop has ended. An "invoke" may carry its body as raw bytes
// in `body` (as a line with "body_length" does), instead of Base64 in "body".
base::Status send(const AppHandle& app, base::Json command, std::optional<std::string> body = std::nullopt);

// Collects records; thread-safe. Its sink holds what it writes to, so a task that outlives the
// Recorder (one abandoned at exit, answering later) writes into records nobody reads any more.
class Recorder {
 public:
  Recorder() = default;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  HeadlessSink sink();
  // The first record not yet taken that matches; waits up to `timeout`. The record is taken.
  std::optional<base::Json> wait_for(const std::function<bool(const base::Json&)>& match,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The first record of that "type" not yet taken.
  std::optional<base::Json> wait_type(std::string_view type,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Sends a command with a fresh "id" and waits for the record that answers it (a "reply",
  // "windows", "pong" or "error" record with the same id).
  std::optional<base::Json> request(const AppHandle& app, base::Json command,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The same with a raw body for an "invoke".
  std::optional<base::Json> request(const AppHandle& app, base::Json command, std::optional<std::string> body,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Every record received so far, taken or not.
  std::vector<base::Json> all() const;

 private:
  struct Records {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<base::Json> all;
    std::deque<base::Json> open;
    std::uint64_t next_id = 1;
  };
  const std::shared_ptr<Records> records_ = std::make_shared<Records>();
};

}  // namespace framework::headless
