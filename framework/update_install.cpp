/*
 * Replaces an installed program folder with the contents of a ZIP archive, and builds the command
 * that runs a Windows installer. The archive's entries are all checked first, then unpacked into a
 * hidden staging folder beside the program, flushed to disk, and exchanged with the program folder
 * in a single rename. Until that exchange a failure removes the staging folder and leaves the
 * program as it was; after it the install counts as done, and the old version is kept under a
 * ".old" name. remove_install_leftovers later deletes that copy and any staging folders left
 * behind, recognising them by the same naming helpers.
 */
#include "framework/update_install.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <set>

#include "base/atomic_file.hpp"
#include "base/unique_fd.hpp"

namespace framework::update_install {

namespace {

namespace fs = std::filesystem;

// Discarding closes the archive without writing changes, which suits one that is only read.
struct ZipDeleter {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileDeleter {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// What read_entries learned about one archive member; write_entry relies on it without asking the
// archive again. The size is the declared unpacked size, and the index is how libzip finds the
// data.
struct Entry {
  zip_uint64_t index = 0;
  std::string path;  // relative, "/"-separated, no trailing "/"
  bool directory = false;
  bool executable = false;
  std::uint64_t size = 0;
};

// Accepts only paths that stay below the folder they are joined to. Each part between slashes is
// checked, so "a/../b", "a//b" and "./a" all fail. The limits of 4096 and 255 bytes apply to the
// whole path and to one part.
base::Status check_path(std::string_view path) {
  if (path.empty()) return base::fail("the update holds an entry without a name");
  if (path.size() > 4096) return base::fail("the update holds an entry with an overlong name");
  if (path.front() == '/' || path.find('\\') != std::string_view::npos) {
    return base::fail("the update holds the entry " + in_quotes(path) + ", which is not a relative path");
  }
  std::size_t start = 0;
  // A path ending in "/" would give an empty last part and fail here; read_entries removes one
  // trailing slash beforehand, so "docs/" arrives as "docs".
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == ".." || part.size() > 255) {
      return base::fail("the update holds the entry " + in_quotes(path) + ", which is not a plain relative path");
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

// Every entry of the archive, checked, before anything is written.
base::Result<std::vector<Entry>> read_entries(zip_t* z, const ArchiveLimits& limits) {
  const zip_int64_t count = zip_get_num_entries(z, 0);
  if (count < 0) return base::fail("the update archive cannot be read");
  if (static_cast<std::uint64_t>(count) > limits.max_entries) {
    return base::fail("the update holds more than " + std::to_string(limits.max_entries) + " entries");
  }
  std::vector<Entry> entries;
  // Serves two checks: a failed insert reveals a duplicate, and the later pass looks up parent
  // folders. std::less<> allows lookup by string_view without building a string.
  std::map<std::string, bool, std::less<>> kinds;  // path -> directory
  std::uint64_t total = 0;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    // libzip marks which fields it filled in, so the name is used only when its flag is set.
    if (zip_stat_index(z, i, 0, &st) != 0 || (st.valid & ZIP_STAT_NAME) == 0) {
      return base::fail(std::string("the update archive cannot be read: ") + zip_strerror(z));
    }
    Entry e;
    e.index = i;
    e.path = st.name;
    // A trailing slash is how a ZIP archive marks a folder. It is dropped, so that "a" and "a/"
    // become the same path and count as duplicates.
    if (e.path.ends_with('/')) {
      e.directory = true;
      e.path.pop_back();
    }
    if (auto checked = check_path(e.path); !checked) return std::unexpected(checked.error());
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && st.encryption_method != ZIP_EM_NONE) {
      return base::fail("the update holds the encrypted entry " + in_quotes(e.path));
    }
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(z, i, 0, &system, &attributes) != 0) {
      return base::fail(std::string("the update archive cannot be read: ") + zip_strerror(z));
    }
    // Archives made on Unix keep the file mode in the upper 16 bits of the attributes. For other
    // origins the mode is 0: the entry passes the type checks below but is never marked
    // executable.
    const mode_t mode = system == ZIP_OPSYS_UNIX ? static_cast<mode_t>(attributes >> 16) : 0;
    if ((mode & S_IFMT) == S_IFDIR) {
      e.directory = true;
    } else if ((mode & S_IFMT) != 0 && (mode & S_IFMT) != S_IFREG) {
      return base::fail("the update holds " + in_quotes(e.path) + ", which is a link or special file, not a plain file");
    } else if (e.directory && (mode & S_IFMT) == S_IFREG) {
      return base::fail("the update holds " + in_quotes(e.path) + " both as a folder and as a file");
    }
    e.executable = !e.directory && (mode & 0111) != 0;
    if (!e.directory) {
      e.size = (st.valid & ZIP_STAT_SIZE) != 0 ? st.size : 0;
      // The running total never exceeds the limit, so this subtraction cannot wrap, whereas total
      // + size could. With a limit of 100 and 90 used, a size of 11 is refused and 10 is accepted.
      if (e.size > limits.max_bytes - total) {
        return base::fail("the update unpacks to more than " + std::to_string(limits.max_bytes) + " bytes");
      }
      total += e.size;
    }
    if (!kinds.emplace(e.path, e.directory).second) return base::fail("the update holds " + in_quotes(e.path) + " twice");
    entries.push_back(std::move(e));
  }
  // A file may not stand where another entry needs a folder.
  for (const Entry& e : entries) {
    // Looks up every ancestor: for "a/b/c" first "a", then "a/b". It needs its own pass because a
    // conflicting file may come later in the archive. An ancestor with no entry is fine, as unpack
    // creates it.
    for (std::size_t slash = e.path.find('/'); slash != std::string::npos; slash = e.path.find('/', slash + 1)) {
      auto parent = kinds.find(std::string_view(e.path).substr(0, slash));
      if (parent != kinds.end() && !parent->second) {
        return base::fail("the update holds " + in_quotes(parent->first) + " both as a folder and as a file");
      }
    }
  }
  return entries;
}

// Creates a folder, or accepts one that already exists, since entries in the same folder each ask
// for it. Only folders created here are added to `made`, so each is listed once and after its
// parent.
base::Status mkdir_once(const fs::path& path, std::vector<fs::path>& made) {
  if (::mkdir(path.c_str(), 0700) == 0) {
    made.push_back(path);
    return {};
  }
  if (errno != EEXIST) return base::fail_errno("cannot create " + path.string());
  // lstat does not follow links, so a symbolic link to a folder is not accepted in place of a real
  // one.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::fail("cannot create " + path.string() + ": a file stands in its place");
  }
  return {};
}

base::Status write_entry(zip_t* z, const Entry& e, const fs::path& target) {
  // O_EXCL makes an existing file an error instead of overwriting it. The file stays private to
  // its owner until its content is complete.
  base::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return base::fail_errno("cannot create " + target.string());
  std::unique_ptr<zip_file_t, ZipFileDeleter> in(zip_fopen_index(z, e.index, 0));
  if (!in) return base::fail("cannot unpack " + in_quotes(e.path) + ": " + zip_strerror(z));
  std::vector<char> buffer(1u << 16);
  std::uint64_t written = 0;
  while (true) {
    const zip_int64_t n = zip_fread(in.get(), buffer.data(), buffer.size());
    if (n < 0) return base::fail("cannot unpack " + in_quotes(e.path) + ": " + zip_file_strerror(in.get()));
    if (n == 0) break;
    written += static_cast<std::uint64_t>(n);
    // Checked before writing, so a file never takes more room than it declared and the total
    // checked by read_entries holds for the data too. An entry without a declared size has size 0
    // and fails here if it contains anything.
    if (written > e.size) return base::fail("cannot unpack " + in_quotes(e.path) + ": it is longer than declared");
    // write may take only part of the buffer, so the rest is offered again until all n bytes are
    // out. An interrupted call is simply repeated.
    for (zip_int64_t done = 0; done < n;) {
      ssize_t w = ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return base::fail_errno("cannot write " + target.string());
      done += w;
    }
  }
  if (written != e.size) return base::fail("cannot unpack " + in_quotes(e.path) + ": it is shorter than declared");
  // fchmod sets the exact mode, which the one given to open would not, being reduced by the umask.
  // It comes before the flush so that the mode is covered by it.
  if (::fchmod(out.get(), e.executable ? 0755 : 0644) != 0) return base::fail_errno("cannot set the mode of " + target.string());
  if (::fsync(out.get()) != 0) return base::fail_errno("cannot flush " + target.string());
  // Some write errors are reported only on closing, so that result is checked as well.
  if (out.close_checked() != 0) return base::fail_errno("cannot write " + target.string());
  return {};
}

// Unpacks every entry below `root`, flushes every file and folder, and gives the folders their
// final modes.
base::Status unpack(zip_t* z, const std::vector<Entry>& entries, const fs::path& root) {
  std::vector<fs::path> made;
  for (const Entry& e : entries) {
    fs::path target = root;
    std::size_t start = 0;
    // Creates the missing folders one level at a time. For "a/b/c.txt" it makes "a", then "a/b",
    // and leaves "c.txt" to be written below. The archive therefore need not list its folders or
    // put them first.
    for (std::size_t slash = e.path.find('/'); slash != std::string::npos; slash = e.path.find('/', start)) {
      target /= e.path.substr(start, slash - start);
      if (auto s = mkdir_once(target, made); !s) return s;
      start = slash + 1;
    }
    target /= e.path.substr(start);
    if (e.directory) {
      if (auto s = mkdir_once(target, made); !s) return s;
    } else if (auto s = write_entry(z, e, target); !s) {
      return s;
    }
  }
  // Deepest first, so that each folder is flushed after what it holds.
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    // Folders stay at 0700 while being filled and are opened to others only now. `root` is not in
    // the list; its mode and flush are left to the caller.
    if (::chmod(it->c_str(), 0755) != 0) return base::fail_errno("cannot set the mode of " + it->string());
    if (auto s = base::sync_dir(*it); !s) return s;
  }
  return {};
}

