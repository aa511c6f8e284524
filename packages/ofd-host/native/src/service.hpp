#pragma once
// The state of the running document service and the dispatch of every request to its method.
//
// Methods are rows of one table (see method_table in service.cpp): a name, compared exactly, and
// a handler taking the service and the request's params. A name that is not in the table is
// answered "Unknown document service operation: " + name.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/guarded.hpp"
#include "base/json.hpp"
#include "packages/ofd-host/native/src/document.hpp"
#include "packages/ofd-host/native/src/jobs.hpp"
#include "packages/ofd-host/native/src/media.hpp"
#include "packages/ofd-host/native/src/params.hpp"
#include "packages/ofd-host/native/src/print_ledger.hpp"
#include "packages/ofd-host/native/src/printing.hpp"
#include "packages/ofd-host/native/signatures/trust.hpp"

namespace ofd {

inline constexpr std::uint64_t kUploadLimit = 67108864;          // 64 MiB
inline constexpr std::size_t kMaxOpenSessions = 16;
inline constexpr std::uint64_t kSessionMemoryBudget = 536870912;  // 512 MiB
inline constexpr std::size_t kInputIdLength = 48;
inline constexpr std::size_t kMaxPrintPages = 1000;

// Print data accepted for one document of a session and not yet printed.
struct PrintUpload {
  std::string session_id;
  std::string kind;  // "print-page" or "print-pdf"
  std::filesystem::path path;
  double width_mm = 210;
  double height_mm = 297;
};

using SessionRef = std::shared_ptr<const DocumentSession>;
using SessionMap = std::unordered_map<std::string, SessionRef>;
using PrintUploadMap = std::unordered_map<std::string, PrintUpload>;

// The one state object of the service. The sessions lock and the print-upload lock are held
// only for short map operations and never together; under the print-upload lock the job
// registry may be asked whether a session was closed.
struct DocumentService {
  std::filesystem::path state_folder;
  std::filesystem::path input_folder;
  std::filesystem::path sessions_folder;  // "sessions" inside the state folder
  // Loaded from "document-trust.json" in the state folder at start; has its own lock.
  std::shared_ptr<TrustStore> trust;
  MediaEngines media;
  // Loaded from "print-ledger.json" in the state folder at start; has its own lock.
  std::shared_ptr<PrintLedger> print_ledger;
  // The default printer (CUPS); tests put a fake here.
  std::shared_ptr<PrintDevice> print_device;
  base::Guarded<SessionMap> sessions;
  base::Guarded<PrintUploadMap> print_uploads;
  JobRegistry jobs;
};

// Creates the folders (0700), clears session folders left by an earlier run, and loads what the
// service keeps for its life: the trust store, the print ledger, then the media engines. An error
// (a folder that cannot be made, a trust store or print ledger that cannot be read or is
// malformed) ends the service at start.
base::Result<std::shared_ptr<DocumentService>> create_document_service(
    const std::filesystem::path& state_folder, const std::filesystem::path& input_folder,
    const std::filesystem::path& resource_folder);

// Cancels every job, removes the upload files of open sessions and releases the sessions.
void shutdown_service(DocumentService& service);

base::Result<base::Json> dispatch_method(DocumentService& service, std::string_view method,
                                         const base::Json& params);

using MethodHandler = base::Result<base::Json> (*)(DocumentService& service,
                                                   const base::Json& params);
struct MethodEntry {
  std::string_view name;
  MethodHandler handler;
};
std::span<const MethodEntry> method_table();

// ---- Session helpers (the params readers are in params.hpp) --------------------------------

// The open session named by "documentId", checked against "documentHash" when that is a string.
base::Result<SessionRef> find_session(DocumentService& service, const base::Json& params);
base::Result<const DocumentEntry*> document_at(const DocumentSession& session, std::uint64_t index);
// Full paths of the entries directly inside the folder, in listing order.
std::vector<std::filesystem::path> list_session_files(const std::filesystem::path& folder);
// Sum of expanded_bytes; the caller holds the sessions lock.
std::uint64_t total_session_size(const SessionMap& sessions);

}  // namespace ofd
