/*
 * Keeps the list of recently opened documents in a JSON file, with a copy in memory.
 * update_recent_files is the way in: under the cache lock it takes the cached snapshot or else
 * reads the store, applies a Remember or Forget, and saves the result. The cache and the published
 * path list are replaced after that save has succeeded, so a failed call leaves both as they were.
 * is_recent_document consults the published paths under a lock of their own, so it does not wait
 * for file work. The JSON readers report the first mismatch they meet as an error text.
 */
#include "src/documents/recent_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/folders.hpp"
#include "base/unique_fd.hpp"

namespace recent_files {

namespace {

using base::Json;
namespace fs = std::filesystem;

// How a JSON value is named in a mismatch text.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer:
      return "integer `" + v.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case Json::value_t::string:
      return "string " + base::json_compact(v);
    case Json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

// The pointer leads into `object`, so it is valid just as long as the object lives and is not
// changed.
base::Result<const Json*> member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return base::fail(std::string("missing field `") + key + "`");
  return &*it;
}

base::Result<std::string> text_member(const Json& object, const char* key) {
  auto m = member(object, key);
  if (!m) return std::unexpected(m.error());
  if (!(*m)->is_string()) return base::fail("invalid type: " + describe(**m) + ", expected a string");
  return (*m)->get<std::string>();
}

// An integer that does not fit is told apart from a value of another kind: -1 gives "invalid
// value: integer `-1`, expected u64", while 1.5 gives "invalid type: floating point `1.5`,
// expected u64".
base::Result<std::uint64_t> u64_member(const Json& object, const char* key) {
  auto m = member(object, key);
  if (!m) return std::unexpected(m.error());
  if (auto n = base::json_u64(**m)) return *n;
  if ((*m)->is_number_integer()) return base::fail("invalid value: " + describe(**m) + ", expected u64");
  return base::fail("invalid type: " + describe(**m) + ", expected u64");
}

base::Status need_object(const Json& value, const char* what) {
  if (value.is_object()) return {};
  return base::fail("invalid type: " + describe(value) + ", expected " + what);
}

// Returns from the enclosing function on failure, so it fits only functions that return a
// base::Result. The expression is evaluated once, and the fields are checked in the order of the
// uses: with several bad fields, the first one names the error.
#define TRY_SET(target, expr)                        \
  do {                                               \
    auto read_ = (expr);                             \
    if (!read_) return std::unexpected(read_.error()); \
    target = std::move(*read_);                      \
  } while (0)

// "<system text> at path \"<path>\"", as the store's save failures read.
std::string at_path(const base::Error& error, const fs::path& path) {
  const std::string text = error.os_error != 0 ? base::os_error_text(error.os_error) : error.message;
  return text + " at path " + base::json_compact(Json(path.string()));
}

std::string os_text(const base::Error& error) {
  return error.os_error != 0 ? base::os_error_text(error.os_error) : error.message;
}

void diagnostic(const std::string& text) {
  const std::string line = "recent files: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// The store's bytes; nullopt when it does not exist. Only a regular file of at most
// kMaxStoreBytes is read: anything else in its place (a device, a FIFO, a file that grows
// without end) would hold the store's lock and with it every later call.
base::Result<std::optional<std::string>> read_store(const fs::path& store) {
  // O_NONBLOCK matters for a FIFO: without it the open itself would wait for a writer, before the
  // type check below could turn the file away. The checks use fstat on the open descriptor, so
  // they judge the same file that is then read, even if the path is replaced meanwhile.
  base::UniqueFd fd(::open(store.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>();
    return base::fail(base::os_error_text(errno), errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::fail(base::os_error_text(errno), errno);
  if (S_ISDIR(st.st_mode)) return base::fail(base::os_error_text(EISDIR), EISDIR);
  if (!S_ISREG(st.st_mode)) return base::fail(kStoreNotRegularText);
  auto too_large = [] { return base::fail(base::os_error_text(EFBIG), EFBIG); };
  if (static_cast<std::uint64_t>(st.st_size) > kMaxStoreBytes) return too_large();
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::os_error_text(errno), errno);
    }
    if (n == 0) break;
    // Checked again while reading, because the file can grow after fstat gave its size.
    if (text.size() + static_cast<std::size_t>(n) > kMaxStoreBytes) return too_large();
    text.append(buf, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(text));
}

// The store's text for `snapshot`, within what read_store takes: while it is larger, the oldest
// entries go, as a Remember past the 40th does. The newest entry stays: when it alone is too
// large, the change is refused.
base::Result<std::string> store_text_within_limit(RecentSnapshot& snapshot) {
  // Trims the caller's snapshot in place, so what is cached and published afterwards is the list
  // that was written, not the longer one.
  std::string text = recent_snapshot_json(snapshot);
  if (text.size() <= kMaxStoreBytes) return text;
  RecentSnapshot single{snapshot.revision, {}};
  // Length of the text with the same revision and no entries. Subtracting it from the text of a
  // one-entry snapshot leaves the entry's own length, without serialising the whole list again for
  // each entry dropped.
  const std::size_t bare = recent_snapshot_json(single).size();
  std::size_t size = text.size();
  while (size > kMaxStoreBytes && snapshot.files.size() > 1) {
    single.files = {std::move(snapshot.files.back())};
    snapshot.files.pop_back();
    // If the bare text has 25 bytes and the text with this one entry 175, the entry takes 150
    // bytes and its removal saves 151. The comma is there to be saved because the loop runs only
    // while at least two entries remain.
    size -= recent_snapshot_json(single).size() - bare + 1;  // the entry and its comma
  }
  if (size > kMaxStoreBytes) return base::fail(kEntryTooLargeText);
  return recent_snapshot_json(snapshot);
}

// Writes the store's text whole over it: a temporary file beside it, flushed, then renamed.
base::Status save_store(const fs::path& store, const std::string& text) {
  if (!store.has_parent_path()) return base::fail(kInvalidStorePathText);
  const fs::path dir = store.parent_path();
  std::error_code ec;
  // An existing directory is no error here, so this also serves later saves.
  fs::create_directories(dir, ec);
  if (ec) return base::fail(base::os_error_text(ec.value()), ec.value());

  base::AtomicWriteFailure failure;
  base::AtomicWriteOptions options;
  // Only the owner may read or write the file, since it lists the user's document paths.
  options.mode = 0600;
  options.failure = &failure;
  auto written = base::atomic_write_file(store, text, options);
  if (written) return {};
  const base::Error& e = written.error();
  // The step that failed decides which path and wording the error carries.
  switch (failure.step) {
    case base::AtomicWriteStep::CreateTemp:
      if (e.os_error == EEXIST) {
        return base::fail("too many temporary files exist at path " + base::json_compact(Json(failure.temp.string())));
      }
      return base::fail(at_path(e, failure.temp));
    case base::AtomicWriteStep::Write:
      return base::fail(at_path(e, failure.temp));
    case base::AtomicWriteStep::Commit:
      return base::fail("failed to persist temporary file: " + os_text(e));
    // Reported as success so that update_recent_files goes on to cache and publish the snapshot
    // the file now holds.
    case base::AtomicWriteStep::SyncDir:
      // The store is replaced; only the durability of the rename is in doubt.
      diagnostic(e.message);
      return {};
    default:
      return base::fail(os_text(e));
  }
}

// The paths are copied before the lock is taken, which keeps it held just for the move. A poisoned
// lock can be recovered because the whole list is replaced and nothing of the old one is relied
// on; clearing the poison lets is_recent_document take the lock again.
void publish(RecentFiles& recent, const RecentSnapshot& snapshot) {
  std::vector<std::string> paths;
  paths.reserve(snapshot.files.size());
  for (const RecentEntry& entry : snapshot.files) paths.push_back(entry.path);
  bool poisoned = false;
  {
    auto guard = recent.published_paths.lock_recover(&poisoned);
    *guard = std::move(paths);
  }
  if (poisoned) recent.published_paths.clear_poison();
}

}  // namespace

base::Result<RecentEntry> read_recent_entry(const Json& value) {
  if (auto st = need_object(value, "struct RecentEntry"); !st) return std::unexpected(st.error());
  RecentEntry entry;
  TRY_SET(entry.path, text_member(value, "path"));
  TRY_SET(entry.name, text_member(value, "name"));
  TRY_SET(entry.format, text_member(value, "format"));
  TRY_SET(entry.size, u64_member(value, "size"));
  TRY_SET(entry.opened_at, text_member(value, "openedAt"));
  return entry;
}

// One bad entry fails the whole snapshot. The number of entries is not limited here: a longer list
// stays until a Remember cuts it to kMaxRecentFiles.
base::Result<RecentSnapshot> read_recent_snapshot(const Json& value) {
  if (auto st = need_object(value, "struct RecentSnapshot"); !st) return std::unexpected(st.error());
  RecentSnapshot snapshot;
  TRY_SET(snapshot.revision, u64_member(value, "revision"));
  auto files = member(value, "files");
  if (!files) return std::unexpected(files.error());
  if (!(*files)->is_array()) return base::fail("invalid type: " + describe(**files) + ", expected a sequence");
  for (const Json& element : **files) {
    auto entry = read_recent_entry(element);
    if (!entry) return std::unexpected(entry.error());
    snapshot.files.push_back(std::move(*entry));
  }
  return snapshot;
}

// The "kind" member chooses the variant, and only the members of that variant are read; others are
// ignored.
base::Result<RecentChange> read_recent_change(const Json& value) {
  if (auto st = need_object(value, "internally tagged enum RecentChange"); !st) return std::unexpected(st.error());
  auto kind = member(value, "kind");
  if (!kind) return std::unexpected(kind.error());
  if (!(*kind)->is_string()) return base::fail("invalid type: " + describe(**kind) + ", expected variant identifier");
  const std::string& name = (*kind)->get_ref<const std::string&>();
  if (name == "remember") {
    auto entry = member(value, "entry");
    if (!entry) return std::unexpected(entry.error());
    auto read = read_recent_entry(**entry);
    if (!read) return std::unexpected(read.error());
    return RecentChange(Remember{std::move(*read)});
  }
  if (name == "forget") {
    auto path = text_member(value, "path");
    if (!path) return std::unexpected(path.error());
    return RecentChange(Forget{std::move(*path)});
  }
  return base::fail("unknown variant `" + name + "`, expected `remember` or `forget`");
}

#undef TRY_SET

// The keys must stay the same as those read_recent_entry and read_recent_snapshot look up, or the
// next start could not read its own store.
std::string recent_snapshot_json(const RecentSnapshot& snapshot) {
  base::OrderedJson files = base::OrderedJson::array();
  for (const RecentEntry& e : snapshot.files) {
    base::OrderedJson entry = base::OrderedJson::object();
    entry["path"] = e.path;
    entry["name"] = e.name;
    entry["format"] = e.format;
    entry["size"] = e.size;
    entry["openedAt"] = e.opened_at;
    files.push_back(std::move(entry));
  }
  base::OrderedJson out = base::OrderedJson::object();
  out["revision"] = snapshot.revision;
  out["files"] = std::move(files);
  return base::json_compact(out);
}

base::Result<RecentSnapshot> parse_recent_store(std::string_view text) {
  auto parsed = base::json_read_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  return read_recent_snapshot(*parsed);
}

// The newest entry stands first. Remembering b in [a, b, c] removes the old b and gives [b, a, c],
// so a path does not appear twice. A Remember with an empty path changes nothing, not even the
// revision; a Forget raises the revision even when no entry matches.
void apply_recent_change(RecentSnapshot& snapshot, const RecentChange& change) {
  if (const auto* remember = std::get_if<Remember>(&change)) {
    if (remember->entry.path.empty()) return;
    std::erase_if(snapshot.files, [&](const RecentEntry& e) { return e.path == remember->entry.path; });
    snapshot.files.insert(snapshot.files.begin(), remember->entry);
    if (snapshot.files.size() > kMaxRecentFiles) snapshot.files.resize(kMaxRecentFiles);
    ++snapshot.revision;
    return;
  }
  const auto& forget = std::get<Forget>(change);
  std::erase_if(snapshot.files, [&](const RecentEntry& e) { return e.path == forget.path; });
  ++snapshot.revision;
}

base::Result<fs::path> recent_store_path(std::string_view identifier) {
  auto roaming = base::roaming_data_dir();
  if (!roaming) return base::fail(kUnknownPathText);
  return *roaming / std::string(identifier) / kStoreFileName;
}

base::Result<RecentSnapshot> update_recent_files(RecentFiles& recent, const fs::path& store,
                                                 const std::vector<RecentEntry>& seed,
                                                 const std::optional<RecentChange>& change) {
  // Held until the function returns, file work included, so that two changes cannot start from the
  // same snapshot and lose one of them.
  auto guard = recent.cache.lock();
  if (!guard) return base::fail(base::kPoisonedLockText);
  RecentCache& cache = **guard;

  RecentSnapshot working;
  // Once cached, the store is not read again: an edit made to the file from outside goes unseen
  // and is overwritten by the next change.
  if (cache.snapshot) {
    working = *cache.snapshot;
    if (!change) return working;
  } else {
    if (!cache.stale_cleared) {
      // A writer killed between creating and renaming its temporary file left it behind.
      if (auto removed = base::remove_stale_temp_files(store); !removed) diagnostic(removed.error().message);
      // Set even when the removal failed, so the cleanup is tried once per cache while a failed
      // read below is tried again on the next call.
      cache.stale_cleared = true;
    }
    auto bytes = read_store(store);
    // A store that cannot be read or parsed ends the call. Only a missing one falls back to the
    // seed, so a damaged file is not overwritten.
    if (!bytes) return std::unexpected(bytes.error());
    if (*bytes) {
      auto parsed = parse_recent_store(**bytes);
      if (!parsed) return std::unexpected(parsed.error());
      working = std::move(*parsed);
    } else {
      // Runs backwards because each Remember puts its entry in front: seed [a, b] applies b, then
      // a, and ends as [a, b]. For a path given twice, the earlier seed entry wins.
      for (auto it = seed.rbegin(); it != seed.rend(); ++it) apply_recent_change(working, Remember{*it});
    }
  }
  if (change) apply_recent_change(working, *change);
  // A first load is saved too, even without a change, which writes a seeded list to disk at once.
  auto text = store_text_within_limit(working);
  if (!text) return std::unexpected(text.error());
  if (auto saved = save_store(store, *text); !saved) return std::unexpected(saved.error());
  cache.snapshot = working;
  publish(recent, working);
  return working;
}

// Compares the path text exactly, so another spelling of the same file does not match. A poisoned
// lock answers false, the refusing side.
bool is_recent_document(RecentFiles& recent, std::string_view path) {
  auto paths = recent.published_paths.lock();
  if (!paths) return false;
  return std::ranges::find(**paths, path) != (*paths)->end();
}

base::Result<bool> recent_document_exists(std::string_view path) {
  // c_str() would end at the NUL, and stat would then test a shorter path than the one asked
  // about.
  if (path.find('\0') != std::string_view::npos) return base::fail("file name contained an unexpected NUL byte");
  struct stat st {};
  // stat follows symbolic links, so a link whose target is gone counts as missing.
  if (::stat(std::string(path).c_str(), &st) == 0) return true;
  switch (errno) {
    case ENOENT:
    case ENOTDIR:
      return false;
    // A loop of links means that something does stand at that path, so it is not reported as gone.
    case ELOOP:
      return true;
    // Failures such as a denied directory leave the question open and are returned as errors, not
    // as a missing file.
    default:
      return base::fail(base::os_error_text(errno), errno);
  }
}

}  // namespace recent_files
