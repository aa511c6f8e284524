#pragma once
// The desktop application framework: an application of windows with web views, built once
// from a Context and a Builder, then run on the main thread until it exits.
//
// Threads. Only the main thread (the one that calls build() and run()) touches the window
// system. AppHandle and Window are cheap copyable handles usable from any thread: a Window
// operation called elsewhere is carried to the main thread and waited for, so never call one
// while holding a lock that the main thread may want. Events (emit, emit_to) and post() never
// wait for the main thread. All hooks, the command dispatcher and plugin commands are called
// on the main thread.
//
// Commands. A page calls a command by name with JSON arguments or with a binary body and
// request headers (see the page API in framework/README.md). Names beginning with "plugin:"
// are put to the application's AccessCheck and then go to the named plugin; every other name
// goes to the application's InvokeHandler, but only from the application's own content.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "base/encoding.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "framework/access.hpp"
#include "framework/assets.hpp"
#include "framework/responder.hpp"
#include "framework/runtime.hpp"
#include "framework/scope.hpp"
#include "framework/types.hpp"

namespace framework {

namespace detail {
class Core;
class WindowImpl;
}  // namespace detail

class AppHandle;

// The version text of the framework itself (the app plugin's "framework_version").
inline constexpr const char* kFrameworkVersion = "1.0.0";

// ---------------------------------------------------------------------------------------
// Windows

class Window {
 public:
  const std::string& label() const;

  base::Status show() const;
  base::Status hide() const;
  base::Status set_focus() const;
  base::Status minimize() const;
  base::Status unminimize() const;
  base::Status maximize() const;
  base::Status unmaximize() const;
  // Asks to close: the window-event hook sees CloseRequested and may prevent it.
  base::Status close() const;
  // Destroys the window at once; no close request is raised.
  base::Status destroy() const;

  base::Status set_title(std::string title) const;
  base::Result<std::string> title() const;
  base::Status set_size(PhysicalSize size) const;          // inner size
  base::Status set_size(LogicalSize size) const;
  base::Status set_min_size(std::optional<LogicalSize> size) const;
  base::Status set_position(PhysicalPosition position) const;  // outer position
  base::Status set_position(LogicalPosition position) const;
  base::Status set_fullscreen(bool on) const;
  base::Status set_always_on_top(bool on) const;
  base::Status set_decorations(bool on) const;
  base::Status set_resizable(bool on) const;
  // Screen-capture protection. X11 has none: the GTK backend always fails with "content
  // protection is unavailable on this platform"; the headless backend keeps the flag.
  base::Status set_content_protected(bool on) const;
  // Starts moving the window with the pointer (for pages that draw their own title bar).
  base::Status start_dragging() const;

  base::Result<bool> is_visible() const;
  // Calls `done` (on the main thread) once what the page shows now is on screen: its next
  // frames are drawn and the window has been painted with them, the display server having taken
  // the painting. False when the window is not on screen to be painted, goes before it is, or
  // has not been painted within ten seconds.
  void when_drawn(std::function<void(bool)> done) const;
  base::Result<bool> is_minimized() const;
  base::Result<bool> is_maximized() const;
  base::Result<bool> is_fullscreen() const;
  base::Result<bool> is_focused() const;
  base::Result<bool> is_decorated() const;
  base::Result<bool> is_resizable() const;
  base::Result<bool> is_always_on_top() const;

  // Geometry in physical pixels. Inner: the client area (the web view); outer: the frame.
  // The client area's position is the one the window system last reported (on GTK without a
  // round trip to the X server), so a move shows there once the window system has made it.
  base::Result<PhysicalSize> inner_size() const;
  base::Result<PhysicalSize> outer_size() const;
  base::Result<PhysicalPosition> inner_position() const;
  base::Result<PhysicalPosition> outer_position() const;
  base::Result<double> scale_factor() const;

  // The URL of the page that the web view last committed.
  base::Result<std::string> url() const;
  // The X11 window id (the window is realized for it).
  base::Result<std::uint64_t> native_handle() const;
  // Runs a script in the page, not waiting for it.
  base::Status eval(std::string script) const;
  base::Status reload() const;
  // Emits an event to this window's page (same as AppHandle::emit_to with its label).
  base::Status emit(std::string_view event, const base::Json& payload) const;
  // The application the window belongs to; none once the application has ended.
  std::optional<AppHandle> app() const;

  bool operator==(const Window& other) const { return impl_ == other.impl_; }

