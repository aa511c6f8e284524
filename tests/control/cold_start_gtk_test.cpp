// `tarnwell open` with no app running, under a private Xvfb: the program starts the real app
// beside it, whose real page loads and declares itself, and the open reaches that page on the
// first try. Each app started is ended before the next start, also when a start fails.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cctype>
#include <cerrno>

#include "control_support.hpp"
#include "framework/test_display.hpp"

namespace control_test {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;

constexpr int kColdStarts = 20;

// The numbered entries of /proc: every process.
std::vector<pid_t> all_processes() {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); })) {
      pids.push_back(std::stoi(name));
    }
  }
  return pids;
}

std::optional<pid_t> parent_of(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return std::nullopt;
  return std::stoi(stat.substr(close + 4));  // ") S PPID ..."
}

// The running tarnwell-app processes whose data folder is `appdata`, whoever started them.
std::vector<pid_t> apps_of(const fs::path& appdata) {
  const std::string wanted = "APPDATA=" + appdata.string();
  std::vector<pid_t> apps;
  for (pid_t pid : all_processes()) {
    std::error_code gone;
    const auto dir = fs::path("/proc") / std::to_string(pid);
    if (fs::read_symlink(dir / "exe", gone).filename() != "tarnwell-app") continue;
    std::istringstream environ(read_text(dir / "environ"));
    for (std::string variable; std::getline(environ, variable, '\0');) {
      if (variable == wanted) {
        apps.push_back(pid);
        break;
      }
    }
  }
  return apps;
}

// Every process below `root` (its web and service processes, and theirs).
std::vector<pid_t> descendants_of(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> parents;
  for (pid_t pid : all_processes()) {
    if (auto parent = parent_of(pid)) parents.emplace_back(pid, *parent);
  }
  std::vector<pid_t> found = {root};
  for (std::size_t i = 0; i < found.size(); ++i) {
    for (const auto& [pid, parent] : parents) {
      if (parent == found[i]) found.push_back(pid);
    }
  }
  found.erase(found.begin());
  return found;
}

// Waits until the process has ended completely: reaped by this test, which adopts what the
// programs it runs leave behind, or by whoever else holds it. Up to `limit`.
bool ended_completely(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const pid_t reaped = ::waitpid(pid, nullptr, WNOHANG);
    if (reaped == pid || (reaped < 0 && errno == ECHILD && ::kill(pid, 0) != 0)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// Ends every app of `appdata` through its ordinary exit, or kills it when that does not come,
// and waits for its own processes to end with it.
void end_apps(const fs::path& appdata) {
  for (pid_t app : apps_of(appdata)) {
    const std::vector<pid_t> helpers = descendants_of(app);
    ::kill(app, SIGTERM);
    if (!ended_completely(app, 60s)) {
      ADD_FAILURE() << "the app " << app << " did not end on SIGTERM";
      ::kill(app, SIGKILL);
      EXPECT_TRUE(ended_completely(app, 60s));
    }
    for (pid_t helper : helpers) {
      if (ended_completely(helper, 60s)) continue;
      ADD_FAILURE() << "the app's process " << helper << " outlived it";
      ::kill(helper, SIGKILL);
      EXPECT_TRUE(ended_completely(helper, 60s));
    }
  }
}

struct AppsEnded {
  fs::path appdata;
  ~AppsEnded() { end_apps(appdata); }
};

TEST(ColdStart, OpenSucceedsOnTheFirstTryEveryTime) {
  auto display = framework::TestDisplay::start();
  ASSERT_TRUE(display) << display.error().message;
  TempDir home;
  const fs::path appdata = fs::canonical(home.path()) / "appdata";
  const fs::path runtime = fs::canonical(home.path()) / "runtime";  // the app's own instance lock
  fs::create_directories(appdata);
  fs::create_directory(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  const fs::path file = fs::canonical(home.path()) / "notes.md";
  std::ofstream(file) << "# Notes\n\nA document to open.\n";
  const std::vector<std::string> env = {"DISPLAY=" + (*display)->name(), "GDK_BACKEND=x11", "NO_AT_BRIDGE=1",
                                        "XDG_RUNTIME_DIR=" + runtime.string()};
  // The apps that `tarnwell` starts outlive it; this test adopts them, so it can tell when one
  // has ended completely (an app whose threads still end holds its instance lock).
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  AppsEnded ended{appdata};

  int failures = 0;
  for (int start = 1; start <= kColdStarts && failures < 3; ++start) {
    ASSERT_TRUE(apps_of(appdata).empty()) << "no app runs before start " << start;
    Outcome r = run_tarnwell({"open", "--path", file.string()}, appdata, std::nullopt, kTarnwell, env);
    const std::size_t started = apps_of(appdata).size();
    end_apps(appdata);
    EXPECT_EQ(started, 1u) << "start " << start;
    EXPECT_FALSE(fs::exists(handshake_file(appdata))) << "the app ended through its ordinary exit";
    if (r.code == 0 && r.err.empty()) continue;
    ++failures;
    ADD_FAILURE() << "start " << start << " of " << kColdStarts << ": exit " << r.code << "\n" << r.out << r.err;
  }
}

}  // namespace
}  // namespace control_test
