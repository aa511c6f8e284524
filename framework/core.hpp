#pragma once
// Internals shared by the framework's modules and its two backends. Not for applications.

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "framework/app.hpp"

namespace framework::detail {

// A dialog asked for by the dialog plugin.
struct DialogRequest {
  enum class Kind { Message, Open, Save };
  Kind kind = Kind::Message;
  std::string title;
  std::string message;
  std::string level = "info";  // "info", "warning", "error"
  std::string buttons = "ok";  // "ok", "okCancel", "yesNo", "yesNoCancel"
  bool multiple = false;
  bool directory = false;
  std::string default_path;
  struct Filter {
    std::string name;
    std::vector<std::string> extensions;
  };
  std::vector<Filter> filters;
};

// The answer: the button pressed ("Ok", "Cancel", "Yes", "No") or the chosen paths; no paths
// when the dialog was cancelled.
struct DialogAnswer {
  std::string button;
  std::vector<std::string> paths;
};

// One window of a backend. Every virtual member is called on the main thread only.
class WindowImpl : public std::enable_shared_from_this<WindowImpl> {
 public:
  WindowImpl(Core& core, WindowConfig config, NewWindowHandler on_new_window);
  virtual ~WindowImpl() = default;

  const std::string& label() const { return config_.label; }
  // This window's own number, never given to another window of the application.
  std::uint64_t instance() const { return instance_; }
  const WindowConfig& config() const { return config_; }
  Core& core() const { return core_; }
  // The application, or null once it has gone.
  std::shared_ptr<Core> core_alive() const { return core_weak_.lock(); }

  virtual base::Status show() = 0;
  virtual base::Status hide() = 0;
  virtual base::Status set_focus() = 0;
  virtual base::Status minimize() = 0;
  virtual base::Status unminimize() = 0;
  virtual base::Status maximize() = 0;
  virtual base::Status unmaximize() = 0;
  // Tears the window down; the backend then calls Core::window_destroyed.
  virtual base::Status destroy() = 0;
  virtual base::Status set_title(const std::string& title) = 0;
  virtual base::Result<std::string> title() = 0;
  virtual base::Status set_size(PhysicalSize size) = 0;
  virtual base::Status set_min_size(std::optional<PhysicalSize> size) = 0;
  virtual base::Status set_position(PhysicalPosition position) = 0;
  virtual base::Status set_fullscreen(bool on) = 0;
  virtual base::Status set_always_on_top(bool on) = 0;
  virtual base::Status set_decorations(bool on) = 0;
  virtual base::Status set_resizable(bool on) = 0;
  virtual base::Status start_dragging() = 0;
  // Screen-capture protection. X11 has none, so only a backend that can keep the flag
  // overrides this.
  virtual base::Status set_content_protected(bool on) {
    (void)on;
    return base::fail("content protection is unavailable on this platform");
  }
  virtual base::Result<bool> is_visible() = 0;
  virtual base::Result<bool> is_minimized() = 0;
  virtual base::Result<bool> is_maximized() = 0;
  virtual base::Result<bool> is_fullscreen() = 0;
  virtual base::Result<bool> is_focused() = 0;
  virtual base::Result<bool> is_decorated() = 0;
  virtual base::Result<bool> is_resizable() = 0;
  virtual base::Result<bool> is_always_on_top() = 0;
  virtual base::Result<PhysicalSize> inner_size() = 0;
  virtual base::Result<PhysicalSize> outer_size() = 0;
  virtual base::Result<PhysicalPosition> inner_position() = 0;
  virtual base::Result<PhysicalPosition> outer_position() = 0;
  virtual base::Result<double> scale_factor() = 0;
  virtual base::Result<std::uint64_t> native_handle() = 0;
  virtual base::Status eval(const std::string& script) = 0;
  virtual base::Status reload() = 0;
  virtual base::Status toggle_devtools() = 0;
  // Hands one event to the page (which is ready).
  virtual void dispatch_event(const std::string& event, const base::Json& payload) = 0;
  // Calls `done` once what the page shows now is on screen: the page has drawn it and the
  // window has been painted with it; false when the window is not on screen to be painted (or
  // goes before it is). Backends without a screen call it at once with true.
  virtual void when_drawn(std::function<void(bool)> done) { done(true); }