 private:
  friend class detail::Core;
  friend class AppHandle;
  explicit Window(std::shared_ptr<detail::WindowImpl> impl);
  template <class F>
  auto call(F f) const;
  std::shared_ptr<detail::WindowImpl> impl_;
};

// A page's request to open a window (window.open).
struct NewWindowRequest {
  std::string url;  // as requested
  // Parts of the URL; empty when absent. "about:blank#x" has scheme "about", path "blank",
  // fragment "x".
  std::string scheme, host, path, query, fragment;
  std::optional<LogicalSize> size;
  std::optional<LogicalPosition> position;
};

// Handed to a NewWindowHandler on the main thread.
class NewWindowContext {
 public:
  // Builds the window that answers the request from `config` (its url is ignored): its web
  // view shares the opener's web process and loads the requested URL itself.
  base::Result<Window> create(WindowConfig config);

 private:
  friend class detail::Core;
  std::function<base::Result<Window>(WindowConfig)> create_;
};

struct NewWindowResponse {
  enum class Kind {
    // The framework opens the URL in a plain window of its own ("popup-<n>").
    Allow,
    Deny,
    // The request is answered with `window`, made by NewWindowContext::create.
    Create,
  };
  Kind kind = Kind::Deny;
  std::optional<Window> window;

  static NewWindowResponse allow() { return {Kind::Allow, std::nullopt}; }
  static NewWindowResponse deny() { return {Kind::Deny, std::nullopt}; }
  static NewWindowResponse created(Window w) { return {Kind::Create, std::move(w)}; }
};

// A window without a handler denies every new-window request.
using NewWindowHandler = std::function<NewWindowResponse(
    const Window& opener, const NewWindowRequest& request, NewWindowContext& context)>;

// ---------------------------------------------------------------------------------------
// Events of windows, pages and the run

class WindowEvent {
 public:
  enum class Kind {
    CloseRequested,      // preventable with prevent_close()
    Destroyed,
    Focused,             // `focused`: gained (true) or lost (false)
    Resized,             // `size`: new inner size
    Moved,               // `position`: new outer position
    ScaleFactorChanged,  // `scale_factor`
    DragDrop,            // `paths` dropped at `position` (client area, physical pixels)
  };

  explicit WindowEvent(Kind k) : kind(k) {}
  Kind kind;
  bool focused = false;
  PhysicalSize size;
  PhysicalPosition position;
  double scale_factor = 1.0;
  std::vector<std::string> paths;

  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  bool close_prevented_ = false;
};

struct PageLoadEvent {
  enum class Stage { Started, Finished };
  Stage stage = Stage::Started;
  std::string url;
};

class RunEvent {
 public:
  enum class Kind {
    Ready,          // the event loop runs; the setup hook has run
    ExitRequested,  // the last window closed (code absent) or exit(code) was called
    Exit,           // the loop is ending; every window is gone, the runtime's work has ended
  };
  RunEvent(Kind k, std::optional<int> c) : kind(k), code(c) {}
  Kind kind;
  std::optional<int> code;

  // On ExitRequested: keep running.
  void prevent_exit() { exit_prevented_ = true; }
  bool exit_prevented() const { return exit_prevented_; }

 private:
  bool exit_prevented_ = false;
};

// ---------------------------------------------------------------------------------------
// The application handle

// Per-user and program folders. Each fails with a text when the folder cannot be determined.
class PathResolver {
 public:
  explicit PathResolver(std::string identifier) : identifier_(std::move(identifier)) {}
  base::Result<std::filesystem::path> app_config_dir() const;      // roaming + identifier
  base::Result<std::filesystem::path> app_data_dir() const;        // roaming + identifier
  base::Result<std::filesystem::path> app_local_data_dir() const;  // local + identifier
  base::Result<std::filesystem::path> app_cache_dir() const;       // cache + identifier
  base::Result<std::filesystem::path> app_log_dir() const;         // local + identifier + logs
  base::Result<std::filesystem::path> resource_dir() const;        // the executable's folder
  base::Result<std::filesystem::path> executable_dir() const;
  base::Result<std::filesystem::path> temp_dir() const;            // private per-user folder
  base::Result<std::filesystem::path> home_dir() const;
  // By name: "AppConfig", "AppData", "AppLocalData", "AppCache", "AppLog", "Resource",
  // "Executable", "Temp", "Home", "Config", "Data", "LocalData", "Cache", "Runtime",
  // "Desktop", "Document", "Download", "Picture", "Audio", "Video", "Public", "Template",
  // "Font".
  base::Result<std::filesystem::path> by_name(std::string_view name) const;

 private:
  std::string identifier_;
};

class AppHandle {
 public:
  const AppConfig& config() const;
  const PackageInfo& package_info() const;
  // The window entry of the configuration with that label, or null.
  const WindowConfig* window_config(std::string_view label) const;
  PathResolver path() const;
  // The full command line of this process, program path first.
  const std::vector<std::string>& args() const;
  bool headless() const;

