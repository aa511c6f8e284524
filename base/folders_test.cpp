/*
 * Runs the folder lookups under controlled environment variables and compares the resulting paths.
 * The private folder test also works on the real file system, inside a scratch folder, and
 * replaces the created folder with unacceptable ones to see them refused.
 */
#include "base/folders.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/test_support.hpp"

namespace base {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// The inputs stand in the order in which pick consults them, so a row reads from left to right. An
// empty want means that the lookup must find nothing.
struct FolderCase {
  std::optional<std::string> primary, userprofile, xdg, home;
  std::optional<std::string> want;
};

void check(const char* primary, const char* xdg, std::optional<std::filesystem::path> (*fn)(),
           const FolderCase& c) {
  // All four variables are controlled, since one left over from the caller's environment could
  // change which source wins.
  ScopedEnv a(primary, c.primary), b("USERPROFILE", c.userprofile), x(xdg, c.xdg), h("HOME", c.home);
  auto got = fn();
  if (c.want) {
    // A failed ASSERT returns from this helper only, so the loops below still go on to their next
    // row.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->string(), *c.want);
  } else {
    EXPECT_FALSE(got.has_value());
  }
}

TEST(Folders, RoamingAndLocalFallbackOrder) {
  const FolderCase roaming[] = {
      {"/r/app", "/u", "/x", "/h", "/r/app"},
      {"", "/u", "/x", "/h", "/u/AppData/Roaming"},
      {std::nullopt, std::nullopt, "/x", "/h", "/x"},
      {std::nullopt, std::nullopt, "relative", "/h", "/h/.config"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : roaming) check("APPDATA", "XDG_CONFIG_HOME", roaming_data_dir, c);
  const FolderCase local[] = {
      {"/l", "/u", "/x", "/h", "/l"},
      {std::nullopt, "/u", "/x", "/h", "/u/AppData/Local"},
      {"", "", "/x", "/h", "/x"},
      {std::nullopt, std::nullopt, std::nullopt, "/h", "/h/.local/share"},
  };
  for (const auto& c : local) check("LOCALAPPDATA", "XDG_DATA_HOME", local_data_dir, c);
}

TEST(Folders, SystemTempIsTmpdirElseTmp) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"/var/tmp/x", "/var/tmp/x"}, {std::nullopt, "/tmp"}, {"", "/tmp"}, {"relative", "/tmp"}};
  // Set to show that system_temp_dir pays no heed to it, unlike private_temp_dir.
  ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/1");
  for (const auto& [value, expected] : cases) {
    ScopedEnv tmp("TMPDIR", value);
    EXPECT_EQ(system_temp_dir(), expected) << value.value_or("(unset)");
  }
}

TEST(Folders, PrivateTempIsOursAndClosed) {
  TempDir scratch;
  // Without a runtime folder, private_temp_dir has to take the TMPDIR branch, which keeps the test
  // inside scratch.
  ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  ScopedEnv tmp("TMPDIR", scratch.path().string());
  auto dir = private_temp_dir();
  ASSERT_TRUE(dir) << dir.error().message;
  struct stat st {};
  ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());

  // A link in its place, or a folder open to others, is refused.
  std::filesystem::remove(*dir);
  std::filesystem::create_directory(scratch / "elsewhere");
  // The target is a real folder, so the refusal must come from the link itself: mkdir reports
  // EEXIST, then lstat sees a link.
  std::filesystem::create_directory_symlink(scratch / "elsewhere", *dir);
  EXPECT_FALSE(private_temp_dir());
  // Removes the link and leaves its target alone, freeing the name for a real folder.
  std::filesystem::remove(*dir);
  ::mkdir(dir->c_str(), 0755);
  ::chmod(dir->c_str(), 0755);
  // The chmod matters because the umask cuts the mode given to mkdir: under 077 the folder would
  // end up 0700 and be accepted.
  EXPECT_FALSE(private_temp_dir());
}

}  // namespace
}  // namespace base
