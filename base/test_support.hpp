#pragma once
// Small helpers for tests: a scratch folder, scoped environment variables, and the sanitizer
// settings a started program should run with.

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace base::testing {

class TempDir {
 public:
  TempDir() : TempDir(std::filesystem::temp_directory_path()) {}
  // A scratch folder under `root` instead of the system's temporary folder.
  explicit TempDir(const std::filesystem::path& root) {
    std::string tmpl = (root / "tarnwell-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The user and group "nobody", for tests that need files or processes of another user.
inline constexpr uid_t kOtherUser = 65534;

// Why this process cannot act as another user (kOtherUser: become it, or give it a file), or ""
// when it can. Only root can, and inside a user namespace only when that user is mapped there. A
// child process tries, so this process changes nothing.
inline std::string cannot_act_as_another_user() {
  if (::geteuid() != 0) return "needs root to act as another user";
  const pid_t child = ::fork();
  if (child == 0) _exit(::setgid(kOtherUser) == 0 && ::setuid(kOtherUser) == 0 ? 0 : 1);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "root here cannot become another user (a user namespace that maps only root?)";
  }
  return "";
}

// Sets (or, with nullopt, unsets) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The sanitizer settings this test runs with (options and suppression files), as entries for the
// environment of a program the test starts with an environment of its own: that program is then
// checked, and its system libraries' known faults suppressed, as in the test itself. Empty when
// none are set.
inline std::vector<std::string> sanitizer_env() {
  std::vector<std::string> env;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "ASAN_SYMBOLIZER_PATH"}) {
    if (const char* value = ::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

}  // namespace base::testing
