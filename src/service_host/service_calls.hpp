#pragma once
// The web application's road to the document service: the caller guard of the four
// profile-service commands, profile_service_call (any service method, with the media file
// grants of its result applied to the asset scope) and profile_service_upload (a binary body
// written into the service's input folder and named in "upload.accept").

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/encoding.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "framework/app.hpp"
#include "framework/scope.hpp"
#include "src/service_host/profile_service.hpp"

namespace profile_service {

inline constexpr const char* kCallerRefusedText = "Document services are available only to the main application window";
inline constexpr const char* kReservedMethodText = "Reserved service method";
inline constexpr const char* kBinaryUploadRequiredText = "Binary document upload required";
inline constexpr const char* kUploadTooLargeText = "Upload exceeds 64 MiB";
inline constexpr const char* kMissingUploadMetadataText = "Missing upload metadata";
inline constexpr const char* kUploadMetadataTooLargeText = "Upload metadata too large";
inline constexpr const char* kInvalidUploadMetadataText = "Invalid upload metadata";
inline constexpr const char* kInvalidMediaAssetText = "Service returned an invalid media asset";
inline constexpr const char* kInvalidReservationText = "Service returned no upload reservation";

inline constexpr std::string_view kReservedMethodPrefix = "upload.";
inline constexpr std::string_view kUploadHeader = "x-profile-upload";
// The service's methods that reserve a place among its long requests for one upload, and give
// one back that no upload will use.
inline constexpr std::string_view kReserveMethod = "upload.reserve";
inline constexpr std::string_view kReleaseMethod = "upload.release";
inline constexpr std::size_t kMaxUploadBytes = 67108864;
inline constexpr std::size_t kMaxUploadHeaderBytes = 4096;
inline constexpr std::size_t kInputIdBytes = 24;
// The metadata stands two levels down in the "upload.accept" request line (the request, then its
// params), so it may nest this deep for the line to stay within what the service reads.
inline constexpr int kMaxUploadMetadataDepth = kServiceJsonDepth - 2;

// ---- The caller guard ----------------------------------------------------------------------

// True when the page comes from the application's own origin: `<own scheme>://localhost/...`
// or `http://<own scheme>.localhost/...` (port, path, query and fragment not looked at).
bool is_own_page(std::string_view page_url, std::string_view own_scheme);

// Admits a document window ("main" or "document-<n>") whose page is the application's
// own; anything else fails with kCallerRefusedText.
base::Status ensure_document_service_caller(std::string_view window_label, std::string_view page_url,
                                            std::string_view own_scheme);

// ---- Calls ---------------------------------------------------------------------------------

// Methods beginning "upload." (exactly, case-sensitive) are refused: uploads have their own
// command.
base::Status check_service_method(std::string_view method);

// Files of a service result that the web views may now load ("hostFiles") or no longer load
// ("revokeFiles"), applied to the asset scope. Every "hostFiles" entry must resolve to a
// regular file inside the service's sessions folder; one that does not fails the whole step
// before anything is allowed. "revokeFiles" entries inside the sessions folder (compared as
// written, without "..") are forbidden; others are skipped, failures ignored.
base::Status apply_media_file_grants(const ServiceEnvironment& env, framework::FsScope& assets,
                                     const base::Json& result);

// One service request and the grants of its result; the result unchanged.
base::Result<base::Json> forward_service_call(ProfileService& service, const ServiceEnvironment& env,
                                              framework::FsScope& assets, std::string_view method,
                                              const base::Json& params);

// ---- Uploads -------------------------------------------------------------------------------

// Percent-decoding of the metadata header: "%" and two hexadecimal digits give one byte, every
// other byte stays as it is; the result must be UTF-8.
base::Result<std::string> decode_upload_metadata(std::string_view header);

// The UploadMeta value of a call's headers: the header present, tab or visible ASCII only, at
// most 4,096 bytes, percent-decoded, one JSON value nested at most kMaxUploadMetadataDepth
// deep (deeper is kInvalidUploadMetadataText).
base::Result<base::Json> read_upload_metadata(const framework::Headers& headers);

// Reserves a place among the service's long requests ("upload.reserve"; a busy service answers
// busy here, before anything is written), writes the body into the input folder under a fresh
// name (24 random bytes in hex), created exclusively with mode 0600 and flushed to the disk,
// then asks the service to take it in the reserved place with "upload.accept" {inputId, meta,
// reservation}. A place that no upload took (the write failed) is given back with
// "upload.release". The file is removed when the service refuses it.
base::Result<base::Json> accept_uploaded_file(ProfileService& service, const ServiceEnvironment& env,
                                              const base::Bytes& body, const base::Json& meta);

// ---- The commands --------------------------------------------------------------------------

// The calling window and its page as the bridge saw them.
struct Caller {
  std::string window_label;
  std::string page_url;
};

// profile_service_call: guard, reserved methods, then forward_service_call on the blocking pool.
base::Result<base::Json> profile_service_call(const framework::AppHandle& app, ProfileService& service,
                                              const Caller& caller, std::string_view method,
                                              const base::Json& params);

// profile_service_upload: guard, a binary body within 64 MiB, the metadata header, then
// accept_uploaded_file on the blocking pool.
base::Result<base::Json> profile_service_upload(const framework::AppHandle& app, ProfileService& service,
                                                const Caller& caller, const framework::Invoke& call);

}  // namespace profile_service