  std::optional<Window> get_window(std::string_view label) const;
  // Every open window by label.
  std::map<std::string, Window> windows() const;
  // Whether a window has the label, and the labels of every open window (sorted). Both read
  // the label map under its own short lock and never wait for the main thread, so they may be
  // asked while holding a lock that the main thread also takes.
  bool window_exists(std::string_view label) const;
  std::vector<std::string> window_labels() const;
  // The window that last gained the input focus and has not lost it.
  std::optional<Window> focused_window() const;
  // Creates a window (on the main thread, waiting for it from elsewhere). Errors: an invalid
  // or taken label, or the window system's failure.
  base::Result<Window> create_window(WindowConfig config,
                                     NewWindowHandler on_new_window = {}) const;

  // Events to pages. Event names: non-empty, letters, digits and "-", "/", ":", "_". The
  // payload goes to every listener of the event in the page. A page that is still loading
  // receives its events when its load has finished. emit_to fails when no window has the
  // label.
  base::Status emit(std::string_view event, const base::Json& payload) const;
  base::Status emit_to(std::string_view label, std::string_view event,
                       const base::Json& payload) const;

  // Managed state: one object per type, looked up by that type. manage() is false when an
  // object of the type is already registered (the first one stays).
  template <class T>
  bool manage(std::shared_ptr<T> state) const {
    return manage_erased(std::type_index(typeid(T)), std::move(state));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_erased(std::type_index(typeid(T))));
  }

  // Queues work for the main thread. Fails once the event loop has ended.
  base::Status post(std::function<void()> job) const;
  bool on_main_thread() const;
  // Runs `f` (returning a base::Result or base::Status) on the main thread and waits for it;
  // on the main thread it runs at once.
  template <class F>
  auto run_on_main(F f) const -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    if (on_main_thread()) return f();
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    auto posted = post([promise, f = std::move(f)]() mutable { promise->set_value(f()); });
    if (!posted) return std::unexpected(posted.error());
    try {
      return future.get();
    } catch (const std::future_error&) {
      return std::unexpected(base::Error("the event loop ended before the request ran"));
    }
  }

  // Like run_on_main, but waits at most `limit`: a request that has not run by then fails with
  // "the main thread did not run the request within <limit> ms". The request still runs when
  // the main thread comes to it; its result is then dropped. For threads that poll the window
  // system and must not hang on a busy main thread.
  template <class F>
  auto run_on_main_for(std::chrono::milliseconds limit, F f) const -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    if (on_main_thread()) return f();
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    auto posted = post([promise, f = std::move(f)]() mutable { promise->set_value(f()); });
    if (!posted) return std::unexpected(posted.error());
    if (future.wait_for(limit) != std::future_status::ready) {
      return std::unexpected(base::Error("the main thread did not run the request within " +
                                         std::to_string(limit.count()) + " ms"));
    }
    try {
      return future.get();
    } catch (const std::future_error&) {
      return std::unexpected(base::Error("the event loop ended before the request ran"));
    }
  }

  // Ends the application with this exit status (after RunEvent ExitRequested and Exit).
  void exit(int code) const;
  // Ends the application and starts it again with the same command line, in this process.
  void restart() const;

  // The file-system plugin's scope and the asset protocol's scope.
  FsScope& fs_scope() const;
  FsScope& asset_scope() const;
  // True when `path` was dropped on the window `label` during this run.
  bool was_dropped(std::string_view label, const std::filesystem::path& path) const;

  Runtime& runtime() const;
  base::Result<CursorPosition> cursor_position() const;
  base::Result<std::vector<Monitor>> monitors() const;
  base::Result<std::optional<Monitor>> primary_monitor() const;

  // The framework's internals (for its own modules).
  const std::shared_ptr<detail::Core>& core_ptr() const { return core_; }

 private:
  friend class detail::Core;
  friend class App;
  friend class Builder;
  friend class Window;
  friend struct Invoke;
  explicit AppHandle(std::shared_ptr<detail::Core> core);
  bool manage_erased(std::type_index type, std::shared_ptr<void> state) const;
  std::shared_ptr<void> state_erased(std::type_index type) const;
  std::shared_ptr<detail::Core> core_;
};

// ---------------------------------------------------------------------------------------
// Command calls

struct Headers {
  std::vector<std::pair<std::string, std::string>> items;
  // The first value of the header, names compared without regard to case.
  const std::string* get(std::string_view name) const;
};

struct Invoke {
  // The command's name exactly as the page wrote it.
  std::string command;
  // True when the call carries a raw body instead of JSON arguments.
  bool binary = false;
  base::Json args;      // the JSON arguments (null for a binary call)
  base::Bytes body;     // the raw body of a binary call
  // The body was longer than the command's limit: `body` holds the first limit + 1 bytes.
  bool body_truncated = false;
  Headers headers;
  // The calling window (and web view), and its instance: a label can come back with a new
  // window, the instance number never does.
  std::string window_label;
  std::uint64_t window_instance = 0;
  // The request's Origin ("" when absent) and the calling view's committed URL.
  std::string origin;
  std::string page_url;
  bool own_content = false;
  // Answer exactly once, from any thread.
  Responder responder;

