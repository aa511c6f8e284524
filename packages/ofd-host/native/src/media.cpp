/*
 * Finds the engine manifest, checks the two engine files against its digests and asks ffmpeg what
 * it can do, ending in one MediaEngines value. load_media_engines drives the work in a fixed
 * order: manifest text, parsed manifest, each engine opened and hashed, then three ffmpeg runs for
 * decoders, protocols and version. The first step that fails ends the load, and unavailable()
 * turns its message into the reason. The descriptors that were hashed move into the result only at
 * the very end, so an early return closes them.
 */
#include "packages/ofd-host/native/src/media.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <memory>

#include <openssl/evp.h>

#include "base/encoding.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"

namespace ofd {

namespace {

// Reported by a successful load whatever decoders were found; it is fixed text, not a probe
// result.
constexpr const char* kProfileNote =
    "AVS2: upstream davs2 8-bit profile; AVS3: portable 8/10-bit build";
constexpr const char* kProbeTimeout = "媒体处理超时";

// Keeps the number beside the text, because probe tells system errors from others by a nonzero
// os_error.
base::Error os_error(int err) { return base::Error(base::os_error_text(err), err); }

// Looks for both kinds of slash, so "bin/ffmpeg" and "bin\ffmpeg" are caught before a manifest
// name is joined to the program folder.
bool has_separator(std::string_view name) {
  return name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos;
}

// With the error_code overload a missing or unreadable path gives false instead of an exception.
// Links are followed, so a link to a regular file counts as one.
bool is_regular(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// Reads from a descriptor to its end, 65,536 bytes at a time, handing each piece to `take`.
template <class Take>
base::Status read_pieces(int fd, Take&& take) {
  std::vector<char> buf(65536);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal can interrupt the read before any data arrives; that is no failure, so the read
      // is tried again.
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    // Only a count of 0 means the end. A read may return less than the buffer holds, so a short
    // piece must not stop the loop.
    if (n == 0) return {};
    // The piece points into `buf`, which the next read overwrites: `take` must use or copy it
    // before returning.
    take(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
}

base::Result<std::string> read_whole(const std::filesystem::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(os_error(errno));
  std::string out;
  // Appending copies each piece out of the reused buffer. After a read error the partial text is
  // dropped, so the caller gets the whole file or an error.
  auto read = read_pieces(fd.get(), [&](std::string_view piece) { out.append(piece); });
  if (!read) return std::unexpected(read.error());
  return out;
}

// SHA-256 of what the descriptor holds, from its start, as lower-case hex.
base::Result<std::string> descriptor_sha256(int fd) {
  // The deleter frees the context on each return path below, including a failed initialisation.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return base::fail("SHA-256 is unavailable");
  }
  // Rewinding makes the digest cover the whole file wherever the offset stood. Hashing then leaves
  // the offset at the end. A descriptor that cannot seek, such as a pipe, fails here.
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::unexpected(os_error(errno));
  auto read = read_pieces(fd, [&](std::string_view piece) {
    EVP_DigestUpdate(ctx.get(), piece.data(), piece.size());
  });
  if (!read) return std::unexpected(read.error());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  // The buffer fits the largest digest, so `length` picks out the bytes really written: 32 for
  // SHA-256, which become 64 hex digits.
  return base::hex_lower(std::span<const std::uint8_t>(digest, length));
}

// ---- Manifest -----------------------------------------------------------------------------

base::Result<const base::Json*> member(const base::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return base::fail(std::string("missing field \"") + key + "\"");
  // Points into `object`, so it is usable only while that value lives unchanged. A field holding
  // null is found too and is left to the caller's type check.
  return &*it;
}

base::Result<std::string> string_member(const base::Json& object, const char* key) {
  auto value = member(object, key);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_string()) {
    return base::fail(std::string("invalid type for \"") + key + "\": expected a string");
  }
  return (*value)->get<std::string>();
}

// One item of another type refuses the whole array. An empty array is accepted, so an empty
// "requiredDecoders" demands nothing.
base::Result<std::vector<std::string>> strings_member(const base::Json& object, const char* key) {
  auto value = member(object, key);
  if (!value) return std::unexpected(value.error());
  const std::string wrong = std::string("invalid type for \"") + key + "\": expected an array of strings";
  if (!(*value)->is_array()) return base::fail(wrong);
  std::vector<std::string> out;
  for (const auto& item : **value) {
    if (!item.is_string()) return base::fail(wrong);
    out.push_back(item.get<std::string>());
  }
  return out;
}

base::Result<EngineFile> engine_member(const base::Json& object, const char* key) {
  auto value = member(object, key);
  if (!value) return std::unexpected(value.error());
  const base::Json& entry = **value;
  if (!entry.is_object()) {
    return base::fail(std::string("invalid type for \"") + key + "\": expected an object");
  }
  EngineFile file;
  auto name = string_member(entry, "name");
  if (!name) return std::unexpected(name.error());
  auto sha = string_member(entry, "sha256");
  if (!sha) return std::unexpected(sha.error());
  file.name = std::move(*name);
  file.sha256 = std::move(*sha);
  // The one optional field: absent and null both leave development_name unset, while any other
  // non-string is an error rather than being ignored.
  if (auto it = entry.find("developmentName"); it != entry.end() && !it->is_null()) {
    if (!it->is_string()) {
      return base::fail("invalid type for \"developmentName\": expected a string or null");
    }
    file.development_name = it->get<std::string>();
  }
  return file;
}

// ---- Probing --------------------------------------------------------------------------------

MediaEngines unavailable(std::string reason) {
  // All but the reason stays at its default: `available` is false, the paths are empty and no
  // descriptor is held.
  MediaEngines engines;
  engines.capabilities.reason = std::move(reason);
  return engines;
}

// Takes the whole Result so that a failed lookup of the program path keeps its own error text;
// `missing_text` is used only for a path without a parent.
base::Result<std::filesystem::path> parent_folder(const base::Result<std::filesystem::path>& program,
                                                  const char* missing_text) {
  if (!program) return std::unexpected(program.error());
  if (!program->has_parent_path()) return base::fail(missing_text);
  return program->parent_path();
}

// Runs the verified ffmpeg with the arguments, stdin from /dev/null, within the probe limit.
base::Result<base::RunOutput> probe(const VerifiedEngine& ffmpeg, std::vector<std::string> arguments,
                                    std::chrono::milliseconds limit) {
  base::SpawnOptions options;
  // The path serves as the engine's own first argument, while program_fd names the file to
  // execute. The descriptor is borrowed, so `ffmpeg` must stay alive during the run.
  options.argv.push_back(ffmpeg.path.string());
  options.program_fd = ffmpeg.fd.get();
  options.die_with_parent = true;
  for (auto& argument : arguments) options.argv.push_back(std::move(argument));
  auto run = base::run_capture(std::move(options), std::nullopt, limit);
  // The reason is the OS error's own text: the engine's path is never written out.
  if (!run) return std::unexpected(run.error().os_error != 0 ? os_error(run.error().os_error) : run.error());
  // A run that hit the limit still comes back as a result, so it needs its own test. The exit
  // status is not judged here but left to the caller.
  if (run->timed_out) return base::fail(kProbeTimeout);
  return run;
}

// The lines are views into `text`, which must outlive them. A final newline adds no empty line:
// "a\r\n\nb\n" gives "a", "" and "b", and empty text gives no lines.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // Steps over the newline. For a last line without one, `end` is the text size, so `start`
    // passes it and the loop ends.
    start = end + 1;
  }
  return lines;
}

