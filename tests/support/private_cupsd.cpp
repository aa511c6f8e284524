/*
 * Runs a private cupsd for a test, built from configuration text written into one root folder.
 * start() lays out that folder, makes the certificate, writes the configuration, spawns the
 * daemon, redirects the CUPS environment variables and polls the socket until the queue is listed.
 * The object records each thing as it comes to exist, so a start that fails halfway is undone by
 * the same stop() that ends a successful one. Jobs and statistics are not tracked in memory: they
 * are read afresh from the capture folder and the log files at each call, and so are gone once
 * stop() has removed the root.
 */
#include "tests/support/private_cupsd.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cups/cups.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/test_support.hpp"

namespace tests_support {

namespace {

using namespace std::chrono_literals;

constexpr const char* kCupsd = "/usr/sbin/cupsd";
constexpr const char* kServerBin = "/usr/lib/cups";

// The queue's backend: copies the job's document (a file argument, or standard input) into the
// folder named by its device URI, under a temporary name first so that a file that appears is
// complete. Mode 0700 makes cupsd run it as the server's own user.
constexpr const char* kBackend = R"sh(#!/bin/sh
if [ $# -eq 0 ]; then echo 'direct capture "Unknown" "Capture"'; exit 0; fi
dir=${DEVICE_URI#capture:}
part="$dir/.job-$1.part"
if [ -n "$6" ]; then cat "$6" > "$part" || exit 1; else cat > "$part" || exit 1; fi
mv "$part" "$dir/job-$(printf %06d "$1")" || exit 1
exit 0
)sh";

base::Status write_text(const std::filesystem::path& path, const std::string& text, mode_t mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) return base::fail("cannot write " + path.string());
  }
  // Set with chmod once the file exists, so the umask of the test process cannot alter the mode;
  // the backend must end up with exactly 0700.
  if (::chmod(path.c_str(), mode) != 0) return base::fail_errno("cannot set mode of " + path.string());
  return {};
}

// A file that cannot be opened reads as "", so callers may ask for a log that cupsd has not
// created yet.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// True once the server answers for the queue over its socket.
bool queue_listed(const std::string& socket, const std::string& queue) {
  // The host argument is the socket's path, so the port is 0. The connection attempt is limited to
  // 1000 ms, which lets start() come back to its own deadline and to its check for a dead child.
  http_t* http = httpConnect2(socket.c_str(), 0, nullptr, AF_LOCAL, HTTP_ENCRYPTION_NEVER, 1, 1000,
                              nullptr);
  if (http == nullptr) return false;
  cups_dest_t* dest = cupsGetNamedDest(http, queue.c_str(), nullptr);
  const bool found = dest != nullptr;
  cupsFreeDests(dest != nullptr ? 1 : 0, dest);
  httpClose(http);
  return found;
}

// A port on `host` that nothing listens on now.
base::Result<int> free_port(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), "0", &hints, &found) != 0 || found == nullptr) {
    return base::fail("not an address: " + host);
  }
  const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  const bool ok = fd >= 0 && ::bind(fd, found->ai_addr, found->ai_addrlen) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0;
  // Kept now because freeaddrinfo and close may overwrite errno before the message is built.
  const int err = errno;
  ::freeaddrinfo(found);
  // The socket has to go before the number is handed out, since cupsd binds the port itself.
  if (fd >= 0) ::close(fd);
  if (!ok) return base::fail_errno("no free port on " + host, err);
  return ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
}

