#pragma once
// Pending documents: the paths named on the first start's command line or handed over by a
// second start, held until the web application takes them, and the file-scope grants of
// pending, dropped and recent documents.

#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.hpp"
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
// the options (command_line.hpp), unchanged apart from bytes that are not UTF-8, which become
// U+FFFD. A second start's hand-over is read the same way.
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

// The single-instance callback: queues the second start's documents (made absolute against
// its working folder), shows, restores and focuses "main", and sends "desktop:open-documents"
// to every window.
void on_second_instance(framework::AppHandle& app, std::vector<std::string> args, std::string cwd);

// The three commands' bodies. take: grants each taken path and answers all of them. The other
// two grant the path only when the framework saw it dropped on one of the app's windows (or,
// for recent documents, when the recent-files store holds it); otherwise they write the
// "could not allow " line. Both answer null either way.
std::vector<std::string> take_pending_documents(const framework::AppHandle& app, PendingDocuments& pending);
void allow_dropped_document(const framework::AppHandle& app, std::string_view calling_window, std::string_view path);
void allow_recent_document(const framework::AppHandle& app, std::string_view path);

}  // namespace pending_documents
