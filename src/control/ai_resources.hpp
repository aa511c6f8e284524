#pragma once
// Temporary AI resources: bytes the web application holds become a real file in a folder the
// host controls, and are removed again on request. The folder is private to the user (mode
// 0700 under the private temporary folder) and is removed whole at start and at exit, so no
// resource outlives a run. Nothing is kept in memory: the folder is the state.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ai_connect {

inline constexpr const char* RESOURCE_FOLDER_NAME = "kestrine-office-resources";
// 50 MiB: a resource of exactly this size is accepted, one byte more is refused.
inline constexpr std::size_t MAX_AI_RESOURCE_BYTES = 50u * 1024u * 1024u;

// The resource folder: the private temporary folder joined with RESOURCE_FOLDER_NAME.
base::Result<std::filesystem::path> ai_resource_dir();

// Writes the bytes to a new file "<32 hex digits>.<extension>" in the resource folder and
// answers its full path. The extension is 1 to 10 ASCII letters and digits.
base::Result<std::string> materialize_ai_resource(std::span<const std::uint8_t> bytes, std::string_view extension);

// Deletes a file directly inside the resource folder; one that is already gone is fine. Any
// other path is refused.
base::Status release_ai_resource(std::string_view path);

// Removes the resource folder with everything in it; every failure is ignored.
void clear_ai_resources();

}  // namespace ai_connect
