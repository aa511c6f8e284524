#pragma once
// Per-user folders, computed the same way by every program.
//
// roaming: APPDATA (non-empty) -> USERPROFILE/AppData/Roaming -> XDG_CONFIG_HOME (absolute)
//          -> HOME/.config
// local:   LOCALAPPDATA (non-empty) -> USERPROFILE/AppData/Local -> XDG_DATA_HOME (absolute)
//          -> HOME/.local/share
// private temporary base: XDG_RUNTIME_DIR when it is a folder of ours closed to others, else
//          TMPDIR (or /tmp) + "/tarnwell-<uid>", created 0700; refused unless it is a real
//          folder owned by us.
// system temporary folder: TMPDIR (non-empty, absolute), else /tmp.

#include <filesystem>
#include <optional>

#include "base/error.hpp"

namespace base {

std::optional<std::filesystem::path> roaming_data_dir();
std::optional<std::filesystem::path> local_data_dir();
Result<std::filesystem::path> private_temp_dir();
// The platform's shared temporary folder, where other programs leave files for us.
std::filesystem::path system_temp_dir();

// Creates the folder (and missing parents) and makes sure the last component is a real folder
// (not a link) owned by us with mode 0700.
Status ensure_private_dir(const std::filesystem::path& dir);

}  // namespace base
