#pragma once
// Artifacts: document files on the user's disk that the web application edits. A fingerprint
// tells whether a file changed since it was loaded ("missing", or the SHA-256 of its bytes in
// lower-case hex); a save replaces the whole file atomically, optionally only while it still
// has the fingerprint the caller last saw.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace artifact_save {

inline constexpr const char* kMissingFingerprint = "missing";
inline constexpr const char* kOutsideScopeText = "file is outside the authorized file scope";
inline constexpr const char* kSaveOutsideScopeText = "save path is outside the authorized file scope";
inline constexpr const char* kNoParentText = "save path has no parent";
inline constexpr const char* kInspectPrefix = "could not inspect document: ";
inline constexpr const char* kChangedText =
    "FileConflict: The file changed on disk. Reload, save a copy, or explicitly overwrite.";
inline constexpr const char* kAppearedPrefix = "FileConflict: destination appeared before creation: ";
inline constexpr const char* kPersistPrefix = "failed to persist temporary file: ";
// Fingerprints stream the file through one buffer of this size.
inline constexpr std::size_t kReadChunk = 65536;

// Whether the file-system scope admits the path (the host's scope; tests pass their own).
using InScope = std::function<bool(const std::filesystem::path&)>;
// Hands work to be run off the calling thread, so that the call answers without waiting for it
// (the host's blocking pool). Empty: the work runs at once, before the call returns.
using RunLater = std::function<void(std::function<void()>)>;

// A path that a page or an agent may name for a file operation here: absolute, without NUL
// bytes and without ".." components (the scope normalises ".." before it resolves links, the
// system after).
bool plain_absolute(std::string_view path);

// The fingerprint of the file at `path`: "missing" when it or a folder on its way does not
// exist. The last component is not followed when it is a link, and only a regular file is
// read ("could not inspect document: ..." otherwise), so a FIFO or a device never blocks.
base::Result<std::string> file_fingerprint(const std::filesystem::path& path);

// The command bodies. Their errors are the texts for the web application. A path that is a
// symbolic link stands for the file it leads to, which must be in the scope too: it is
// fingerprinted, and a save replaces it (staged beside it and renamed over it), keeping the link.
// The staged file is named after the file it replaces: "." + name + "." + 16 random hexadecimal
// digits + ".tmp" (a long name is shortened, see base::AtomicWriteOptions::temp_prefix).
// Once a save has succeeded, the staged files that earlier saves of that same file left when
// they were killed before their rename hold superseded content: the save hands `later` their
// removal, which takes only the user's own regular files named exactly as this file's staged
// files are, last written before this process and this save started, and not locked by a save
// under way (each save holds a lock on its staged file until after its rename, so a save in
// another process keeps its staged file whatever its time stamp says).
base::Result<std::string> artifact_fingerprint(const InScope& in_scope, std::string_view path);
base::Status write_artifact_atomic(const InScope& in_scope, std::string_view path,
                                   std::span<const std::uint8_t> bytes,
                                   const std::optional<std::string>& expected_fingerprint,
                                   const RunLater& later = {});

// Removes the leftovers of `file`'s earlier saves as a successful save does (`file` being the
// file that was replaced, links resolved, and `folder` its folder held open): those last written
// before `started` and before this process started. Answers how many went.
base::Result<std::size_t> remove_superseded_staged_files(int folder, const std::filesystem::path& file,
                                                         timespec started);

}  // namespace artifact_save
