/*
 * Checks the signed-in user's fallbacks, the JSON form, the path-name rules and the memory size.
 * Expected values that depend on the machine are read by a second route, getent for the full name
 * and /proc/meminfo for the memory, so the tests are not tied to one account or computer.
 */
#include "src/host/os_user.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/process.hpp"
#include "base/test_support.hpp"

namespace tarnwell {
namespace {

using base::testing::ScopedEnv;
using namespace std::chrono_literals;

// The full name that the account database gives for our own account, read through getent.
std::optional<std::string> getent_full_name() {
  base::SpawnOptions o;
  o.argv = {"/usr/bin/getent", "passwd", std::to_string(::geteuid())};
  auto r = base::run_capture(o, std::nullopt, 10s);
  if (!r || !r->status.success()) return std::nullopt;
  std::istringstream fields(r->out);
  std::string field;
  // An account line reads name:password:uid:gid:gecos, so after five reads the variable holds the
  // full-name field. The loop needs no body.
  for (int i = 0; i < 5 && std::getline(fields, field, ':'); ++i) {
  }
  field = field.substr(0, field.find(','));
  if (field.find_first_not_of(" \t") == std::string::npos) return std::nullopt;
  return field;
}

struct ActorCase {
  std::optional<std::string> username, user, logname, userprofile, home, domain;
  std::string user_text;
  std::string id;
};

TEST(OsActor, UserTextAndIdFallbacks) {
  // The second row shows that a blank USERNAME counts as unset, the third that the domain is
  // trimmed. With USERPROFILE at "C:\" the answer is "Local user" although HOME would give "eve":
  // HOME is read only when USERPROFILE is unset.
  const ActorCase cases[] = {
      {"ann", "bob", "cy", "/p/dan", "/h/eve", std::nullopt, "ann", "ann"},
      {" \t", "bob", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "bob", "bob"},
      {std::nullopt, std::nullopt, "cy", std::nullopt, std::nullopt, "  CORP ", "cy", "CORP\\cy"},
      {std::nullopt, std::nullopt, std::nullopt, "C:\\Users\\dan", "/h/eve", std::nullopt, "dan", "dan"},
      {std::nullopt, std::nullopt, std::nullopt, "C:\\", "/h/eve", std::nullopt, "Local user", "Local user"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "/home/eve/", std::nullopt, "eve", "eve"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "/home/..", std::nullopt, "Local user", "Local user"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "Local user", "Local user"},
  };
  const auto own_name = getent_full_name();
  for (const auto& c : cases) {
    // Each row states all six variables, so the environment of the test run cannot decide a
    // result.
    ScopedEnv a("USERNAME", c.username), b("USER", c.user), l("LOGNAME", c.logname),
        p("USERPROFILE", c.userprofile), h("HOME", c.home), d("USERDOMAIN", c.domain);
    OsActor actor = current_os_actor();
    EXPECT_EQ(actor.id, c.id);
    // Our own account's full name wins; with none, the user text stands in.
    EXPECT_EQ(actor.name, own_name.value_or(c.user_text)) << c.user_text;
  }
}

TEST(OsActor, JsonMemberOrder) {
  // The id holds one backslash; JSON escapes it as two.
  OsActor actor{"CORP\\ann", "Ann Smith"};
  EXPECT_EQ(base::json_compact(actor.to_json()), R"({"id":"CORP\\ann","name":"Ann Smith"})");
}

TEST(OsActor, LastPathName) {
  EXPECT_EQ(last_path_name("/"), std::nullopt);
  EXPECT_EQ(last_path_name("D:"), std::nullopt);
  EXPECT_EQ(last_path_name("a/b/.."), std::nullopt);
  // A "." component is skipped, which leaves "b" as the last name.
  EXPECT_EQ(last_path_name("a\\b\\."), "b");
  EXPECT_EQ(last_path_name("\\\\server\\share\\u"), "u");
}

TEST(SystemMemory, MatchesProcMeminfo) {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  std::uint64_t kib = 0;
  while (meminfo >> key) {
    if (key == "MemTotal:") {
      meminfo >> kib;
      break;
    }
    // Skips the rest of the line, so the next read starts at a key.
    meminfo.ignore(1 << 10, '\n');
  }
  ASSERT_GT(kib, 0u);
  auto bytes = system_memory_bytes();
  ASSERT_TRUE(bytes);
  // The kB of /proc/meminfo are units of 1024 bytes.
  EXPECT_EQ(*bytes, kib * 1024);
}

}  // namespace
}  // namespace tarnwell
