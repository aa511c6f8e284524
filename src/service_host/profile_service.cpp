#include "src/service_host/profile_service.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

#include "base/folders.hpp"
#include "framework/app.hpp"
#include "framework/thread.hpp"
#include "src/cli_protocol/cli_protocol.hpp"

namespace profile_service {

namespace fs = std::filesystem;

// ---- Where the service and its folders are -------------------------------------------------

ServiceEnvironment app_environment(const framework::AppHandle& app) {
  framework::PathResolver paths = app.path();
  ServiceEnvironment env;
  env.executable_path = []() -> base::Result<fs::path> {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return base::fail(base::os_error_text(ec.value()), ec.value());
    return exe;
  };
  env.resource_dir = [paths] { return paths.resource_dir(); };
  env.app_data_dir = [paths] { return paths.app_data_dir(); };
  env.app_local_data_dir = [paths] { return paths.app_local_data_dir(); };
  return env;
}

namespace {

// A folder of ours, mode 0700. One that an earlier run (or the service itself) left open to
// others is closed first; a link or a folder of another user is refused.
base::Status private_folder(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
    if (::chmod(folder.c_str(), 0700) != 0) return base::fail_errno("cannot close " + folder.string() + " to others");
  }
  return base::ensure_private_dir(folder);
}

}  // namespace

base::Result<ServiceDirs> document_service_dirs(const ServiceEnvironment& env) {
  ServiceDirs dirs;
  auto data = env.app_data_dir();
  if (!data) return std::unexpected(data.error());
  dirs.state = *data / kStateFolderName;
  if (auto made = private_folder(dirs.state); !made) return std::unexpected(made.error());
  auto local = env.app_local_data_dir();
  if (!local) return std::unexpected(local.error());
  dirs.input = *local / kInputFolderName;
  if (auto made = private_folder(dirs.input); !made) return std::unexpected(made.error());
  return dirs;
}

namespace {

// A regular file, following links; a folder or a dangling link is not one.
bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

base::Result<fs::path> locate_service_program(std::string_view stem, const ServiceEnvironment& env) {
  if (stem.find_first_of("/\\") != std::string_view::npos) return base::fail(kInvalidBinaryNameText);
  const std::string name = cli_protocol::platform_executable_name(stem);
  auto exe = env.executable_path();
  if (!exe) return std::unexpected(exe.error());
  if (!exe->has_parent_path()) return base::fail(kMissingExecutableDirText);
  if (fs::path beside = exe->parent_path() / name; regular_file(beside)) return beside;
  auto resources = env.resource_dir();
  if (!resources) return std::unexpected(resources.error());
  if (fs::path bundled = *resources / name; regular_file(bundled)) return bundled;
  return base::fail("Bundled document service " + name + " is missing");
}

// ---- Reply channels ------------------------------------------------------------------------

void ReplyChannel::send(ReplyOutcome outcome) {
  {
    std::lock_guard hold(mutex_);
    if (outcome_) return;
    outcome_ = std::move(outcome);
  }
  arrived_.notify_all();
}

std::optional<ReplyOutcome> ReplyChannel::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock hold(mutex_);
  if (!arrived_.wait_for(hold, limit, [&] { return outcome_.has_value(); })) return std::nullopt;
  return std::move(outcome_);
}

std::optional<ReplyOutcome> ReplyChannel::take() {
  std::lock_guard hold(mutex_);
  return std::move(outcome_);
}

// ---- The reader ----------------------------------------------------------------------------

namespace {

// Reads lines through a buffer of 8,192 bytes, holding at most kMaxReplyLine + 1 bytes of one.
class ReplyLineReader {
 public:
  explicit ReplyLineReader(int fd) : fd_(fd) {}

