/*
 * Turns bytes into files in one private folder and deletes them again by path. Creating and
 * releasing both work out the folder afresh through ai_resource_dir, open it with
 * open_resource_dir and then act relative to that descriptor, so the folder that was checked is
 * the one used. Clearing goes by path and removes the whole folder. The next creation makes it
 * again.
 */
#include "src/control/ai_resources.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/encoding.hpp"
#include "base/folders.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"

namespace ai_connect {

namespace fs = std::filesystem;

namespace {

// The one answer for each path that release_ai_resource refuses, also when the folder itself
// cannot be worked out.
constexpr const char* kOutside = "temporary resource path is outside the controlled directory";

std::string shown(const fs::path& path) { return base::utf8_lossy(path.string()); }

// The resource folder opened without following a link, checked to be a folder of ours that
// nobody else may write to. A missing folder fails with ENOENT as its error number.
base::Result<base::UniqueFd> open_resource_dir(const fs::path& dir) {
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // Saved at once, since building the message may change errno.
    const int err = errno;
    // A link in the folder's place can give either number, depending on the system; a plain file
    // gives ENOTDIR.
    if (err == ELOOP || err == ENOTDIR) return base::fail(shown(dir) + " is not a real folder", err);
    return base::fail(shown(dir) + ": " + base::os_error_text(err), err);
  }
  // Asks about the open descriptor, not the path, so the answers hold for this folder even if the
  // name is changed meanwhile.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::fail(shown(dir) + ": " + base::os_error_text(errno), errno);
  if (st.st_uid != ::geteuid()) return base::fail(shown(dir) + " is not owned by the current user");
  // 022 is the write bit of group and others: 0755 passes, 0777 is refused.
  if ((st.st_mode & 022) != 0) return base::fail(shown(dir) + " is writable by other users");
  return fd;
}

// Letting only ASCII letters and digits through keeps separators, dots and NUL bytes out of the
// file name built from it.
bool valid_extension(std::string_view extension) {
  if (extension.empty() || extension.size() > 10) return false;
  for (char c : extension) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

}  // namespace

base::Result<fs::path> ai_resource_dir() {
  auto temp = base::private_temp_dir();
  if (!temp) return std::unexpected(temp.error());
  return *temp / RESOURCE_FOLDER_NAME;
}

base::Result<std::string> materialize_ai_resource(std::span<const std::uint8_t> bytes, std::string_view extension) {
  if (bytes.size() > MAX_AI_RESOURCE_BYTES) return base::fail("temporary resource exceeds the 50 MiB Host limit");
  if (!valid_extension(extension)) return base::fail("invalid resource extension");

  const std::string no_dir = "could not create temporary resource directory: ";
  auto dir = ai_resource_dir();
  if (!dir) return base::fail(no_dir + dir.error().message, dir.error().os_error);
  // A folder that already exists is fine here, but it may be a link or belong to someone else,
  // which is why open_resource_dir checks it next.
  if (::mkdir(dir->c_str(), 0700) != 0 && errno != EEXIST) {
    return base::fail(no_dir + base::os_error_text(errno), errno);
  }
  auto folder = open_resource_dir(*dir);
  if (!folder) return base::fail(no_dir + folder.error().message, folder.error().os_error);

  auto random = base::random_bytes(16);
  if (!random) return base::fail("could not create temporary resource: " + random.error().message);
  const std::string name = base::hex_lower(*random) + "." + std::string(extension);

  // O_EXCL makes an existing name an error, so no file is overwritten, and 0600 keeps the new one
  // to its owner.
  base::UniqueFd file(::openat(folder->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return base::fail("could not create temporary resource: " + base::os_error_text(errno), errno);
  std::span<const std::uint8_t> rest = bytes;
  // A write may take only part of the bytes, so the rest is offered again. Empty input skips the
  // loop and leaves an empty file.
  while (!rest.empty()) {
    ssize_t n = ::write(file.get(), rest.data(), rest.size());
    if (n < 0) {
      // Interrupted by a signal before anything was written; the same bytes are tried again.
      if (errno == EINTR) continue;
      return base::fail("could not write temporary resource: " + base::os_error_text(errno), errno);
    }
    rest = rest.subspan(static_cast<std::size_t>(n));
  }
  if (::fsync(file.get()) != 0) return base::fail("could not flush temporary resource: " + base::os_error_text(errno), errno);
  return shown(*dir / name);
}

base::Status release_ai_resource(std::string_view path_text) {
  const fs::path given(path_text);
  if (!given.is_absolute()) return base::fail(kOutside);
  // Compared component by component after normalisation: doubled separators and "." count for
  // nothing; ".." is never resolved (a link could lead anywhere), so it makes the path another.
  fs::path path;
  // Builds the path anew from its parts, so folder//x.md and folder/./x.md both become
  // folder/x.md.
  for (const fs::path& part : given) {
    if (part == "..") return base::fail(kOutside);
    if (part != ".") path /= part;
  }
  const fs::path name = path.filename();
  // A trailing separator leaves an empty last part, so "folder/" is refused here, as is "/".
  if (name.empty()) return base::fail(kOutside);
  auto dir = ai_resource_dir();
  // The parent must be the folder itself, so files in a subfolder are refused, and so is the
  // folder's own path.
  if (!dir || path.parent_path() != *dir) return base::fail(kOutside);

  auto folder = open_resource_dir(*dir);
  if (!folder) {
    // With no folder there is no file either, so a release after clear_ai_resources succeeds.
    if (folder.error().os_error == ENOENT) return {};
    return base::fail("could not release temporary resource: " + folder.error().message, folder.error().os_error);
  }
  // Without AT_REMOVEDIR a subfolder is not removed and gives an error. ENOENT counts as success,
  // so a second release does no harm.
  if (::unlinkat(folder->get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    return base::fail("could not release temporary resource: " + base::os_error_text(errno), errno);
  }
  return {};
}

void clear_ai_resources() {
  auto dir = ai_resource_dir();
  if (!dir) return;
  std::error_code ignored;
  // A link in the folder's place is removed itself; what it points to stays.
  fs::remove_all(*dir, ignored);
}

}  // namespace ai_connect