  // Page state, main thread only.
  std::string committed_url;
  bool page_ready = false;
  std::deque<std::pair<std::string, base::Json>> pending_events;
  bool destroyed = false;
  NewWindowHandler on_new_window;

 private:
  Core& core_;
  std::weak_ptr<Core> core_weak_;
  WindowConfig config_;
  std::uint64_t instance_;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual base::Status init() = 0;
  // Thread-safe: ask the main loop to run Core::drain_posts soon.
  virtual void wake() = 0;
  // Blocks on the main thread until quit_loop().
  virtual void run_loop() = 0;
  virtual void quit_loop() = 0;
  virtual base::Result<std::shared_ptr<WindowImpl>> create_window(
      const WindowConfig& config, NewWindowHandler on_new_window) = 0;
  virtual base::Result<CursorPosition> cursor_position() = 0;
  virtual base::Result<std::vector<Monitor>> monitors() = 0;
  virtual base::Result<std::optional<Monitor>> primary_monitor() = 0;
  virtual std::string theme() = 0;
  // Shows a dialog; `done` runs on the main thread when it is answered.
  virtual void show_dialog(const DialogRequest& request, WindowImpl* parent,
                           std::function<void(DialogAnswer)> done) = 0;
  virtual bool headless() const = 0;
};

// The resources that plugins hand to pages (open files, line readers, found updates), by
// resource id. Each belongs to the window instance that made it and answers only that window:
// to any other its id is unknown, as if it did not exist. A window is named by its instance,
// not its label, because a label can come back with a new window.
class Resources {
 public:
  struct Resource {
    virtual ~Resource() = default;
    std::mutex mutex;  // held while the resource is used
  };
  // The new resource's id; none when the window has gone meanwhile (the resource is dropped).
  std::optional<std::uint32_t> add(std::uint64_t owner, std::shared_ptr<Resource> r);
  // The resource, or null when `owner` holds none of that id.
  std::shared_ptr<Resource> get(std::uint64_t owner, std::uint32_t rid);
  bool close(std::uint64_t owner, std::uint32_t rid);
  // Closes every resource of the window (its page loads again).
  void close_owned_by(std::uint64_t owner);
  // A window may hold resources from when it opens until it goes; what it holds goes with it.
  void window_opened(std::uint64_t owner);
  void window_gone(std::uint64_t owner);

 private:
  std::mutex mutex_;
  std::uint32_t next_ = 1;
  std::set<std::uint64_t> open_windows_;
  std::map<std::uint32_t, std::pair<std::uint64_t, std::shared_ptr<Resource>>> items_;
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  Core() = default;

  // Configuration, fixed after build.
  AppConfig config;
  PackageInfo package;
  std::shared_ptr<const AssetProvider> assets;
  std::optional<Icon> default_icon;
  AccessCheck access;
  SetupHook setup_hook;
  PageLoadHook page_load_hook;
  WindowEventHook window_event_hook;
  InvokeHandler invoke_handler;
  RunEventHook run_event_hook;
  std::map<std::string, std::size_t, std::less<>> body_limits;
  std::size_t default_body_limit = std::size_t{512} << 20;
  // How long an exit waits for the runtime's work before it ends without it.
  std::chrono::milliseconds exit_grace{5000};
  std::vector<std::unique_ptr<Plugin>> plugins;
  std::vector<std::string> args;
  HeadlessSink headless_sink;
  std::unique_ptr<Backend> backend;

  FsScope fs_scope;
  FsScope asset_scope;
  Runtime runtime;
  Resources resources;
  // The last window instance number given out.
  std::atomic<std::uint64_t> window_instances{0};

  AppHandle handle() { return AppHandle(shared_from_this()); }
  Window window_handle(std::shared_ptr<WindowImpl> impl) { return Window(std::move(impl)); }
  std::string own_origin() const { return config.scheme + "://localhost"; }
  bool is_own_url(std::string_view url) const;
  // A window entry's URL as the web view loads it: a relative one names the own content.
  std::string resolve_url(const std::string& url) const;
  std::size_t body_limit(std::string_view command) const;

