#include "src/documents/artifact_save.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/encoding.hpp"
#include "base/unique_fd.hpp"

namespace artifact_save {

namespace {

namespace fs = std::filesystem;

// What identifies the content of a file without reading it: a change of any of these between
// the fingerprint and the rename means the file changed meanwhile.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};

  bool same(const struct stat& st) const {
    return st.st_dev == device && st.st_ino == inode && st.st_size == size &&
           st.st_mtim.tv_sec == modified.tv_sec && st.st_mtim.tv_nsec == modified.tv_nsec;
  }
};

struct Fingerprint {
  std::string text;
  // Of the file that was read; none for "missing".
  std::optional<FileIdentity> identity;
};

std::string error_text(const base::Error& error) {
  return error.os_error != 0 ? base::os_error_text(error.os_error) : error.message;
}

struct DigestFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

base::Result<Fingerprint> fingerprint_of(const fs::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR) return Fingerprint{kMissingFingerprint, std::nullopt};
    return base::fail(kInspectPrefix + base::os_error_text(errno), errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::fail(kInspectPrefix + base::os_error_text(errno), errno);
  if (S_ISDIR(st.st_mode)) return base::fail(kInspectPrefix + base::os_error_text(EISDIR), EISDIR);
  if (!S_ISREG(st.st_mode)) return base::fail(std::string(kInspectPrefix) + "not a regular file");
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return base::fail("could not start SHA-256");
  }
  std::vector<unsigned char> buffer(kReadChunk);
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::os_error_text(errno), errno);
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  FileIdentity identity{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
  return Fingerprint{base::hex_lower(std::span<const std::uint8_t>(digest, length)), identity};
}

// The conflict test, run after the new content is staged and flushed, directly before the
// rename: the target must still have the expected fingerprint, and must not have changed
// while it was read.
base::Status check_expected(const fs::path& target, const std::string& expected) {
  auto current = fingerprint_of(target);
  if (!current) return std::unexpected(current.error());
  if (current->text != expected) return base::fail(kChangedText);
  if (current->identity) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0 || !current->identity->same(st)) return base::fail(kChangedText);
  }
  return {};
}

}  // namespace

bool plain_absolute(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) return false;
  for (const auto& part : fs::path(path)) {
    if (part == "..") return false;
  }
  return true;
}

base::Result<std::string> file_fingerprint(const fs::path& path) {
  auto fp = fingerprint_of(path);
  if (!fp) return std::unexpected(fp.error());
  return std::move(fp->text);
}

namespace {

// The file that a document path stands for: the path itself, or, when it is a symbolic link, the
// file at the end of the link. That file must be in the scope as well: a link inside the scope
// does not lead out of it.
base::Result<fs::path> document_file(const InScope& in_scope, const fs::path& path, const char* outside_text,
                                     const char* error_prefix) {
  auto file = base::write_through_target(path);
  if (!file) return base::fail(error_prefix + error_text(file.error()), file.error().os_error);
  if (*file != path && !in_scope(*file)) return base::fail(outside_text);
  return file;
}

}  // namespace

// A save killed between staging and rename leaves its staged file beside the document, and that
// file may be the only copy of the edits it held. So a leftover goes only once a later save of
// the same document has succeeded, and only what is surely such a leftover: a regular file of
// ours under one of this document's staged names, last written before this process started
// and before the save that supersedes it, whose lock no save under way holds (a save holds it
// from staging until after its rename, in whichever process it runs).
base::Result<std::size_t> remove_superseded_staged_files(int folder, const fs::path& file, timespec started) {
  if (!file.has_filename()) return std::size_t{0};
  base::StaleTempFilter filter;
  const timespec run_started = base::process_start_time();
  filter.modified_before = base::stamped_before(run_started, started) ? run_started : started;
  filter.own_only = true;
  return base::remove_stale_temp_files_at(folder, file, {}, filter);
}