  // The next line (its line feed included when it has one), or nullopt at the end of the
  // output before any byte of a line, or on a read error. A line longer than the limit comes
  // back cut at limit + 1 bytes.
  std::optional<std::string> next() {
    std::string line;
    for (;;) {
      if (start_ < end_) {
        const char* begin = buffer_.data() + start_;
        const char* stop = buffer_.data() + end_;
        const char* feed = std::find(begin, stop, '\n');
        const bool found = feed != stop;
        const std::size_t available = static_cast<std::size_t>((found ? feed + 1 : stop) - begin);
        const std::size_t take = std::min(available, kMaxReplyLine + 1 - line.size());
        line.append(begin, take);
        start_ += take;
        if (line.size() > kMaxReplyLine || (found && take == available)) return line;
      }
      start_ = end_ = 0;
      ssize_t n;
      do {
        n = ::read(fd_, buffer_.data(), buffer_.size());
      } while (n < 0 && errno == EINTR);
      if (n < 0) return std::nullopt;
      if (n == 0) {
        if (line.empty()) return std::nullopt;
        return line;
      }
      end_ = static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_;
  std::vector<char> buffer_ = std::vector<char>(kReplyReadBuffer);
  std::size_t start_ = 0, end_ = 0;
};

}  // namespace

void read_service_replies(base::UniqueFd output, std::shared_ptr<ReplyTable> replies,
                          std::shared_ptr<std::atomic<bool>> alive) {
  ReplyLineReader reader(output.get());
  base::JsonReadLimits limits;
  limits.keep_last_repeated = true;
  for (;;) {
    std::optional<std::string> line = reader.next();
    if (!line || line->size() > kMaxReplyLine) break;
    auto reply = base::json_read_strict(*line, limits);
    if (!reply) break;
    if (!reply->is_object()) continue;
    auto id_member = reply->find("id");
    if (id_member == reply->end()) continue;
    std::optional<std::uint64_t> id = base::json_u64(*id_member);
    if (!id) continue;

    auto table = replies->lock_recover();
    auto entry = table->find(*id);
    if (entry == table->end()) continue;
    std::shared_ptr<ReplyChannel> channel = std::move(entry->second);
    table->erase(entry);
    auto error = reply->find("error");
    if (error != reply->end() && error->is_string()) {
      channel->send(base::fail(error->get<std::string>()));
    } else {
      auto result = reply->find("result");
      channel->send(result != reply->end() ? std::move(*result) : base::Json(nullptr));
    }
  }
  alive->store(false);
  {
    auto table = replies->lock_recover();
    for (auto& [id, channel] : *table) channel->send(base::fail(kStoppedText));
    table->clear();
  }
}

// ---- Starting and stopping a child ---------------------------------------------------------

ServiceProcess::ServiceProcess(base::Child process, base::UniqueFd stdin_pipe, ServiceTimings t)
    : child(std::move(process)), input(std::move(stdin_pipe)), timings(t) {
  pid = (*child.lock_recover()).pid();
}

ServiceProcess::~ServiceProcess() { shutdown_service_process(*this); }

void shutdown_service_process(ServiceProcess& process) {
  process.alive->store(false);
  (*process.input.lock_recover()).reset();
  for (int check = 0; check < process.timings.shutdown_checks; ++check) {
    {
      auto child = process.child.lock_recover();
      if (child->pid() <= 0 || child->exited()) return;
      auto ended = child->wait_for(std::chrono::milliseconds(0));
      if (ended && ended->has_value()) return;
    }
    std::this_thread::sleep_for(process.timings.shutdown_interval);
  }
  auto child = process.child.lock_recover();
  (void)child->kill(SIGKILL);
  (void)child->wait();
}

namespace {

// Starts the program with the six arguments, its standard input and output on pipes of ours
// (close-on-exec on our side, so no other child inherits them), standard error inherited, and
// its reader thread. The child runs in a session of its own, without a controlling terminal: no
// library it uses can ask a person at the app's terminal for anything and wait for the answer.
base::Result<std::shared_ptr<ServiceProcess>> start_service_process(const fs::path& program, const ServiceDirs& dirs,
                                                                     const fs::path& resources,
                                                                     const ServiceTimings& timings) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return base::fail(base::os_error_text(errno), errno);
  base::UniqueFd child_in(in[0]), our_in(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return base::fail(base::os_error_text(errno), errno);
  base::UniqueFd our_out(out[0]), child_out(out[1]);

  base::SpawnOptions options;
  options.argv = {program.string(), "--state-dir",    dirs.state.string(),    "--input-dir",
                  dirs.input.string(), "--resource-dir", resources.string()};
  options.in = base::Stdio::descriptor(child_in.get());
  options.out = base::Stdio::descriptor(child_out.get());
  options.err = base::Stdio::inherit();
  options.new_session = true;
  auto child = base::spawn(options);
  if (!child) return std::unexpected(child.error());
  child_in.reset();
  child_out.reset();

  auto process = std::make_shared<ServiceProcess>(std::move(*child), std::move(our_in), timings);
  try {
    std::thread(read_service_replies, std::move(our_out), process->replies, process->alive).detach();
  } catch (const std::system_error& error) {
    // The child goes with `process`: stopped, killed and reaped.
    return base::fail(std::string("failed to spawn thread: ") + error.what());
  }
  return process;
}

// The live child, started first when the slot holds none or a dead one.
base::Result<std::shared_ptr<ServiceProcess>> live_process(ProfileService& service, const ServiceEnvironment& env) {
  auto slot = service.process.lock();
  if (!slot) return base::fail(kServiceLockPoisonedText);
  std::shared_ptr<ServiceProcess>& current = **slot;
  if (current && current->alive->load()) return current;
  if (current) shutdown_service_process(*current);

  auto program = locate_service_program(kServiceProgramStem, env);
  if (!program) return std::unexpected(program.error());
  auto dirs = document_service_dirs(env);
  if (!dirs) return std::unexpected(dirs.error());
  auto resources = env.resource_dir();
  if (!resources) return std::unexpected(resources.error());
  auto started = start_service_process(*program, *dirs, *resources, service.timings);
  if (!started) return std::unexpected(started.error());
  current = std::move(*started);
  return current;
}

void forget_request(ServiceProcess& process, std::uint64_t id) {
  if (auto table = process.replies->lock()) (*table)->erase(id);
}

base::Status write_line(int fd, std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::os_error_text(errno), errno);
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

base::Result<base::Json> request_document_service(ProfileService& service, const ServiceEnvironment& env,
                                                  std::string_view method, const base::Json& params) {
  auto process = live_process(service, env);
  if (!process) return std::unexpected(process.error());
  ServiceProcess& child = **process;

  const std::uint64_t id = service.next_request_id.fetch_add(1);
  auto channel = std::make_shared<ReplyChannel>();
  {
    auto table = child.replies->lock();
    if (!table) return base::fail(kServiceLockPoisonedText);
    (*table)->emplace(id, channel);
  }
  // A child whose output ended before the entry was made would never answer it.
  if (!child.alive->load()) {
    forget_request(child, id);
    return base::fail(kStoppedText);
  }

  base::Json request = base::Json::object();
  request["id"] = id;
  request["method"] = std::string(method);
  request["params"] = params;
  std::string line = base::json_compact(request);
  // The service ends on a line longer than its limit, its line feed counted, and takes every
  // open document with it: such a request never reaches it.
  if (line.size() + 1 > kServiceLineLimit) {
    forget_request(child, id);
    return base::fail(kRequestTooLargeText);
  }
  line.push_back('\n');

  base::Status written;
  {
    auto input = child.input.lock();
    if (!input) {
      forget_request(child, id);
      return base::fail(kStdinLockPoisonedText);
    }
    if (!(*input)->valid()) {
      forget_request(child, id);
      return base::fail(kStdinClosedText);
    }
    written = write_line((*input)->get(), line);
  }
  if (!written) {
    forget_request(child, id);
    child.alive->store(false);
    return std::unexpected(written.error());
  }

  if (auto outcome = channel->wait_for(service.timings.reply_timeout)) return std::move(*outcome);
  {
    // The reader sends under the table lock: an entry that is gone by now has its answer in the
    // channel.
    auto table = child.replies->lock_recover();
    if (table->erase(id) == 0) {
      if (auto outcome = channel->take()) return std::move(*outcome);
    }
  }
  return base::fail(kTimedOutText);
}

void shutdown_document_service(ProfileService& service) {
  std::shared_ptr<ServiceProcess> running;
  {
    auto slot = service.process.lock();
    if (!slot) framework::fatal_error(kProcessLockPoisonedText);
    running.swap(**slot);
    if (running) shutdown_service_process(*running);
  }
}

}  // namespace profile_service
