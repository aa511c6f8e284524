/*
 * Runs one engine as a child process and polls it until it ends or has to be stopped. Input,
 * output and diagnostics pass through file descriptors; the two captures are unnamed files whose
 * sizes are checked on each turn of the loop. The child is shared with the job registry while it
 * runs, so access to it goes through the process lock. After a normal exit the captured output is
 * the answer, and after a failed one the end of the diagnostics becomes the error text. Each way
 * out of the loop takes the entry out of the registry.
 */
#include "packages/ofd-host/native/src/media_runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "base/encoding.hpp"
#include "base/process.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"

extern char** environ;

namespace ofd {

namespace {

constexpr std::size_t kTailBytes = 4096;

base::Error os_error(int err) { return base::Error(base::os_error_text(err), err); }

// A capture file without a name in `folder`: nothing of it outlives the run. Where the file
// system cannot make unnamed files, a ".tmp" file is made and its name removed at once.
base::Result<base::UniqueFd> capture_file(const std::filesystem::path& folder) {
  // O_TMPFILE takes the folder's path, not a file's, and needs write access in the open mode.
  base::UniqueFd fd(::open(folder.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600));
  if (fd) return fd;
  // These three codes are how a kernel or file system without O_TMPFILE answers. Other errors,
  // such as a missing folder, are returned at once, since a named file would meet them too.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return std::unexpected(os_error(errno));
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto random = base::random_bytes(6);
    if (!random) return std::unexpected(random.error());
    std::string name = ".tmp";
    // sizeof counts the closing zero, so the divisor is 62. A byte of 200 gives 200 % 62 = 14, the
    // letter "o".
    for (std::uint8_t b : *random) name += kAlphabet[b % (sizeof kAlphabet - 1)];
    const std::filesystem::path path = folder / name;
    // O_EXCL makes the open fail when the name exists, so another file is never taken over; the
    // loop then tries a new random name, up to 16 times.
    base::UniqueFd named(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!named) {
      if (errno == EEXIST) continue;
      return std::unexpected(os_error(errno));
    }
    ::unlink(path.c_str());
    return named;
  }
  return std::unexpected(os_error(EEXIST));
}

// The service's environment with LC_ALL set to C.
std::vector<std::string> engine_environment() {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    // Entries already present are dropped before the new one is added: with two, the one the child
    // sees would depend on how it searches. LC_ALL outranks LANG and the other LC_ variables, so
    // those can stay.
    if (std::strncmp(*entry, "LC_ALL=", 7) != 0) env.emplace_back(*entry);
  }
  env.emplace_back("LC_ALL=C");
  return env;
}

