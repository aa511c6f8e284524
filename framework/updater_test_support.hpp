#pragma once
// Test helpers for the updater: minisign keys and signatures made by the real `minisign`
// command, ZIP archives written with libzip, and snapshots of folder trees.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/encoding.hpp"
#include "base/process.hpp"
#include "base/test_support.hpp"

namespace framework::testing {

// A minisign key pair without a password, in a folder of its own.
class MinisignKey {
 public:
  MinisignKey() {
    auto r = run({"/usr/bin/minisign", "-G", "-W", "-p", pub().string(), "-s", sec().string()});
    EXPECT_TRUE(r) << r.error().message;
  }

  std::filesystem::path pub() const { return dir_ / "key.pub"; }
  std::filesystem::path sec() const { return dir_ / "key.sec"; }
  // The public-key file's text, and its Base64 (the form of the application's settings).
  std::string pub_text() const { return base::read_file(pub()).value_or(""); }
  std::string pub_base64() const { return base::base64_encode(pub_text()); }

  // The signature file's text for `file`; `legacy` signs the data itself instead of its digest.
  std::string sign(const std::filesystem::path& file, const std::string& trusted_comment = "release",
                   bool legacy = false) const {
    const std::filesystem::path out = dir_ / "last.sig";
    std::vector<std::string> argv = {"/usr/bin/minisign", "-S", "-s", sec().string(), "-m", file.string(),
                                     "-x", out.string(), "-t", trusted_comment};
    if (legacy) argv.push_back("-l");
    auto r = run(argv);
    EXPECT_TRUE(r) << r.error().message;
    return base::read_file(out).value_or("");
  }
  std::string sign_text(const std::string& data, const std::string& trusted_comment = "release",
                        bool legacy = false) const {
    const std::filesystem::path file = dir_ / "data.bin";
    EXPECT_TRUE(base::atomic_write_file(file, data));
    return sign(file, trusted_comment, legacy);
  }

 private:
  static base::Status run(std::vector<std::string> argv) {
    base::SpawnOptions o;
    o.argv = std::move(argv);
    auto r = base::run_capture(std::move(o), std::string(), std::chrono::seconds(60));
    if (!r) return std::unexpected(r.error());
    if (!r->status.success()) return base::fail("minisign failed: " + r->err);
    return {};
  }
  base::testing::TempDir dir_;
};

// One entry of a test archive. `mode` carries the file type bits (S_IFREG, S_IFDIR, S_IFLNK);
// 0 writes no Unix attributes at all.
struct ZipItem {
  std::string name;
  std::string content;
  unsigned mode = S_IFREG | 0644;
};

inline void write_zip(const std::filesystem::path& path, const std::vector<ZipItem>& items) {
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(z, nullptr) << "zip_open " << error;
  for (const ZipItem& item : items) {
    zip_int64_t index = 0;
    if ((item.mode & S_IFMT) == S_IFDIR) {
      index = zip_dir_add(z, item.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // libzip copies the data only when the archive is written: keep it alive until then.
      zip_source_t* source = zip_source_buffer(z, item.content.data(), item.content.size(), 0);
      ASSERT_NE(source, nullptr);
      index = zip_file_add(z, item.name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
      if (index < 0) zip_source_free(source);
    }
    ASSERT_GE(index, 0) << item.name << ": " << zip_strerror(z);
    if (item.mode != 0) {
      ASSERT_EQ(zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                                 static_cast<zip_uint32_t>(item.mode) << 16),
                0);
    } else {
      ASSERT_EQ(zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_DOS, 0), 0);
    }
  }
  ASSERT_EQ(zip_close(z), 0) << zip_strerror(z);
}

// Every entry below `root` as "path" -> "kind mode content" ("d 755", "f 644 bytes", "l target").
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::ostringstream line;
    line << std::oct << (st.st_mode & 07777) << " ";
    if (S_ISDIR(st.st_mode)) {
      line << "d";
    } else if (S_ISLNK(st.st_mode)) {
      line << "l " << std::filesystem::read_symlink(it->path(), ec).string();
    } else {
      line << "f " << base::read_file(it->path()).value_or("<unreadable>");
    }
    out[std::filesystem::relative(it->path(), root).string()] = line.str();
  }
  return out;
}

// Writes a program folder: each file with its content; names ending in "*" are executable.
inline void write_tree(const std::filesystem::path& root, const std::vector<std::pair<std::string, std::string>>& files) {
  std::filesystem::create_directories(root);
  ::chmod(root.c_str(), 0755);
  for (auto [name, content] : files) {
    const bool exec = name.ends_with('*');
    if (exec) name.pop_back();
    std::filesystem::create_directories((root / name).parent_path());
    std::ofstream(root / name, std::ios::binary) << content;
    ::chmod((root / name).c_str(), exec ? 0755 : 0644);
  }
}

}  // namespace framework::testing