// The server's key and self-signed certificate for its name and "localhost", under both names
// (the server looks for the files of the name it is reached by).
base::Status make_certificate(const std::filesystem::path& folder, const std::string& name) {
  base::SpawnOptions openssl;
  openssl.argv = {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                  "-keyout", (folder / (name + ".key")).string(), "-out", (folder / (name + ".crt")).string(), "-days",
                  "2", "-subj", "/CN=" + name, "-addext", "subjectAltName=DNS:" + name + ",DNS:localhost"};
  auto run = base::run_capture(std::move(openssl), std::nullopt, 60s);
  if (!run) return std::unexpected(run.error());
  if (!run->status.success()) return base::fail("openssl could not make the server's certificate: " + run->err);
  // For a name such as "print.test" the pair is copied to localhost.key and localhost.crt. When
  // the name already is "localhost" those are the files openssl just wrote, and copying a file
  // onto itself would be an error.
  if (name != "localhost") {
    std::error_code ec;
    for (const char* kind : {".key", ".crt"}) {
      std::filesystem::copy_file(folder / (name + kind), folder / (std::string("localhost") + kind), ec);
      if (ec) return base::fail("cannot copy the server's certificate: " + ec.message());
    }
  }
  return {};
}

}  // namespace

std::string PrivateCupsd::unavailable() {
  if (::access(kCupsd, X_OK) != 0) return std::string(kCupsd) + " is not installed";
  // Only root is asked about acting as another user; for any other user an executable cupsd is
  // enough.
  if (::geteuid() == 0) {
    if (auto why = base::testing::cannot_act_as_another_user(); !why.empty()) return "cupsd cannot run jobs: " + why;
  }
  return "";
}