base::Result<std::string> artifact_fingerprint(const InScope& in_scope, std::string_view path) {
  if (!plain_absolute(path) || !in_scope(fs::path(path))) return base::fail(kOutsideScopeText);
  auto file = document_file(in_scope, fs::path(path), kOutsideScopeText, kInspectPrefix);
  if (!file) return std::unexpected(file.error());
  return file_fingerprint(*file);
}

base::Status write_artifact_atomic(const InScope& in_scope, std::string_view path, std::span<const std::uint8_t> bytes,
                                   const std::optional<std::string>& expected_fingerprint, const RunLater& later) {
  const timespec started = base::file_clock_now();
  if (!plain_absolute(path) || !in_scope(fs::path(path))) return base::fail(kSaveOutsideScopeText);
  if (!fs::path(path).has_relative_path()) return base::fail(kNoParentText);
  // A document that is a link is saved in place of the file it leads to: staged beside that
  // file and renamed over it, so the link stays.
  auto file = document_file(in_scope, fs::path(path), kSaveOutsideScopeText, "could not stage saved document: ");
  if (!file) return std::unexpected(file.error());
  const fs::path& target = *file;
  const fs::path dir = target.parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::fail("could not create save directory: " + base::os_error_text(ec.value()), ec.value());

  // The folder is held open from before the save stages in it: the staged file, the rename and
  // the removal of leftovers after it all stay in that one folder, even when it is moved, or
  // `dir` comes to lead to another folder, meanwhile.
  auto opened = base::open_folder(dir);
  if (!opened) {
    return base::fail("could not stage saved document: " + base::os_error_text(opened.error().os_error),
                      opened.error().os_error);
  }
  auto folder = std::make_shared<base::UniqueFd>(std::move(*opened));

  const bool create_only = expected_fingerprint && *expected_fingerprint == kMissingFingerprint;
  base::AtomicWriteFailure failure;
  base::AtomicWriteOptions options;
  options.mode = 0666;
  options.keep_mode = true;
  options.no_replace = create_only;
  options.failure = &failure;
  options.folder = folder->get();
  if (expected_fingerprint) {
    options.commit_check = [&target, &expected_fingerprint] { return check_expected(target, *expected_fingerprint); };
  }
  const std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto written = base::atomic_write_file(target, data, options);
  if (written) {
    // The document holds this save's content: what earlier saves of it left behind is superseded.
    // Listing the folder can take long, so it is not done before the answer when `later` can run it.
    auto clean_up = [folder, target, started] {
      if (auto removed = remove_superseded_staged_files(folder->get(), target, started); !removed) {
        std::fprintf(stderr, "artifact save: could not remove stale staged files: %s\n", removed.error().message.c_str());
      }
    };
    if (later) {
      later(std::move(clean_up));
    } else {
      clean_up();
    }
    return {};
  }
  const base::Error& e = written.error();
  switch (failure.step) {
    case base::AtomicWriteStep::CreateTemp:
      return base::fail("could not stage saved document: " + error_text(e), e.os_error);
    case base::AtomicWriteStep::SetMode:
      return base::fail("could not preserve document permissions: " + error_text(e), e.os_error);
    case base::AtomicWriteStep::Write:
    case base::AtomicWriteStep::Flush:
      return base::fail("could not flush saved document: " + error_text(e), e.os_error);
    case base::AtomicWriteStep::Check:
      return std::unexpected(e);
    case base::AtomicWriteStep::Commit:
      // Only a file under the name is a conflict; any other failure is reported as it is.
      if (create_only && e.os_error == EEXIST) {
        return base::fail(kAppearedPrefix + (kPersistPrefix + error_text(e)), e.os_error);
      }
      return base::fail("could not replace saved document: " + (kPersistPrefix + error_text(e)), e.os_error);
    case base::AtomicWriteStep::SyncDir:
      // The document is replaced; only the durability of the rename is in doubt.
      std::fprintf(stderr, "artifact save: %s\n", e.message.c_str());
      return {};
  }
  return std::unexpected(e);
}

}  // namespace artifact_save