bool contains(const std::vector<std::string>& list, std::string_view name) {
  for (const auto& item : list) {
    if (item == name) return true;
  }
  return false;
}

}  // namespace

// Fields are checked in the order ffmpeg, ffprobe, sourceUrls, requiredDecoders, and the first bad
// one gives the error. The manifest is filled only after all four have passed, so no caller sees a
// partial one.
base::Result<EngineManifest> read_engine_manifest(std::string_view text) {
  auto json = base::json_read_strict(text);
  if (!json) return std::unexpected(json.error());
  if (!json->is_object()) return base::fail("invalid type: expected an object");
  EngineManifest manifest;
  auto ffmpeg = engine_member(*json, "ffmpeg");
  if (!ffmpeg) return std::unexpected(ffmpeg.error());
  auto ffprobe = engine_member(*json, "ffprobe");
  if (!ffprobe) return std::unexpected(ffprobe.error());
  auto urls = strings_member(*json, "sourceUrls");
  if (!urls) return std::unexpected(urls.error());
  auto decoders = strings_member(*json, "requiredDecoders");
  if (!decoders) return std::unexpected(decoders.error());
  manifest.ffmpeg = std::move(*ffmpeg);
  manifest.ffprobe = std::move(*ffprobe);
  manifest.source_urls = std::move(*urls);
  manifest.required_decoders = std::move(*decoders);
  return manifest;
}

