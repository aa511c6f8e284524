#pragma once
// Media preparation: one multimedia resource of an open document becomes a file in the session
// folder that the web views can play: stored as it is when its first bytes show a format that
// plays as stored, otherwise probed with ffprobe and transcoded with ffmpeg to MP4 (H.264/AAC)
// or WAV (16-bit PCM). Every file is named by the SHA-256 of the resource's bytes and reused when
// it exists; each appears under its name only once complete.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "packages/ofd-host/native/src/document.hpp"
#include "packages/ofd-host/native/src/jobs.hpp"
#include "packages/ofd-host/native/src/media.hpp"
#include "packages/ofd-host/native/src/media_runner.hpp"

namespace ofd {

inline constexpr const char* kEngineMissingText = "此媒体需要可选转码组件；文档的其他内容仍可正常阅读";
inline constexpr const char* kMediaFormatWhitelist =
    "mov,matroska,avi,mpeg,mpegts,mp3,wav,aac,flac,ogg,cavsvideo,avs2,avs3";
inline constexpr std::uint64_t kMaxVideoPixels = 16777216;

// A format that plays as stored.
struct SniffedMedia {
  std::string extension;
  std::string mime;
  std::string kind;  // "audio" or "video"
};

// The first row of the sniffing table that the bytes match, or nullopt: transcoding is needed.
std::optional<SniffedMedia> sniff_media(std::string_view bytes);

struct MediaPrepareLimits {
  std::chrono::milliseconds probe_limit{15000};
  std::chrono::milliseconds transcode_limit{180000};
  MediaRunLimits run;
};

// The engine command lines; `input` is how the engine reads its standard input and `protocols`
// the protocols it may use for it (see MediaEngines).
std::vector<std::string> ffprobe_arguments(const std::string& protocols, const std::string& input);
std::vector<std::string> ffmpeg_arguments(const std::string& protocols, const std::string& input,
                                          bool video, const std::string& scratch);

// PreparedMedia: {path, mime, kind, direct: true, hostFiles} for a stored copy, or {path, mime,
// kind, probe, hostFiles} after transcoding. Errors as the steps say: "Unknown document index",
// the permission refusal, the resource lookup's texts, the engine-missing text, the runner's
// texts, the JSON reader's text, "Media has no streams", "Unsupported video dimensions",
// "Resource contains no audio or video", or an I/O error's text.
base::Result<base::Json> prepare_media(const MediaEngines& engines, const DocumentSession& session,
                                       std::uint64_t document_index,
                                       const std::optional<std::string>& page_id,
                                       std::string_view resource_id, JobRegistry& registry,
                                       const std::string& job_id, const CancelFlag& cancel,
                                       bool transcode, const MediaPrepareLimits& limits = {});

}  // namespace ofd