base::Result<std::unique_ptr<PrivateCupsd>> PrivateCupsd::start(Options options) {
  if (auto why = unavailable(); !why.empty()) return base::fail(why);

  std::unique_ptr<PrivateCupsd> server(new PrivateCupsd());
  std::error_code ec;
  std::filesystem::path root = options.folder;
  if (root.empty()) {
    // mkdtemp replaces the X characters in place, so the string must be writable and holds the
    // real path afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "tarnwell-cupsd-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return base::fail_errno("cannot make a scratch folder");
    root = pattern;
  } else {
    std::filesystem::create_directories(root, ec);
    if (ec) return base::fail("cannot make " + root.string() + ": " + ec.message());
  }
  // Once root_ is set, every early return below destroys `server`, and stop() then deletes the
  // whole folder, including one the caller named. Before this line root_ is empty and nothing is
  // deleted.
  server->root_ = root;
  server->capture_ = root / "capture";
  server->server_ = socket_in(root).string();
  server->queue_ = options.queue;

  for (const char* sub : {"conf", "client", "spool", "cache", "run", "tmp", "log", "capture", "bin/backend", "ssl"}) {
    std::filesystem::create_directories(root / sub, ec);
    if (ec) return base::fail("cannot make " + (root / sub).string() + ": " + ec.message());
  }
  // The server's programs are the system's, but for the backend folder, which holds the queue's
  // own backend only.
  for (const char* sub : {"cgi-bin", "daemon", "driver", "filter", "monitor", "notifier"}) {
    // Creating a link fails if the name is taken, so a folder named by the caller must not still
    // hold the links of an earlier server.
    std::filesystem::create_directory_symlink(std::filesystem::path(kServerBin) / sub, root / "bin" / sub, ec);
    if (ec) return base::fail("cannot link " + std::string(sub) + ": " + ec.message());
  }
  if (auto st = write_text(root / "bin" / "backend" / "capture", kBackend, 0700); !st) {
    return std::unexpected(st.error());
  }

  // Has to be done before the spawn: the configuration below turns off cupsd's own certificate
  // creation.
  if (auto made = make_certificate(root / "ssl", options.server_name); !made) return std::unexpected(made.error());
  std::string listen = "Listen " + server->server_ + "\n";
  if (!options.listen_host.empty()) {
    auto port = free_port(options.listen_host);
    if (!port) return std::unexpected(port.error());
    const bool v6 = options.listen_host.find(':') != std::string::npos;
    server->tcp_address_ = (v6 ? "[" + options.listen_host + "]" : options.listen_host) + ":" + std::to_string(*port);
    listen += "Listen " + server->tcp_address_ + "\n";
  }

  const std::string r = root.string();
  // With users_named, the job operations get a Limit of their own whose "AuthType Default"
  // resolves to the DefaultAuthType above, Basic in that case. "Limit All" covers the operations
  // not listed elsewhere in the policy, so those stay open to everyone.
  const std::string cupsd_conf =
      "LogLevel " + options.log_level + "\n" + listen +
      "ServerName " + options.server_name + "\n"
      "ServerAlias *\n"
      "Browsing No\n"
      "BrowseLocalProtocols none\n"
      "DefaultAuthType " + std::string(options.users_named ? "Basic" : "None") + "\n"
      "WebInterface No\n"
      "<Location />\n  Order allow,deny\n  Allow all\n" +
      (options.encryption_required ? "  Encryption Required\n" : "") +
      "</Location>\n"
      "<Policy default>\n"
      "  JobPrivateAccess all\n  JobPrivateValues none\n"
      "  SubscriptionPrivateAccess all\n  SubscriptionPrivateValues none\n"
      + (options.users_named ? "  <Limit Create-Job Print-Job Send-Document Cancel-Job>\n    AuthType Default\n"
                               "    Require valid-user\n    Order deny,allow\n  </Limit>\n"
                             : "") +
      "  <Limit All>\n    Order deny,allow\n  </Limit>\n"
      "</Policy>\n";
  const std::string files_conf =
      "ServerRoot " + r + "/conf\n"
      "RequestRoot " + r + "/spool\n"
      "CacheDir " + r + "/cache\n"
      "StateDir " + r + "/run\n"
      "TempDir " + r + "/tmp\n"
      "ServerBin " + r + "/bin\n"
      "DataDir /usr/share/cups\n"
      "DocumentRoot /usr/share/cups/doc-root\n"
      "ErrorLog " + r + "/log/error_log\n"
      "AccessLog " + r + "/log/access_log\n"
      "PageLog " + r + "/log/page_log\n"
      "ServerKeychain " + r + "/ssl\n"
      "CreateSelfSignedCerts No\n"
      "FileDevice No\n";
  // The section's tag is what makes a queue the default, and the closing tag must match it, so
  // both are built from this string.
  const std::string tag = options.default_queue ? "DefaultPrinter" : "Printer";
  const std::string printers_conf =
      "<" + tag + " " + options.queue + ">\n"
      "Info Test capture queue\n"
      "DeviceURI capture:" + server->capture_.string() + "\n"
      "State Idle\n"
      "Accepting Yes\n"
      "Shared " + (options.listen_host.empty() ? "No" : "Yes") + "\n"
      "ErrorPolicy abort-job\n"
      "</" + tag + ">\n";
  for (const auto& [name, text] : {std::pair{"cupsd.conf", cupsd_conf}, std::pair{"cups-files.conf", files_conf},
                                   std::pair{"printers.conf", printers_conf}}) {
    if (auto st = write_text(root / "conf" / name, text, 0600); !st) return std::unexpected(st.error());
  }

  base::SpawnOptions spawn;
  // "-f" keeps cupsd in the foreground, so the spawned process is the daemon itself and the later
  // kill and wait calls reach it.
  spawn.argv = {kCupsd, "-f", "-c", (root / "conf" / "cupsd.conf").string(), "-s",
                (root / "conf" / "cups-files.conf").string()};
  spawn.in = base::Stdio::null();
  spawn.out = base::Stdio::file(root / "log" / "cupsd.out", O_WRONLY | O_CREAT | O_TRUNC);
  spawn.err = base::Stdio::file(root / "log" / "cupsd.out", O_WRONLY | O_CREAT | O_APPEND);
  spawn.new_session = true;
  // A test program that aborts or is killed takes its server with it.
  spawn.die_with_parent = true;
  auto child = base::spawn(spawn);
  if (!child) return std::unexpected(child.error());
  server->child_ = std::move(*child);

  // From here on the destructor stops the server and puts the environment back.
  auto set = [&](const char* name, const std::optional<std::string>& value) {
    // getenv points into the environment, which setenv may change, so the old value is copied
    // before the new one is set.
    const char* old = ::getenv(name);
    server->saved_env_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  };
  set("CUPS_SERVER", server->server_);
  set("CUPS_SERVERROOT", (root / "client").string());
  set("LPDEST", std::nullopt);
  set("PRINTER", std::nullopt);
  // libcups remembers the server per thread, so the variable alone would not redirect a thread
  // that has already used it.
  cupsSetServer(server->server_.c_str());

  const auto deadline = std::chrono::steady_clock::now() + options.start_limit;
  // The queue is tried before the deadline is looked at, so even a zero start_limit gets one
  // attempt.
  for (;;) {
    if (queue_listed(server->server_, options.queue)) return server;
    // A zero wait only polls; an inner value means the child has ended, which stops the loop
    // without using up the limit.
    auto ended = server->child_.wait_for(0ms);
    const bool gone = ended && ended->has_value();
    if (gone || std::chrono::steady_clock::now() >= deadline) {
      // The log is read into the message before `server` is destroyed, which deletes the log
      // files.
      return base::fail(std::string("the private cupsd ") + (gone ? "ended" : "did not answer") + ": " + server->log());
    }
    std::this_thread::sleep_for(20ms);
  }
}

