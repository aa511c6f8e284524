/*
 * Answers the commands that pages invoke by name. invoke_handler looks the name up in a table
 * built at compile time and runs the entry's run_row, which calls the body of that row. A body
 * reads its arguments and managed states from the Invoke, hands the work to another module of the
 * app and turns the result into a Reply. Synchronous bodies finish before invoke_handler returns;
 * asynchronous ones run in a runtime task that owns the moved Invoke. A body that returns Later
 * may give no reply and answer afterwards through a copy of the Responder.
 */
#include "src/host/commands.hpp"

#include <chrono>
#include <future>
#include <memory>

#include "framework/args.hpp"
#include "src/control/ai_connect.hpp"
#include "src/control/ai_resources.hpp"
#include "src/control/cli_control.hpp"
#include "src/cli_protocol/cli_protocol.hpp"
#include "src/windows/document_windows.hpp"
#include "src/windows/native_tabs.hpp"
#include "src/windows/native_tabs_portable.hpp"
#include "src/host/os_user.hpp"
#include "src/host/pending_documents.hpp"
#include "src/documents/printing.hpp"
#include "src/control/renderer_status.hpp"
#include "src/fonts/font_downloads.hpp"
#include "src/documents/artifact_save.hpp"
#include "src/documents/artifact_watch.hpp"
#include "src/documents/media_files.hpp"
#include "src/documents/recent_files.hpp"
#include "src/fonts/system_fonts.hpp"
#include "base/utf8.hpp"
#include "framework/open_uri.hpp"
#include "src/service_host/external_uri.hpp"
#include "src/service_host/service_calls.hpp"
#include "src/service_host/window_policy.hpp"
#include "src/reporting/feedback.hpp"

