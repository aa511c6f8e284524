/*
 * Turns one resource of an open session into a playable file and answers with JSON that names it.
 * prepare_media checks the index and the read permission, then loads and hashes the bytes. A
 * format known to sniff_media is stored directly unless transcoding is asked for. Otherwise the
 * bytes become the engines' input file, ffprobe's report decides between video and audio, and
 * ffmpeg fills a scratch file that is renamed into place.
 */
#include "packages/ofd-host/native/src/media_prepare.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/encoding.hpp"
#include "base/unique_fd.hpp"
#include "packages/ofd-host/native/src/permissions.hpp"

namespace ofd {

namespace {

base::Error os_error(int err) { return base::Error(base::os_error_text(err), err); }

// The size test comes first because substr throws when the offset lies past the end; short input
// simply gives false. "ftyp" at offset 4 needs 8 bytes.
bool at(std::string_view bytes, std::size_t offset, std::string_view what) {
  return bytes.size() >= offset + what.size() && bytes.substr(offset, what.size()) == what;
}

// lstat does not follow links, so even a dangling link counts as present. Any failure of the call
// counts as absent.
bool anything_at(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Writes the bytes to `path` through a temporary file of a unique name in the same folder, so
// the name only ever holds complete content and a failed write leaves nothing under it.
base::Status write_whole(const std::filesystem::path& path, std::string_view bytes,
                         const std::string& stem) {
  auto unique = new_session_id();
  if (!unique) return std::unexpected(unique.error());
  // Staying in the target's folder keeps the rename within one file system, where it replaces the
  // name in a single step.
  const std::filesystem::path temp = path.parent_path() / (stem + "-" + *unique + ".part");
  // O_EXCL refuses a name that already exists, so this call owns the file it later renames or
  // unlinks. Mode 0600 limits it to the owner.
  base::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(os_error(errno));
  // Takes the error number by value, since closing and unlinking can change errno before the
  // message is made.
  auto discard = [&](int err) -> base::Status {
    fd.reset();
    ::unlink(temp.c_str());
    return std::unexpected(os_error(err));
  };
  // A write may accept only part of the bytes, so the rest is offered again. An empty resource
  // skips the loop and yields an empty file.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return discard(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // Closing can report a delayed write error, so it is checked before the file gets its final
  // name.
  if (fd.close_checked() != 0) return discard(errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return discard(errno);
  return {};
}

base::Json answer(const std::filesystem::path& path, const std::string& mime, const std::string& kind) {
  base::Json out = base::Json::object();
  out["path"] = path.string();
  out["mime"] = mime;
  out["kind"] = kind;
  out["hostFiles"] = base::Json::array({path.string()});
  return out;
}

// A JSON integer of 0 or more, else 0.
std::uint64_t dimension(const base::Json& stream, const char* name) {
  auto it = stream.find(name);
  if (it == stream.end()) return 0;
  return base::json_u64(*it).value_or(0);
}

}  // namespace

std::optional<SniffedMedia> sniff_media(std::string_view b) {
  // Without the cast, 0xFF in a signed char would be -1 and the comparisons below would fail.
  // Callers test the size first.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
  // RIFF is a container for other formats too, so "WAVE" at offset 8 is needed as well; an AVI
  // file matches no row and goes on to transcoding.
  if (b.size() >= 12 && at(b, 0, "RIFF") && at(b, 8, "WAVE")) return SniffedMedia{"wav", "audio/wav", "audio"};
  // An MP4 box starts with a four-byte length, which is why its type is looked for at offset 4.
  if (b.size() >= 12 && (at(b, 4, "ftyp") || at(b, 4, "moov") || at(b, 4, "mdat"))) {
    return SniffedMedia{"mp4", "video/mp4", "video"};
  }
  if (b.size() >= 4 && at(b, 0, "\x1A\x45\xDF\xA3")) return SniffedMedia{"webm", "video/webm", "video"};
  if (b.size() >= 4 && at(b, 0, "OggS")) return SniffedMedia{"ogg", "audio/ogg", "audio"};
  if (b.size() >= 4 && at(b, 0, "fLaC")) return SniffedMedia{"flac", "audio/flac", "audio"};
  // Must come before the MP3 row, which would also accept these bytes. The mask ignores two bits:
  // 0xF1 and 0xF9 both give 0xF0 and are AAC, while 0xFB gives 0xF2 and falls through to MP3.
  if (b.size() >= 3 && byte(0) == 0xFF && (byte(1) & 0xF6) == 0xF0) return SniffedMedia{"aac", "audio/aac", "audio"};
  if (b.size() >= 3 && byte(0) == 0xFF && byte(1) >= 0xE0) return SniffedMedia{"mp3", "audio/mpeg", "audio"};
  if (b.size() >= 3 && at(b, 0, "ID3")) return SniffedMedia{"mp3", "audio/mpeg", "audio"};
  return std::nullopt;
}

std::vector<std::string> ffprobe_arguments(const std::string& protocols, const std::string& input) {
  // Options ahead of "-i" apply to the input, so the whitelists must stay before it. The
  // allocation cap is 64 MiB.
  return {"-v", "error", "-max_alloc", "67108864", "-protocol_whitelist", protocols,
          "-format_whitelist", kMediaFormatWhitelist, "-show_streams", "-show_format", "-of", "json",
          "-i", input};
}

std::vector<std::string> ffmpeg_arguments(const std::string& protocols, const std::string& input,
                                          bool video, const std::string& scratch) {
  // "-nostdin" stops ffmpeg from taking commands from standard input, which carries the media
  // here. The cap is 256 MiB. This "-threads" governs decoding; the one after the input governs
  // encoding.
  std::vector<std::string> args = {"-nostdin", "-hide_banner", "-loglevel", "error", "-max_alloc",
                                   "268435456", "-protocol_whitelist", protocols, "-format_whitelist",
                                   kMediaFormatWhitelist, "-threads", "2", "-i", input, "-sn", "-dn"};
  if (video) {
    // The "?" makes audio optional, so silent video works. Padding rounds odd sizes up, as yuv420p
    // in H.264 needs even ones: width 853 becomes ceil(426.5)*2 = 854.
    args.insert(args.end(), {"-map", "0:v:0", "-map", "0:a:0?", "-c:v", "libx264", "-preset", "veryfast",
                             "-crf", "20", "-pix_fmt", "yuv420p", "-vf", "pad=ceil(iw/2)*2:ceil(ih/2)*2",
                             "-threads", "2", "-c:a", "aac", "-b:a", "192k", "-movflags", "+faststart"});
  } else {
    args.insert(args.end(), {"-map", "0:a:0", "-vn", "-c:a", "pcm_s16le"});
  }
  // The output name comes last because output options apply to the file that follows them.
  args.insert(args.end(), {"-y", scratch});
  return args;
}

base::Result<base::Json> prepare_media(const MediaEngines& engines, const DocumentSession& session,
                                       std::uint64_t document_index,
                                       const std::optional<std::string>& page_id,
                                       std::string_view resource_id, JobRegistry& registry,
                                       const std::string& job_id, const CancelFlag& cancel,
                                       bool transcode, const MediaPrepareLimits& limits) {
  if (document_index >= session.documents.size()) return base::fail("Unknown document index");
  const DocumentEntry& document = session.documents[static_cast<std::size_t>(document_index)];
  // Checked on each call and before any file is looked up, so an already prepared file does not
  // bypass a refusal.
  if (auto allowed = check_document_operation(document.policy, "read", now_seconds()); !allowed) {
    return std::unexpected(allowed.error());
  }
  auto resource = read_document_resources(session, document_index, page_id, resource_id);
  if (!resource) return std::unexpected(resource.error());
  // A view into the bytes held by `resource`, which must therefore stay alive until the last write
  // below.
  const std::string_view bytes = *resource->bytes;
  const std::string hash = base::sha256_hex(bytes);
  const std::filesystem::path& folder = session.folder.path();

  if (!transcode) {
    if (auto sniffed = sniff_media(bytes)) {
      const auto path = folder / ("media-original-" + hash + "." + sniffed->extension);
      if (!anything_at(path)) {
        if (auto written = write_whole(path, bytes, "media-" + hash); !written) {
          return std::unexpected(written.error());
        }
      }
      base::Json out = answer(path, sniffed->mime, sniffed->kind);
      out["direct"] = true;
      return out;
    }
  }

  if (!engines.capabilities.available) return base::fail(kEngineMissingText);
  // Kept after the run, so a later call for the same bytes finds the input ready.
  const auto source = folder / ("media-" + hash + ".bin");
  if (!anything_at(source)) {
    if (auto written = write_whole(source, bytes, "media-" + hash); !written) {
      return std::unexpected(written.error());
    }
  }

  const std::string protocols = engine_protocols(engines);
  // The command borrows the descriptor; `engines` keeps ownership and must outlive the run.
  const EngineCommand probe_command{engines.ffprobe, engines.ffprobe_fd.get(),
                                    ffprobe_arguments(protocols, engines.stdin_input)};
  auto report = run_media_process(registry, job_id, probe_command, source, folder, cancel,
                                  limits.probe_limit, std::nullopt, limits.run);
  if (!report) return std::unexpected(report.error());
  auto probe = base::json_read_strict(*report);
  if (!probe) return std::unexpected(probe.error());

  // Points into `probe`, as `video` does below, so the report must stay in place while either is
  // used. An empty array passes this check and is refused later for having no audio or video.
  const base::Json* streams = nullptr;
  if (probe->is_object()) {
    if (auto it = probe->find("streams"); it != probe->end() && it->is_array()) streams = &*it;
  }
  if (streams == nullptr) return base::fail("Media has no streams");

  const base::Json* video = nullptr;
  bool audio = false;
  for (const auto& stream : *streams) {
    if (!stream.is_object()) continue;
    auto type = stream.find("codec_type");
    if (type == stream.end() || !type->is_string()) continue;
    // Takes the first video stream, the same one that "0:v:0" selects for ffmpeg.
    if (video == nullptr && *type == "video") video = &stream;
    if (*type == "audio") audio = true;
  }
  std::string extension, mime, kind;
  if (video != nullptr) {
    // A missing or non-integer size reads as 0 and is refused, which also guards the division.
    // With height 4096 the quotient is 16777216 / 4096 = 4096, so width 4096 passes and 4097 does
    // not.
    const std::uint64_t width = dimension(*video, "width");
    const std::uint64_t height = dimension(*video, "height");
    // width × height > limit, without computing a product that could overflow.
    if (width == 0 || height == 0 || width > kMaxVideoPixels / height) {
      return base::fail("Unsupported video dimensions");
    }
    extension = "mp4", mime = "video/mp4", kind = "video";
  } else if (audio) {
    extension = "wav", mime = "audio/wav", kind = "audio";
  } else {
    return base::fail("Resource contains no audio or video");
  }

  const auto target = folder / ("media-webview-" + hash + "." + extension);
  // The probe has run even when the target exists, because the answer carries its report.
  if (!anything_at(target)) {
    auto unique = new_session_id();
    if (!unique) return std::unexpected(unique.error());
    // ffmpeg picks the container from the output's extension, so the scratch name must end in it.
    // The unique part keeps parallel runs apart.
    const auto scratch = folder / ("media-" + hash + "-" + *unique + "." + extension);
    const EngineCommand transcode_command{
        engines.ffmpeg, engines.ffmpeg_fd.get(),
        ffmpeg_arguments(protocols, engines.stdin_input, kind == "video", scratch.string())};
    auto ran = run_media_process(registry, job_id, transcode_command, source, folder, cancel,
                                 limits.transcode_limit, scratch, limits.run);
    if (!ran) {
      // A failed removal is ignored so that the caller sees why the run failed.
      std::error_code ec;
      std::filesystem::remove(scratch, ec);
      return std::unexpected(ran.error());
    }
    if (::rename(scratch.c_str(), target.c_str()) != 0) return std::unexpected(os_error(errno));
  }
  base::Json out = answer(target, mime, kind);
  // Moved last, once nothing reads the streams inside the report any more.
  out["probe"] = std::move(*probe);
  return out;
}

}  // namespace ofd
