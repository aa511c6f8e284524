#pragma once
// Media engines: ffmpeg and ffprobe beside the service program, described by "ofd-engines.json",
// pinned by SHA-256 and probed once at start for decoders, protocols and version.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/unique_fd.hpp"

namespace ofd {

struct EngineFile {
  std::string name;
  std::string sha256;
  std::optional<std::string> development_name;
};

struct EngineManifest {
  EngineFile ffmpeg;
  EngineFile ffprobe;
  std::vector<std::string> source_urls;
  std::vector<std::string> required_decoders;
};

struct MediaCapabilities {
  bool available = false;
  std::string version;
  std::vector<std::string> decoders;
  bool avs = false;
  bool avs2 = false;
  bool avs3 = false;
  std::optional<std::string> reason;  // set exactly when unavailable
  std::vector<std::string> profile_notes;
};

// An engine file whose digest matched, with the descriptor it was read through. The engine is
// run from that descriptor, never from its name, so what runs is exactly what was checked.
struct VerifiedEngine {
  std::filesystem::path path;
  base::UniqueFd fd;
};

// Built once at start and then only read; holds the verified engines open for its life.
struct MediaEngines {
  MediaCapabilities capabilities;
  std::filesystem::path ffmpeg;   // verified engine files; empty when unavailable
  std::filesystem::path ffprobe;
  base::UniqueFd ffmpeg_fd;       // their descriptors; closed when unavailable
  base::UniqueFd ffprobe_fd;
  // How an engine is told to read its standard input: "fd:0", or "file:/dev/stdin" for an
  // engine that lists the "file" protocol but not "fd" (seekable when stdin is a regular file).
  std::string stdin_input;
};

inline constexpr const char* kEngineManifestName = "ofd-engines.json";
inline constexpr std::chrono::seconds kEngineProbeLimit{30};

// Never fails: an unusable engine makes the capabilities unavailable, with the reason.
MediaEngines load_media_engines(const std::filesystem::path& resource_folder);

// The same with the program's own path given (tests) and a probe limit.
MediaEngines load_media_engines(const std::filesystem::path& resource_folder,
                                const base::Result<std::filesystem::path>& program_path,
                                std::chrono::milliseconds probe_limit);

// The manifest from its JSON text, or the reader's error text.
base::Result<EngineManifest> read_engine_manifest(std::string_view text);

// The verified engine, opened once and hashed from that descriptor, or "Invalid engine
// filename", "媒体引擎完整性检查失败" or an I/O error's text.
base::Result<VerifiedEngine> verify_engine_file(const std::filesystem::path& program_folder,
                                                const EngineFile& entry);

// The protocol list an engine may use for its input: "fd,pipe", or "file,pipe" for an engine
// that reads its standard input as "file:/dev/stdin".
std::string engine_protocols(const MediaEngines& engines);

std::vector<std::string> parse_decoder_list(std::string_view text);

base::Json write_media_capabilities(const MediaCapabilities& capabilities);

// The path of the running program (from /proc/self/exe).
base::Result<std::filesystem::path> current_program_path();

}  // namespace ofd
