#pragma once
// Child processes: spawn with pipes, files or /dev/null on the three standard streams, every
// other descriptor closed in the child; kill; wait with a time limit.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace base {

// Ignore SIGPIPE for the whole program: a write to a closed pipe or socket then fails with
// EPIPE instead of ending the process. Every program calls this first.
void ignore_sigpipe();

struct Stdio {
  enum class Kind { Inherit, Null, Pipe, File, Fd };
  Kind kind = Kind::Inherit;
  std::filesystem::path path;  // Kind::File
  int flags = 0;               // Kind::File: open flags (O_RDONLY, O_WRONLY|O_CREAT|O_TRUNC, ...)
  int fd = -1;                 // Kind::Fd: a descriptor of ours to give the child

  static Stdio inherit() { return {}; }
  static Stdio null() { return {Kind::Null}; }
  static Stdio pipe() { return {Kind::Pipe}; }
  static Stdio file(std::filesystem::path p, int open_flags) { return {Kind::File, std::move(p), open_flags}; }
  static Stdio descriptor(int d) { return {Kind::Fd, {}, 0, d}; }
};

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is the program path (no PATH search)
  std::optional<std::filesystem::path> cwd;
  // The whole environment of the child ("K=V"); nullopt inherits ours.
  std::optional<std::vector<std::string>> env;
  Stdio in, out, err;
  // Start the child in a session of its own (no controlling terminal).
  bool new_session = false;
  // Run the program open on this descriptor instead of the file argv[0] names (argv[0] is then
  // only the name the child sees), so what was checked through the descriptor is what runs,
  // whatever happens to the file's name meanwhile. A script ("#!") gets the descriptor as fd 3,
  // for its interpreter to read. -1: run the file argv[0] names.
  int program_fd = -1;
  // Kill the child with SIGKILL when the thread that started it ends, and so when this process
  // dies, however it dies.
  bool die_with_parent = false;
};

struct ExitStatus {
  int code = -1;    // exit code, or -1 when killed by a signal
  int signal = 0;   // the signal that ended it, or 0
  bool success() const { return signal == 0 && code == 0; }
  std::string describe() const;
};

class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Closes our pipe ends; a child not yet waited for is killed and reaped.
  ~Child();

  pid_t pid() const { return pid_; }
  // Our ends of the pipes, -1 where the stream is not a pipe. Owned by the Child.
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }
  void close_stdin();

  Status kill(int sig = 9);
  // Blocks until the child ends.
  Result<ExitStatus> wait();
  // The status when the child ended within the limit, nullopt when it is still running.
  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds limit);
  bool exited() const { return status_.has_value(); }
  // Gives the child up: our pipe ends are closed and the destructor no longer kills it. Returns
  // its process id; reaping it is then the caller's affair (or init's, once we have ended).
  pid_t detach();

 private:
  friend Result<Child> spawn(const SpawnOptions& options);
  void release();
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::optional<ExitStatus> status_;
};

Result<Child> spawn(const SpawnOptions& options);

struct RunOutput {
  ExitStatus status;
  std::string out;
  std::string err;
  bool timed_out = false;  // the child was killed because the limit passed
};

// Runs a program to its end, feeding `input` to its stdin (or /dev/null when `input` is
// nullopt) and collecting its stdout and stderr. Past `limit` the child is killed and
// `timed_out` is set.
Result<RunOutput> run_capture(SpawnOptions options, std::optional<std::string> input,
                              std::chrono::milliseconds limit);

}  // namespace base
