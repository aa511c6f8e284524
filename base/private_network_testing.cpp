/*
 * Moves the calling process into fresh network and mount namespaces, then fills them using the
 * `ip` command. Conditions that merely rule namespaces out come back as a text a test can skip on,
 * while later set-up failures come back as errors. The order matters: ids are read before unshare,
 * the user is mapped before any mount, and /etc/hosts is bound before the addresses are added.
 * Each exit passes through `decide`, which stores the outcome for later calls.
 */
#include "base/private_network_testing.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "base/process.hpp"

namespace base::testing {

namespace {

namespace fs = std::filesystem;

// The sbin folders are appended because an ordinary user's PATH may lack them. The first
// executable match wins, and an empty string means none was found.
std::string find_program(const std::string& name) {
  std::string dirs = ::getenv("PATH") ? ::getenv("PATH") : "";
  dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::stringstream in(dirs);
  std::string dir;
  while (std::getline(in, dir, ':')) {
    if (dir.empty()) continue;
    fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

// `argv[0]` must be a full path, since spawning does no PATH search. A run past 30 seconds is
// killed, so its status carries a signal and it is reported as a failure too.
base::Status run_program(const std::vector<std::string>& argv) {
  base::SpawnOptions options;
  options.argv = argv;
  auto run = base::run_capture(std::move(options), std::nullopt, std::chrono::seconds(30));
  if (!run) return std::unexpected(run.error());
  if (!run->status.success()) {
    std::string line;
    for (const auto& a : argv) line += " " + a;
    return base::fail(line.substr(1) + " failed: " + run->err);
  }
  return {};
}

}  // namespace

base::Result<std::optional<std::string>> enter_private_network(const std::string& hosts_text,
                                                               const std::vector<std::string>& addresses) {
  // Repeat calls return here and ignore their arguments; another unshare would land in a new,
  // empty network.
  static std::optional<base::Result<std::optional<std::string>>> outcome;
  if (outcome) return *outcome;
  auto decide = [&](base::Result<std::optional<std::string>> result) {
    outcome = result;
    return result;
  };

  const std::string ip = find_program("ip");
  if (ip.empty()) return decide(std::optional<std::string>("the ip command (iproute2) is not installed"));
  const bool root = ::geteuid() == 0;
  // Read before unshare: inside a new user namespace, ids not yet mapped read as the overflow id.
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  // Without root, the new user namespace supplies the capabilities that the other two need.
  const int flags = CLONE_NEWNET | CLONE_NEWNS | (root ? 0 : CLONE_NEWUSER);
  if (::unshare(flags) != 0) {
    return decide(std::optional<std::string>(std::string("network namespaces are not permitted here (unshare: ") +
                                             std::strerror(errno) + ")"));
  }
  if (!root) {
    auto put = [](const char* file, const std::string& text) {
      const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
      if (fd < 0) return false;
      const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      ::close(fd);
      return ok;
    };
    // The kernel refuses an unprivileged gid_map until setgroups is denied. User 1000 writes "0
    // 1000 1", becoming root inside.
    if (!put("/proc/self/setgroups", "deny") ||
        !put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return decide(std::optional<std::string>("network namespaces are not usable here (the user cannot be mapped)"));
    }
  }
  // Our mounts stay ours; /etc/hosts is replaced for this process only.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return decide(base::fail_errno("making the mounts private"));
  }
  char hosts_file[] = "/tmp/tarnwell-hosts-XXXXXX";
  const int fd = ::mkstemp(hosts_file);
  if (fd < 0) return decide(base::fail_errno("mkstemp"));
  const bool written = ::write(fd, hosts_text.data(), hosts_text.size()) == static_cast<ssize_t>(hosts_text.size());
  ::fchmod(fd, 0644);
  ::close(fd);
  const bool bound = written && ::mount(hosts_file, "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
  // Kept before unlink can overwrite it. The bind mount holds the file itself, so its name can go.
  const int bind_errno = errno;
  ::unlink(hosts_file);
  if (!bound) return decide(base::fail_errno("binding /etc/hosts", bind_errno));

  if (auto st = run_program({ip, "link", "set", "lo", "up"}); !st) return decide(std::unexpected(st.error()));
  for (const std::string& address : addresses) {
    std::vector<std::string> argv{ip};
    if (address.find(':') != std::string::npos) argv.push_back("-6");
    argv.insert(argv.end(), {"addr", "add", address, "dev", "lo"});
    // Skips duplicate address detection, so an IPv6 address such as 2001:db8::1/128 is usable at
    // once.
    if (address.find(':') != std::string::npos) argv.push_back("nodad");
    if (auto st = run_program(argv); !st) return decide(std::unexpected(st.error()));
  }
  return decide(std::optional<std::string>());
}

}  // namespace base::testing
