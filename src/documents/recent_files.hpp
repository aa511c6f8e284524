#pragma once
// The recent-files store "recent-files.json": the user's recently opened documents, most
// recent first, with a revision that counts the changes. RecentFiles caches the snapshot once
// the store has been read (or seeded) and written back; from then on only changes write it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/guarded.hpp"
#include "base/json.hpp"

namespace recent_files {

inline constexpr const char* kStoreFileName = "recent-files.json";
// Sent to every window after each successful recent_files_state call.
inline constexpr const char* kRecentFilesEvent = "desktop:recent-files";
// A Remember leaves at most this many entries.
inline constexpr std::size_t kMaxRecentFiles = 40;
inline constexpr const char* kUnknownPathText = "unknown path";
inline constexpr const char* kInvalidStorePathText = "Invalid recent files path";
// The store is read only when it is a regular file of at most this many bytes (40 entries take
// a few KiB); anything else is a store that cannot be read.
inline constexpr std::size_t kMaxStoreBytes = 4 * 1024 * 1024;
inline constexpr const char* kStoreNotRegularText = "the recent files store is not a regular file";
// A store written whole must be one that can be read again: the oldest entries are dropped
// until it fits, and a change whose newest entry alone does not fit is refused with this text.
inline constexpr const char* kEntryTooLargeText =
    "the document's entry is too large for the recent files store (at most 4 MiB in all)";

// One remembered document. The path identifies it (compared byte for byte); the rest is the
// web application's and is kept as given.
struct RecentEntry {
  std::string path;
  std::string name;
  std::string format;
  std::uint64_t size = 0;
  std::string opened_at;

  bool operator==(const RecentEntry&) const = default;
};

struct RecentSnapshot {
  std::uint64_t revision = 0;
  std::vector<RecentEntry> files;

  bool operator==(const RecentSnapshot&) const = default;
};

struct Remember {
  RecentEntry entry;
};
struct Forget {
  std::string path;
};
using RecentChange = std::variant<Remember, Forget>;

// Readers of the three records from JSON objects: every member required, members of other
// names ignored, text members strings, "size" and "revision" exact unsigned 64-bit integers.
// The error is the reason alone ("missing field `openedAt`", "unknown variant `Remember`,
// expected `remember` or `forget`", ...).
base::Result<RecentEntry> read_recent_entry(const base::Json& value);
base::Result<RecentSnapshot> read_recent_snapshot(const base::Json& value);
base::Result<RecentChange> read_recent_change(const base::Json& value);

// The compact JSON text of the snapshot, members in their fixed order: the store's content,
// the command's reply and the event's payload.
std::string recent_snapshot_json(const RecentSnapshot& snapshot);
// The store's content: exactly one snapshot, with only white space around it.
base::Result<RecentSnapshot> parse_recent_store(std::string_view text);

// Applies one change in place: Remember moves or adds the entry to the front (an empty path
// does nothing) and cuts the list to 40; Forget removes every entry of the path. Both add 1 to
// the revision when they act (Forget always does).
void apply_recent_change(RecentSnapshot& snapshot, const RecentChange& change);

struct RecentCache {
  // Absent until a call has written the store successfully; then what it was written with.
  std::optional<RecentSnapshot> snapshot;
  // Set once the temporary files that a killed writer left beside the store are cleared.
  bool stale_cleared = false;
};

struct RecentFiles {
  // Held for the whole of update_recent_files, file work included.
  base::Guarded<RecentCache> cache;

  // The paths of the cached snapshot, published after each successful write under a lock of
  // their own that is never held across file work (the main thread asks it).
  base::Guarded<std::vector<std::string>> published_paths;
};

// The store's path: the roaming data folder, the application identifier, the file name.
// "unknown path" when the folder cannot be determined.
base::Result<std::filesystem::path> recent_store_path(std::string_view identifier);

// The one reader and writer of the store and the cache: the snapshot after the seed (used
// only while no store exists and nothing is cached) and the change, written whole to the
// store unless it came unchanged from the cache. The store never grows past kMaxStoreBytes:
// the oldest entries are dropped until it fits, or the call fails with kEntryTooLargeText
// when the newest entry alone would not fit. The error is the text for the web application.
base::Result<RecentSnapshot> update_recent_files(RecentFiles& recent, const std::filesystem::path& store,
                                                 const std::vector<RecentEntry>& seed,
                                                 const std::optional<RecentChange>& change);

// Whether `path` (byte for byte) is a document of the cached list. False before the store has
// been read, or when the list's lock is poisoned.
bool is_recent_document(RecentFiles& recent, std::string_view path);

// Whether something exists at `path` (links followed): false when it or a folder on its way
// is missing; true for a loop of links; any other failure is its text.
base::Result<bool> recent_document_exists(std::string_view path);

}  // namespace recent_files
