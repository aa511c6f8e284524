#include "src/control/ai_resources.hpp"

#include <sys/stat.h>
#include <unistd.h>


#include <gtest/gtest.h>

#include "base/test_support.hpp"
#include "src/control/ai_test_home.hpp"

namespace ai_connect {
namespace {

using testing::mode_of;
using testing::read_text;
namespace fs = std::filesystem;

class AiResources : public ::testing::Test {
 protected:
  AiResources() : runtime_(make_runtime(dir_ / "runtime")), env_("XDG_RUNTIME_DIR", runtime_.string()) {}

  // The runtime folder lives in memory, as it usually does, where the system has such a folder.
  static fs::path scratch_root() {
    return ::access("/dev/shm", W_OK) == 0 ? fs::path("/dev/shm") : fs::temp_directory_path();
  }

  static fs::path make_runtime(const fs::path& p) {
    fs::create_directories(p);
    ::chmod(p.c_str(), 0700);
    return p;
  }
  fs::path folder() const { return runtime_ / RESOURCE_FOLDER_NAME; }
  static std::string materialized(const std::vector<std::uint8_t>& bytes, std::string_view extension) {
    auto path = materialize_ai_resource(bytes, extension);
    EXPECT_TRUE(path) << extension << ": " << (path ? "" : path.error().message);
    return path.value_or("");
  }
  static std::string error_of(const base::Status& st) { return st ? std::string() : st.error().message; }

  base::testing::TempDir dir_{scratch_root()};
  fs::path runtime_;
  base::testing::ScopedEnv env_;
};

TEST_F(AiResources, BytesComeBackExactlyInAPrivateFileOfTheirOwn) {
  EXPECT_EQ(*ai_resource_dir(), folder());
  std::vector<std::uint8_t> bytes(256 * 3);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  const std::string path = materialized(bytes, "png");
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(fs::path(path).parent_path(), folder());
  const std::string name = fs::path(path).filename().string();
  ASSERT_EQ(name.size(), 36u) << name;
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), 32u) << name;
  EXPECT_TRUE(name.ends_with(".png")) << name;
  const std::string back = read_text(path);
  EXPECT_EQ(std::vector<std::uint8_t>(back.begin(), back.end()), bytes);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(folder()), 0700u);
  // The same bytes again make another file; an empty resource is a file too.
  const std::string again = materialized(bytes, "png");
  EXPECT_NE(again, path);
  const std::string empty = materialized({}, "txt");
  EXPECT_EQ(fs::file_size(empty), 0u);
}

TEST_F(AiResources, Extensions) {
  for (std::string_view ok : {"png", "PNG", "docx", "a1B2c3D4e5", "7"}) {
    const std::string path = materialized({}, ok);
    EXPECT_TRUE(path.ends_with("." + std::string(ok))) << path;
  }
  for (std::string_view bad : {std::string_view(""), std::string_view("abcdefghijk"), std::string_view("tar.gz"),
                               std::string_view(".png"), std::string_view("p g"), std::string_view("p\xC3\xA9"),
                               std::string_view("a/b"), std::string_view("a\0b", 3)}) {
    EXPECT_EQ(materialize_ai_resource({}, bad).error().message, "invalid resource extension") << bad;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 5);
}

TEST_F(AiResources, FiftyMebibytesAndNotOneByteMore) {
  std::vector<std::uint8_t> bytes(MAX_AI_RESOURCE_BYTES, 0x5a);
  ASSERT_EQ(MAX_AI_RESOURCE_BYTES, 52'428'800u);
  // Exactly the limit passes the size test; a double extension is then what fails.
  EXPECT_EQ(materialize_ai_resource(bytes, "tar.gz").error().message, "invalid resource extension");
  const std::string path = materialized(bytes, "bin");
  EXPECT_EQ(fs::file_size(path), MAX_AI_RESOURCE_BYTES);
  // One byte more fails on its size, before the extension is looked at.
  bytes.push_back(0);
  for (std::string_view extension : {"bin", "tar.gz"}) {
    EXPECT_EQ(materialize_ai_resource(bytes, extension).error().message, "temporary resource exceeds the 50 MiB Host limit");
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);
}