  // Main thread.
  void set_main_thread() { main_thread_ = std::this_thread::get_id(); }
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  base::Status post(std::function<void()> job);
  void drain_posts();

  // Managed state.
  bool manage(std::type_index type, std::shared_ptr<void> state);
  std::shared_ptr<void> state(std::type_index type);

  // Windows: the registry may be read from any thread; it changes on the main thread.
  std::shared_ptr<WindowImpl> find_window(std::string_view label) const;
  std::vector<std::shared_ptr<WindowImpl>> all_windows() const;
  std::string focused_label() const;
  base::Result<Window> create_window(WindowConfig config, NewWindowHandler on_new_window);
  // Called by the backends, on the main thread.
  void window_destroyed(WindowImpl& window);
  void request_close(WindowImpl& window);
  void window_event(WindowImpl& window, WindowEvent& event);
  void page_load(WindowImpl& window, PageLoadEvent::Stage stage, const std::string& url);
  void files_dropped(WindowImpl& window, std::vector<std::string> paths,
                     PhysicalPosition position);
  NewWindowResponse new_window_request(
      WindowImpl& opener, const NewWindowRequest& request,
      std::function<base::Result<Window>(WindowConfig)> create);
  bool was_dropped(std::string_view label, const std::filesystem::path& path) const;

  // Events.
  base::Status emit(std::string_view label, std::string_view event, const base::Json& payload,
                    bool to_all);

  // The command bridge: builds a call from a request of a page and routes it. Main thread.
  // The body moves into the call: a large upload is not copied on the main thread.
  void handle_request(WindowImpl& window, std::string command, Headers headers,
                      base::Bytes body, bool truncated, Responder responder);
  void route(Invoke call);

  // The run. An exit that goes ahead stops taking commands, destroys every window, waits (with
  // the event loop running) for the runtime's work up to exit_grace, then raises RunEvent Exit,
  // lets the plugins see on_exit and ends the loop.
  int run(RunEventHook hook);
  void request_exit(std::optional<int> code, bool restart);
  void record(const base::Json& r) {
    if (headless_sink) headless_sink(r);
  }

 private:
  void deliver(WindowImpl& window, const std::string& event, const base::Json& payload);
  // The end of an exit, once the runtime's work has ended or the wait gave up. Main thread.
  void finish_exit();

  std::thread::id main_thread_;
  std::mutex posts_mutex_;
  std::deque<std::function<void()>> posts_;
  bool wake_pending_ = false;
  bool posts_closed_ = false;

  std::mutex state_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;

  mutable std::mutex windows_mutex_;
  std::map<std::string, std::shared_ptr<WindowImpl>, std::less<>> windows_;
  std::string focused_;
  std::map<std::string, std::set<std::filesystem::path>, std::less<>> dropped_;

  bool running_ = false;
  bool exiting_ = false;
  bool finished_ = false;
  bool restart_ = false;
  int exit_code_ = 0;
  std::uint64_t popup_counter_ = 0;
};

// Runs `f` (returning a base::Result or base::Status) on the main thread and waits for it.
template <class F>
auto run_on_main(Core& core, F f) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  if (core.on_main_thread()) return f();
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  auto posted = core.post([promise, f = std::move(f)]() mutable { promise->set_value(f()); });
  if (!posted) return std::unexpected(posted.error());
  try {
    return future.get();
  } catch (const std::future_error&) {
    return std::unexpected(base::Error("the event loop ended before the request ran"));
  }
}

// Makes a Window handle from an implementation (used by the backends).
inline Window make_window(Core& core, std::shared_ptr<WindowImpl> impl) {
  return core.window_handle(std::move(impl));
}

// The page glue: the script injected at document start into every page of a web view.
std::string glue_script(std::string_view label);

// The built-in plugins that build() adds after the application's own: event, window, app,
// path, webview, resources, and image, menu and tray (which answer "not supported").
std::vector<std::unique_ptr<Plugin>> core_plugins();

// Re-executes this program with the same command line. Returns only on failure.
base::Status reexec_self(const std::vector<std::string>& args);

// Backends.
std::unique_ptr<Backend> make_gtk_backend(Core& core);
std::unique_ptr<Backend> make_headless_backend(Core& core);

}  // namespace framework::detail
