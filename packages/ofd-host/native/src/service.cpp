#include "packages/ofd-host/native/src/service.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "packages/ofd-host/native/signatures/revocation.hpp"
#include "packages/ofd-host/native/signatures/verification.hpp"
#include "packages/ofd-host/native/src/media_prepare.hpp"
#include "packages/ofd-host/native/src/print_device_cups.hpp"
#include "packages/ofd-host/native/src/printing.hpp"
#include "packages/ofd-host/native/src/protocol.hpp"

namespace ofd {

namespace {

constexpr const char* kSessionGoneText = "文档会话已关闭或不存在";

base::Error os_error(int err) { return base::Error(base::os_error_text(err), err); }

// Creates the folder and its missing parents with mode 0700; a folder of ours that is open to
// others is closed to them.
base::Status ensure_private_folder(const std::filesystem::path& folder) {
  std::filesystem::path built;
  for (const auto& component : folder) {
    built /= component;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error(errno));
  }
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return std::unexpected(os_error(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(os_error(ENOTDIR));
  if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
    if (::chmod(folder.c_str(), 0700) != 0) return std::unexpected(os_error(errno));
  }
  return {};
}

// Folders left in the sessions folder by an earlier run go with their content; files stay. A
// link to a folder is removed as a link: what it points at is not ours to delete.
base::Status clear_stale_sessions(const std::filesystem::path& sessions_folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(sessions_folder, ec);
  if (ec) return std::unexpected(os_error(ec.value()));
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code entry_ec;
    if (!it->is_directory(entry_ec) || entry_ec) continue;
    std::error_code remove_ec;
    std::filesystem::remove_all(it->path(), remove_ec);
  }
  return {};
}

bool is_input_id(std::string_view id) {
  if (id.size() != kInputIdLength) return false;
  for (char c : id) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

void remove_file(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// ---- upload.accept ------------------------------------------------------------------------

base::Result<base::Json> accept_document(DocumentService& service, SourceFile source,
                                         const base::Json& meta) {
  std::string name = "document.ofd";
  if (const base::Json* given = find_param(meta, "name"); given != nullptr && given->is_string()) {
    name = given->get<std::string>();
  }
  auto opened = open_ofd_package(std::move(source), std::move(name), service.sessions_folder);
  if (!opened) return std::unexpected(opened.error());
  SessionRef session = std::move(*opened);

  bool admitted = false;
  base::Json info;
  {
    auto sessions = lock_or_fault(service.sessions);
    if (sessions->size() < kMaxOpenSessions &&
        total_session_size(*sessions) + session->expanded_bytes <= kSessionMemoryBudget) {
      info = write_package_info(*session);
      sessions->emplace(session->id, session);
      admitted = true;
    }
  }
  // A refused session is discarded outside the lock; its folder goes with it.
  if (!admitted) return base::fail("打开的 OFD 文档超过当前内存预算");
  return info;
}

bool has_prefix(std::string_view bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() && bytes.substr(0, prefix.size()) == prefix;
}

double dimension(const base::Json& meta, std::string_view name, double fallback) {
  const base::Json* value = find_param(meta, name);
  return value != nullptr && value->is_number() ? value->get<double>() : fallback;
}

base::Result<base::Json> accept_print_data(DocumentService& service, SourceFile source,
                                           const std::string& input_id, const base::Json& meta) {
  auto session = find_session(service, meta);
  if (!session) return std::unexpected(session.error());
  auto document = document_at(**session, document_index_param(meta));
  if (!document) return std::unexpected(document.error());
  if (auto allowed = check_document_operation((*document)->policy, "print", now_seconds()); !allowed) {
    return std::unexpected(allowed.error());
  }
  auto kind = required_string_param(meta, "kind");
  if (!kind) return std::unexpected(kind.error());
  if (*kind != "print-pdf" && *kind != "print-page") return base::fail("Unsupported upload kind");

  char head[8];
  ssize_t got;
  do {
    got = ::pread(source.fd(), head, sizeof head, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(os_error(errno));
  const std::string_view bytes(head, static_cast<std::size_t>(got));
  const bool valid = *kind == "print-pdf" ? has_prefix(bytes, "%PDF-")
                                          : bytes == std::string_view("\x89PNG\r\n\x1a\n", 8);
  if (!valid) return base::fail("Invalid print data");

  const double width = dimension(meta, "widthMm", 210);
  const double height = dimension(meta, "heightMm", 297);
  if (!(width > 0 && width < 10000 && height > 0 && height < 10000)) {
    return base::fail("Invalid print dimensions");
  }

  const std::filesystem::path target =
      (*session)->folder.path() /
      ("print-" + input_id + "." + (*kind == "print-pdf" ? "pdf" : "png"));
  if (::rename(source.path().c_str(), target.c_str()) != 0) return std::unexpected(os_error(errno));
  // What was moved must be the file that was checked.
  struct stat held {}, moved {};
  if (::fstat(source.fd(), &held) != 0 || ::lstat(target.c_str(), &moved) != 0 ||
      held.st_dev != moved.st_dev || held.st_ino != moved.st_ino) {
    remove_file(target);
    return base::fail("Invalid print data");
  }

  // "session.close" marks the session closed before it drops the session's print data under
  // this lock; checked under the same hold as the insertion, data that races the close is
  // either dropped by it or never added.
  bool added = false;
  {
    auto uploads = lock_or_fault(service.print_uploads);
    if (!service.jobs.session_closed((*session)->id)) {
      (*uploads)[input_id] = PrintUpload{(*session)->id, *kind, target, width, height};
      added = true;
    }
  }
  if (!added) {
    remove_file(target);
    return base::fail(kSessionGoneText);
  }
  base::Json out = base::Json::object();
  out["uploadId"] = input_id;
  return out;
}

// ---- Methods --------------------------------------------------------------------------------

base::Result<base::Json> method_capabilities(DocumentService& service, const base::Json&) {
  base::Json signatures = base::Json::object();
  signatures["cms"] = true;
  signatures["ses"] = base::Json::array({1, 4, 5});
  signatures["sm2"] = true;
  signatures["sm3"] = true;
  base::Json out = base::Json::object();
  out["media"] = write_media_capabilities(service.media.capabilities);
  out["printing"] = printing_capabilities(*service.print_device);
  out["signatures"] = std::move(signatures);
  out["sourceLimit"] = kUploadLimit;
  return out;
}

base::Result<base::Json> method_upload_accept(DocumentService& service, const base::Json& params) {
  auto input_id = required_string_param(params, "inputId");
  if (!input_id) return std::unexpected(input_id.error());
  if (!is_input_id(*input_id)) return base::fail("Invalid upload capability");
  const std::filesystem::path path = service.input_folder / *input_id;
  static const base::Json kNoMeta;
  const base::Json* meta_member = find_param(params, "meta");
  const base::Json& meta = meta_member != nullptr ? *meta_member : kNoMeta;

  // One descriptor, opened without following a link, serves every later step.
  auto source = SourceFile::open(path);
  if (!source) {
    if (source.error().os_error == ELOOP) return base::fail("Upload must not be a symbolic link");
    return std::unexpected(source.error());
  }
  struct stat st {};
  if (::fstat(source->fd(), &st) != 0) return std::unexpected(os_error(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(os_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return base::fail("Upload is not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > kUploadLimit) return base::fail("Upload is too large");

  const base::Json* kind = find_param(meta, "kind");
  if (kind != nullptr && kind->is_string() && kind->get<std::string>() == "document") {
    return accept_document(service, std::move(*source), meta);
  }
  return accept_print_data(service, std::move(*source), *input_id, meta);
}

base::Result<base::Json> method_session_authorize(DocumentService& service,
                                                  const base::Json& params) {
  auto session = find_session(service, params);
  if (!session) return std::unexpected(session.error());
  auto document = document_at(**session, document_index_param(params));
  if (!document) return std::unexpected(document.error());
  auto operation = required_string_param(params, "operation");
  if (!operation) return std::unexpected(operation.error());
  if (auto allowed = check_document_operation((*document)->policy, *operation, now_seconds());
      !allowed) {
    return std::unexpected(allowed.error());
  }
  return write_document_policy((*document)->policy);
}

base::Result<base::Json> method_session_close(DocumentService& service, const base::Json& params) {
  auto document_id = required_string_param(params, "documentId");
  if (!document_id) return std::unexpected(document_id.error());
  // Marks the session closed first: no job and no print data is added for it from here on.
  service.jobs.close_session_jobs(*document_id);

  SessionRef session;
  {
    auto sessions = lock_or_fault(service.sessions);
    if (auto it = sessions->find(*document_id); it != sessions->end()) {
      session = std::move(it->second);
      sessions->erase(it);
    }
  }
  base::Json revoke = base::Json::array();
  if (session) {
    for (const auto& file : list_session_files(session->folder.path())) {
      revoke.push_back(file.string());
    }
  }
  {
    auto uploads = lock_or_fault(service.print_uploads);
    std::erase_if(*uploads, [&](const auto& entry) { return entry.second.session_id == *document_id; });
  }
  if (session) {
    remove_file(session->source_path);
    // The folder goes with the last reference: here, or when a running request lets go.
    session.reset();
  }
  base::Json out = base::Json::object();
  out["closed"] = true;
  out["revokeFiles"] = std::move(revoke);
  return out;
}

base::Result<base::Json> method_job_cancel(DocumentService& service, const base::Json& params) {
  auto job_id = required_string_param(params, "jobId");
  if (!job_id) return std::unexpected(job_id.error());
  service.jobs.cancel_job(*job_id);
  base::Json out = base::Json::object();
  out["cancelled"] = true;
  return out;
}

// Runs `work` for the job `job_id` of the session, finishing the job on every path. Finishing
// can meet a broken registry table (InternalFault): that fails the request, never the service,
// so it is never done from a destructor. When the work itself failed on a fault, that fault is
// what the request reports.
template <class Work>
base::Result<base::Json> with_job(DocumentService& service, const std::string& job_id,
                                  const DocumentSession& session, Work&& work) {
  auto cancel = service.jobs.start_job(job_id, session.id);
  if (!cancel) return std::unexpected(cancel.error());
  std::optional<base::Result<base::Json>> outcome;
  try {
    outcome.emplace(work(*cancel));
  } catch (...) {
    try {
      service.jobs.finish_job(job_id);
    } catch (const InternalFault&) {
    }
    throw;
  }
  service.jobs.finish_job(job_id);
  return std::move(*outcome);
}

base::Result<base::Json> method_media_prepare(DocumentService& service, const base::Json& params) {
  auto session = find_session(service, params);
  if (!session) return std::unexpected(session.error());
  auto job_id = required_string_param(params, "jobId");
  if (!job_id) return std::unexpected(job_id.error());
  return with_job(service, *job_id, **session, [&](const CancelFlag& cancel) -> base::Result<base::Json> {
    const std::uint64_t index = document_index_param(params);
    const auto page_id = optional_string_param(params, "pageId");
    auto resource_id = required_string_param(params, "resourceId");
    if (!resource_id) return std::unexpected(resource_id.error());
    return prepare_media(service.media, **session, index, page_id, *resource_id, service.jobs, *job_id, cancel,
                         flag_param(params, "transcode"));
  });
}

// The print data named by "uploadIds", taken out of the table in one hold of its lock: each one
// is consumed by one request at most.
base::Result<std::vector<PrintPage>> take_print_pages(DocumentService& service, const DocumentSession& session,
                                                      const base::Json& ids) {
  // Only page images can be printed: the print capability's format is "png".
  const std::string expected_kind = "print-page";
  std::vector<PrintPage> pages;
  auto uploads = lock_or_fault(service.print_uploads);
  for (const auto& id : ids) {
    if (!id.is_string()) return base::fail("Invalid upload ID");
    auto it = uploads->find(id.get<std::string>());
    if (it == uploads->end()) return base::fail("Print data has expired");
    if (it->second.session_id != session.id) return base::fail("Print data belongs to another document");
    if (it->second.kind != expected_kind) return base::fail("Wrong print data format");
    pages.push_back(PrintPage{it->second.path, it->second.width_mm, it->second.height_mm});
  }
  for (const auto& id : ids) uploads->erase(id.get<std::string>());
  return pages;
}

base::Result<base::Json> method_print_submit(DocumentService& service, const base::Json& params) {
  auto session = find_session(service, params);
  if (!session) return std::unexpected(session.error());
  const std::uint64_t index = document_index_param(params);
  auto job_id = required_string_param(params, "jobId");
  if (!job_id) return std::unexpected(job_id.error());
  const base::Json* ids = find_param(params, "uploadIds");
  if (ids == nullptr || !ids->is_array()) return base::fail("Missing print uploads");
  if (ids->size() > kMaxPrintPages) return base::fail("Too many print pages");
  auto pages = take_print_pages(service, **session, *ids);
  if (!pages) return std::unexpected(pages.error());

  // The uploads are consumed from here on: a later failure does not put them back, and their
  // files go when the request ends, whatever its outcome (a refusal before the job started
  // included).
  struct RemovePages {
    const std::vector<PrintPage>& pages;
    ~RemovePages() {
      for (const auto& page : pages) remove_file(page.path);
    }
  } remove_pages{*pages};
  const base::Json* copies_param = find_param(params, "copies");
  const auto copies = copies_param != nullptr ? base::json_u64(*copies_param) : std::nullopt;
  if (!copies) return base::fail("Missing print copies");
  if (*copies > 0xFFFFFFFFull) return base::fail("Invalid print copies");
  return with_job(service, *job_id, **session, [&](const CancelFlag& cancel) -> base::Result<base::Json> {
    auto document = document_at(**session, index);
    if (!document) return std::unexpected(document.error());
    auto job = submit_print(*service.print_ledger, *service.print_device, (*session)->hash, index, **document,
                            static_cast<std::uint32_t>(*copies), (*session)->name, *pages, cancel);
    if (!job) return std::unexpected(job.error());
    return write_print_job(*job);
  });
}

base::Result<base::Json> method_print_status(DocumentService& service, const base::Json& params) {
  auto session = find_session(service, params);
  if (!session) return std::unexpected(session.error());
  const std::uint64_t index = document_index_param(params);
  auto document = document_at(**session, index);
  if (!document) return std::unexpected(document.error());
  const auto remaining = remaining_copies(*service.print_ledger, (*session)->hash, index, (*document)->policy);
  base::Json jobs = base::Json::array();
  for (const auto& job : document_print_jobs(*service.print_ledger, (*session)->hash)) {
    jobs.push_back(write_print_job(job));
  }
  base::Json out = base::Json::object();
  out["capability"] = printing_capabilities(*service.print_device);
  out["jobs"] = std::move(jobs);
  out["remaining"] = remaining ? base::Json(*remaining) : base::Json(nullptr);
  return out;
}

// The trust methods: the store is the service's own, loaded at start. None of them is a long
// request, so they are never answered with the busy text.
base::Result<base::Json> method_trust_list(DocumentService& service, const base::Json&) {
  return trust_list_method(*service.trust);
}

base::Result<base::Json> method_trust_import(DocumentService& service, const base::Json& params) {
  return trust_import_method(*service.trust, params);
}

base::Result<base::Json> method_trust_remove(DocumentService& service, const base::Json& params) {
  return trust_remove_method(*service.trust, params);
}

base::Result<base::Json> method_trust_configure(DocumentService& service, const base::Json& params) {
  return trust_configure_method(*service.trust, params);
}

// Looks at a certificate only: the store is not touched.
base::Result<base::Json> method_trust_inspect(DocumentService&, const base::Json& params) {
  return trust_inspect_method(params);
}

// Verifies the session's signatures as a cancellable job; the job ends with the call, whatever
// its outcome.
base::Result<base::Json> method_signature_verify(DocumentService& service, const base::Json& params) {
  auto session = find_session(service, params);
  if (!session) return std::unexpected(session.error());
  auto job_id = required_string_param(params, "jobId");
  if (!job_id) return std::unexpected(job_id.error());
  auto cancel = service.jobs.start_job(*job_id, (*session)->id);
  if (!cancel) return std::unexpected(cancel.error());
  base::Result<VerificationReport> report = base::fail(kMalformedText);
  try {
    report = verify_signatures(**session, *service.trust, service.state_folder / "revocation-cache", **cancel,
                               optional_string_param(params, "signatureId"));
  } catch (...) {
    service.jobs.finish_job(*job_id);
    throw;
  }
  service.jobs.finish_job(*job_id);
  if (!report) return std::unexpected(report.error());
  return write_verification_report(std::move(*report));
}

// Every method the service answers, one row each: the name, compared exactly, and its handler.
// A feature that brings methods adds its rows here (and its state to DocumentService). Which
// methods count as long requests is decided by is_long_request in the request loop, not here.
constexpr MethodEntry kMethods[] = {
    {"capabilities", &method_capabilities},
    {"upload.accept", &method_upload_accept},
    {"session.authorize", &method_session_authorize},
    {"session.close", &method_session_close},
    {"media.prepare", &method_media_prepare},
    {"print.submit", &method_print_submit},
    {"print.status", &method_print_status},
    {"job.cancel", &method_job_cancel},
    {"trust.list", &method_trust_list},
    {"trust.import", &method_trust_import},
    {"trust.remove", &method_trust_remove},
    {"trust.inspect", &method_trust_inspect},
    {"trust.configure", &method_trust_configure},
    {"signature.verify", &method_signature_verify},
};

}  // namespace

std::span<const MethodEntry> method_table() { return kMethods; }

base::Result<base::Json> dispatch_method(DocumentService& service, std::string_view method,
                                         const base::Json& params) {
  for (const MethodEntry& entry : kMethods) {
    if (entry.name == method) return entry.handler(service, params);
  }
  return base::fail("Unknown document service operation: " + std::string(method));
}

base::Result<std::shared_ptr<DocumentService>> create_document_service(
    const std::filesystem::path& state_folder, const std::filesystem::path& input_folder,
    const std::filesystem::path& resource_folder) {
  auto service = std::make_shared<DocumentService>();
  service->state_folder = state_folder;
  service->input_folder = input_folder;
  service->sessions_folder = state_folder / "sessions";

  if (auto made = ensure_private_folder(state_folder); !made) return std::unexpected(made.error());
  if (auto made = ensure_private_folder(service->sessions_folder); !made) {
    return std::unexpected(made.error());
  }
  if (auto made = ensure_private_folder(input_folder); !made) return std::unexpected(made.error());
  if (auto cleared = clear_stale_sessions(service->sessions_folder); !cleared) {
    return std::unexpected(cleared.error());
  }
  auto trust = load_trust_store(state_folder);
  if (!trust) return std::unexpected(trust.error());
  service->trust = std::move(*trust);
  // Revocation cache entries that a killed verification was writing; no verification runs yet.
  if (auto removed = remove_stale_revocation_cache_files(state_folder / kRevocationCacheFolderName); !removed) {
    std::fprintf(stderr, "tarnwell-ofd-service: %s\n", removed.error().message.c_str());
  }
  auto ledger = load_print_ledger(state_folder);
  if (!ledger) return std::unexpected(ledger.error());
  service->print_ledger = std::move(*ledger);
  service->media = load_media_engines(resource_folder);
  service->print_device = make_cups_print_device();
  return service;
}

void shutdown_service(DocumentService& service) {
  service.jobs.cancel_all_at_exit();
  SessionMap released;
  {
    // The process is ending: a poisoned lock does not stop the clean-up.
    auto sessions = service.sessions.lock_recover();
    for (const auto& [id, session] : *sessions) remove_file(session->source_path);
    released.swap(*sessions);
  }
  // Sessions no running request holds are released here, and their folders removed.
  released.clear();
}

base::Result<SessionRef> find_session(DocumentService& service, const base::Json& params) {
  auto document_id = required_string_param(params, "documentId");
  if (!document_id) return std::unexpected(document_id.error());
  SessionRef session;
  {
    auto sessions = lock_or_fault(service.sessions);
    if (auto it = sessions->find(*document_id); it != sessions->end()) session = it->second;
  }
  if (!session) return base::fail(kSessionGoneText);
  if (auto hash = optional_string_param(params, "documentHash"); hash && *hash != session->hash) {
    return base::fail("文档已变化，请重新打开会话");
  }
  return session;
}

base::Result<const DocumentEntry*> document_at(const DocumentSession& session, std::uint64_t index) {
  if (index >= session.documents.size()) return base::fail("Unknown document index");
  return &session.documents[static_cast<std::size_t>(index)];
}

std::vector<std::filesystem::path> list_session_files(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return files;
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    files.push_back(it->path());
  }
  return files;
}

std::uint64_t total_session_size(const SessionMap& sessions) {
  std::uint64_t total = 0;
  for (const auto& [id, session] : sessions) total += session->expanded_bytes;
  return total;
}

}  // namespace ofd
