#pragma once
// Who is signed in, and how much physical memory the machine has.

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.hpp"

namespace tarnwell {

struct OsActor {
  std::string id;
  std::string name;
  // {"id": ..., "name": ...} in that order.
  base::OrderedJson to_json() const;
};

// The user text from USERNAME / USER / LOGNAME, else the last name of USERPROFILE (or HOME when
// USERPROFILE is unset), else "Local user"; the id is prefixed by USERDOMAIN and a backslash
// when that is set; the name is the account's display name when the account database has one.
OsActor current_os_actor();

// The display name of the account: first the full name of the account running the program,
// then the full name of the local account called `user`; absent when neither has one.
std::optional<std::string> os_display_name(const std::string& user);

// The last component of a path when it is a name (not a root, a drive or a parent reference);
// both slashes separate components.
std::optional<std::string> last_path_name(const std::string& path);

// Total physical memory in bytes, or absent when the system does not say.
std::optional<std::uint64_t> system_memory_bytes();

}  // namespace tarnwell