// Shared by the installer and the clean-up so that they agree on the name: "app" gives
// ".app.update-", to which mkdtemp adds six characters.
std::string staging_prefix(const std::string& name) { return "." + name + ".update-"; }

// The names in a folder.
base::Result<std::vector<std::string>> list_names(const fs::path& dir) {
  std::error_code ec;
  std::vector<std::string> out;
  fs::directory_iterator it(dir, ec);
  // A failed increment sets ec and ends the loop, so the check below tells a finished listing from
  // a broken one. Hidden names are included; "." and ".." are not.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) out.push_back(it->path().filename().string());
  if (ec) return base::fail("cannot list " + dir.string() + ": " + ec.message());
  return out;
}

}  // namespace

// Gives "/opt/.app.old" for "/opt/app". A path with a trailing slash has an empty file name, so
// callers pass or check for one without it.
fs::path previous_folder(const fs::path& program_dir) {
  return program_dir.parent_path() / ("." + program_dir.filename().string() + ".old");
}

base::Status install_program_folder(int archive_fd, const fs::path& requested_dir, std::string_view program_name,
                                    const ArchiveLimits& limits) {
  std::error_code ec;
  // Resolves links first, so that the parent, the staging folder and the rename all concern the
  // real folder and not a link to it.
  const fs::path program_dir = fs::canonical(requested_dir, ec);
  if (ec) return base::fail("the program folder " + requested_dir.string() + " cannot be found: " + ec.message());
  struct stat current {};
  if (::stat(program_dir.c_str(), &current) != 0 || !S_ISDIR(current.st_mode)) {
    return base::fail("the program folder " + program_dir.string() + " is not a folder");
  }
  const fs::path parent = program_dir.parent_path();
  const std::string name = program_dir.filename().string();
  // The root folder has no name and no separate parent, so nothing could be staged beside it.
  if (name.empty() || parent == program_dir) return base::fail("the program folder " + program_dir.string() + " cannot be replaced");

  // The archive, read through a descriptor of its own (libzip closes it).
  base::UniqueFd copy(::fcntl(archive_fd, F_DUPFD_CLOEXEC, 0));
  if (!copy) return base::fail_errno("cannot read the update");
  // A duplicated descriptor shares its file position with the original, so this rewinds the
  // caller's descriptor too.
  if (::lseek(copy.get(), 0, SEEK_SET) != 0) return base::fail_errno("cannot read the update");
  int zip_error = 0;
  std::unique_ptr<zip_t, ZipDeleter> z(zip_fdopen(copy.get(), ZIP_RDONLY | ZIP_CHECKCONS, &zip_error));
  // On failure `copy` still owns the descriptor and closes it. On success libzip has taken it
  // over, so `copy` must give it up or it would be closed twice.
  if (!z) {
    zip_error_t error;
    zip_error_init_with_code(&error, zip_error);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return base::fail("the update is not a readable ZIP archive: " + text);
  }
  (void)copy.release();

  auto entries = read_entries(z.get(), limits);
  if (!entries) return std::unexpected(entries.error());
  std::set<std::string, std::less<>> top;
  bool has_program = false;
  for (const Entry& e : *entries) {
    // Collects the first part of each path, "lib" for "lib/x.so", to compare with what the program
    // folder holds at its top level.
    top.insert(e.path.substr(0, e.path.find('/')));
    // The whole path must match, so "bin/app" does not count as the program "app".
    if (e.path == program_name && !e.directory) {
      if (!e.executable) return base::fail("the update's program " + in_quotes(program_name) + " is not executable");
      has_program = true;
    }
  }
  if (!has_program) return base::fail("the update does not hold the program " + in_quotes(program_name));
  auto present = list_names(program_dir);
  if (!present) return std::unexpected(present.error());
  std::string foreign;
  for (const std::string& entry : *present) {
    // The folder is exchanged as a whole, so a file the update lacks would leave with the old
    // version. One unknown top-level name, say "notes.txt", stops the install, and all such names
    // are gathered for the message. Contents of subfolders are not compared.
    if (!top.contains(entry)) foreign += (foreign.empty() ? "" : ", ") + in_quotes(entry);
  }
  if (!foreign.empty()) {
    return base::fail("the program folder holds " + foreign +
                      ", which the update does not carry; only a folder of the program alone is replaced");
  }

  // The staging folder is created in the program's parent folder so that an exchange by rename is
  // possible, which does not work across file systems. mkdtemp replaces the six X's in the string
  // with the name it chose.
  std::string pattern = (parent / (staging_prefix(name) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return base::fail_errno("cannot create a folder beside " + program_dir.string());
  const fs::path staging = pattern;
  // For use before the exchange only: afterwards the same path holds the old version of the
  // program.
  auto discard = [&] {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
  };
  if (auto s = unpack(z.get(), *entries, staging); !s) {
    discard();
    return s;
  }
  // Gives the new folder the mode of the one it replaces, as mkdtemp made it accessible to its
  // owner alone. unpack has already flushed the contents, so flushing the folder comes last.
  base::Status ready = ::chmod(staging.c_str(), current.st_mode & 07777) == 0
                           ? base::sync_dir(staging)
                           : base::fail_errno("cannot set the mode of " + staging.string());
  // Flushing the parent records the staging folder's own name on disk before the exchange relies
  // on it.
  if (ready) ready = base::sync_dir(parent);
  if (!ready) {
    discard();
    return ready;
  }

  // The one step that changes the program folder: both folders are complete on either side of it.
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, program_dir.c_str(), RENAME_EXCHANGE) != 0) {
    // The message is built before discard runs, because removing files can overwrite errno.
    auto failure = base::fail_errno("cannot put the update in place of " + program_dir.string());
    discard();
    return failure;
  }
  (void)base::sync_dir(parent);

  // The old version now stands under the new folder's name; it is kept as the previous version.
  const fs::path previous = previous_folder(program_dir);
  // The earlier previous version has to go first, since rename cannot replace a folder that is not
  // empty.
  fs::remove_all(previous, ec);
  if (!ec && ::rename(staging.c_str(), previous.c_str()) == 0) {
    (void)base::sync_dir(parent);
  } else {
    // The update is already in place, so this is reported but does not fail the install. The
    // folder keeps its staging name, which remove_install_leftovers recognises.
    std::cerr << "updater: the previous version stays in " << staging.string() << "\n";
  }
  return {};
}

