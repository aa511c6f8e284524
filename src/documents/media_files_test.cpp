/*
 * Checks which roots come from the environment and which files are read or refused, using real
 * files in a temporary folder tree. The fixture lays out a home, a temporary and a runtime folder
 * side by side and points TMPDIR at the second. Tests of the environment set HOME themselves and
 * go through allowed_media_roots or read_allowed_media, while the others pass their roots to
 * read_media_file directly.
 */
#include "src/documents/media_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/test_support.hpp"

namespace media_files {
namespace {

namespace fs = std::filesystem;
using base::testing::ScopedEnv;

// Members are initialised in the order declared, so each path is ready before the members that use
// it: dir, then base_dir, then the folders, then the variables. The constructor body creates the
// folders last, before a test resolves them.
class Media : public ::testing::Test {
 protected:
  Media() {
    fs::create_directories(home);
    fs::create_directories(temp);
    fs::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
  }
  base::testing::TempDir dir;
  // Made canonical because the code under test returns canonical paths; expected texts would
  // differ if the temporary folder were reached through a link.
  fs::path base_dir = fs::canonical(dir.path());
  fs::path home = base_dir / "home";
  fs::path temp = base_dir / "tmp";
  // The private runtime folder is no media root.
  fs::path runtime = base_dir / "runtime";
  ScopedEnv temp_env{"TMPDIR", temp.string()};
  ScopedEnv runtime_env{"XDG_RUNTIME_DIR", runtime.string()};
};

TEST_F(Media, RootsFromTheEnvironment) {
  {
    // The extra "." component must vanish, which shows that the root is resolved and not copied as
    // given.
    ScopedEnv h("HOME", (base_dir / "." / "home").string());
    EXPECT_EQ(allowed_media_roots(), (std::vector<fs::path>{home, temp}));
    EXPECT_EQ(roots_text(allowed_media_roots()), home.string() + ", " + temp.string());
  }
  {
    ScopedEnv h("HOME", "");
    // This names a folder that exists, so its absence from the result can only come from the empty
    // HOME.
    ScopedEnv p("USERPROFILE", home.string());
    EXPECT_EQ(allowed_media_roots(), std::vector<fs::path>{temp}) << "an empty HOME is no home, and hides USERPROFILE";
  }
  {
    ScopedEnv h("HOME", std::nullopt);
    ScopedEnv p("USERPROFILE", home.string());
    EXPECT_EQ(allowed_media_roots(), (std::vector<fs::path>{home, temp}));
  }
  {
    ScopedEnv h("HOME", temp.string());
    EXPECT_EQ(allowed_media_roots(), std::vector<fs::path>{temp}) << "the same folder appears once";
  }
  {
    // A folder that does not exist is dropped without an error, and the other root remains.
    ScopedEnv h("HOME", (base_dir / "nowhere").string());
    EXPECT_EQ(allowed_media_roots(), std::vector<fs::path>{temp});
  }
  {
    // The platform's temporary folder: TMPDIR, else /tmp.
    ScopedEnv h("HOME", home.string());
    ScopedEnv t("TMPDIR", std::nullopt);
    // Resolved here too, since /tmp is itself a link on some systems.
    EXPECT_EQ(allowed_media_roots(), (std::vector<fs::path>{home, fs::canonical("/tmp")}));
  }
}

// An image that an agent saved in the temporary folder is read; the private runtime folder is
// not a root.
TEST_F(Media, TheTemporaryFolderIsARootAndTheRuntimeFolderIsNot) {
  ScopedEnv h("HOME", home.string());
  std::ofstream(temp / "chart.png") << "png";
  // The file exists, so the refusal below comes from the comparison with the roots and not from a
  // failed resolution.
  std::ofstream(runtime / "chart.png") << "png";
  auto read = read_allowed_media((temp / "chart.png").string());
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->size(), 3u);
  EXPECT_EQ(read_allowed_media((runtime / "chart.png").string()).error().message,
            "forbidden media path: " + (runtime / "chart.png").string() + ". Allowed media roots: " + home.string() +
                ", " + temp.string());
}

TEST_F(Media, ReadsImagesUnderTheRootsUpToTheLimit) {
  const std::vector<fs::path> roots = {home, temp};
  std::ofstream(home / "Photo.JPG") << "jpeg bytes";
  // The content is no image, yet the read succeeds: the extension alone decides the type, in any
  // mix of case.
  std::ofstream(temp / "image.Png") << "not really a png";
  const std::string jpeg = "jpeg bytes";
  EXPECT_EQ(*read_media_file((home / "Photo.JPG").string(), roots), base::Bytes(jpeg.begin(), jpeg.end()));
  EXPECT_TRUE(read_media_file((temp / "image.Png").string(), roots));

  // Exactly the limit is read; one byte more is refused from the size alone.
  std::ofstream(home / "big.png").close();
  // Growing the empty file fills it with zero bytes, which spares the test from writing 50 MiB
  // itself.
  fs::resize_file(home / "big.png", kMaxMediaBytes);
  auto big = read_media_file((home / "big.png").string(), roots);
  ASSERT_TRUE(big) << big.error().message;
  EXPECT_EQ(big->size(), kMaxMediaBytes);
  fs::resize_file(home / "big.png", kMaxMediaBytes + 1);
  EXPECT_EQ(read_media_file((home / "big.png").string(), roots).error().message,
            "media file is 52428801 bytes; maximum is 52428800");

  // A relative path is resolved against the current folder.
  const fs::path cwd = fs::current_path();
  // The current folder belongs to the whole process, so it is put back afterwards. The check in
  // between is an EXPECT, which lets the test go on to that line even when it fails.
  fs::current_path(home);
  EXPECT_TRUE(read_media_file("Photo.JPG", roots));
  fs::current_path(cwd);
}

TEST_F(Media, Refusals) {
  const std::vector<fs::path> roots = {home, temp};
  const std::string roots_line = ". Allowed media roots: " + home.string() + ", " + temp.string();
  std::ofstream(base_dir / "outside.png") << "x";
  // "home2" begins with the text "home" but is a different component, so it must not count as
  // lying below that root.
  fs::create_directories(base_dir / "home2");
  std::ofstream(base_dir / "home2" / "x.png") << "x";
  // The link lies in a root and has an accepted extension; only its target is outside.
  fs::create_symlink(base_dir / "outside.png", home / "link.png");
  for (const char* name : {".png", "image.png.txt", "noext", "trailing."}) std::ofstream(home / name) << "x";
  // A folder with an image extension passes the type check and so reaches the check for a regular
  // file.
  fs::create_directories(home / "pictures.png");
  // No one writes to this FIFO, so a blocking open would hang the test.
  ASSERT_EQ(::mkfifo((home / "x.png").c_str(), 0600), 0);

  struct Case {
    std::string path;
    std::string error;
  };
  // The cases follow the order of the checks: one fails to resolve, two are outside the roots,
  // four have no accepted type and two are not regular files.
  const std::vector<Case> cases = {
      {(home / "missing.png").string(),
       "could not resolve media path " + (home / "missing.png").string() + ": No such file or directory (os error 2)" + roots_line},
      {(home / "link.png").string(), "forbidden media path: " + (base_dir / "outside.png").string() + roots_line},
      {(base_dir / "home2" / "x.png").string(), "forbidden media path: " + (base_dir / "home2" / "x.png").string() + roots_line},
      {(home / ".png").string(), kUnsupportedTypeText},
      {(home / "image.png.txt").string(), kUnsupportedTypeText},
      {(home / "noext").string(), kUnsupportedTypeText},
      {(home / "trailing.").string(), kUnsupportedTypeText},
      {(home / "pictures.png").string(), "media path is not a regular file: " + (home / "pictures.png").string()},
      {(home / "x.png").string(), "media path is not a regular file: " + (home / "x.png").string()},
  };
  for (const Case& c : cases) {
    auto r = read_media_file(c.path, roots);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message, c.error);
  }
  // Resolution comes before the comparison with the roots, so even with no roots the missing file
  // is what gets reported, followed by an empty list.
  EXPECT_EQ(read_media_file((home / "Photo.png").string(), {}).error().message,
            "could not resolve media path " + (home / "Photo.png").string() +
                ": No such file or directory (os error 2). Allowed media roots: ");
}

}  // namespace
}  // namespace media_files
