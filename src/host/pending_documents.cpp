/*
 * Holds document paths until the page asks for them and decides which ones enter the file-system
 * scope. A second start's arguments are made absolute, queued in the shared PendingDocuments list
 * and announced by an event; take_pending_documents then empties the list, resolves each path and
 * grants it. Dropped and recent documents bypass the list and are granted only after the framework
 * or the recent-files store confirms them. Each access to the list goes through lock_list,
 * followed by clear_poison_if once the guard is gone.
 */
#include "src/host/pending_documents.hpp"

#include <cstdio>
#include <filesystem>

#include "base/utf8.hpp"
#include "framework/scope.hpp"
#include "src/documents/recent_files.hpp"

namespace pending_documents {

namespace {

void write_line(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void refuse(std::string_view path, std::string_view why) {
  write_line("could not allow " + std::string(path) + ": " + std::string(why));
}

// The list's guard; a poisoned list is taken back into use with one line on standard error.
auto lock_list(PendingDocuments& pending) {
  bool poisoned = false;
  auto guard = pending.paths.lock_recover(&poisoned);
  if (poisoned) write_line(kRecoveredText);
  // The guard moves out with the flag, so the list stays locked for as long as the caller keeps
  // the returned pair.
  return std::make_pair(std::move(guard), poisoned);
}

// Without this step the next lock would find the mark again and write the recovery line a second
// time.
void clear_poison_if(PendingDocuments& pending, bool poisoned) {
  if (poisoned) pending.paths.clear_poison();
}

}  // namespace

std::vector<std::string> documents_from_args(const std::vector<std::string>& command_line) {
  std::vector<std::string> out;
  bool options_ended = false;
  for (std::size_t i = 1; i < command_line.size(); ++i) {
    // Only the first "--" is dropped: "app a.docx -- -- b" gives "a.docx", "--" and "b".
    if (!options_ended && command_line[i] == "--") {
      options_ended = true;
      continue;
    }
    out.push_back(command_line[i]);
  }
  return out;
}

std::string absolute_against(std::string_view path, std::string_view working_folder) {
  // The empty check must come first, because front() on an empty view is undefined.
  if (path.empty() || working_folder.empty() || path.front() == '/') return std::string(path);
  // Joins without resolving: "docs/../a.docx" keeps its "..", which hand_document_path later
  // leaves to the OS, since a link before ".." changes where it leads.
  return (std::filesystem::path(working_folder) / std::filesystem::path(path)).string();
}

void queue_pending_documents(PendingDocuments& pending, std::vector<std::string> paths) {
  bool poisoned = false;
  {
    auto [list, was_poisoned] = lock_list(pending);
    poisoned = was_poisoned;
    list->insert(list->end(), std::make_move_iterator(paths.begin()), std::make_move_iterator(paths.end()));
  }
  // The block above has closed and released the guard before the mark is cleared.
  clear_poison_if(pending, poisoned);
}

std::vector<std::string> take_pending(PendingDocuments& pending) {
  std::vector<std::string> taken;
  bool poisoned = false;
  {
    auto [list, was_poisoned] = lock_list(pending);
    poisoned = was_poisoned;
    // Swapping under the lock means a path queued at the same moment lands in this take or the
    // next one, never in both or neither.
    taken.swap(*list);
  }
  clear_poison_if(pending, poisoned);
  return taken;
}

void allow_document_path(const framework::AppHandle& app, std::string_view path) {
  if (auto allowed = app.fs_scope().allow_file(std::filesystem::path(path)); !allowed) {
    refuse(path, allowed.error().message);
  }
}

std::string not_utf8_reason(std::string_view leads_to) {
  std::string why = leads_to.empty() ? "its path" : "it leads to " + std::string(leads_to) + ", whose path";
  return why +
         " is not valid UTF-8 text (each byte that is not shows as \\xNN), so it cannot be opened by its name, and no "
         "other file is opened in its place; renaming the file helps";
}

base::Json HandedPath::to_json() const {
  // The page tells the outcomes apart by type: a refusal is an object, a usable path a plain
  // string.
  if (refused) return base::Json{{"path", path}, {"error", *refused}};
  return base::Json(path);
}

HandedPath hand_document_path(std::string_view given) {
  // Tested before resolving, so a given path with invalid bytes is refused whether or not the file
  // exists.
  if (!base::utf8_valid(given)) return {base::utf8_escaped(given), not_utf8_reason()};
  // The OS resolves what exists; a path it cannot follow stays as given, for the page to say why.
  auto resolved = framework::FsScope::canonical(std::filesystem::path(std::string(given)));
  if (!resolved) return {std::string(given), std::nullopt};
  std::string text = resolved->string();
  // A valid name can be a link to one that is not. The refusal then shows the given path and puts
  // the escaped target in the reason.
  if (!base::utf8_valid(text)) return {std::string(given), not_utf8_reason(base::utf8_escaped(text))};
  return {std::move(text), std::nullopt};
}

void on_second_instance(framework::AppHandle& app, std::vector<std::string> args, std::string cwd) {
  std::vector<std::string> paths;
  // The second start may have run in another folder than this process, so its own cwd must be the
  // base.
  for (const std::string& path : documents_from_args(args)) paths.push_back(absolute_against(path, cwd));
  // Queued before the event goes out, so a page that answers at once finds the paths waiting.
  if (auto pending = app.state<PendingDocuments>()) queue_pending_documents(*pending, std::move(paths));
  if (auto main = app.get_window("main")) {
    (void)main->show();
    (void)main->unminimize();
    (void)main->set_focus();
  }
  (void)app.emit(kOpenDocumentsEvent, nullptr);
}

base::Json take_pending_documents(const framework::AppHandle& app, PendingDocuments& pending) {
  base::Json handed = base::Json::array();
  for (const std::string& path : take_pending(pending)) {
    HandedPath document = hand_document_path(path);
    // A refused path gets no grant but is still answered, which gives the page one entry for each
    // path taken.
    if (!document.refused) allow_document_path(app, path);
    handed.push_back(document.to_json());
  }
  return handed;
}

base::Json allow_dropped_document(const framework::AppHandle& app, std::string_view calling_window,
                                  std::string_view path) {
  // The calling window is asked first; the others are searched only when it saw no such drop.
  bool dropped = app.was_dropped(calling_window, path);
  if (!dropped) {
    for (const auto& [label, window] : app.windows()) {
      if (app.was_dropped(label, path)) {
        dropped = true;
        break;
      }
    }
  }
  if (!dropped) {
    refuse(path, "the file was not dropped on a window of this app");
    return nullptr;
  }
  HandedPath document = hand_document_path(path);
  if (!document.refused) allow_document_path(app, path);
  return document.to_json();
}

void allow_recent_document(const framework::AppHandle& app, std::string_view path) {
  auto recent = app.state<recent_files::RecentFiles>();
  // A missing store is treated like a path it does not hold: refused with a line on standard
  // error.
  if (!recent || !recent_files::is_recent_document(*recent, path)) {
    refuse(path, "the file is not among the recent documents");
    return;
  }
  allow_document_path(app, path);
}

}  // namespace pending_documents