// Deletes the kept previous version as well as staging folders, so it should run only once that
// version is no longer wanted. It must not overlap an install of the same program, whose staging
// folder has the same form of name.
void remove_install_leftovers(const fs::path& program_dir) {
  const fs::path parent = program_dir.parent_path();
  const std::string name = program_dir.filename().string();
  if (name.empty() || parent == program_dir) return;
  const std::string previous = previous_folder(program_dir).filename().string();
  const std::string staging = staging_prefix(name);
  auto names = list_names(parent);
  if (!names) return;
  for (const std::string& entry : *names) {
    // Requires the exact length as well as the prefix: for "app" that is 12 + 6 = 18 characters,
    // so ".app.update-notes-old" is left alone.
    if (entry != previous && !(entry.starts_with(staging) && entry.size() == staging.size() + 6)) continue;
    std::error_code removed;
    fs::remove_all(parent / entry, removed);
    // A folder that cannot be removed is reported, and the loop goes on to the others.
    if (removed) std::cerr << "updater: cannot remove " << (parent / entry).string() << ": " << removed.message() << "\n";
  }
}

// Matching is exact, including case: "basicUi" is accepted and "basicui" is an error.
base::Result<InstallMode> parse_install_mode(std::string_view text) {
  if (text == "passive") return InstallMode::Passive;
  if (text == "basicUi") return InstallMode::BasicUi;
  if (text == "quiet") return InstallMode::Quiet;
  return base::fail("unknown install mode " + in_quotes(text) + " (expected \"passive\", \"basicUi\" or \"quiet\")");
}

// Returns the program and its arguments as separate elements, so a path with spaces stays one
// argument and no quotes are added.
std::vector<std::string> windows_installer_command(const std::string& installer, InstallMode mode) {
  // Passive shows progress only, BasicUi a basic interface, and the remaining mode gets no
  // interface at all.
  const char* ui = mode == InstallMode::Passive ? "/passive" : (mode == InstallMode::BasicUi ? "/qb" : "/quiet");
  return {"msiexec.exe", "/i", installer, ui};
}

}  // namespace framework::update_install
