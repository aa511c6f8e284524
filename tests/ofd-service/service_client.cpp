/*
 * Drives a child program through pipes, one JSON object per line in each direction, and runs other
 * programs to their end for the tests. Each request gets a new id, and waiting for a reply reads
 * lines until that id turns up. Replies to other requests are set aside in kept_, and bytes read
 * beyond a line stay in out_buffer_, so several calls may be open at once and be answered in any
 * order. Neither store has a lock, so only one thread at a time may wait for replies. Finishing
 * closes the child's input and comes last.
 */
#include "tests/ofd-service/service_client.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <sys/ioctl.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace ofd::testing {

using namespace std::chrono_literals;

ServiceProcess::ServiceProcess(std::vector<std::string> args, std::filesystem::path program) {
  base::ignore_sigpipe();
  base::SpawnOptions options;
  options.argv.push_back(program.string());
  for (auto& a : args) options.argv.push_back(std::move(a));
  options.in = base::Stdio::pipe();
  options.out = base::Stdio::pipe();
  options.err = base::Stdio::pipe();
  auto child = base::spawn(options);
  if (!child) throw std::runtime_error(child.error().message);
  child_ = std::move(*child);
}

// A write may take only part of the bytes: if 4096 of 10000 go through, the next one starts at the
// remaining 5904. On an error other than an interruption the rest is dropped without a word, and
// the caller notices by the missing reply.
void ServiceProcess::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(child_.stdin_fd(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The buffer is searched before the clock is read, so a complete line is returned even with a
// limit of zero. After reading "a\nb\nc", two calls give "a" and "b", while "c" waits for its line
// feed. Timeout, end of output and a read error all give nullopt.
std::optional<std::string> ServiceProcess::read_line(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto feed = out_buffer_.find('\n'); feed != std::string::npos) {
      std::string line = out_buffer_.substr(0, feed);
      out_buffer_.erase(0, feed + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A negative timeout would make poll wait without end, so the loop stops here first.
    if (left.count() <= 0) return std::nullopt;
    pollfd p{child_.stdout_fd(), POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return std::nullopt;
    char buf[65536];
    const ssize_t n = ::read(child_.stdout_fd(), buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    out_buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

base::Json ServiceProcess::reply_for(const base::Json& id, std::chrono::milliseconds limit) {
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if ((*it)["id"] == id) {
      base::Json found = std::move(*it);
      kept_.erase(it);
      return found;
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Past the deadline the limit becomes zero, which still hands out lines already buffered.
    auto line = read_line(std::max(left, std::chrono::milliseconds(0)));
    if (!line) throw std::runtime_error("the service gave no reply for " + id.dump());
    base::Json reply = base::Json::parse(*line);
    if (reply["id"] == id) return reply;
    // If reply 1 arrives during the wait for 2, it is kept, and a later wait for 1 finds it
    // without reading.
    kept_.push_back(std::move(reply));
  }
}

base::Json ServiceProcess::send_call(const std::string& method, const base::Json& params) {
  const base::Json id = next_id_++;
  base::Json request = {{"id", id}, {"method", method}, {"params", params}};
  send(request.dump() + "\n");
  return id;
}

base::Json ServiceProcess::call(const std::string& method, const base::Json& params) {
  return reply_for(send_call(method, params));
}

void ServiceProcess::close_stdin() { child_.close_stdin(); }

base::ExitStatus ServiceProcess::finish(std::chrono::milliseconds limit) {
  close_stdin();
  auto ended = child_.wait_for(limit);
  // A child that does not end in time after its input closes is killed, so the read below can
  // reach the end of standard error.
  if (!ended || !*ended) {
    (void)child_.kill(9);
    (void)child_.wait();
  }
  // Whatever is left on standard error.
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(child_.stderr_fd(), buf, sizeof buf);
    if (n <= 0) break;
    err_.append(buf, static_cast<std::size_t>(n));
  }
  auto status = child_.wait();
  return status ? *status : base::ExitStatus{};
}

RunResult run_service(std::vector<std::string> args, std::string input,
                      std::optional<std::filesystem::path> cwd, std::filesystem::path program) {
  base::SpawnOptions options;
  options.cwd = std::move(cwd);
  options.argv.push_back(program.string());
  for (auto& a : args) options.argv.push_back(std::move(a));
  auto run = base::run_capture(std::move(options), std::move(input), 120s);
  if (!run) throw std::runtime_error(run.error().message);
  return {run->out, run->err, run->status};
}

// The main thread's id equals the process id. It counts as settled when its input pipe is empty
// and it sits in a read or futex call. One busy poll sets the count back to zero, so a short pause
// between two steps is not enough.
bool main_thread_settled(pid_t pid, int stdin_fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::string read_call = std::to_string(SYS_read), futex_call = std::to_string(SYS_futex);
  int settled = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    int pending = -1;
    std::string call;
    std::ifstream("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/syscall") >> call;
    const bool idle = ::ioctl(stdin_fd, FIONREAD, &pending) == 0 && pending == 0 &&
                      (call == read_call || call == futex_call);
    settled = idle ? settled + 1 : 0;
    if (settled == 3) return true;  // the same state on three polls in a row
    std::this_thread::sleep_for(20ms);  // polling interval
  }
  return false;
}

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A failing program marks the test as failed, but its output is still returned.
std::string tool(std::vector<std::string> argv) {
  auto run = base::run_capture(base::SpawnOptions{.argv = std::move(argv)}, std::nullopt, std::chrono::seconds(120));
  EXPECT_TRUE(run && run->status.success()) << (run ? run->err : run.error().message);
  return run ? run->out : "";
}

}  // namespace ofd::testing
