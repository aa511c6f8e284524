#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

extern char** environ;

namespace base {

namespace {

// The null-terminated argument and environment arrays of a new program; they point into `options`.
struct ExecVectors {
  explicit ExecVectors(const SpawnOptions& options) {
    for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (options.env) {
      for (const auto& e : *options.env) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
    }
  }
  char** env() { return envp.empty() ? environ : envp.data(); }
  std::vector<char*> argv;
  std::vector<char*> envp;
};

ExitStatus decode(int raw) {
  ExitStatus st;
  if (WIFEXITED(raw)) {
    st.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    st.signal = WTERMSIG(raw);
  }
  return st;
}

// A write to a pipe whose reader has gone fails with EPIPE instead of killing the caller, also
// in a program that has not ignored SIGPIPE: the signal is blocked for this thread around the
// write and a pending one is taken back.
ssize_t write_no_sigpipe(int fd, std::string_view data) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  ssize_t put = ::write(fd, data.data(), data.size());
  const int saved = errno;
  if (put < 0 && saved == EPIPE && !sigismember(&old, SIGPIPE)) {
    const timespec none{};
    while (::sigtimedwait(&pipe_only, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return put;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// What a forked start hands back: the child's pid and our ends of its pipes.
struct Forked {
  pid_t pid = -1;
  int ends[3] = {-1, -1, -1};
};

// Tells the parent why the child could not start, and ends the child.
[[noreturn]] void child_failed(int report, int err) {
  while (::write(report, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// The child side of a forked start. Only async-signal-safe calls from here to the exec: the
// parent may have other threads, whose locks the child inherits taken.
[[noreturn]] void exec_forked_child(int (&stream)[3], int program, bool script, int report,
                                    const SpawnOptions& options, pid_t parent, char* const* argv,
                                    char* const* envp) {
  auto die = [report](int err) { child_failed(report, err); };
  if (options.die_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) die(errno);
    // The parent died before the signal was asked for: nobody would ever stop this child.
    if (::getppid() != parent) ::_exit(127);
  }
  // Every descriptor that moves goes above the targets first, so no target overwrites a source.
  for (int& fd : stream) {
    if (fd >= 0 && (fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 10)) < 0) die(errno);
  }
  if (program >= 0 && (program = ::fcntl(program, F_DUPFD_CLOEXEC, 10)) < 0) die(errno);
  if ((report = ::fcntl(report, F_DUPFD_CLOEXEC, 10)) < 0) die(errno);
  for (int i = 0; i < 3; ++i) {
    if (stream[i] >= 0 && ::dup2(stream[i], i) < 0) die(errno);
  }
  // Nothing but the three streams (and a script's program) crosses the exec.
  if (::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) != 0) {
    rlimit files {};
    const long top = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                         ? static_cast<long>(files.rlim_cur)
                         : 65536;
    for (long fd = 3; fd < top && fd < 1048576; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  }
  // A script's interpreter opens its script through /dev/fd/3, which must stay open for it.
  if (program >= 0 && script) {
    if (::dup2(program, 3) < 0) die(errno);
    program = 3;
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &defaults, nullptr);
  if (options.new_session && ::setsid() < 0) die(errno);
  if (options.cwd && ::chdir(options.cwd->c_str()) != 0) die(errno);
  if (program >= 0) {
    ::syscall(SYS_execveat, program, "", argv, envp, AT_EMPTY_PATH);
  } else {
    ::execve(argv[0], argv, envp);
  }
  child_failed(report, errno);
}

// Starts the child with fork and exec, for what posix_spawn cannot do: run a descriptor, ask
// for the parent-death signal.
Result<Forked> fork_and_exec(const SpawnOptions& options) {
  Forked forked;
  int given[3] = {-1, -1, -1};  // what the child gets on 0, 1, 2 (-1: ours, inherited)
  int owned[3] = {-1, -1, -1};  // descriptors opened here for the child, closed after the start
  auto cleanup = [&]() {
    for (int& fd : owned) close_fd(fd);
  };
  auto fail_here = [&](const std::string& what, int err) -> Result<Forked> {
    cleanup();
    for (int& fd : forked.ends) close_fd(fd);
    return fail(what + ": " + os_error_text(err), err);
  };
  const Stdio* streams[3] = {&options.in, &options.out, &options.err};
  for (int i = 0; i < 3; ++i) {
    const Stdio& s = *streams[i];
    switch (s.kind) {
      case Stdio::Kind::Inherit:
        break;
      case Stdio::Kind::Null:
        owned[i] = ::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
        if (owned[i] < 0) return fail_here("cannot open /dev/null", errno);
        given[i] = owned[i];
        break;
      case Stdio::Kind::File:
        owned[i] = ::open(s.path.c_str(), s.flags | O_CLOEXEC, 0600);
        if (owned[i] < 0) return fail_here("cannot open " + s.path.string(), errno);
        given[i] = owned[i];
        break;
      case Stdio::Kind::Fd:
        given[i] = s.fd;
        break;
      case Stdio::Kind::Pipe: {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return fail_here("cannot create pipe", errno);
        owned[i] = i == 0 ? p[0] : p[1];
        forked.ends[i] = i == 0 ? p[1] : p[0];
        given[i] = owned[i];
        break;
      }
    }
  }
  bool script = false;
  if (options.program_fd >= 0) {
    char head[2] = {};
    script = ::pread(options.program_fd, head, sizeof head, 0) == 2 && head[0] == '#' && head[1] == '!';
  }

  ExecVectors vectors(options);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail_here("cannot create pipe", errno);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    exec_forked_child(given, options.program_fd, script, report[1], options, parent, vectors.argv.data(),
                      vectors.env());
  }
  const int fork_error = errno;
  ::close(report[1]);
  cleanup();
  if (pid < 0) {
    ::close(report[0]);
    return fail_here("cannot start " + options.argv[0], fork_error);
  }
  // The report pipe closes on a successful exec; a failed one writes its errno first.
  int err = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &err, sizeof err);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof err)) {
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    return fail_here("cannot start " + options.argv[0], err);
  }
  forked.pid = pid;
  return forked;
}

}  // namespace

void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

std::string ExitStatus::describe() const {
  if (signal != 0) return "signal: " + std::to_string(signal);
  return "exit status: " + std::to_string(code);
}

Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    in_ = std::exchange(other.in_, -1);
    out_ = std::exchange(other.out_, -1);
    err_ = std::exchange(other.err_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
}

void Child::close_stdin() { close_fd(in_); }

pid_t Child::detach() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
  return std::exchange(pid_, -1);
}