PrivateCupsd::~PrivateCupsd() { stop(); }

void PrivateCupsd::stop() {
  if (stopped_) return;
  stopped_ = true;
  // A start that failed before the spawn has no process to signal.
  if (child_.pid() > 0 && !child_.exited()) {
    (void)child_.kill(SIGTERM);
    auto ended = child_.wait_for(5s);
    if (!ended || !ended->has_value()) {
      (void)child_.kill(SIGKILL);
      (void)child_.wait();
    }
  }
  // Undone in reverse order, so a name saved twice would end with its oldest value.
  for (auto it = saved_env_.rbegin(); it != saved_env_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
  saved_env_.clear();
  // Drops this thread's override, so that its next libcups call works out the server again from
  // the environment restored above.
  cupsSetServer(nullptr);
  std::error_code ec;
  // Comes after the child has ended, so cupsd is no longer writing there. An error is dropped, as
  // the destructor has no way to report it.
  if (!root_.empty()) std::filesystem::remove_all(root_, ec);
}

std::string PrivateCupsd::log() const {
  return read_text(root_ / "log" / "cupsd.out") + read_text(root_ / "log" / "error_log");
}

namespace {
// Counts matches that do not overlap: "aa" is found twice in "aaaa". `what` must not be empty, or
// the position would never advance.
std::size_t count_in(const std::string& text, std::string_view what) {
  std::size_t count = 0;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++count;
  return count;
}
}  // namespace

std::size_t PrivateCupsd::encrypted_connections() const {
  // Matches cupsd's own wording in the log, so the count stays 0 at a log level that leaves the
  // line out, such as the default "warn".
  return count_in(read_text(root_ / "log" / "error_log"), "Connection now encrypted.");
}

std::size_t PrivateCupsd::upgrades_demanded() const {
  return count_in(read_text(root_ / "log" / "error_log"), "cupsdSendHeader: code=426,");
}

std::vector<std::filesystem::path> PrivateCupsd::jobs() const {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  // A folder that cannot be opened gives an empty list, and an error on the way ends the walk with
  // what was found so far.
  for (std::filesystem::directory_iterator it(capture_, ec), end; !ec && it != end; it.increment(ec)) {
    // The prefix also leaves out the backend's unfinished files, whose names start with ".job-".
    if (it->path().filename().string().starts_with("job-")) found.push_back(it->path());
  }
  // Directory order is unspecified. The zero padding makes name order equal job order:
  // "job-000002" sorts before "job-000010", where "job-2" would sort after "job-10".
  std::sort(found.begin(), found.end());
  return found;
}

std::vector<std::filesystem::path> PrivateCupsd::wait_for_jobs(std::size_t count,
                                                                std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Looks before checking the time, so a zero limit still reports the jobs already there; the
    // result may hold more than `count`.
    auto found = jobs();
    if (found.size() >= count || std::chrono::steady_clock::now() >= deadline) return found;
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace tests_support
