/*
 * Guards the web pages' calls to the document service and carries them out. Both commands at the
 * end first check the calling window and its page, then hand the blocking part to the runtime's
 * pool. A plain call goes to the service, and the files named in its result are then allowed or
 * forbidden in the asset scope. An upload must pass the size and metadata checks, gets a reserved
 * place, is written into the input folder and only then is named to the service. Each step returns
 * its failure as a value, which ends the call.
 */
#include "src/service_host/service_calls.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/utf8.hpp"
#include "src/service_host/external_uri.hpp"
#include "src/windows/window_label.hpp"

namespace profile_service {

namespace fs = std::filesystem;

// ---- The caller guard ----------------------------------------------------------------------

bool is_own_page(std::string_view page_url, std::string_view own_scheme) {
  auto url = parse_url(page_url);
  // An empty own scheme is refused outright; otherwise the second form would compare the host with
  // ".localhost".
  if (!url || own_scheme.empty()) return false;
  if (url->scheme == own_scheme) return url->host == "localhost";
  if (url->scheme != "http") return false;
  std::string host = url->host;
  // Only ASCII letters are folded, so "TARNWELL.localhost" matches "tarnwell.localhost".
  // own_scheme is compared as given and must be lower-case for this form to match.
  for (char& c : host) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return host == std::string(own_scheme) + ".localhost";
}

base::Status ensure_document_service_caller(std::string_view window_label, std::string_view page_url,
                                            std::string_view own_scheme) {
  // Both the page and the window must pass. One text covers either refusal, so the error does not
  // tell which of them failed.
  if (is_own_page(page_url, own_scheme) && window_label::is_document_window(window_label)) return {};
  return base::fail(kCallerRefusedText);
}

// ---- Calls ---------------------------------------------------------------------------------

base::Status check_service_method(std::string_view method) {
  // Only calls named by a page come through here; the upload code sends its own "upload." requests
  // straight to request_document_service.
  if (method.starts_with(kReservedMethodPrefix)) return base::fail(kReservedMethodText);
  return {};
}

namespace {

base::Result<fs::path> resolve_existing(const fs::path& path) {
  std::error_code ec;
  // canonical follows symbolic links and removes dot components, and it fails for a path that does
  // not exist. The system's error number is kept beside its text.
  fs::path resolved = fs::canonical(path, ec);
  if (ec) return base::fail(base::os_error_text(ec.value()), ec.value());
  return resolved;
}

bool has_parent_reference(const fs::path& path) {
  for (const auto& component : path) {
    // Whole components are compared, so a file named "a..b" does not count.
    if (component == "..") return true;
  }
  return false;
}

}  // namespace

base::Status apply_media_file_grants(const ServiceEnvironment& env, framework::FsScope& assets,
                                     const base::Json& result) {
  auto dirs = document_service_dirs(env);
  if (!dirs) return std::unexpected(dirs.error());
  const fs::path sessions = dirs->state / kSessionsFolderName;
  if (!result.is_object()) return {};

  if (auto host_files = result.find("hostFiles"); host_files != result.end() && host_files->is_array()) {
    // Checked whole before anything is allowed: a result that names one file outside the
    // sessions folder grants none of its files.
    std::vector<fs::path> granted;
    for (const base::Json& entry : *host_files) {
      // Entries that are not strings are passed over without failing the list: [path, 7] still
      // grants the path.
      if (!entry.is_string()) continue;
      // Links are resolved before the containment check, so a link inside the sessions folder is
      // judged by the file it points to.
      auto file = resolve_existing(fs::path(entry.get<std::string>()));
      if (!file) return std::unexpected(file.error());
      // The root must be resolved as well, or a sessions folder reached through a link would not
      // match the resolved file. Doing it per entry means an empty list does not need the folder
      // to exist.
      auto root = resolve_existing(sessions);
      if (!root) return std::unexpected(root.error());
      std::error_code ec;
      // The sessions folder itself and directories within it are refused. If the file's status
      // cannot be read, is_regular_file gives false and the entry is refused too.
      if (*file == *root || !framework::path_within(*file, *root) || !fs::is_regular_file(*file, ec)) {
        return base::fail(kInvalidMediaAssetText);
      }
      granted.push_back(std::move(*file));
    }
    for (const fs::path& file : granted) {
      if (auto allowed = assets.allow_file(file); !allowed) return allowed;
    }
  }

  // Revocations follow the grants, so a file named in both lists ends up forbidden. A failed grant
  // returns before this point.
  if (auto revoke = result.find("revokeFiles"); revoke != result.end() && revoke->is_array()) {
    for (const base::Json& entry : *revoke) {
      if (!entry.is_string()) continue;
      const fs::path file(entry.get<std::string>());
      // The path is not resolved, because canonical fails for a file that has already been
      // deleted. Unresolved, "sessions/a/../../x" begins like a path inside the folder but leads
      // out of it, hence the test for "..".
      if (has_parent_reference(file) || file == sessions || !framework::path_within(file, sessions)) continue;
      (void)assets.forbid_file(file);
    }
  }
  return {};
}

base::Result<base::Json> forward_service_call(ProfileService& service, const ServiceEnvironment& env,
                                              framework::FsScope& assets, std::string_view method,
                                              const base::Json& params) {
  auto result = request_document_service(service, env, method, params);
  if (!result) return result;
  // The grants are in place before the result is returned, so the page can load the files as soon
  // as it learns their paths. If they fail, the caller gets that error in place of the result,
  // although the service has already answered.
  if (auto granted = apply_media_file_grants(env, assets, *result); !granted) return std::unexpected(granted.error());
  return result;
}

// ---- Uploads -------------------------------------------------------------------------------

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

base::Result<std::string> decode_upload_metadata(std::string_view header) {
  std::string out;
  // Decoding never lengthens the text: an escape turns three bytes into one.
  out.reserve(header.size());
  for (std::size_t i = 0; i < header.size(); ++i) {
    if (header[i] != '%') {
      out.push_back(header[i]);
      continue;
    }
    // Counts the "%" itself: in "abc%" only one byte is left at index 3, so the digits after it
    // are never read past the end.
    if (header.size() - i < 3) return base::fail(kInvalidUploadMetadataText);
    const int high = hex_value(header[i + 1]);
    const int low = hex_value(header[i + 2]);
    if (high < 0 || low < 0) return base::fail(kInvalidUploadMetadataText);
    // For "%C3" this is 12 * 16 + 3 = 195, the byte 0xC3.
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  // The check runs on the decoded bytes because one character may span several escapes, as
  // "%C3%A9" does. utf8_next moves pos forward, so the start is kept for the error text.
  for (std::size_t pos = 0; pos < out.size();) {
    const std::size_t at = pos;
    if (!base::utf8_next(out, pos)) return base::fail("invalid utf-8 sequence from index " + std::to_string(at));
  }
  return out;
}

base::Result<base::Json> read_upload_metadata(const framework::Headers& headers) {
  const std::string* header = headers.get(kUploadHeader);
  if (header == nullptr) return base::fail(kMissingUploadMetadataText);
  for (unsigned char c : *header) {
    // Characters beyond ASCII must arrive percent-encoded; a raw one is reported as if the header
    // were missing.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return base::fail(kMissingUploadMetadataText);
  }
  // The limit applies to the header as sent, so an escaped byte counts three times.
  if (header->size() > kMaxUploadHeaderBytes) return base::fail(kUploadMetadataTooLargeText);
  auto text = decode_upload_metadata(*header);
  if (!text) return std::unexpected(text.error());
  base::JsonReadLimits limits;
  limits.keep_last_repeated = true;
  limits.max_depth = kMaxUploadMetadataDepth;
  auto meta = base::json_read_strict(*text, limits);
  if (meta) return meta;
  // JSON that is only too deep for the service is invalid metadata; anything else keeps the
  // reader's own text. Decoded metadata is no longer than its header, so it cannot nest deeper
  // than that many levels.
  limits.max_depth = static_cast<int>(kMaxUploadHeaderBytes);
  // The second read tells the two failures apart: 126 nested arrays fail the first and pass this
  // one, while "{" fails both and returns its own error.
  if (auto unbounded = base::json_read_strict(*text, limits); !unbounded) return unbounded;
  return base::fail(kInvalidUploadMetadataText);
}

namespace {

base::Status write_upload_file(const fs::path& path, const base::Bytes& body) {
  // With O_EXCL an existing name, even a dangling link, is an error and is never overwritten.
  // O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  base::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file) return base::fail(base::os_error_text(errno), errno);
  std::size_t done = 0;
  while (done < body.size()) {
    // write may take fewer bytes than offered, so the loop goes on from done. An empty body skips
    // the loop and gives an empty file.
    const ssize_t n = ::write(file.get(), body.data() + done, body.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::os_error_text(errno), errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(file.get()) != 0) return base::fail(base::os_error_text(errno), errno);
  // close can still report a write error, so its result is checked here and not left to the
  // destructor.
  if (file.close_checked() != 0) return base::fail(base::os_error_text(errno), errno);
  return {};
}

// A place among the service's long requests, reserved for one upload: given back unless the
// upload that names it was sent.
class ReservedPlace {
 public:
  // Keeps references to the service and the environment, so both must outlive the object.
  ReservedPlace(ProfileService& service, const ServiceEnvironment& env, std::string token)
      : service_(service), env_(env), token_(std::move(token)) {}
  ReservedPlace(const ReservedPlace&) = delete;
  ReservedPlace& operator=(const ReservedPlace&) = delete;
  ~ReservedPlace() {
    if (!used_) (void)request_document_service(service_, env_, kReleaseMethod, base::Json{{"reservation", token_}});
  }
  // The token for the "upload.accept" that takes the place.
  const std::string& use() {
    // Set before the request goes out: from here on the destructor sends no release, even if
    // "upload.accept" fails.
    used_ = true;
    return token_;
  }

 private:
  ProfileService& service_;
  const ServiceEnvironment& env_;
  std::string token_;
  bool used_ = false;
};

}  // namespace

base::Result<base::Json> accept_uploaded_file(ProfileService& service, const ServiceEnvironment& env,
                                              const base::Bytes& body, const base::Json& meta) {
  auto dirs = document_service_dirs(env);
  if (!dirs) return std::unexpected(dirs.error());
  // A service whose long requests are all taken answers busy here, before a byte is written.
  auto reserved = request_document_service(service, env, kReserveMethod, base::Json::object());
  if (!reserved) return std::unexpected(reserved.error());
  // A reply that is not an object yields end() as well, so the next line handles it like a missing
  // member.
  auto token = reserved->is_object() ? reserved->find("reservation") : reserved->end();
  if (token == reserved->end() || !token->is_string()) return base::fail(kInvalidReservationText);
  // From here to place.use(), any return gives the place back through the destructor.
  ReservedPlace place(service, env, token->get<std::string>());

  auto random = base::random_bytes(kInputIdBytes);
  if (!random) return std::unexpected(random.error());
  const std::string input_id = base::hex_lower(*random);
  const fs::path path = dirs->input / input_id;
  if (auto written = write_upload_file(path, body); !written) return std::unexpected(written.error());

  base::Json params = base::Json::object();
  params["inputId"] = input_id;
  params["meta"] = meta;
  // The place is marked used right before the send, with no return in between.
  params["reservation"] = place.use();
  auto result = request_document_service(service, env, "upload.accept", params);
  if (!result) {
    std::error_code ec;
    // A failed removal is ignored, so the caller still gets the error of the request.
    fs::remove(path, ec);
  }
  return result;
}

// ---- The commands --------------------------------------------------------------------------

namespace {

// Runs blocking work on the runtime's blocking pool and waits for it.
template <class F>
base::Result<base::Json> on_blocking_pool(const framework::AppHandle& app, F work) {
  auto done = app.runtime().block_on(std::move(work));
  // Two results are nested: the outer one is the pool's own failure, the inner one the outcome of
  // the work.
  if (!done) return std::unexpected(done.error());
  return std::move(*done);
}

}  // namespace

base::Result<base::Json> profile_service_call(const framework::AppHandle& app, ProfileService& service,
                                              const Caller& caller, std::string_view method,
                                              const base::Json& params) {
  if (auto admitted = ensure_document_service_caller(caller.window_label, caller.page_url, app.config().scheme);
      !admitted) {
    return std::unexpected(admitted.error());
  }
  if (auto allowed = check_service_method(method); !allowed) return std::unexpected(allowed.error());
  const ServiceEnvironment env = service.environment(app);
  framework::FsScope& assets = app.asset_scope();
  // The lambda refers to locals and arguments of this function, which works only because
  // on_blocking_pool waits for it to finish.
  return on_blocking_pool(app, [&] { return forward_service_call(service, env, assets, method, params); });
}

base::Result<base::Json> profile_service_upload(const framework::AppHandle& app, ProfileService& service,
                                                const Caller& caller, const framework::Invoke& call) {
  if (auto admitted = ensure_document_service_caller(caller.window_label, caller.page_url, app.config().scheme);
      !admitted) {
    return std::unexpected(admitted.error());
  }
  if (!call.binary) return base::fail(kBinaryUploadRequiredText);
  // A truncated body may well be within the limit as held here, so the flag is tested beside the
  // size. Exactly 67108864 bytes pass.
  if (call.body_truncated || call.body.size() > kMaxUploadBytes) return base::fail(kUploadTooLargeText);
  auto meta = read_upload_metadata(call.headers);
  if (!meta) return std::unexpected(meta.error());
  const ServiceEnvironment env = service.environment(app);
  return on_blocking_pool(app, [&] { return accept_uploaded_file(service, env, call.body, *meta); });
}

}  // namespace profile_service
