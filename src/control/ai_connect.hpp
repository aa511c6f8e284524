#pragma once
// AI connections: the MCP server entries written into AI client configurations, and the
// temporary resource folder whose files are handed to AI clients.

#include <filesystem>
#include <optional>

namespace ai_connect {

// The folder under the private temporary folder that holds temporary AI resources.
inline constexpr const char* kResourceFolderName = "kestrine-office-resources";

// The resource folder, or none when there is no private temporary folder.
std::optional<std::filesystem::path> ai_resources_dir();

// Deletes the resource folder with everything in it; every failure, a missing folder
// included, is ignored.
void clear_ai_resources();

// Rewrites the MCP server entries that earlier connections wrote so that they name the current
// command-line program and version. No connection is written yet, so there is nothing to
// rewrite.
void refresh_ai_connections();

}  // namespace ai_connect
