#pragma once
// Pending documents: the paths named on the first start's command line or handed over by a
// second start, held until the web application takes them, and the file-scope grants of
// pending, dropped and recent documents.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.hpp"
#include "base/json.hpp"
#include "framework/app.hpp"

namespace pending_documents {

struct PendingDocuments {
  explicit PendingDocuments(std::vector<std::string> initial) : paths(std::move(initial)) {}
  base::Guarded<std::vector<std::string>> paths;
};

// The event that tells every window that documents are waiting.
inline constexpr const char* kOpenDocumentsEvent = "desktop:open-documents";

// The line written when a poisoned list is taken back into use.
inline constexpr const char* kRecoveredText =
    "pending documents: recovered the list after a failed update; its paths are kept";

// Arguments as pending paths: every one after the program path but the first "--", which ends
// the options (command_line.hpp), byte for byte: a name that is not UTF-8 text is kept as it is,
// to be refused when it is handed over, never turned into another name. A second start's
// hand-over is read the same way.
std::vector<std::string> documents_from_args(const std::vector<std::string>& command_line);

// A second start's path as the running instance must read it: a relative path joined to the
// working folder of the start that named it; absolute and empty paths, and any path when the
// folder is unknown, stay as they are.
std::string absolute_against(std::string_view path, std::string_view working_folder);

// Appends the paths, in order, behind those already pending.
void queue_pending_documents(PendingDocuments& pending, std::vector<std::string> paths);
// Takes the whole list, leaving it empty.
std::vector<std::string> take_pending(PendingDocuments& pending);

// Adds the file to the file-system scope; a refusal writes "could not allow PATH: ERROR".
void allow_document_path(const framework::AppHandle& app, std::string_view path);

// Why a document whose path is not UTF-8 text is not opened; `leads_to` is the path it resolves
// to when that one is not UTF-8 and the given one is (shown with utf8_escaped).
std::string not_utf8_reason(std::string_view leads_to = {});

// What a document path is handed over as: the path as the OS resolves it (links followed, "."
// and ".." taken as the OS takes them), or the path as given when the OS cannot follow it
// (the page then says why); a path that is not UTF-8 text, given or resolved, is refused with
// why, and is never turned into another name.
struct HandedPath {
  std::string path;                   // the resolved path, or for a refusal the given one to show
  std::optional<std::string> refused;  // why it is refused
  // The resolved path as JSON text, or a refusal {"path", "error"}.
  base::Json to_json() const;
};
HandedPath hand_document_path(std::string_view given);

// The single-instance callback: queues the second start's documents (made absolute against
// its working folder), shows, restores and focuses "main", and sends "desktop:open-documents"
// to every window.
void on_second_instance(framework::AppHandle& app, std::vector<std::string> args, std::string cwd);

// The three commands' bodies. take: grants each taken path and answers all of them, each as
// hand_document_path gives it. The other two grant the path only when the framework saw it
// dropped on one of the app's windows (or, for recent documents, when the recent-files store
// holds it); otherwise they write the "could not allow " line. A dropped document is answered
// as hand_document_path gives it (null when it is not admitted); a recent one, whose path the
// store holds as a tab kept it, is answered null either way.
base::Json take_pending_documents(const framework::AppHandle& app, PendingDocuments& pending);
base::Json allow_dropped_document(const framework::AppHandle& app, std::string_view calling_window,
                                  std::string_view path);
void allow_recent_document(const framework::AppHandle& app, std::string_view path);

}  // namespace pending_documents
