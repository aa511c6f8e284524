#pragma once
// The live tab model shared by all document windows. A tab is a document window: the windows of
// one tab strip form a tab group, one member is shown and the others are hidden. The host keeps,
// per window, the metadata that its page reported about its document, the tab each group shows
// and a revision, and tells every grouped window what its strip shows ("desktop:native-tabs").
//
// One lock guards the model. It is never held while a window is asked or changed, an event is
// emitted or a wait runs: every operation takes it for its model changes, releases it, and only
// then talks to windows. Operations that talk to windows may be called from the main thread
// (synchronous commands, hooks) or from any other thread (asynchronous commands, tasks).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/guarded.hpp"
#include "base/json.hpp"
#include "framework/app.hpp"
#include "src/windows/tab_groups.hpp"

namespace native_tabs {

using base::Json;

// The start tab, which has no window and no metadata.
inline constexpr std::string_view kHomeTab = "home";

inline constexpr std::string_view kTabsEvent = "desktop:native-tabs";
inline constexpr std::string_view kActivateEvent = "desktop:activate-native-document";
inline constexpr std::string_view kCloseDocumentEvent = "desktop:close-native-document";
inline constexpr std::string_view kCloseSnapshotEvent = "desktop:native-close-snapshot";
inline constexpr std::string_view kCloseReleaseEvent = "desktop:native-close-release";

inline constexpr const char* kNotDocumentWindowText = "Live tabs are only available in document windows";
inline constexpr const char* kNoLongerOpenText = "The document is no longer open";
inline constexpr const char* kInAnotherWindowText = "The document is in another window";
inline constexpr const char* kWindowClosedText = "The document window closed";
inline constexpr const char* kClosedWhileOpeningText = "The document window closed while opening";
inline constexpr const char* kKeptOpenText =
    "The new document window did not finish opening. Its window has been kept open.";
inline constexpr const char* kBusyText = "A document is busy or did not answer; the window was kept open";

// Tab windows opened as new tabs are numbered from here on: "document-1000000001" first.
inline constexpr std::uint64_t kTabWindowBase = 1000000000;

// What a waiting opener receives: the opened document, or the error text of the open.
using OpenOutcome = std::expected<Json, std::string>;

// One open in progress, by the label of its new window. Whoever removes it from the model sends
// at most one outcome; removing it without sending closes the channel.
struct PendingOpen {
  std::promise<OpenOutcome> reply;
  std::optional<Json> payload;  // absent once the new window has taken it
  bool presented = false;
};

// The last activation asked of a window and not yet completed by it.
struct PendingActivation {
  std::uint64_t ticket = 0;
  std::string window;
};

// A close-snapshot request awaiting its answer; removing it closes the channel.
struct CloseRequest {
  std::string window;
  std::promise<Json> reply;
};

struct CloseSnapshot {
  std::string window;
  Json snapshot;
  bool operator==(const CloseSnapshot&) const = default;
};

// A group close prepared by `window` and not yet finished.
struct GroupClose {
  std::string window;
  std::vector<CloseSnapshot> snapshots;
};

// The window whose drop zone is under the pointer while a dragged window floats, and the tab of
// its strip before which the dragged tab would go (absent: after the last).
struct DropTarget {
  std::string label;
  std::optional<std::string> before;
  bool operator==(const DropTarget&) const = default;
};

// One tab of the strip a dragged window is docked in: its window and its midpoint (logical x).
struct StripSlot {
  std::string window;
  double centre = 0;
};

// The strip a dragged window is docked in: the slots, the dragged tab's insertion index among
// them, and the strip's band (logical client coordinates of the strip's window).
struct DockedStrip {
  std::vector<StripSlot> slots;
  std::size_t index = 0;
  double top = 0;
  double height = 0;
};

// The one native tab drag in progress.
struct DragSession {
  std::string label;                 // the dragged window
  tab_groups::Labels origin_group;   // its group when the drag began, itself included
  std::optional<DropTarget> target;  // while it floats over another window's strip
  std::optional<DockedStrip> strip;  // while it is docked in a strip
  framework::PhysicalSize origin_size;  // client-area size at the start, physical pixels
  double grab_x = 0;                    // the grab point, logical pixels
  double grab_y = 0;
  std::optional<framework::PhysicalPosition> origin_position;  // outer position at the start
};

// The file that a window's document path names, as worked out for that path.
struct DocumentFile {
  std::string path;  // the path as the metadata gives it
  std::string key;   // document_file_key of it: empty when no file is there
};

struct TabModel {
  // The tab id each label's group shows; a label without an entry shows "home".
  std::map<std::string, std::string, std::less<>> active;
  // Tab windows that an open created and has not presented yet.
  std::set<std::string, std::less<>> opening;
  std::optional<PendingActivation> pending_activation;
  std::map<std::string, CloseRequest, std::less<>> close_requests;  // by request id
  std::map<std::string, GroupClose, std::less<>> group_closes;      // by ticket
  // The tab-strip drop zone each window reported for the native tab drag.
  std::map<std::string, Json, std::less<>> drop_zones;
  std::optional<DragSession> drag;
  tab_groups::TabGroups groups;
  // What each window's page last reported about its document ("tab", "path", "name", ...).
  std::map<std::string, Json, std::less<>> metadata;
  std::map<std::string, PendingOpen, std::less<>> pending_opens;
  // The file of each window's document path: two paths of one file (through a link, "..", ".",
  // or a hard link) are one document. An entry whose path is no longer the metadata's counts for
  // nothing.
  std::map<std::string, DocumentFile, std::less<>> files;
  // Publications so far: the first payload carries 1.
  std::uint64_t revision = 0;
  // The one counter of activation tickets, tab-window numbers, close-request ids and group
  // tickets; advanced before each use.
  std::uint64_t next_id = 0;
};

// The managed state. The waits are parameters so that tests need not wait them out.
struct NativeTabs {
  base::Guarded<TabModel> model;
  // How long an opener waits for its new tab to report, and a group close for the snapshots.
  std::atomic<std::chrono::milliseconds> open_wait{std::chrono::seconds(120)};
  std::atomic<std::chrono::milliseconds> snapshot_wait{std::chrono::seconds(10)};
  // The native drag: the pause between two looks at the pointer, and how long a look waits for
  // the main thread before the drag is cancelled.
  std::atomic<std::chrono::milliseconds> drag_period{std::chrono::milliseconds(16)};
  std::atomic<std::chrono::milliseconds> drag_reply_wait{std::chrono::seconds(1)};
};

// The application's NativeTabs; its absence is a fatal programming error.
NativeTabs& managed(const framework::AppHandle& app);

// ---- The model, under the caller's lock ------------------------------------------------------

// Every member of the label's group shows `tab`.
void set_group_active(TabModel& model, std::string_view label, std::string_view tab);
// Adds a new tab window at the end of the source window's group, active and opening. The
// metadata's "tab" must be a string.
void register_tab_window(TabModel& model, std::string_view source, std::string_view label, Json metadata);
// Removes the window from the model; when its tab was the active one, the tab that followed it in
// the strip (or the last one) becomes active. Publishes nothing.
void forget_tab_window(TabModel& model, std::string_view label);
// {"revision", "activeId", "tabs": [{"window", "document"}]} for the label's group.
Json native_tabs_payload(const TabModel& model, std::string_view label);
// The string "tab" of a metadata value, if it has one.
std::optional<std::string> tab_id_of(const Json& metadata);
// The string "path" of a metadata value, if it has one.
std::optional<std::string> path_of(const Json& metadata);
// The first window whose document is the file at `path`, `key` being document_file_key(path):
// its metadata's "path" is `path` byte for byte, or its known file has that key (not empty).
std::optional<std::string> document_window(const TabModel& model, const std::string& path, const std::string& key);

// ---- Document files: they ask the file system, so never under the lock nor on the main thread --

// The file a document path names, by its identity as the OS sees it (device and inode, links
// followed), whatever path leads to it: hard links, symbolic links, "." and ".." come to one
// key. Empty when no file is there.
std::string document_file_key(const std::string& path);
// Works out, anew, the file of every document path of the model. Takes the lock itself, and asks
// the file system without holding it.
void learn_document_files(NativeTabs& tabs);

// ---- Operations that take the lock themselves ------------------------------------------------

// Advances the revision and sends every grouped window its payload. Nothing when the lock is
// poisoned; failed emits are ignored.
void publish_native_tabs(const framework::AppHandle& app);
// The window whose metadata names the tab; none when none does or the lock is poisoned.
std::optional<std::string> find_tab_window(NativeTabs& tabs, std::string_view tab_id);
std::optional<std::string> find_tab_window(const framework::AppHandle& app, std::string_view tab_id);

// Makes the window the shown member of its group: it takes the place (size, position,
// maximized) of the member on screen, is shown and focused, and the others are hidden.
base::Status show_tab_window(const framework::AppHandle& app, const framework::Window& window);
// Records a pending activation with a new ticket and asks the window's page to activate its
// document ("desktop:activate-native-document" {"ticket"}). With `only_while_active`, nothing
// happens unless the window's tab is its group's active tab and its open has been presented.
base::Status activate_tab_window(const framework::AppHandle& app, const framework::Window& window,
                                 bool only_while_active = false);
// The window of a tab, when it is the caller or in the caller's group.
base::Result<framework::Window> group_tab_window(const framework::AppHandle& app, std::string_view caller,
                                                 std::string_view tab);

// ---- Commands ------------------------------------------------------------------------------
// Each refuses a caller that is not a document window with kNotDocumentWindowText first.

base::Result<Json> native_tabs_state(const framework::AppHandle& app, std::string_view caller);
// With no document from a window on screen whose tab was the active one and none is left, Home
// comes forward in its place: the member of its group that holds no document is shown.
base::Status native_tab_metadata(const framework::AppHandle& app, const framework::Window& caller,
                                 std::optional<Json> document);
// The tab whose document is the file at `path`, under any spelling of it (it asks the file
// system: not on the main thread).
base::Result<Json> find_native_tab(const framework::AppHandle& app, const framework::Window& caller,
                                   const std::string& path);

// The answer of an asynchronous command, given once from whichever thread finishes it.
using Done = std::function<void(base::Result<Json>)>;

// Opening a document as a new tab: the caller's open registers the tab and creates a hidden
// window for it, then waits (on the blocking pool, not on the calling task) for the new window
// to complete the open. The new window's page takes the payload, presents itself and completes.
// An open of a file that a tab holds already (under any spelling, also while that tab is still
// opening) registers nothing: as with find_native_tab, the holder is activated (only marked
// active while it is still opening) and its metadata replied without "stripItem" and with
// "reused": true.
void open_native_tab(const framework::AppHandle& app, const framework::Window& caller, Json payload, Done done);
base::Result<Json> take_native_tab_open(const framework::AppHandle& app, std::string_view caller);
base::Status present_native_tab_open(const framework::AppHandle& app, const framework::Window& caller);
base::Status complete_native_tab_open(const framework::AppHandle& app, const framework::Window& caller,
                                      std::optional<Json> document, std::optional<std::string> error);

// Shows the calling window when the ticket is the pending activation's and the caller its
// window; otherwise nothing.
base::Status complete_native_tab_activation(const framework::AppHandle& app, const framework::Window& caller,
                                            std::uint64_t ticket);

// "select", "close" or "reorder" of a tab of the caller's strip, or "show": a window on screen
// that does not show its group's active tab asks for it to come on screen. "show" acts only
// while the tab is still the active one, so that a request sent before a later selection
// reached the page cannot undo that selection.
base::Status native_tab_action(const framework::AppHandle& app, const framework::Window& caller,
                               const std::string& tab, const std::string& action,
                               const std::optional<std::string>& target, std::optional<bool> after);
// Removes a window that no longer holds a document from its group of two or more, and destroys it.
// A window on screen first hands its place to the member that holds the group's active tab (else
// the first other member), so that the group always has a window on screen.
base::Status close_empty_native_tab(const framework::AppHandle& app, const framework::Window& caller);

// Close snapshots: one "desktop:native-close-snapshot" {"id", "freeze"} per window, all answers
// within one deadline. The list is in the order of `labels`.
using SnapshotsDone = std::function<void(base::Result<std::vector<CloseSnapshot>>)>;
void collect_close_snapshots(const framework::AppHandle& app, tab_groups::Labels labels, bool freeze,
                             SnapshotsDone done);
base::Status native_close_snapshot_reply(const framework::AppHandle& app, std::string_view caller,
                                         const std::string& id, Json snapshot);

// The two-phase close of the caller's group.
void prepare_native_group_close(const framework::AppHandle& app, const framework::Window& caller, Done done);
void finish_native_group_close(const framework::AppHandle& app, const framework::Window& caller, std::string ticket,
                               bool confirmed, Done done);

// Deep equality where numbers must also be of the same kind (unsigned, negative or floating
// point): 1 and 1.0 differ. Object members compare whatever their order.
bool same_snapshot(const Json& a, const Json& b);
// The "name" of every document whose "dirty" is true, over the snapshots in order.
Json dirty_documents(const std::vector<CloseSnapshot>& snapshots);

}  // namespace native_tabs
