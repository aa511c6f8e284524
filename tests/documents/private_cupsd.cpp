/*
 * Runs a throwaway cupsd whose state lies in one folder, and hands back what is printed to it.
 * start lays out the folder, writes the backend script and both configuration files, spawns the
 * daemon, then retries lpadmin until the queue is accepted. From there the data path is a file:
 * the backend renames a finished job to the capture path, and wait_for_job polls for that name.
 * The object owns the daemon, so an early return from start after the spawn also stops it.
 */
#include "tests/documents/private_cupsd.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <thread>

namespace documents_test {

namespace fs = std::filesystem;

namespace {

// A file that is missing or cannot be opened reads as an empty string, which lets log() run before
// the scheduler has written anything.
std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A failed open is caught by the check after the write, since output to a failed stream does
// nothing and leaves it failed.
base::Status write_all(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) return base::fail("cannot write " + file.string());
  return {};
}

}  // namespace

base::Result<std::unique_ptr<PrivateCupsd>> PrivateCupsd::start(const fs::path& folder) {
  if (::geteuid() != 0) return base::fail("the private scheduler needs root (it runs its jobs as lp)");
  // The record belongs to the C library and a later getpw* call may overwrite it; the chown calls
  // below still read it.
  const passwd* lp = ::getpwnam("lp");
  if (lp == nullptr) return base::fail("there is no lp account");
  std::unique_ptr<PrivateCupsd> cupsd(new PrivateCupsd());
  cupsd->folder_ = folder;
  cupsd->socket_ = socket_in(folder);
  cupsd->capture_ = folder / "out" / "job.data";
  // The scheduler's programs are the system's, with one backend of our own: "capture" writes a
  // job's data whole to the file its device URI names (raw queues run no filters).
  std::error_code link_ec;
  fs::create_directories(folder / "serverbin" / "backend", link_ec);
  for (const char* sub : {"daemon", "filter", "notifier", "monitor", "cgi-bin", "driver"}) {
    fs::create_directory_symlink(fs::path("/usr/lib/cups") / sub, folder / "serverbin" / sub, link_ec);
  }
  const fs::path backend = folder / "serverbin" / "backend" / "capture";
  // Without arguments a CUPS backend lists its devices. For a job, the sixth argument names the
  // data file, and when it is absent the data comes on standard input. With the URI
  // capture:/t/out/job.data the bytes go to /t/out/job.data.part first, and only a successful cat
  // is followed by the rename, so a partial job never bears the final name.
  auto script = write_all(backend,
                          "#!/bin/sh\n"
                          "[ $# -eq 0 ] && { echo 'direct capture \"Unknown\" \"Capture\"'; exit 0; }\n"
                          "out=\"${DEVICE_URI#capture:}\"\n"
                          "if [ -n \"$6\" ]; then cat \"$6\" > \"$out.part\"; else cat > \"$out.part\"; fi && "
                          "mv \"$out.part\" \"$out\"\n");
  if (!script) return std::unexpected(script.error());
  // Owned by root and closed to others: the scheduler runs it as root.
  fs::permissions(backend, fs::perms::owner_all, link_ec);
  std::error_code ec;
  for (const char* sub : {"spool", "tmp", "cache", "state", "log", "out"}) {
    fs::create_directories(folder / sub, ec);
    if (ec) return base::fail("cannot make " + (folder / sub).string() + ": " + ec.message());
    if (std::string_view(sub) != "log" && ::chown((folder / sub).c_str(), lp->pw_uid, lp->pw_gid) != 0) {
      return base::fail_errno("chown " + (folder / sub).string());
    }
  }
  const std::string f = folder.string();
  // The policy requires no user for any operation, so the lpadmin calls below need no password.
  auto conf = write_all(folder / "cupsd.conf",
                        "Listen " + cupsd->socket_.string() +
                            "\nLogLevel warn\nWebInterface No\nBrowsing No\nDefaultAuthType None\n"
                            "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                            "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n");
  if (!conf) return std::unexpected(conf.error());
  auto files = write_all(folder / "cups-files.conf",
                         "ServerRoot " + f + "\nRequestRoot " + f + "/spool\nTempDir " + f + "/tmp\nCacheDir " + f +
                             "/cache\nStateDir " + f + "/state\nErrorLog " + f + "/log/error_log\nAccessLog " + f +
                             "/log/access_log\nPageLog " + f +
                             "/log/page_log\nPrintcap " + f + "/state/printcap\nServerBin " + f +
                             "/serverbin\nDataDir /usr/share/cups\n"
                             "User lp\nGroup lp\nSandboxing relaxed\n");
  if (!files) return std::unexpected(files.error());

  base::SpawnOptions daemon;
  // -f keeps cupsd in the foreground; otherwise it would fork away and the destructor would hold
  // the pid of a process that had already ended.
  daemon.argv = {"/usr/sbin/cupsd", "-f", "-c", f + "/cupsd.conf", "-s", f + "/cups-files.conf"};
  daemon.in = base::Stdio::null();
  daemon.out = base::Stdio::null();
  daemon.err = base::Stdio::null();
  daemon.new_session = true;
  auto child = base::spawn(daemon);
  if (!child) return base::fail("cannot start cupsd: " + child.error().message);
  cupsd->daemon_ = std::move(*child);

  // The queue is added once the scheduler answers on its socket.
  const std::vector<std::string> env = {"CUPS_SERVER=" + cupsd->socket_.string(), "PATH=/usr/sbin:/usr/bin:/bin"};
  auto admin = [&](std::vector<std::string> argv) -> base::Result<base::RunOutput> {
    base::SpawnOptions o;
    o.argv = std::move(argv);
    o.env = env;
    return base::run_capture(o, std::nullopt, std::chrono::seconds(30));
  };
  // The deadline is checked only after a failed attempt, so lpadmin is tried at least once. An
  // attempt begun at 29 s still has its own 30 s limit, so the loop may last about a minute.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    // -E has to follow -p: there it enables the queue and makes it accept jobs, while ahead of it
    // the option would ask for encryption.
    auto added = admin({"/usr/sbin/lpadmin", "-p", "capture", "-E", "-v", "capture:" + cupsd->capture_.string(), "-m", "raw"});
    if (added && added->status.success()) break;
    if (std::chrono::steady_clock::now() > deadline) {
      return base::fail("the private cupsd did not take the capture queue: " + (added ? added->err : added.error().message) +
                        cupsd->log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto made_default = admin({"/usr/sbin/lpadmin", "-d", "capture"});
  if (!made_default || !made_default->status.success()) return base::fail("cannot make capture the default queue");
  return cupsd;
}

PrivateCupsd::~PrivateCupsd() {
  // The pid check covers a start that returned before the spawn. SIGTERM lets cupsd shut down in
  // order, and the wait is bounded at 10 s.
  if (daemon_.pid() > 0 && !daemon_.exited()) {
    (void)daemon_.kill(15);
    (void)daemon_.wait_for(std::chrono::seconds(10));
  }
}

// The capture file is left in place, so a second call returns the same bytes at once unless a
// newer job has replaced them. A limit of zero fails without looking.
base::Result<std::string> PrivateCupsd::wait_for_job(std::chrono::seconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // The backend renames the file into place once it holds the whole job.
    std::error_code ec;
    if (fs::exists(capture_, ec)) return read_all(capture_);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return base::fail("no whole job reached the capture queue in time" + log());
}

std::string PrivateCupsd::log() const {
  std::error_code ec;
  // A size of 0 can also mean that no job was renamed into place, as data still in the .part file
  // is not counted.
  return "\ncapture file: " + std::to_string(fs::exists(capture_, ec) ? fs::file_size(capture_, ec) : 0) +
         " bytes\ncupsd access log:\n" + read_all(folder_ / "log" / "access_log") + "cupsd error log:\n" +
         read_all(folder_ / "log" / "error_log");
}

}  // namespace documents_test