  AppHandle app() const { return AppHandle(core); }
  // The calling window, or nullopt when it no longer exists.
  std::optional<Window> window() const;

  std::shared_ptr<detail::Core> core;
};

// Returns true when it took the call (and will answer it), false for an unknown name (the
// bridge then answers "Command <name> not found").
using InvokeHandler = std::function<bool(Invoke& call)>;

// ---------------------------------------------------------------------------------------
// Plugins

class Plugin {
 public:
  virtual ~Plugin() = default;
  // The plugin's name in command keys ("fs" for "plugin:fs|read").
  virtual std::string name() const = 0;
  // Called by build() before the window system starts (there may be no display at all), in
  // the order the plugins were added; an error fails the build.
  virtual base::Status before_window_system(AppHandle& app) {
    (void)app;
    return {};
  }
  // Called by build(), in the order the plugins were added; an error fails the build.
  virtual base::Status setup(AppHandle& app) {
    (void)app;
    return {};
  }
  // A command admitted by the access check, on the main thread. Answer call.responder (now
  // or later, from any thread). `command` views into call.command: copy it before moving
  // `call` away.
  virtual void invoke(std::string_view command, Invoke& call) = 0;
  virtual void on_page_load(const Window& window, const PageLoadEvent& event) {
    (void)window;
    (void)event;
  }
  virtual void on_window_event(const Window& window, const WindowEvent& event) {
    (void)window;
    (void)event;
  }
  // The application has begun to end: its windows are gone, and it waits for the commands still
  // running before RunEvent Exit. Take no new work from outside from now on.
  virtual void on_exiting(AppHandle& app) { (void)app; }
  // The application is ending (after RunEvent Exit).
  virtual void on_exit(AppHandle& app) { (void)app; }
};

// ---------------------------------------------------------------------------------------
// Building and running

enum class BackendKind {
  Gtk,       // GTK 3 windows with WebKitGTK web views
  Headless,  // windows as records, pages as scripted clients (framework/headless.hpp)
};

// What the application supplies from its configuration.
struct Context {
  AppConfig config;
  PackageInfo package;
  std::shared_ptr<const AssetProvider> assets;
  std::optional<Icon> default_icon;
  // Decides every "plugin:" call; without one, every such call is refused.
  AccessCheck access;
};

using SetupHook = std::function<base::Status(AppHandle& app)>;
using PageLoadHook = std::function<void(const Window& window, const PageLoadEvent& event)>;
using WindowEventHook = std::function<void(const Window& window, WindowEvent& event)>;
using RunEventHook = std::function<void(AppHandle& app, RunEvent& event)>;
// Receives every record of the headless backend (see framework/headless.hpp), on any thread.
using HeadlessSink = std::function<void(const base::Json& record)>;

class App;

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  template <class T>
  Builder& manage(std::shared_ptr<T> state) {
    return manage_erased(std::type_index(typeid(T)), std::move(state));
  }
  Builder& plugin(std::unique_ptr<Plugin> plugin);
  Builder& on_page_load(PageLoadHook hook);
  Builder& on_window_event(WindowEventHook hook);
  // Runs once when the event loop is ready; an error ends the program with status 101 and
  // "Failed to setup app: error encountered during setup hook: <error>".
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(InvokeHandler handler);
  // The largest body a call of `command` may send; the bridge buffers at most limit + 1 bytes.
  Builder& body_limit(std::string command, std::size_t bytes);
  // For every other command (512 MiB unless set).
  Builder& default_body_limit(std::size_t bytes);
  Builder& backend(BackendKind kind);
  // Headless only: where records go. Without a sink, run() drives the application with JSON
  // lines on standard input and output.
  Builder& headless_sink(HeadlessSink sink);
  // The command line (program path first); by default this process's own.
  Builder& args(std::vector<std::string> args);
  // How long an exit waits for the runtime's running tasks (5 s unless set); see App::run.
  Builder& exit_grace(std::chrono::milliseconds limit);

  // Initialises the backend (GTK: fails without a display) and runs the plugins' setup in
  // order (a second start of a single-instance application ends here with status 0). The
  // configured windows whose "create" is set open when run() starts.
  base::Result<App> build(Context context);

 private:
  Builder& manage_erased(std::type_index type, std::shared_ptr<void> state);
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

class App {
 public:
  AppHandle handle() const { return AppHandle(core_); }
  // Runs the event loop until the application ends, then ends the process with its status.
  [[noreturn]] void run(RunEventHook on_event = {});
  // Runs the event loop and returns the exit status (tests).
  int run_return(RunEventHook on_event = {});

 private:
  friend class Builder;
  explicit App(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::Core> core_;
};

}  // namespace framework
