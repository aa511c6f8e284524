#pragma once
// Runs tarnwell-ofd-service as a child with pipes on its three standard streams and speaks its
// line protocol.

#include <chrono>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/process.hpp"

namespace ofd::testing {

class ServiceProcess {
 public:
  // Starts `program` (the service by default) with the arguments.
  explicit ServiceProcess(std::vector<std::string> args,
                          std::filesystem::path program = OFD_SERVICE_PROGRAM);

  pid_t pid() const { return child_.pid(); }
  int stdin_fd() const { return child_.stdin_fd(); }
  // Writes raw bytes to the service's standard input.
  void send(std::string_view bytes);
  // The next reply line (without its line feed), or nullopt when output ended or the limit
  // passed.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(120));
  // Sends {"id","method","params"} and waits for the reply with that id; replies to other ids
  // that arrive meanwhile are kept for later.
  base::Json call(const std::string& method, const base::Json& params = base::Json::object());
  // Sends the request without waiting and answers its id, for reply_for. Its id comes from the
  // numbering that call uses, so no two requests of a test share an id.
  base::Json send_call(const std::string& method, const base::Json& params = base::Json::object());
  // The reply with that id (from what was kept, or read); throws when none came within the limit.
  base::Json reply_for(const base::Json& id, std::chrono::milliseconds limit = std::chrono::seconds(120));
  void close_stdin();
  // Waits for the exit (killing the service after the limit) and collects standard error.
  base::ExitStatus finish(std::chrono::milliseconds limit = std::chrono::seconds(120));
  const std::string& stderr_text() const { return err_; }

 private:
  base::Child child_;
  std::string out_buffer_;
  std::string err_;
  std::deque<base::Json> kept_;
  unsigned next_id_ = 1;
};

// Output and exit of a run with the given arguments and standard input.
struct RunResult {
  std::string out, err;
  base::ExitStatus status;
};
RunResult run_service(std::vector<std::string> args, std::string input,
                      std::optional<std::filesystem::path> cwd = std::nullopt,
                      std::filesystem::path program = OFD_SERVICE_PROGRAM);

// True once the process's main thread has taken all pending input and sits blocked, either
// reading for more (every line taken has been dispatched) or waiting on a lock; false when that
// did not happen within the limit. Reads /proc/<pid>/task/<pid>/syscall.
bool main_thread_settled(pid_t pid, int stdin_fd, std::chrono::milliseconds limit);

// The bytes of a file; empty when it cannot be read.
std::string slurp(const std::filesystem::path& path);

// Runs a tool to its end and answers its standard output; a failed run fails the test.
std::string tool(std::vector<std::string> argv);

}  // namespace ofd::testing