TEST_F(AiResources, ReleaseInsideTheFolderOnly) {
  const std::string path = materialized({1, 2, 3}, "md");
  ASSERT_EQ(error_of(release_ai_resource(path)), "");
  EXPECT_FALSE(fs::exists(path));
  // Released twice, or cleared in between: nothing to do.
  EXPECT_EQ(error_of(release_ai_resource(path)), "");

  // Doubled separators and "." count for nothing.
  for (const std::string infix : {"//", "/./"}) {
    const std::string other = materialized({4}, "md");
    ASSERT_EQ(error_of(release_ai_resource(folder().string() + infix + fs::path(other).filename().string())), "");
    EXPECT_FALSE(fs::exists(other)) << infix;
  }

  const std::string kept = materialized({5}, "md");
  const std::string name = fs::path(kept).filename().string();
  fs::create_directories(folder() / "sub");
  std::ofstream(folder() / "sub" / name) << "x";
  const std::string outside = "temporary resource path is outside the controlled directory";
  for (const std::string& p : {(folder() / "sub" / name).string(), folder().string(), folder().string() + "/",
                               name, (folder() / "sub" / ".." / name).string(), (folder() / "sub" / "." / name).string(),
                               (runtime_ / name).string(), std::string("/"), std::string(""),
                               (folder() / "..").string()}) {
    EXPECT_EQ(error_of(release_ai_resource(p)), outside) << p;
  }
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_TRUE(fs::exists(folder() / "sub" / name));
  // A folder directly inside is not released.
  EXPECT_EQ(error_of(release_ai_resource((folder() / "sub").string())),
            "could not release temporary resource: Is a directory (os error 21)");
  EXPECT_TRUE(fs::exists(folder() / "sub"));

  // Cleared at start and exit: the folder and everything in it goes; a missing folder is fine.
  clear_ai_resources();
  EXPECT_FALSE(fs::exists(folder()));
  clear_ai_resources();
  EXPECT_EQ(error_of(release_ai_resource(kept)), "");
}

TEST_F(AiResources, TheFolderMustBeOursAndClosed) {
  // A link in the folder's place is refused, and nothing is written where it points.
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, folder());
  auto linked = materialize_ai_resource({}, "txt");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message, "could not create temporary resource directory: " + folder().string() + " is not a real folder");
  EXPECT_TRUE(fs::is_empty(elsewhere));
  std::ofstream(elsewhere / "a.txt") << "x";
  EXPECT_EQ(error_of(release_ai_resource((folder() / "a.txt").string())),
            "could not release temporary resource: " + folder().string() + " is not a real folder");
  EXPECT_TRUE(fs::exists(elsewhere / "a.txt"));
  // Clearing removes the link, not what it points to.
  clear_ai_resources();
  EXPECT_TRUE(fs::exists(elsewhere / "a.txt"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder())));

  // Others may write into it: refused.
  fs::create_directory(folder());
  ::chmod(folder().c_str(), 0777);
  EXPECT_EQ(materialize_ai_resource({}, "txt").error().message,
            "could not create temporary resource directory: " + folder().string() + " is writable by other users");
  ::chmod(folder().c_str(), 0755);
  EXPECT_TRUE(materialize_ai_resource({}, "txt"));

  // Owned by someone else (only root can arrange that).
  if (auto why = base::testing::cannot_act_as_another_user(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(::chown(folder().c_str(), base::testing::kOtherUser, base::testing::kOtherUser), 0);
  EXPECT_EQ(materialize_ai_resource({}, "txt").error().message,
            "could not create temporary resource directory: " + folder().string() + " is not owned by the current user");
}

}  // namespace
}  // namespace ai_connect