Status Child::kill(int sig) {
  if (status_) return {};
  // kill(0) signals our own process group and kill(-1) every process we may signal.
  if (pid_ <= 0) return fail("no child process to signal", ESRCH);
  if (::kill(pid_, sig) != 0 && errno != ESRCH) return fail_errno("cannot signal child");
  return {};
}

Result<ExitStatus> Child::wait() {
  if (status_) return *status_;
  // waitpid(-1) would reap any child of ours.
  if (pid_ <= 0) return fail("no child process to wait for", ECHILD);
  int raw = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &raw, 0);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    return fail_errno("cannot wait for child");
  }
  status_ = decode(raw);
  return *status_;
}

Result<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds limit) {
  if (status_) return status_;
  if (pid_ <= 0) return fail("no child process to wait for", ECHILD);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    int raw = 0;
    pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      status_ = decode(raw);
      return status_;
    }
    if (r < 0 && errno != EINTR) return fail_errno("cannot wait for child");
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::optional<ExitStatus>{};
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::microseconds(20000));
  }
}

Result<Child> spawn(const SpawnOptions& options) {
  if (options.argv.empty()) return fail("no program to start");
  if (options.program_fd >= 0 || options.die_with_parent) {
    auto forked = fork_and_exec(options);
    if (!forked) return std::unexpected(forked.error());
    Child started;
    started.pid_ = forked->pid;
    started.in_ = forked->ends[0];
    started.out_ = forked->ends[1];
    started.err_ = forked->ends[2];
    return started;
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);

  Child child;
  int child_ends[3] = {-1, -1, -1};
  auto cleanup = [&]() {
    for (int& fd : child_ends) close_fd(fd);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  };

  const Stdio* streams[3] = {&options.in, &options.out, &options.err};
  int* ours[3] = {&child.in_, &child.out_, &child.err_};
  for (int i = 0; i < 3; ++i) {
    const Stdio& s = *streams[i];
    switch (s.kind) {
      case Stdio::Kind::Inherit:
        break;
      case Stdio::Kind::Null:
        posix_spawn_file_actions_addopen(&actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::Kind::File:
        posix_spawn_file_actions_addopen(&actions, i, s.path.c_str(), s.flags & ~O_CLOEXEC, 0600);
        break;
      case Stdio::Kind::Fd:
        posix_spawn_file_actions_adddup2(&actions, s.fd, i);
        break;
      case Stdio::Kind::Pipe: {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) {
          cleanup();
          return fail_errno("cannot create pipe");
        }
        // For stdin the child reads p[0]; for the others it writes p[1].
        child_ends[i] = i == 0 ? p[0] : p[1];
        *ours[i] = i == 0 ? p[1] : p[0];
        posix_spawn_file_actions_adddup2(&actions, child_ends[i], i);
        break;
      }
    }
  }
  // Nothing but the three streams crosses into the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
  sigset_t none, defaults;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  ExecVectors vectors(options);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, vectors.argv[0], &actions, &attr, vectors.argv.data(), vectors.env());
  cleanup();
  if (rc != 0) {
    return fail("cannot start " + options.argv[0] + ": " + os_error_text(rc), rc);
  }
  child.pid_ = pid;
  return child;
}

