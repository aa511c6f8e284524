/*
 * Works out who is signed in and how much memory the machine has. current_os_actor takes the first
 * usable user text from the environment and passes it to os_display_name, which queries the
 * account database by effective uid first and by that text second. Both queries share one lookup
 * loop. A missing value travels upward as nullopt until current_os_actor replaces it, so an actor
 * always comes back.
 */
#include "src/host/os_user.hpp"

#include <pwd.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cctype>
#include <vector>

#include "base/utf8.hpp"

namespace tarnwell {

namespace {

// The full-name field of an account entry: the GECOS text up to its first comma, trimmed.
std::optional<std::string> full_name(const passwd* pw) {
  if (pw == nullptr || pw->pw_gecos == nullptr) return std::nullopt;
  std::string gecos = base::utf8_lossy(pw->pw_gecos);
  gecos = gecos.substr(0, gecos.find(','));
  std::string_view trimmed = base::trim_unicode(gecos);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The callable is getpwuid_r or getpwnam_r with its key already bound, which lets one
// buffer-growing loop serve both.
template <class Lookup>
std::optional<std::string> lookup_full_name(Lookup lookup) {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when there is no fixed limit, hence the 4096 start.
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    int rc = lookup(&entry, buf.data(), buf.size(), &found);
    // ERANGE means the buffer was too small for the entry. From 4096, eight doublings reach 1 MiB;
    // an ERANGE at that size ends the search with no name.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    // The strings of the entry point into buf, so full_name must copy the text before this
    // function returns.
    return full_name(found);
  }
}

}  // namespace

base::OrderedJson OsActor::to_json() const {
  base::OrderedJson out;
  out["id"] = id;
  out["name"] = name;
  return out;
}

std::optional<std::string> last_path_name(const std::string& path) {
  std::vector<std::string> parts;
  std::string current;
  // The added slash closes the last component, so "/home/eve" yields "home" and "eve" without a
  // separate step after the loop.
  for (char c : path + "/") {
    if (c == '/' || c == '\\') {
      if (!current.empty() && current != ".") parts.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (parts.empty()) return std::nullopt;
  const std::string& last = parts.back();
  if (last == "..") return std::nullopt;
  // A drive ("C:") as the only component is a root, not a name.
  if (parts.size() == 1 && last.size() == 2 && last[1] == ':' && std::isalpha(static_cast<unsigned char>(last[0]))) {
    return std::nullopt;
  }
  return last;
}

std::optional<std::string> os_display_name(const std::string& user) {
  const uid_t uid = ::geteuid();
  if (auto own = lookup_full_name([uid](passwd* e, char* b, std::size_t n, passwd** r) {
        return ::getpwuid_r(uid, e, b, n, r);
      })) {
    return own;
  }
  return lookup_full_name([&user](passwd* e, char* b, std::size_t n, passwd** r) {
    return ::getpwnam_r(user.c_str(), e, b, n, r);
  });
}

OsActor current_os_actor() {
  std::optional<std::string> user = base::env_text("USERNAME");
  if (!user) user = base::env_text("USER");
  if (!user) user = base::env_text("LOGNAME");
  if (!user) {
    std::optional<std::string> home = base::env_text("USERPROFILE");
    if (!home) home = base::env_text("HOME");
    if (home) user = last_path_name(*home);
  }
  std::string text = user.value_or("Local user");

  OsActor actor;
  if (auto domain = base::env_text("USERDOMAIN")) {
    actor.id = *domain + "\\" + text;
  } else {
    actor.id = text;
  }
  actor.name = os_display_name(text).value_or(text);
  return actor;
}

std::optional<std::uint64_t> system_memory_bytes() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return std::nullopt;
  // totalram counts units of mem_unit bytes; widening first keeps the product in 64 bits.
  std::uint64_t total = static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
  if (total == 0) return std::nullopt;
  return total;
}

}  // namespace tarnwell