namespace commands {

namespace {

namespace args = framework::args;
using base::Json;
using framework::Invoke;
using framework::Reply;

// Reads one parameter; the first that fails is the call's answer.
#define TRY_READ(var, expr) \
  auto var = (expr);        \
  if (!var) return Reply::failure(var.error().message)

// The answer of an asynchronous command that may finish later: none when it answers the call
// itself, from whichever thread finishes it.
using Later = std::optional<Reply>;

// A body's JSON text (as the control commands give it) as the answer, members in the order
// the body wrote them.
Reply from_json_text(const base::Result<std::string>& text) {
  // The text is passed on without a parse here, so the body that wrote it answers for its being
  // valid JSON.
  if (!text) return Reply::failure(text.error().message);
  return Reply::serialized(*text);
}

// A JSON value that cannot be written (text that is not UTF-8) fails the call with the
// writer's text instead of failing later, where nobody could answer.
Reply writable(Reply reply) {
  // Replies of the other kinds pass unchecked: a serialized one is text already, and raw bytes
  // need not be UTF-8.
  if (reply.kind != Reply::Kind::Json) return reply;
  // The dump runs for its exception alone and its text is thrown away. Every path that sends a
  // reply built from a Json value goes through here, including the late ones in answer_later and
  // on_font_cache.
  try {
    (void)reply.json.dump();
  } catch (const Json::exception& e) {
    return Reply::failure(e.what());
  }
  return reply;
}

// ---- Host core -----------------------------------------------------------------------------

Reply current_os_actor(Invoke&) {
  // The qualification is needed: inside this function the bare name finds this command, not the
  // one in tarnwell.
  tarnwell::OsActor actor = tarnwell::current_os_actor();
  return Reply::serialized(base::json_compact(actor.to_json()));
}

Reply system_memory_bytes(Invoke&) {
  auto bytes = tarnwell::system_memory_bytes();
  // A size that cannot be told is answered with null, not with a failure, so the page has to
  // expect both a number and null.
  return Reply::value(bytes ? Json(*bytes) : Json(nullptr));
}

Reply take_pending_documents(Invoke& call) {
  auto app = call.app();
  // args::state gives a result that holds a handle to the managed state. Of the two stars in
  // **pending, the first opens the result and the second reaches the shared object; the other
  // commands that read a state do the same.
  TRY_READ(pending, args::state<pending_documents::PendingDocuments>(call));
  return Reply::value(pending_documents::take_pending_documents(app, **pending));
}

Reply allow_dropped_document(Invoke& call) {
  auto app = call.app();
  TRY_READ(path, args::text(call, "path"));
  // The window is named by the call itself and not by an argument, so the page passes nothing but
  // the path.
  return Reply::value(pending_documents::allow_dropped_document(app, call.window_label, *path));
}

Reply allow_recent_document(Invoke& call) {
  auto app = call.app();
  TRY_READ(path, args::text(call, "path"));
  pending_documents::allow_recent_document(app, *path);
  return Reply::value(nullptr);
}

// ---- Document windows and native tabs ------------------------------------------------------

Reply tab_transfer_state(Invoke& call) {
  TRY_READ(window, args::window(call));
  TRY_READ(id, args::text(call, "id"));
  TRY_READ(action, args::optional_text(call, "action"));
  TRY_READ(error, args::optional_text(call, "error"));
  TRY_READ(windows, args::state<document_windows::DocumentWindows>(call));
  // action and error are optional texts and are handed on as read, so an absent one reaches the
  // module as none and not as an empty text.
  auto state = document_windows::tab_transfer_state(call.app(), **windows, window->label(), *id, *action, *error);
  if (!state) return Reply::failure(state.error().message);
  return Reply::value(std::move(*state));
}

Reply take_tab_transfers(Invoke& call) {
  TRY_READ(window, args::window(call));
  TRY_READ(windows, args::state<document_windows::DocumentWindows>(call));
  auto taken = document_windows::take_tab_transfers(**windows, window->label());
  if (!taken) return Reply::failure(taken.error().message);
  // Each record keeps its member order.
  std::string text = "[";
  for (const document_windows::TabTransfer& transfer : *taken) {
    // A size above 1 means that a record already follows the opening bracket. No transfers give
    // "[]", and two give "[a,b]" with no comma at either end.
    if (text.size() > 1) text += ",";
    text += document_windows::transfer_json(transfer);
  }
  return Reply::serialized(text + "]");
}

Reply desktop_tab_destination(Invoke& call) {
  TRY_READ(window, args::window(call));
  TRY_READ(windows, args::state<document_windows::DocumentWindows>(call));
  auto destination = document_windows::desktop_tab_destination(call.app(), **windows, window->label());
  if (!destination) return Reply::failure(destination.error().message);
  return Reply::serialized(document_windows::destination_json(*destination));
}

Reply confirm_quit(Invoke& call) {
  TRY_READ(window, args::window(call));
  TRY_READ(windows, args::state<document_windows::DocumentWindows>(call));
  auto confirmed = document_windows::confirm_quit(**windows, *window);
  if (!confirmed) return Reply::failure(confirmed.error().message);
  return Reply::value(nullptr);
}

// For commands that have nothing to tell but that they worked: success is answered with null, and
// a failure with the message of the status.
Reply status_reply(const base::Status& status) {
  if (!status) return Reply::failure(status.error().message);
  return Reply::value(nullptr);
}

// Takes the result by value, so that a large Json can be moved into the reply instead of copied.
Reply json_reply(base::Result<Json> result) {
  if (!result) return Reply::failure(result.error().message);
  return Reply::value(std::move(*result));
}

// The answer of a command that finishes later, from whichever thread finishes it.
native_tabs::Done answer_later(const framework::Responder& responder) {
  // The responder is captured by copy because the callback can run after the command's task has
  // ended and its Invoke is gone. writable has to be applied here: run_row checks only the reply
  // that a body returns, and these bodies return none.
  return [responder](base::Result<Json> result) { responder.reply(writable(json_reply(std::move(result)))); };
}

Reply present_native_tab_open(Invoke& call) {
  TRY_READ(window, args::window(call));
  return status_reply(native_tabs::present_native_tab_open(call.app(), *window));
}

Reply take_native_tab_open(Invoke& call) {
  TRY_READ(window, args::window(call));
  return json_reply(native_tabs::take_native_tab_open(call.app(), window->label()));
}

Reply close_empty_native_tab(Invoke& call) {
  TRY_READ(window, args::window(call));
  return status_reply(native_tabs::close_empty_native_tab(call.app(), *window));
}

Reply native_tabs_state(Invoke& call) {
  TRY_READ(window, args::window(call));
  return json_reply(native_tabs::native_tabs_state(call.app(), window->label()));
}

Reply complete_native_tab_open(Invoke& call) {
  TRY_READ(window, args::window(call));
  TRY_READ(document, args::optional_value(call, "document"));
  TRY_READ(error, args::optional_text(call, "error"));
  // Both optional values go on as read. Which of them is given, and what that means for the
  // opening, is left to native_tabs.
  return status_reply(native_tabs::complete_native_tab_open(call.app(), *window, std::move(*document), std::move(*error)));
}

Reply find_native_tab(Invoke& call) {
  TRY_READ(window, args::window(call));
  TRY_READ(path, args::text(call, "path"));
  return json_reply(native_tabs::find_native_tab(call.app(), *window, *path));
}

Reply begin_native_tab_drag(Invoke& call) {
  TRY_READ(window, args::window(call));
  TRY_READ(tab, args::text(call, "tab"));
  TRY_READ(x, args::number(call, "x"));
  TRY_READ(y, args::number(call, "y"));
  return status_reply(native_tabs::begin_native_tab_drag(call.app(), *window, *tab, *x, *y));
}

Reply native_tab_drop_zone(Invoke& call) {
  TRY_READ(window, args::window(call));
  TRY_READ(zone, args::value(call, "zone"));
  return status_reply(native_tabs::native_tab_drop_zone(call.app(), window->label(), std::move(*zone)));
}

Reply native_tab_action(Invoke& call) {
  TRY_READ(window, args::window(call));
  TRY_READ(tab, args::text(call, "tab"));
  TRY_READ(action, args::text(call, "action"));
  TRY_READ(target, args::optional_text(call, "target"));
  TRY_READ(after, args::optional_boolean(call, "after"));
  return status_reply(native_tabs::native_tab_action(call.app(), *window, *tab, *action, *target, *after));
}

Reply native_close_snapshot_reply(Invoke& call) {
  TRY_READ(window, args::window(call));
  TRY_READ(id, args::text(call, "id"));
  TRY_READ(snapshot, args::value(call, "snapshot"));
  return status_reply(native_tabs::native_close_snapshot_reply(call.app(), window->label(), *id, std::move(*snapshot)));
}

Reply native_tab_metadata(Invoke& call) {
  TRY_READ(window, args::window(call));
  TRY_READ(document, args::optional_value(call, "document"));
  return status_reply(native_tabs::native_tab_metadata(call.app(), *window, std::move(*document)));
}

Reply set_tab_drop_zone(Invoke& call) {
  TRY_READ(window, args::window(call));
  // The reader function turns the JSON member into the typed record before the state is looked up,
  // so a malformed zone fails the call without touching the windows.
  TRY_READ(zone, args::record<document_windows::DropZone>(call, "zone", "struct DropZone",
                                                          document_windows::read_drop_zone));
  TRY_READ(windows, args::state<document_windows::DocumentWindows>(call));
  return status_reply(document_windows::set_tab_drop_zone(**windows, window->label(), std::move(*zone)));
}

// The commands that wait for other windows answer their call themselves when the wait ends.
Later open_native_tab(Invoke& call) {
  TRY_READ(window, args::window(call));
  TRY_READ(payload, args::value(call, "payload"));
  native_tabs::open_native_tab(call.app(), *window, std::move(*payload), answer_later(call.responder));
  // None tells run_row that the callback now owes the answer; returning a Reply here as well would
  // answer the call twice. The early returns of TRY_READ do carry a Reply, because at that point
  // no callback has been handed out.
  return std::nullopt;
}

Later prepare_native_group_close(Invoke& call) {
  TRY_READ(window, args::window(call));
  native_tabs::prepare_native_group_close(call.app(), *window, answer_later(call.responder));
  return std::nullopt;
}

Later finish_native_group_close(Invoke& call) {
  TRY_READ(window, args::window(call));
  TRY_READ(ticket, args::text(call, "ticket"));
  TRY_READ(confirmed, args::boolean(call, "confirmed"));
  // From here on the answer belongs to the callback, whether the page confirmed the close or not:
  // both values of confirmed are passed on.
  native_tabs::finish_native_group_close(call.app(), *window, std::move(*ticket), *confirmed, answer_later(call.responder));
  return std::nullopt;
}

// Answers once the window is on screen with what its page shows (its page drawn, the window
// painted), so that the page knows that its document can be seen; at once for a window that
// stays hidden (a ticket no longer pending).
Later complete_native_tab_activation(Invoke& call) {
  TRY_READ(window, args::window(call));
  TRY_READ(ticket, args::u64(call, "ticket"));
  auto completed = native_tabs::complete_native_tab_activation(call.app(), *window, *ticket);
  // One return serves two cases: a failed completion is answered with its error, and a completed
  // one whose window is hidden with null. Visibility that cannot be read counts as hidden, since
  // waiting for a drawing that may not come would leave the call open.
  if (!completed || !window->is_visible().value_or(false)) return status_reply(completed);
  framework::Responder responder = call.responder;
  // The flag of the callback is ignored, so the page gets null whatever it says. The lambda holds
  // its own copy of the responder, as the Invoke may be gone when the window is drawn.
  window->when_drawn([responder](bool) { responder.reply(Reply::value(nullptr)); });
  return std::nullopt;
}

Reply stage_tab_transfer(Invoke& call) {
  TRY_READ(window, args::window(call));
  TRY_READ(destination, args::record<document_windows::Destination>(call, "destination", "struct Destination",
                                                                     document_windows::read_destination));
  TRY_READ(payload, args::value(call, "payload"));
  TRY_READ(windows, args::state<document_windows::DocumentWindows>(call));
  // The payload is moved and not looked at here; the page gets back the id under which the
  // transfer was staged.
  auto id = document_windows::stage_tab_transfer(call.app(), **windows, window->label(), *destination,
                                                 std::move(*payload));
  if (!id) return Reply::failure(id.error().message);
  return Reply::value(std::move(*id));
}

// ---- Local documents and printing ----------------------------------------------------------

// The file-system scope test of the local-documents commands.
auto fs_scope_test(const framework::AppHandle& app) {
  // The handle is captured by copy, because watch_artifact_files stores the test in a host that
  // may be used after its command has returned. The scope is fetched anew at each test instead of
  // once when the test is made.
  return [app](const std::filesystem::path& path) { return app.fs_scope().is_allowed(path); };
}

// The answer of work run on the blocking pool: its value, its error text, or the runtime's text
// for work that ended abnormally.
template <class T>
base::Result<T> flatten(base::Result<base::Result<T>> done) {
  // The outer result belongs to block_on and the inner one to the work itself. An outer success
  // that holds an inner error leaves through the last line and is still an error, so callers need
  // a single check.
  if (!done) return std::unexpected(done.error());
  return std::move(*done);
}

Reply allowed_media_roots(Invoke&) {
  Json roots = Json::array();
  // A path can hold bytes that are not UTF-8, which JSON text cannot carry. The lossy form keeps
  // one such root from failing the whole list.
  for (const auto& root : media_files::allowed_media_roots()) roots.push_back(base::utf8_lossy(root.string()));
  return Reply::value(std::move(roots));
}

Reply read_allowed_media(Invoke& call) {
  TRY_READ(path, args::text(call, "path"));
  auto bytes = media_files::read_allowed_media(*path);
  if (!bytes) return Reply::failure(bytes.error().message);
  // The bytes go out raw, which spares turning a media file into a JSON array of numbers.
  return Reply::raw(std::move(*bytes));
}

Reply write_artifact_atomic(Invoke& call) {
  TRY_READ(path, args::text(call, "path"));
  TRY_READ(bytes, args::byte_array(call, "bytes"));
  TRY_READ(expected, args::optional_text(call, "expectedFingerprint"));
  // The save runs here on the main thread; the removal of the document's superseded leftovers,
  // which lists its folder, runs on the blocking pool, so the answer does not wait for it.
  auto app = call.app();
  // Holds app by reference, so write_artifact_atomic may call this only before it returns and must
  // not keep it. The future is dropped on purpose: how the removal ends does not change the answer
  // about the save.
  auto later = [&app](std::function<void()> work) { (void)app.runtime().spawn_blocking(std::move(work)); };
  auto saved = artifact_save::write_artifact_atomic(fs_scope_test(app), *path, *bytes, *expected, later);
  if (!saved) return Reply::failure(saved.error().message);
  return Reply::value(nullptr);
}

Reply artifact_fingerprint(Invoke& call) {
  TRY_READ(path, args::text(call, "path"));
  auto app = call.app();
  // block_on returns when the work is done, which is why the lambda can refer to the locals of
  // this body. A callback that outlives the body, as in watch_artifact_files, has to copy instead.
  auto fingerprint = flatten(app.runtime().block_on(
      [&] { return artifact_save::artifact_fingerprint(fs_scope_test(app), *path); }));
  if (!fingerprint) return Reply::failure(fingerprint.error().message);
  return Reply::value(std::move(*fingerprint));
}

Reply watch_artifact_files(Invoke& call) {
  TRY_READ(window, args::window(call));
  TRY_READ(paths, args::text_list(call, "paths"));
  TRY_READ(state, args::state<artifact_watch::ArtifactWatchState>(call));
  auto app = call.app();
  // The callbacks of the host each own a copy of the app handle, since a watch goes on after the
  // command that registered it has been answered.
  artifact_watch::WatchHost host;
  host.in_scope = fs_scope_test(app);
  host.window_exists = [app](const std::string& label) { return app.get_window(label).has_value(); };
  // The event carries null: it says that something changed, not which file. A failed emit is
  // dropped, as there is no call left to answer at that time.
  host.notify = [app](const std::string& label) {
    (void)app.emit_to(label, artifact_watch::kArtifactFilesChangedEvent, nullptr);
  };
  // Two results are nested here as well: the first check below is for work that could not be run
  // to its end, the second for a registration that was itself turned down.
  auto registered = app.runtime().block_on(
      [&] { return artifact_watch::register_artifact_watch(**state, host, window->label(), *paths); });
  if (!registered) return Reply::failure(registered.error().message);
  if (!*registered) return Reply::failure(registered->error().message);
  return Reply::value(nullptr);
}

// "seed": absent or null is none, else a list of entries.
base::Result<std::vector<recent_files::RecentEntry>> recent_seed(const Invoke& call) {
  // Three outcomes have to be kept apart: an argument that cannot be read, none at all, and a
  // value. The last two both arrive as a successful result, which holds an empty optional when
  // there is none.
  auto value = args::optional_value(call, "seed");
  if (!value) return std::unexpected(value.error());
  std::vector<recent_files::RecentEntry> seed;
  if (!*value) return seed;
  // Builds the same kind of message as the argument readers, naming the command and the key,
  // because the entries are checked here and not by them.
  auto wrong = [&](const std::string& detail) { return base::fail(args::invalid_args_text(call.command, "seed", detail)); };
  if (!(*value)->is_array()) return wrong(args::invalid_type_text(**value, "a sequence"));
  // One unreadable entry refuses the whole seed, so the recent files are never updated from part
  // of a list.
  for (const Json& element : **value) {
    auto entry = recent_files::read_recent_entry(element);
    if (!entry) return wrong(entry.error().message);
    seed.push_back(std::move(*entry));
  }
  return seed;
}

// "change": absent or null is none.
base::Result<std::optional<recent_files::RecentChange>> recent_change(const Invoke& call) {
  auto value = args::optional_value(call, "change");
  if (!value) return std::unexpected(value.error());
  // The outer result says whether the argument could be read and the inner optional whether a
  // change was asked for. Here the reading succeeded, and there is no change to apply.
  if (!*value) return std::optional<recent_files::RecentChange>();
  auto change = recent_files::read_recent_change(**value);
  if (!change) return base::fail(args::invalid_args_text(call.command, "change", change.error().message));
  return std::optional<recent_files::RecentChange>(std::move(*change));
}

Reply recent_files_state(Invoke& call) {
  TRY_READ(seed, recent_seed(call));
  TRY_READ(change, recent_change(call));
  TRY_READ(recent, args::state<recent_files::RecentFiles>(call));
  auto app = call.app();
  // The store's path follows from the app's identifier, so builds with different identifiers ask
  // for their own paths.
  TRY_READ(store, recent_files::recent_store_path(app.config().identifier));
  // The update runs even with an empty seed and no change; its snapshot is what the page is
  // answered with, so such a call is a way to ask for the list.
  auto snapshot = flatten(app.runtime().block_on(
      [&] { return recent_files::update_recent_files(**recent, *store, *seed, *change); }));
  if (!snapshot) return Reply::failure(snapshot.error().message);
  std::string text = recent_files::recent_snapshot_json(*snapshot);
  // The snapshot is parsed back because emit takes a JSON value. Should the text not parse, the
  // event is left out but the call is still answered. This has to come before the return, which
  // moves the text away.
  if (auto payload = base::json_read_strict(text)) (void)app.emit(recent_files::kRecentFilesEvent, *payload);
  return Reply::serialized(std::move(text));
}

Reply recent_document_exists(Invoke& call) {
  TRY_READ(path, args::text(call, "path"));
  // The look at the file system can be slow, so it runs on the blocking pool. A missing document
  // is answered with false; a failure means that the question itself could not be settled.
  auto exists = flatten(call.app().runtime().block_on([&] { return recent_files::recent_document_exists(*path); }));
  if (!exists) return Reply::failure(exists.error().message);
  return Reply::value(*exists);
}

Reply print_document(Invoke& call) {
  TRY_READ(window, args::window(call));
  // The whole call is passed along with the window, so no print argument is read here.
  return printing::print_document(call, *window);
}

// ---- Agent control -------------------------------------------------------------------------

Reply cli_control_status(Invoke& call) {
  TRY_READ(window, args::window(call));
  TRY_READ(state, args::state<cli_control::CliControlState>(call));
  return from_json_text(cli_control::cli_control_status(**state, window->label()));
}

Reply cli_control_respond(Invoke& call) {
  TRY_READ(window, args::window(call));
  TRY_READ(state, args::state<cli_control::CliControlState>(call));
  TRY_READ(id, args::text(call, "id"));
  TRY_READ(response, args::record<cli_protocol::Response>(call, "response", "struct Response",
                                                          cli_protocol::response_from_json));
  // The label goes with the id and the response, so the module can tell which window is answering.
  return from_json_text(cli_control::cli_control_respond(**state, window->label(), *id, std::move(*response)));
}

// Null on success, else the body's message.
Reply done_or_failure(const base::Status& status) {
  if (!status) return Reply::failure(status.error().message);
  return Reply::value(nullptr);
}

// A text on success, answered as a JSON string.
Reply text_or_failure(const base::Result<std::string>& text) {
  if (!text) return Reply::failure(text.error().message);
  // The text is plain and is sent as a JSON string. from_json_text would pass it on as if it were
  // JSON already, as is right for list_ai_apps but not for a command line or a skill text.
  return Reply::value(*text);
}

Reply list_ai_apps(Invoke&) { return from_json_text(ai_connect::list_ai_apps()); }

Reply connect_ai_app(Invoke& call) {
  TRY_READ(app_id, args::text(call, "appId"));
  return done_or_failure(ai_connect::connect_ai_app(*app_id));
}

Reply disconnect_ai_app(Invoke& call) {
  TRY_READ(app_id, args::text(call, "appId"));
  return done_or_failure(ai_connect::disconnect_ai_app(*app_id));
}

Reply ai_connect_command(Invoke&) { return text_or_failure(ai_connect::ai_connect_command()); }

Reply office_skill_text(Invoke&) { return text_or_failure(ai_connect::office_skill_text()); }

Reply materialize_ai_resource(Invoke& call) {
  TRY_READ(bytes, args::byte_array(call, "bytes"));
  TRY_READ(extension, args::text(call, "extension"));
  auto path = ai_connect::materialize_ai_resource(*bytes, *extension);
  if (!path) return Reply::failure(path.error().message);
  // The double braces make an object with one member, as in {"path": "/some/file"}. With single
  // braces the same two values would make an array.
  return Reply::value(Json{{"path", *path}});
}

Reply release_ai_resource(Invoke& call) {
  TRY_READ(path, args::text(call, "path"));
  return done_or_failure(ai_connect::release_ai_resource(*path));
}

// ---- Document service host -----------------------------------------------------------------

Reply from_result(base::Result<Json> result) {
  if (!result) return Reply::failure(result.error().message);
  return Reply::value(std::move(*result));
}

Reply profile_service_open_uri(Invoke& call) {
  TRY_READ(window, args::window(call));
  TRY_READ(uri, args::text(call, "uri"));
  // Besides the address to open, the module is told who asks: the window, the address of its page
  // and the app's own scheme. The function that opens is passed in, so the module can decide first
  // and need not know how opening works.
  auto opened = profile_service::profile_service_open_uri(window->label(), call.page_url, call.app().config().scheme,
                                                          *uri, framework::open_uri_with_default_handler);
  if (!opened) return Reply::failure(opened.error().message);
  return Reply::value(nullptr);
}

Reply profile_service_call(Invoke& call) {
  TRY_READ(window, args::window(call));
  TRY_READ(method, args::text(call, "method"));
  TRY_READ(params, args::value(call, "params"));
  TRY_READ(service, args::state<profile_service::ProfileService>(call));
  // The braces describe the caller by window label and page address. Both come from the call and
  // not from params, which are passed on as the page wrote them.
  return from_result(profile_service::profile_service_call(call.app(), **service, {window->label(), call.page_url},
                                                           *method, *params));
}

Reply profile_service_upload(Invoke& call) {
  TRY_READ(window, args::window(call));
  TRY_READ(service, args::state<profile_service::ProfileService>(call));
  // No argument is read by name: the call itself is handed over, so that the module can take the
  // upload from it.
  return from_result(
      profile_service::profile_service_upload(call.app(), **service, {window->label(), call.page_url}, call));
}

Reply profile_service_window_policy(Invoke& call) {
  TRY_READ(window, args::window(call));
  TRY_READ(document_id, args::text(call, "documentId"));
  TRY_READ(document_index, args::u64(call, "documentIndex"));
  TRY_READ(fullscreen, args::optional_boolean(call, "fullscreen"));
  TRY_READ(release, args::boolean(call, "release"));
  TRY_READ(service, args::state<profile_service::ProfileService>(call));
  // The last group is filled by position. Its order has to stay that of the record in
  // window_policy.hpp, or two values could change places. An absent fullscreen stays none, which
  // differs from false.
  return from_result(profile_service::profile_service_window_policy(
      call.app(), **service, *window, call.page_url, {*document_id, *document_index, *fullscreen, *release}));
}

// ---- Fonts ---------------------------------------------------------------------------------

Reply list_system_fonts(Invoke&) {
  auto faces = system_fonts::list_system_fonts();
  if (!faces) return Reply::failure(faces.error().message);
  // The face records keep their member order.
  return Reply::serialized(base::json_compact(*faces));
}

Reply read_system_font(Invoke& call) {
  TRY_READ(id, args::u32(call, "id"));
  auto bytes = system_fonts::read_system_font(*id);
  if (!bytes) return Reply::failure(bytes.error().message);
  return Reply::raw(std::move(*bytes));
}

// Runs one step of a downloadable-font request on the blocking pool. A step that throws answers
// the call with its message (it has poisoned the font lock by then), as does a pool that takes
// no more work.
void font_step(const framework::AppHandle& app, const framework::Responder& responder, std::function<void()> step) {
  // The step's exceptions are caught inside the task. Left to the future they would be lost,
  // because nobody waits for it once the step is queued, and the page would get no answer.
  auto queued = app.runtime().spawn_blocking([responder, step = std::move(step)] {
    try {
      step();
    } catch (const std::exception& e) {
      responder.error(e.what());
    } catch (...) {
      responder.error("a blocking task failed");
    }
  });
  // Ready at once: refused (it carries why), or already run (it carries nothing).
  if (queued.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    // Only a refused task can throw here, because one that has run caught its own exceptions
    // above. A task still waiting or running is not ready, so this thread goes on without
    // blocking.
    try {
      queued.get();
    } catch (const std::exception& e) {
      responder.error(e.what());
    }
  }
}

// The two downloadable-font commands run on the blocking pool, with the cache under the
// application's local data folder and the managed lock's release and download settings. They
// answer later: a request that waits for a download another one runs holds no thread (neither a
// command task nor the blocking pool's); the download's end hands it back to the blocking pool.
template <class T, class Start>
Later on_font_cache(Invoke& call, Reply (*answer)(base::Result<T>), Start start) {
  auto app = call.app();
  TRY_READ(state, args::state<font_downloads::FontDownloadLock>(call));
  const framework::Responder responder = call.responder;
  // Carries everything that a further step needs to be queued, so the download code can go on
  // later without the Invoke. Each step posted this way gets the same handling of exceptions and
  // refusals from font_step.
  const font_downloads::Post post = [app, responder](std::function<void()> step) {
    font_step(app, responder, std::move(step));
  };
  // All captures are copies: this body returns at once and the step runs afterwards on another
  // thread. The copied state handle is the one through which the step reaches the lock, and post
  // is passed in so that a waiting request can be resumed.
  post([state = *state, paths = app.path(), post, responder, answer, start] {
    // Refers to the closure's own copy of the paths, so it is good only while this step runs.
    // start has to ask for the folder before it returns and must not keep the function for a later
    // step.
    font_downloads::LocalDataDir local = [&paths] { return paths.app_local_data_dir(); };
    // answer turns the finished result into the command's kind of reply, JSON for the catalog and
    // raw bytes for a font. The check by writable belongs here because run_row never sees this
    // reply.
    start(*state, local, font_downloads::font_downloader(state->download), post,
          [responder, answer](base::Result<T> result) { responder.reply(writable(answer(std::move(result)))); });
  });
  return std::nullopt;
}

Reply catalog_reply(base::Result<Json> manifest) {
  return manifest ? Reply::value(std::move(*manifest)) : Reply::failure(manifest.error().message);
}

Reply font_reply(base::Result<base::Bytes> font) {
  return font ? Reply::raw(std::move(*font)) : Reply::failure(font.error().message);
}

Later load_downloadable_font_catalog(Invoke& call) {
  return on_font_cache<Json>(call, catalog_reply,
                             [](font_downloads::FontDownloadLock& state, const font_downloads::LocalDataDir& local,
                                const font_downloads::Downloader& downloader, const font_downloads::Post& post,
                                font_downloads::Done<Json> done) {
                               font_downloads::load_downloadable_font_catalog(state, local, downloader, post,
                                                                              std::move(done));
                             });
}

Later read_downloadable_font(Invoke& call) {
  TRY_READ(url, args::text(call, "url"));
  // The address is copied into the closure, since the closure is called on the blocking pool after
  // this body has returned and its arguments are gone.
  return on_font_cache<base::Bytes>(
      call, font_reply,
      [url = *url](font_downloads::FontDownloadLock& state, const font_downloads::LocalDataDir& local,
                   const font_downloads::Downloader& downloader, const font_downloads::Post& post,
                   font_downloads::Done<base::Bytes> done) {
        font_downloads::read_downloadable_font(state, local, url, downloader, post, std::move(done));
      });
}

// ---- Feedback and activity reporting -------------------------------------------------------

// The collector as the app reaches it: the build's maker service with the system's CA store.
// Tests register a CollectorSettings state to point it at a loopback collector; the app
// itself registers none.
feedback::CollectorSettings collector_settings(const framework::AppHandle& app) {
  auto settings = app.state<feedback::CollectorSettings>();
  // Returns a copy, so a caller holds no reference into the managed state. With no registered
  // state, the default-constructed settings apply.
  return settings ? *settings : feedback::CollectorSettings{};
}

Reply report_activity(Invoke& call) {
  auto app = call.app();
  TRY_READ(input, args::record<feedback::ActivityInput>(call, "input", "struct ActivityInput",
                                                        feedback::read_activity_input));
  // The version comes from the app's package information and not from the page's input; the two
  // commands below take it from there too.
  auto day = feedback::report_activity(app.runtime(), app.package_info().version, std::move(*input),
                                       collector_settings(app));
  return day ? Reply::value(Json(std::move(*day))) : Reply::failure(day.error().message);
}

Reply submit_feedback(Invoke& call) {
  auto app = call.app();
  TRY_READ(input, args::record<feedback::FeedbackInput>(call, "input", "struct FeedbackInput",
                                                        feedback::read_feedback_input));
  auto receipt = feedback::submit_feedback(app.runtime(), app.package_info().version, std::move(*input),
                                           collector_settings(app));
  return receipt ? Reply::value(Json(std::move(*receipt))) : Reply::failure(receipt.error().message);
}

Reply upload_error_log(Invoke& call) {
  auto app = call.app();
  TRY_READ(input, args::record<feedback::ErrorLogInput>(call, "input", "struct ErrorLogInput",
                                                        feedback::read_error_log_input));
  auto sent = feedback::upload_error_log(app.runtime(), app.package_info().version, std::move(*input),
                                         collector_settings(app));
  // Unlike the two commands above, nothing that came back is passed on: the page learns only
  // whether the log was sent.
  return sent ? Reply::value(nullptr) : Reply::failure(sent.error().message);
}

#undef TRY_READ

constexpr Mode S = Mode::Sync;
constexpr Mode A = Mode::Async;

// Reply (*)(Invoke&) as the table's entry type.
using Body = Reply (*)(Invoke&);
using LaterBody = Later (*)(Invoke&);

// Exactly one of body and later is set in a row. run_row calls body without a test wherever later
// is null, and a synchronous row is run through body whatever later holds, so a command that
// answers later has to be asynchronous.
struct Row {
  std::string_view name;
  Mode mode;
  Body body;
  // Instead of `body`, for an asynchronous command that may answer later.
  LaterBody later = nullptr;
};

// The array's size is fixed by kCommandCount, so the two change together: a row too many does not
// compile, while one too few would leave an entry with an empty name and a null body. A
// synchronous row holds up the calling thread until its body ends, which matters when choosing the
// mode of a new command.
constexpr std::array<Row, kCommandCount> kRows = {{
    // Host core.
    {"current_os_actor", S, current_os_actor},
    {"system_memory_bytes", S, system_memory_bytes},
    {"take_pending_documents", S, take_pending_documents},
    {"allow_dropped_document", S, allow_dropped_document},
    {"allow_recent_document", S, allow_recent_document},
    // Document windows and native tabs.
    {"tab_transfer_state", S, tab_transfer_state},
    {"take_tab_transfers", S, take_tab_transfers},
    {"present_native_tab_open", S, present_native_tab_open},
    {"complete_native_tab_open", S, complete_native_tab_open},
    {"take_native_tab_open", S, take_native_tab_open},
    // It asks the file system which file the path names: off the main thread.
    {"find_native_tab", A, find_native_tab},
    {"close_empty_native_tab", S, close_empty_native_tab},
    {"begin_native_tab_drag", S, begin_native_tab_drag},
    {"native_tab_drop_zone", S, native_tab_drop_zone},
    {"native_tab_action", S, native_tab_action},
    {"native_close_snapshot_reply", S, native_close_snapshot_reply},
    {"native_tabs_state", S, native_tabs_state},
    {"native_tab_metadata", S, native_tab_metadata},
    {"desktop_tab_destination", S, desktop_tab_destination},
    {"set_tab_drop_zone", S, set_tab_drop_zone},
    {"confirm_quit", S, confirm_quit},
    {"open_native_tab", A, nullptr, open_native_tab},
    {"prepare_native_group_close", A, nullptr, prepare_native_group_close},
    {"finish_native_group_close", A, nullptr, finish_native_group_close},
    {"complete_native_tab_activation", A, nullptr, complete_native_tab_activation},
    {"stage_tab_transfer", A, stage_tab_transfer},
    // Local documents and printing.
    {"allowed_media_roots", S, allowed_media_roots},
    {"read_allowed_media", S, read_allowed_media},
    {"write_artifact_atomic", S, write_artifact_atomic},
    {"artifact_fingerprint", A, artifact_fingerprint},
    {"watch_artifact_files", A, watch_artifact_files},
    {"recent_files_state", A, recent_files_state},
    {"recent_document_exists", A, recent_document_exists},
    {"print_document", A, print_document},
    // Agent control.
    {"cli_control_status", S, cli_control_status},
    {"cli_control_respond", S, cli_control_respond},
    {"list_ai_apps", S, list_ai_apps},
    {"connect_ai_app", S, connect_ai_app},
    {"disconnect_ai_app", S, disconnect_ai_app},
    {"ai_connect_command", S, ai_connect_command},
    {"office_skill_text", S, office_skill_text},
    {"materialize_ai_resource", S, materialize_ai_resource},
    {"release_ai_resource", S, release_ai_resource},
    // Document service host.
    {"profile_service_open_uri", S, profile_service_open_uri},
    {"profile_service_call", A, profile_service_call},
    {"profile_service_upload", A, profile_service_upload},
    {"profile_service_window_policy", A, profile_service_window_policy},
    // Fonts.
    {"list_system_fonts", S, list_system_fonts},
    {"read_system_font", S, read_system_font},
    {"load_downloadable_font_catalog", A, nullptr, load_downloadable_font_catalog},
    {"read_downloadable_font", A, nullptr, read_downloadable_font},
    // Feedback and activity reporting.
    {"report_activity", A, report_activity},
    {"submit_feedback", A, submit_feedback},
    {"upload_error_log", A, upload_error_log},
}};

// Runs the body of row `Index` and answers the call: at once for a synchronous command, from
// a task of the runtime for an asynchronous one.
template <std::size_t Index>
void run_row(Invoke& call) {
  // As a constant, the row lets each instantiation keep just the branch that fits it, so the kind
  // of command is settled at compile time and not at each call.
  constexpr Row row = kRows[Index];
  if constexpr (row.mode == Mode::Sync) {
    call.responder.reply(writable(row.body(call)));
  } else if constexpr (row.later != nullptr) {
    // The task outlives this function, so it takes the Invoke over; from here on the caller's
    // object is moved from. The shared pointer lets the closure be copied without copying the
    // call.
    auto task = std::make_shared<Invoke>(std::move(call));
    framework::Responder responder = task->responder;
    bool started = task->app().runtime().spawn([task, responder] {
      try {
        // A reply in hand is sent now; none means that the body gave a copy of the responder to
        // whoever finishes the work. The exception handler covers what the body does here, not
        // what happens later in its callbacks.
        if (Later reply = kRows[Index].later(*task)) responder.reply(writable(std::move(*reply)));
      } catch (const std::exception& e) {
        responder.error(e.what());
      }
    });
    // A task that was not started will never reach its own replies, so the call is answered from
    // here. This uses the responder copied beforehand, as the call itself has been moved.
    if (!started) responder.error("the async runtime is not running");
  } else {
    auto task = std::make_shared<Invoke>(std::move(call));
    framework::Responder responder = task->responder;
    // The responder is handed over together with the work, whose return value is the reply, so
    // nothing is sent from this side.
    task->app().runtime().spawn_command(responder, [task] { return writable(kRows[Index].body(*task)); });
  }
}

// The indices expand in order, so entry i takes its name and mode from row i and its function from
// run_row<i>, which reads the same row again. A command can therefore be moved within kRows
// without touching anything else.
template <std::size_t... I>
constexpr std::array<CommandEntry, kCommandCount> make_table(std::index_sequence<I...>) {
  return {{CommandEntry{kRows[I].name, kRows[I].mode, &run_row<I>}...}};
}

// Built at compile time, so it is ready before any code runs and needs no locking when several
// threads look up commands.
constexpr std::array<CommandEntry, kCommandCount> kTable = make_table(std::make_index_sequence<kCommandCount>());

}  // namespace

const std::array<CommandEntry, kCommandCount>& command_table() { return kTable; }

// Names are compared exactly, case included, and the first match wins, so a second row of the same
// name would never be reached. The pointer refers to the static table and stays good for the whole
// run; null means that no such command exists.
const CommandEntry* find_command(std::string_view name) {
  for (const CommandEntry& entry : kTable) {
    if (entry.name.size() == name.size() && entry.name == name) return &entry;
  }
  return nullptr;
}

bool invoke_handler(framework::Invoke& call) {
  const CommandEntry* entry = find_command(call.command);
  // False leaves the call untouched, so the caller can still answer it or try another handler.
  if (entry == nullptr) return false;
  // After this the call counts as taken: a synchronous command has answered it, and an
  // asynchronous one has moved it into its task. The caller must not read the call's contents
  // after true.
  entry->run(call);
  return true;
}

}  // namespace commands
