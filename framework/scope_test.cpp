#include "framework/scope.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <vector>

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
  fs::create_directories(dir / "allowed/sub");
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

// A path is taken as the OS takes it: ".." after a link leads where the link leads, and a path
// through a missing folder or through a file leads nowhere, however its text would fold.
TEST(FsScope, DotDotIsTakenAsTheOsTakesIt) {
  base::testing::TempDir dir;
  fs::create_directories(dir / "d");
  fs::create_directories(dir / "e/f");
  touch(dir / "d/x.docx");
  touch(dir / "d/z.docx");
  touch(dir / "e/z.docx");
  fs::create_directory_symlink(dir / "e/f", dir / "d/link");
  const fs::path d = fs::canonical(dir / "d"), e = fs::canonical(dir / "e");
  struct Case {
    std::string path;  // below the temporary folder
    std::optional<fs::path> canonical;
    int error = 0;
  };
  const std::vector<Case> cases = {
      {"d/link/../z.docx", e / "z.docx"},
      {"d/nosub/../z.docx", std::nullopt, ENOENT},
      {"d/x.docx/../z.docx", std::nullopt, ENOTDIR},
      {"d/x.docx/", std::nullopt, ENOTDIR},
      {"d/nosub/./z.docx", std::nullopt, ENOENT},
      // Files and folders still to be made are taken as written.
      {"d/new.docx", d / "new.docx"},
      {"d/nosub/deeper/new.docx", d / "nosub/deeper/new.docx"},
      {"d/new/", d / "new"},
  };
  for (const Case& c : cases) {
    const fs::path given = dir.path().string() + "/" + c.path;
    auto canon = FsScope::canonical(given);
    if (c.canonical) {
      ASSERT_TRUE(canon) << c.path << ": " << canon.error().message;
      EXPECT_EQ(*canon, *c.canonical) << c.path;
    } else {
      ASSERT_FALSE(canon) << c.path << " became " << *canon;
      EXPECT_EQ(canon.error().os_error, c.error) << c.path << ": " << canon.error().message;
    }
  }

  // Granted, such a path leads nowhere: the file its text folds to stays out of reach, and
  // resolving the path answers the OS's reason.
  FsScope scope;
  for (const char* refused : {"d/nosub/../z.docx", "d/x.docx/../z.docx"}) {
    const fs::path given = dir.path().string() + "/" + refused;
    ASSERT_TRUE(scope.allow_file(given)) << refused;
    auto resolved = scope.resolve(given);
    ASSERT_FALSE(resolved) << refused << " reached " << *resolved;
    EXPECT_TRUE(resolved.error().os_error == ENOENT || resolved.error().os_error == ENOTDIR) << resolved.error().message;
    EXPECT_TRUE(resolved.error().message.starts_with("cannot resolve " + given.string() + ": "))
        << resolved.error().message;
  }
  EXPECT_FALSE(scope.is_allowed(dir / "d/z.docx"));
  // A path of the kind that was never granted is simply forbidden.
  const fs::path other = dir.path().string() + "/d/other/../z.docx";
  EXPECT_EQ(scope.resolve(other).error().message, "forbidden path: " + other.string());
  // Forbidden again, it is forbidden like any other.
  const fs::path through_file = dir.path().string() + "/d/x.docx/../z.docx";
  EXPECT_FALSE(scope.forbid_file(through_file));
  EXPECT_EQ(scope.resolve(through_file).error().message, "forbidden path: " + through_file.string());

  // Through the link, the grant reaches the file the OS opens.
  ASSERT_TRUE(scope.allow_file(dir.path().string() + "/d/link/../z.docx"));
  EXPECT_TRUE(scope.is_allowed(dir / "e/z.docx"));
  EXPECT_FALSE(scope.is_allowed(dir / "d/z.docx"));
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