base::Result<VerifiedEngine> verify_engine_file(const std::filesystem::path& program_folder,
                                                const EngineFile& entry) {
  if (has_separator(entry.name)) return base::fail("Invalid engine filename");
  std::filesystem::path path = program_folder / entry.name;
  // The development name is a fallback for when the main name is no regular file, and must match
  // the same digest. One with a separator is passed over, so the open below then reports the error
  // for the main name.
  if (!is_regular(path) && entry.development_name &&
      !has_separator(*entry.development_name)) {
    path = program_folder / *entry.development_name;
  }
  // Opened once: the digest is taken from this descriptor, and the engine later runs from it.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(os_error(errno));
  auto digest = descriptor_sha256(fd.get());
  if (!digest) return std::unexpected(digest.error());
  // An exact text comparison: the computed digest is lower-case hex, so a manifest digest in upper
  // case does not match.
  if (*digest != entry.sha256) return base::fail("媒体引擎完整性检查失败");
  return VerifiedEngine{std::move(path), std::move(fd)};
}

std::string engine_protocols(const MediaEngines& engines) {
  // Derived from stdin_input so the two cannot disagree. Any value but "fd:0", even the empty one
  // of unavailable engines, gives "file,pipe".
  return engines.stdin_input == "fd:0" ? "fd,pipe" : "file,pipe";
}

