#include "framework/scope.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/test_support.hpp"

namespace framework {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

TEST(FsScope, AllowsExactlyWhatWasGranted) {
  base::testing::TempDir dir;
  fs::create_directories(dir / "docs/sub");
  touch(dir / "docs/a.txt");
  touch(dir / "docs/b.txt");
  touch(dir / "docs/sub/c.txt");
  FsScope scope;
  EXPECT_FALSE(scope.is_allowed(dir / "docs/a.txt"));
  ASSERT_TRUE(scope.allow_file(dir / "docs/a.txt"));
  EXPECT_TRUE(scope.is_allowed(dir / "docs/a.txt"));
  EXPECT_TRUE(scope.is_allowed(dir.path().string() + "//docs/./sub/../a.txt"));
  EXPECT_FALSE(scope.is_allowed(dir / "docs/b.txt"));
  EXPECT_FALSE(scope.is_allowed(dir / "docs"));
  // A file that does not exist yet can be granted (a save target).
  ASSERT_TRUE(scope.allow_file(dir / "docs/new.txt"));
  EXPECT_TRUE(scope.is_allowed(dir / "docs/new.txt"));
}

TEST(FsScope, LinksAndDotDotCannotLeadOut) {
  base::testing::TempDir dir;
  fs::create_directories(dir / "allowed");
  fs::create_directories(dir / "secret");
  touch(dir / "secret/key");
  touch(dir / "allowed/doc");
  fs::create_symlink(dir / "secret/key", dir / "allowed/link");
  fs::create_directory_symlink(dir / "secret", dir / "allowed/dirlink");
  FsScope scope;
  ASSERT_TRUE(scope.allow_directory(dir / "allowed", true));
  EXPECT_TRUE(scope.is_allowed(dir / "allowed/doc"));
  EXPECT_FALSE(scope.is_allowed(dir / "allowed/../secret/key"));
  EXPECT_FALSE(scope.is_allowed(dir / "allowed/link"));
  EXPECT_FALSE(scope.is_allowed(dir / "allowed/dirlink/key"));
  auto resolved = scope.resolve(dir / "allowed/sub/../doc");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, fs::canonical(dir / "allowed/doc"));
  EXPECT_EQ(scope.resolve(dir / "allowed/link").error().message,
            "forbidden path: " + (dir / "allowed/link").string());
}

TEST(FsScope, ALinkGrantedByItsNameReachesItsTarget) {
  base::testing::TempDir dir;
  touch(dir / "real");
  fs::create_symlink(dir / "real", dir / "alias");
  FsScope scope;
  ASSERT_TRUE(scope.allow_file(dir / "alias"));
  EXPECT_TRUE(scope.is_allowed(dir / "real"));
  EXPECT_TRUE(scope.is_allowed(dir / "alias"));
}

TEST(FsScope, FolderGrantsAndForbidsWithRegrant) {
  base::testing::TempDir dir;
  fs::create_directories(dir / "d/sub");
  touch(dir / "d/f");
  touch(dir / "d/sub/g");
  FsScope flat;
  ASSERT_TRUE(flat.allow_directory(dir / "d", false));
  EXPECT_TRUE(flat.is_allowed(dir / "d"));
  EXPECT_TRUE(flat.is_allowed(dir / "d/f"));
  EXPECT_FALSE(flat.is_allowed(dir / "d/sub/g"));

  FsScope scope;
  ASSERT_TRUE(scope.allow_directory(dir / "d", true));
  EXPECT_TRUE(scope.is_allowed(dir / "d/sub/g"));
  ASSERT_TRUE(scope.forbid_file(dir / "d/f"));
  EXPECT_FALSE(scope.is_allowed(dir / "d/f"));
  ASSERT_TRUE(scope.allow_file(dir / "d/f"));
  EXPECT_TRUE(scope.is_allowed(dir / "d/f"));
  ASSERT_TRUE(scope.forbid_directory(dir / "d/sub"));
  EXPECT_FALSE(scope.is_allowed(dir / "d/sub/g"));
  EXPECT_TRUE(scope.is_allowed(dir / "d/f"));
}

TEST(FsScope, RefusesRelativeAndEmptyPaths) {
  FsScope scope;
  EXPECT_EQ(scope.allow_file("").error().message, "path is empty");
  EXPECT_EQ(scope.allow_file("docs/a.txt").error().message, "path is not absolute: docs/a.txt");
  EXPECT_FALSE(scope.is_allowed("a.txt"));
}

TEST(PathWithin, ComparesWholeComponents) {
  EXPECT_TRUE(path_within("/a/b/c", "/a/b"));
  EXPECT_TRUE(path_within("/a/b", "/a/b"));
  EXPECT_FALSE(path_within("/a/bc", "/a/b"));
  EXPECT_FALSE(path_within("/a", "/a/b"));
}

}  // namespace
}  // namespace framework
