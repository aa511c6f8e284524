#pragma once
// The media process runner: runs one engine (ffprobe or ffmpeg) for a job and watches it to its
// end. The engine reads one file on its standard input; its standard output and error go to
// capture files that have no name, so nothing of them is left behind whatever happens; it is
// stopped (SIGKILL, then reaped) when the job is cancelled, a time limit passes or its output
// grows past the caps. The engine dies with its request's thread, and so with the service.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "packages/ofd-host/native/src/jobs.hpp"

namespace ofd {

inline constexpr const char* kCancelledText = "操作已取消";
inline constexpr const char* kMediaTimeoutText = "媒体处理超时";
inline constexpr const char* kMediaOverflowText = "媒体输出超过容量限制";
inline constexpr const char* kMediaFailedPrefix = "本地处理失败：";

struct MediaRunLimits {
  std::uint64_t capture_limit = 1048576;   // standard output and standard error, each
  std::uint64_t output_limit = 536870912;  // the watched output file
  std::chrono::milliseconds poll{25};
};

// The engine to run: its path is the name the child sees, the descriptor (the verified file, see
// VerifiedEngine) is what runs; -1 runs the path.
struct EngineCommand {
  std::filesystem::path program;
  int program_fd = -1;
  std::vector<std::string> arguments;
};

// Runs the engine for the job `job_id` with `input` as its standard input and "LC_ALL=C" added
// to the service's environment, registered in the job registry's running processes while it
// runs. Answers what it wrote to standard output when it exited with status 0; otherwise
// "操作已取消", "媒体处理超时", "媒体输出超过容量限制", "本地处理失败：" followed by the trimmed
// end of its standard error, or an I/O error's text. `temporary_folder` holds the captures.
base::Result<std::string> run_media_process(JobRegistry& registry, const std::string& job_id,
                                            const EngineCommand& command,
                                            const std::filesystem::path& input,
                                            const std::filesystem::path& temporary_folder,
                                            const CancelFlag& cancel,
                                            std::chrono::milliseconds time_limit,
                                            const std::optional<std::filesystem::path>& output,
                                            const MediaRunLimits& limits = {});

// "本地处理失败：" and the last 4,096 bytes of a diagnostics capture: a character cut by the
// window's start is dropped, white space is trimmed. A tail that is not UTF-8 otherwise gives
// an I/O-style error text.
base::Result<std::string> failure_text(std::string_view capture_tail);

}  // namespace ofd