// Keeps the second word of lines whose first word looks like a flag column: " V....D h264 H.264"
// gives "h264", while "Decoders:" has only one word and is dropped.
std::vector<std::string> parse_decoder_list(std::string_view text) {
  std::vector<std::string> names;
  for (std::string_view line : split_lines(text)) {
    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    // Two words are enough; the description after them is never split. The casts matter because
    // std::isspace is undefined for negative values, which bytes above 0x7F can be as plain char.
    while (fields.size() < 2) {
      while (pos < line.size() && std::isspace(static_cast<unsigned char>(line[pos]))) ++pos;
      if (pos >= line.size()) break;
      const std::size_t start = pos;
      while (pos < line.size() && !std::isspace(static_cast<unsigned char>(line[pos]))) ++pos;
      fields.push_back(line.substr(start, pos - start));
    }
    // The flag column must be exactly six characters, which drops lines of ordinary text unless
    // their first word happens to have six letters.
    if (fields.size() < 2 || fields[0].size() != 6) continue;
    bool flags = true;
    for (char c : fields[0]) {
      if (!(c == '.' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) flags = false;
    }
    if (flags) names.emplace_back(fields[1]);
  }
  return names;
}

base::Json write_media_capabilities(const MediaCapabilities& capabilities) {
  base::Json out = base::Json::object();
  out["available"] = capabilities.available;
  out["version"] = capabilities.version;
  out["decoders"] = capabilities.decoders;
  out["avs"] = capabilities.avs;
  out["avs2"] = capabilities.avs2;
  out["avs3"] = capabilities.avs3;
  // The key is present in both cases, as null when there is no reason, so readers need not test
  // for it.
  out["reason"] = capabilities.reason ? base::Json(*capabilities.reason) : base::Json(nullptr);
  out["profileNotes"] = capabilities.profile_notes;
  return out;
}

base::Result<std::filesystem::path> current_program_path() {
  std::error_code ec;
  // Reads the link text without checking its target. Linux appends " (deleted)" once the program
  // file is removed, which leaves the parent folder unchanged.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::fail(base::os_error_text(ec.value()), ec.value());
  return path;
}

MediaEngines load_media_engines(const std::filesystem::path& resource_folder) {
  return load_media_engines(resource_folder, current_program_path(), kEngineProbeLimit);
}

MediaEngines load_media_engines(const std::filesystem::path& resource_folder,
                                const base::Result<std::filesystem::path>& program_path,
                                std::chrono::milliseconds probe_limit) {
  // An empty resource folder (the program's own folder could not be found) is no folder at all,
  // not the current one.
  std::filesystem::path manifest_path = resource_folder / kEngineManifestName;
  // Only the manifest's presence decides the fallback. One that is found here but cannot be parsed
  // makes the engines unavailable; the program's folder is not tried next.
  if (resource_folder.empty() || !is_regular(manifest_path)) {
    auto folder = parent_folder(program_path, "Missing engine directory");
    if (!folder) return unavailable(folder.error().message);
    manifest_path = *folder / kEngineManifestName;
  }
  auto text = read_whole(manifest_path);
  if (!text) return unavailable(text.error().message);
  auto manifest = read_engine_manifest(*text);
  if (!manifest) return unavailable(manifest.error().message);

  // The engines are looked for beside the program even when the manifest came from the resource
  // folder.
  auto program_folder = parent_folder(program_path, "Missing binary directory");
  if (!program_folder) return unavailable(program_folder.error().message);
  auto ffmpeg = verify_engine_file(*program_folder, manifest->ffmpeg);
  if (!ffmpeg) return unavailable(ffmpeg.error().message);
  // Both engines must match: a bad ffprobe makes ffmpeg unavailable too. ffprobe is hashed here
  // but not run.
  auto ffprobe = verify_engine_file(*program_folder, manifest->ffprobe);
  if (!ffprobe) return unavailable(ffprobe.error().message);

  auto decoders_run = probe(*ffmpeg, {"-hide_banner", "-decoders"}, probe_limit);
  if (!decoders_run) return unavailable(decoders_run.error().message);
  if (!decoders_run->status.success()) return unavailable("Media engine cannot enumerate decoders");
  std::vector<std::string> decoders = parse_decoder_list(base::utf8_lossy(decoders_run->out));
  // Names must match exactly, and the first missing one ends the load with its name in the reason.
  for (const auto& required : manifest->required_decoders) {
    if (!contains(decoders, required)) {
      return unavailable("Required media decoder " + required + " is missing");
    }
  }

  auto protocols_run = probe(*ffmpeg, {"-hide_banner", "-protocols"}, probe_limit);
  if (!protocols_run) return unavailable(protocols_run.error().message);
  bool has_fd = false, has_file = false;
  // Held in a variable because the lines below are views into it. The decoder list above could use
  // a temporary, as its names are copied.
  const std::string protocols = base::utf8_lossy(protocols_run->out);
  for (std::string_view line : split_lines(protocols)) {
    const std::string_view name = base::trim_unicode(line);
    // The whole trimmed line is compared, so "  file" counts but a longer name that merely
    // contains "file" does not.
    has_fd = has_fd || name == "fd";
    has_file = has_file || name == "file";
  }
  if (!has_fd && !has_file) return unavailable("Media engine must support seekable fd input");

  auto version_run = probe(*ffmpeg, {"-version"}, probe_limit);
  if (!version_run) return unavailable(version_run.error().message);
  const std::string version_text = base::utf8_lossy(version_run->out);
  const auto version_lines = split_lines(version_text);

  MediaEngines engines;
  MediaCapabilities& caps = engines.capabilities;
  caps.available = true;
  // Copies the first line, since the views end with version_text. Empty output gives an empty
  // version, not a failure.
  caps.version = version_lines.empty() ? std::string() : std::string(version_lines.front());
  // These lookups must come before `decoders` is moved into the result below. AVS2 and AVS3 each
  // accept either of two decoder names.
  caps.avs = contains(decoders, "cavs");
  caps.avs2 = contains(decoders, "libdavs2") || contains(decoders, "avs2");
  caps.avs3 = contains(decoders, "libuavs3d") || contains(decoders, "avs3");
  caps.decoders = std::move(decoders);
  caps.reason.reset();
  caps.profile_notes = {kProfileNote};
  engines.ffmpeg = ffmpeg->path;
  engines.ffprobe = ffprobe->path;
  engines.ffmpeg_fd = std::move(ffmpeg->fd);
  engines.ffprobe_fd = std::move(ffprobe->fd);
  // "fd:0" wins when both protocols are listed; the check above guarantees that "file" is there
  // otherwise.
  engines.stdin_input = has_fd ? "fd:0" : "file:/dev/stdin";
  return engines;
}

}  // namespace ofd