Result<RunOutput> run_capture(SpawnOptions options, std::optional<std::string> input,
                              std::chrono::milliseconds limit) {
  options.in = input ? Stdio::pipe() : Stdio::null();
  options.out = Stdio::pipe();
  options.err = Stdio::pipe();
  auto started = spawn(options);
  if (!started) return std::unexpected(started.error());
  Child& child = *started;

  RunOutput result;
  std::string_view pending = input ? std::string_view(*input) : std::string_view();
  if (child.stdin_fd() >= 0) {
    ::fcntl(child.stdin_fd(), F_SETFL, ::fcntl(child.stdin_fd(), F_GETFL) | O_NONBLOCK);
    if (pending.empty()) child.close_stdin();
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool out_open = true, err_open = true;
  char buf[65536];
  while (out_open || err_open) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      result.timed_out = true;
      break;
    }
    pollfd fds[3];
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_open) { out_i = n; fds[n++] = {child.stdout_fd(), POLLIN, 0}; }
    if (err_open) { err_i = n; fds[n++] = {child.stderr_fd(), POLLIN, 0}; }
    if (child.stdin_fd() >= 0) { in_i = n; fds[n++] = {child.stdin_fd(), POLLOUT, 0}; }
    auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    int rc = ::poll(fds, n, static_cast<int>(std::min<long long>(wait_ms, 1000)));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return fail_errno("poll failed");
    }
    auto drain = [&](int idx, int fd, std::string& sink, bool& open) {
      if (idx < 0 || fds[idx].revents == 0) return;
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0) {
        sink.append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        open = false;
      }
    };
    drain(out_i, child.stdout_fd(), result.out, out_open);
    drain(err_i, child.stderr_fd(), result.err, err_open);
    if (in_i >= 0 && fds[in_i].revents != 0) {
      ssize_t put = write_no_sigpipe(child.stdin_fd(), pending);
      if (put > 0) pending.remove_prefix(static_cast<std::size_t>(put));
      if ((put < 0 && errno != EAGAIN && errno != EINTR) || pending.empty()) child.close_stdin();
    }
  }
  child.close_stdin();
  if (!result.timed_out) {
    // Both streams ended, but the child may still run: it gets what is left of the limit.
    const auto left = std::max(std::chrono::steady_clock::duration::zero(),
                               deadline - std::chrono::steady_clock::now());
    auto ended = child.wait_for(std::chrono::ceil<std::chrono::milliseconds>(left));
    if (!ended) return std::unexpected(ended.error());
    if (!*ended) result.timed_out = true;
  }
  if (result.timed_out) {
    (void)child.kill(SIGKILL);
  }
  auto st = child.wait();
  if (!st) return std::unexpected(st.error());
  result.status = *st;
  return result;
}

}  // namespace base