// The size of what a descriptor holds, or nullopt when it cannot be read.
std::optional<std::uint64_t> size_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// True when a capture or the watched output is larger than its cap; exactly at the cap still
// passes. A capture that cannot be measured counts as over, so a run is not left to go on
// unwatched.
bool over_caps(int out, int err, const std::optional<std::filesystem::path>& output,
               const MediaRunLimits& limits) {
  const auto out_size = size_of(out);
  if (!out_size || *out_size > limits.capture_limit) return true;
  const auto err_size = size_of(err);
  if (!err_size || *err_size > limits.capture_limit) return true;
  if (output) {
    struct stat st {};
    // A missing output file exceeds nothing.
    if (::stat(output->c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > limits.output_limit) {
      return true;
    }
  }
  return false;
}

// Reads the bytes from "from" up to "to", where "from" must not exceed "to" or the length would
// wrap around. pread is needed because the child shares the descriptor's offset, which stands at
// the end after its writes. The result is shorter if the file ends early.
base::Result<std::string> read_range(int fd, std::uint64_t from, std::uint64_t to) {
  std::string out;
  out.resize(static_cast<std::size_t>(to - from));
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(from + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

// Ends a run that must not go on: SIGKILL, reaped under the process lock; the entry leaves the
// registry after the lock is let go.
void stop(JobRegistry& registry, const std::string& job_id, JobProcess& process) {
  {
    std::lock_guard<std::mutex> hold(process.lock);
    // A process that has just ended cannot be signalled; the wait below still reaps it.
    (void)process.child.kill(SIGKILL);
    (void)process.child.wait();
  }
  registry.remove_process(job_id);
}

}  // namespace

base::Result<std::string> failure_text(std::string_view tail) {
  // The window may start inside a character: its continuation bytes are not the message's.
  std::size_t skip = 0;
  while (skip < 3 && skip < tail.size() && (static_cast<unsigned char>(tail[skip]) & 0xC0) == 0x80) ++skip;
  tail.remove_prefix(skip);
  if (!base::utf8_valid(tail)) return base::fail("stream did not contain valid UTF-8", EILSEQ);
  return std::string(kMediaFailedPrefix) + std::string(base::trim_unicode(tail));
}

base::Result<std::string> run_media_process(JobRegistry& registry, const std::string& job_id,
                                            const EngineCommand& command,
                                            const std::filesystem::path& input,
                                            const std::filesystem::path& temporary_folder,
                                            const CancelFlag& cancel,
                                            std::chrono::milliseconds time_limit,
                                            const std::optional<std::filesystem::path>& output,
                                            const MediaRunLimits& limits) {
  // Checked before any file or process exists, so a job cancelled early leaves nothing to undo.
  if (is_cancelled(cancel)) return base::fail(kCancelledText);

  auto out = capture_file(temporary_folder);
  if (!out) return std::unexpected(out.error());
  auto err = capture_file(temporary_folder);
  if (!err) return std::unexpected(err.error());
  base::UniqueFd in(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return std::unexpected(os_error(errno));

  base::SpawnOptions options;
  options.argv.push_back(command.program.string());
  options.argv.insert(options.argv.end(), command.arguments.begin(), command.arguments.end());
  options.program_fd = command.program_fd;
  options.die_with_parent = true;
  options.env = engine_environment();
  options.in = base::Stdio::descriptor(in.get());
  options.out = base::Stdio::descriptor(out->get());
  options.err = base::Stdio::descriptor(err->get());
  auto started = base::spawn(options);
  if (!started) {
    const int code = started.error().os_error;
    // Rebuilding the error from its code leaves the system's text alone, without details such as a
    // path.
    return code != 0 ? std::unexpected(os_error(code)) : std::unexpected(started.error());
  }
  // The child has its own copy of the input by now, so the parent need not keep the file open
  // during the run.
  in.reset();

  // Shared ownership keeps the process object alive for the registry and for this loop, whichever
  // lets go last.
  auto process = std::make_shared<JobProcess>();
  process->child = std::move(*started);
  registry.insert_process(job_id, process);
  const auto start = std::chrono::steady_clock::now();

  for (;;) {
    const bool exceeded = over_caps(out->get(), err->get(), output, limits);
    const bool late = std::chrono::steady_clock::now() - start > time_limit;
    if (is_cancelled(cancel) || exceeded) {
      stop(registry, job_id, *process);
      // Cancelling wins over the overflow text, also when the flag is set while the process is
      // being stopped.
      if (is_cancelled(cancel)) return base::fail(kCancelledText);
      return base::fail(kMediaOverflowText);
    }
    base::Result<std::optional<base::ExitStatus>> ended;
    {
      // The wait has no duration, so the lock is held briefly and other users of the process get
      // their turn between polls.
      std::lock_guard<std::mutex> hold(process->lock);
      ended = process->child.wait_for(std::chrono::milliseconds(0));
    }
    if (!ended) {
      stop(registry, job_id, *process);
      const int code = ended.error().os_error;
      return code != 0 ? std::unexpected(os_error(code)) : std::unexpected(ended.error());
    }
    if (ended->has_value()) {
      // The child is already reaped, so its entry goes before the captures are read: a cancel
      // arriving now must not find a process that no longer exists.
      registry.remove_process(job_id);
      if ((*ended)->success()) {
        const auto size = size_of(out->get());
        if (!size) return std::unexpected(os_error(errno));
        return read_range(out->get(), 0, *size);
      }
      const auto size = size_of(err->get());
      if (!size) return std::unexpected(os_error(errno));
      // With 5,000 bytes of diagnostics the range is 904 to 5,000; with 100 it is 0 to 100.
      auto tail = read_range(err->get(), *size > kTailBytes ? *size - kTailBytes : 0, *size);
      if (!tail) return std::unexpected(tail.error());
      auto text = failure_text(*tail);
      if (!text) return std::unexpected(text.error());
      return base::fail(std::move(*text));
    }
    // Past the limit and still running (a process that ended in time is not stopped for it).
    if (late) {
      stop(registry, job_id, *process);
      return base::fail(is_cancelled(cancel) ? kCancelledText : kMediaTimeoutText);
    }
    // Limits are noticed at the next turn, so output can pass its cap by as much as the engine
    // writes during one pause.
    std::this_thread::sleep_for(limits.poll);
  }
}

}  // namespace ofd
