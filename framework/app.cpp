/*
 * Implements the public handles of the framework as thin fronts over one shared detail::Core.
 * Builder gathers hooks, states and plugins, build moves them into a new Core and starts the
 * plugins around the window system, and App runs the loop. Window operations pass through
 * Window::call, which carries them to the main thread and turns an ended application or a
 * destroyed window into an error; AppHandle does the same for windows and monitors. PathResolver
 * stands apart: it derives folders from the environment and the application identifier.
 */
#include "framework/app.hpp"

#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/folders.hpp"
#include "framework/core.hpp"
#include "framework/thread.hpp"

namespace framework {

namespace fs = std::filesystem;
using detail::WindowImpl;

// ---------------------------------------------------------------------------------------
// Window

Window::Window(std::shared_ptr<WindowImpl> impl) : impl_(std::move(impl)) {}

// Read directly, without a hop to the main thread, so it also answers on a handle whose window has
// been destroyed.
const std::string& Window::label() const { return impl_->label(); }

// Runs f on the window in the main thread and hands its result back to the caller. The result type
// of f must be a Status or Result, because the failures here are returned through the same type.
template <class F>
auto Window::call(F f) const {
  using R = std::invoke_result_t<F, WindowImpl&>;
  // The job holds its own share of the window object, so the object outlives this handle if need
  // be.
  auto impl = impl_;
  auto core = impl->core_alive();
  if (!core) return R(std::unexpected(base::Error("the application has ended")));
  return detail::run_on_main(*core, [impl, f]() mutable -> R {
    // Checked inside the job and not before it is handed over: the window may be destroyed while
    // the call is on its way to the main thread.
    if (impl->destroyed) {
      return std::unexpected(base::Error("the window " + impl->label() + " was destroyed"));
    }
    return f(*impl);
  });
}

base::Status Window::show() const { return call([](WindowImpl& w) { return w.show(); }); }
// Unlike the operations built on call, this does not wait for a result when used from another
// thread. An ended application, a destroyed window or a refused post is reported as done(false),
// so the caller hears of it through the callback.
void Window::when_drawn(std::function<void(bool)> done) const {
  auto impl = impl_;
  auto core = impl->core_alive();
  if (!core) return done(false);
  if (core->on_main_thread()) {
    if (impl->destroyed) return done(false);
    return impl->when_drawn(std::move(done));
  }
  // Shared between the job and this function: had the callback been moved into the job, none would
  // be left to report a refused post with.
  auto once = std::make_shared<std::function<void(bool)>>(std::move(done));
  auto posted = core->post([impl, once] {
    if (impl->destroyed) return (*once)(false);
    impl->when_drawn(*once);
  });
  if (!posted) (*once)(false);
}
base::Status Window::hide() const { return call([](WindowImpl& w) { return w.hide(); }); }
base::Status Window::set_focus() const {
  return call([](WindowImpl& w) { return w.set_focus(); });
}
base::Status Window::minimize() const { return call([](WindowImpl& w) { return w.minimize(); }); }
base::Status Window::unminimize() const {
  return call([](WindowImpl& w) { return w.unminimize(); });
}
base::Status Window::maximize() const { return call([](WindowImpl& w) { return w.maximize(); }); }
base::Status Window::unmaximize() const {
  return call([](WindowImpl& w) { return w.unmaximize(); });
}
// Success means that the request was passed to the core, not that the window is gone. destroy()
// addresses the window itself.
base::Status Window::close() const {
  return call([](WindowImpl& w) -> base::Status {
    w.core().request_close(w);
    return {};
  });
}
base::Status Window::destroy() const { return call([](WindowImpl& w) { return w.destroy(); }); }
base::Status Window::set_title(std::string title) const {
  return call([title](WindowImpl& w) { return w.set_title(title); });
}
base::Result<std::string> Window::title() const {
  return call([](WindowImpl& w) { return w.title(); });
}
base::Status Window::set_size(PhysicalSize size) const {
  return call([size](WindowImpl& w) { return w.set_size(size); });
}

namespace {

// Rounds to the nearest pixel: 333 at scale 1.5 is 499.5 and gives 500. The test is written as !(v
// > 0) so that NaN also ends as 0. The upper clamp comes before the cast because converting a
// double outside the target's range is undefined.
std::uint32_t to_physical(double logical, double scale) {
  double v = logical * scale;
  if (!(v > 0)) return 0;
  if (v > 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v + 0.5);
}

std::int32_t to_physical_signed(double logical, double scale) {
  double v = logical * scale;
  // NaN is the one value that differs from itself; it passes both range tests below and must be
  // caught before the cast.
  if (v != v) return 0;
  if (v > 2147483647.0) return 2147483647;
  // The minimum is written as a subtraction because 2147483648 does not fit an int.
  if (v < -2147483648.0) return -2147483647 - 1;
  return static_cast<std::int32_t>(v < 0 ? v - 0.5 : v + 0.5);
}

}  // namespace

// The scale is read in the same main-thread job that applies the size, so both refer to the same
// state of the window. At scale 1.5, 800 by 600 becomes 1200 by 900.
base::Status Window::set_size(LogicalSize size) const {
  return call([size](WindowImpl& w) -> base::Status {
    auto scale = w.scale_factor();
    if (!scale) return std::unexpected(scale.error());
    return w.set_size({to_physical(size.width, *scale), to_physical(size.height, *scale)});
  });
}
base::Status Window::set_min_size(std::optional<LogicalSize> size) const {
  return call([size](WindowImpl& w) -> base::Status {
    // An absent size is passed on before the scale is asked for, so it does not depend on the
    // scale being available.
    if (!size) return w.set_min_size(std::nullopt);
    auto scale = w.scale_factor();
    if (!scale) return std::unexpected(scale.error());
    return w.set_min_size(
        PhysicalSize{to_physical(size->width, *scale), to_physical(size->height, *scale)});
  });
}
base::Status Window::set_position(PhysicalPosition position) const {
  return call([position](WindowImpl& w) { return w.set_position(position); });
}
// Uses the signed conversion, since a position may be negative, for instance on a monitor left of
// the origin; to_physical would turn it into 0.
base::Status Window::set_position(LogicalPosition position) const {
  return call([position](WindowImpl& w) -> base::Status {
    auto scale = w.scale_factor();
    if (!scale) return std::unexpected(scale.error());
    return w.set_position(
        {to_physical_signed(position.x, *scale), to_physical_signed(position.y, *scale)});
  });
}
base::Status Window::set_fullscreen(bool on) const {
  return call([on](WindowImpl& w) { return w.set_fullscreen(on); });
}
base::Status Window::set_always_on_top(bool on) const {
  return call([on](WindowImpl& w) { return w.set_always_on_top(on); });
}
base::Status Window::set_decorations(bool on) const {
  return call([on](WindowImpl& w) { return w.set_decorations(on); });
}
base::Status Window::set_resizable(bool on) const {
  return call([on](WindowImpl& w) { return w.set_resizable(on); });
}
base::Status Window::set_content_protected(bool on) const {
  return call([on](WindowImpl& w) { return w.set_content_protected(on); });
}
base::Status Window::start_dragging() const {
  return call([](WindowImpl& w) { return w.start_dragging(); });
}
base::Result<bool> Window::is_visible() const {
  return call([](WindowImpl& w) { return w.is_visible(); });
}
base::Result<bool> Window::is_minimized() const {
  return call([](WindowImpl& w) { return w.is_minimized(); });
}
base::Result<bool> Window::is_maximized() const {
  return call([](WindowImpl& w) { return w.is_maximized(); });
}
base::Result<bool> Window::is_fullscreen() const {
  return call([](WindowImpl& w) { return w.is_fullscreen(); });
}
base::Result<bool> Window::is_focused() const {
  return call([](WindowImpl& w) { return w.is_focused(); });
}
base::Result<bool> Window::is_decorated() const {
  return call([](WindowImpl& w) { return w.is_decorated(); });
}
base::Result<bool> Window::is_resizable() const {
  return call([](WindowImpl& w) { return w.is_resizable(); });
}
base::Result<bool> Window::is_always_on_top() const {
  return call([](WindowImpl& w) { return w.is_always_on_top(); });
}
base::Result<PhysicalSize> Window::inner_size() const {
  return call([](WindowImpl& w) { return w.inner_size(); });
}
base::Result<PhysicalSize> Window::outer_size() const {
  return call([](WindowImpl& w) { return w.outer_size(); });
}
base::Result<PhysicalPosition> Window::inner_position() const {
  return call([](WindowImpl& w) { return w.inner_position(); });
}
base::Result<PhysicalPosition> Window::outer_position() const {
  return call([](WindowImpl& w) { return w.outer_position(); });
}
base::Result<double> Window::scale_factor() const {
  return call([](WindowImpl& w) { return w.scale_factor(); });
}
// The return type is spelled out because committed_url alone would make the lambda return a plain
// string, which has no room for the errors of call.
base::Result<std::string> Window::url() const {
  return call([](WindowImpl& w) -> base::Result<std::string> { return w.committed_url; });
}
base::Result<std::uint64_t> Window::native_handle() const {
  return call([](WindowImpl& w) { return w.native_handle(); });
}
base::Status Window::eval(std::string script) const {
  return call([script](WindowImpl& w) { return w.eval(script); });
}
base::Status Window::reload() const { return call([](WindowImpl& w) { return w.reload(); }); }
// Goes straight to the core and not through call, so a destroyed window is not checked for here,
// only an ended application.
base::Status Window::emit(std::string_view event, const base::Json& payload) const {
  auto core = impl_->core_alive();
  if (!core) return base::fail("the application has ended");
  return core->emit(label(), event, payload, false);
}

// The handle returned owns a share of the core, so keeping it for long keeps the core alive.
std::optional<AppHandle> Window::app() const {
  auto core = impl_->core_alive();
  if (!core) return std::nullopt;
  return AppHandle(std::move(core));
}

base::Result<Window> NewWindowContext::create(WindowConfig config) {
  // The creator function is optional; a context without one refuses instead of calling an empty
  // function.
  if (!create_) return base::fail("this request cannot create a window");
  return create_(std::move(config));
}

// ---------------------------------------------------------------------------------------
// PathResolver

namespace {

// Turns a missing folder into an error that names it, so that the lookups below can stay optional
// until their result leaves the resolver.
base::Result<fs::path> need(std::optional<fs::path> dir, const char* what) {
  if (!dir) return base::fail(std::string("could not determine the ") + what + " folder");
  return *dir;
}

// Accepts absolute paths only. Unset, empty and relative values all count as absent; a relative
// one would change its meaning with the working directory.
std::optional<fs::path> env_dir(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v != '/') return std::nullopt;
  return fs::path(v);
}

// HOME needs only to be non-empty, whereas env_dir also demands a leading slash.
std::optional<fs::path> home() {
  const char* v = std::getenv("HOME");
  if (v == nullptr || *v == '\0') return std::nullopt;
  return fs::path(v);
}

// With XDG_CACHE_HOME=/var/c the answer is /var/c. If that is unset or relative and HOME is
// /home/u, it is /home/u/.cache.
std::optional<fs::path> cache_base() {
  if (auto d = env_dir("XDG_CACHE_HOME")) return d;
  if (auto h = home()) return *h / ".cache";
  return std::nullopt;
}

// The string belongs to GLib and must not be freed; the returned path is a copy. GLib answers null
// for a folder that is not configured.
base::Result<fs::path> special(GUserDirectory which, const char* what) {
  const char* dir = g_get_user_special_dir(which);
  if (dir == nullptr) return base::fail(std::string("could not determine the ") + what + " folder");
  return fs::path(dir);
}

}  // namespace

// The identifier keeps applications apart below the shared base folder. The subfolder is only
// named here, not created, so a caller that writes must make it first.
base::Result<fs::path> PathResolver::app_config_dir() const {
  auto d = need(base::roaming_data_dir(), "roaming application data");
  if (!d) return d;
  return *d / identifier_;
}
// Configuration and data share one folder, so files of the two kinds must not use the same name.
base::Result<fs::path> PathResolver::app_data_dir() const { return app_config_dir(); }
base::Result<fs::path> PathResolver::app_local_data_dir() const {
  auto d = need(base::local_data_dir(), "local application data");
  if (!d) return d;
  return *d / identifier_;
}
base::Result<fs::path> PathResolver::app_cache_dir() const {
  auto d = need(cache_base(), "cache");
  if (!d) return d;
  return *d / identifier_;
}
base::Result<fs::path> PathResolver::app_log_dir() const {
  auto d = app_local_data_dir();
  if (!d) return d;
  return *d / "logs";
}
// The kernel's link gives the real location whatever argv[0] or the working directory say. If the
// program file has been replaced while running, the link text gains a suffix on the file name,
// which parent_path drops.
base::Result<fs::path> PathResolver::executable_dir() const {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return base::fail("could not find the running program: " + ec.message(), ec.value());
  return exe.parent_path();
}
// Resources are looked for beside the executable, so they have to be installed there.
base::Result<fs::path> PathResolver::resource_dir() const { return executable_dir(); }
base::Result<fs::path> PathResolver::temp_dir() const { return base::private_temp_dir(); }
base::Result<fs::path> PathResolver::home_dir() const { return need(home(), "home"); }

// Names match exactly, including case. Those starting with "App" lead to this application's own
// folders and the plain ones to the shared base: with HOME=/home/u, no XDG_CACHE_HOME and
// identifier org.example.app, "Cache" is /home/u/.cache and "AppCache" is
// /home/u/.cache/org.example.app.
base::Result<fs::path> PathResolver::by_name(std::string_view name) const {
  if (name == "AppConfig") return app_config_dir();
  if (name == "AppData") return app_data_dir();
  if (name == "AppLocalData") return app_local_data_dir();
  if (name == "AppCache") return app_cache_dir();
  if (name == "AppLog") return app_log_dir();
  if (name == "Resource") return resource_dir();
  if (name == "Executable") return executable_dir();
  if (name == "Temp") return temp_dir();
  if (name == "Home") return home_dir();
  if (name == "Config" || name == "Data") return need(base::roaming_data_dir(), "roaming data");
  if (name == "LocalData") return need(base::local_data_dir(), "local data");
  if (name == "Cache") return need(cache_base(), "cache");
  // There is no fallback: without an absolute XDG_RUNTIME_DIR the lookup fails.
  if (name == "Runtime") return need(env_dir("XDG_RUNTIME_DIR"), "runtime");
  if (name == "Desktop") return special(G_USER_DIRECTORY_DESKTOP, "desktop");
  if (name == "Document") return special(G_USER_DIRECTORY_DOCUMENTS, "documents");
  if (name == "Download") return special(G_USER_DIRECTORY_DOWNLOAD, "downloads");
  if (name == "Picture") return special(G_USER_DIRECTORY_PICTURES, "pictures");
  if (name == "Audio") return special(G_USER_DIRECTORY_MUSIC, "music");
  if (name == "Video") return special(G_USER_DIRECTORY_VIDEOS, "videos");
  if (name == "Public") return special(G_USER_DIRECTORY_PUBLIC_SHARE, "public");
  if (name == "Template") return special(G_USER_DIRECTORY_TEMPLATES, "templates");
  // GLib has no special directory for fonts, so this one is built from the local data folder.
  if (name == "Font") {
    auto d = need(base::local_data_dir(), "local data");
    if (!d) return d;
    return *d / "fonts";
  }
  return base::fail("unknown base folder: " + std::string(name));
}

// ---------------------------------------------------------------------------------------
// AppHandle

AppHandle::AppHandle(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}

const AppConfig& AppHandle::config() const { return core_->config; }
const PackageInfo& AppHandle::package_info() const { return core_->package; }
// Searches the configuration, not the open windows, so a label can be found here while get_window
// has nothing. The pointer leads into the core's own list; copy the entry to change it, as a new
// window with another label would need.
const WindowConfig* AppHandle::window_config(std::string_view label) const {
  for (const auto& w : core_->config.windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}
PathResolver AppHandle::path() const { return PathResolver(core_->config.identifier); }
const std::vector<std::string>& AppHandle::args() const { return core_->args; }
bool AppHandle::headless() const { return core_->backend->headless(); }

std::optional<Window> AppHandle::get_window(std::string_view label) const {
  if (auto w = core_->find_window(label)) return Window(w);
  return std::nullopt;
}

// A snapshot: a window in it may be destroyed before it is used, and its operations then answer
// with an error.
std::map<std::string, Window> AppHandle::windows() const {
  std::map<std::string, Window> out;
  for (auto& w : core_->all_windows()) out.emplace(w->label(), Window(w));
  return out;
}

bool AppHandle::window_exists(std::string_view label) const {
  return core_->find_window(label) != nullptr;
}

std::vector<std::string> AppHandle::window_labels() const {
  std::vector<std::string> out;
  for (auto& w : core_->all_windows()) out.push_back(w->label());
  return out;
}

// The label and the window are fetched in two steps. If the window disappears between them, the
// result is empty, as it is when nothing has the focus.
std::optional<Window> AppHandle::focused_window() const {
  std::string label = core_->focused_label();
  if (label.empty()) return std::nullopt;
  return get_window(label);
}

// The job moves the configuration and handler out of its captures, which is why it is mutable and
// good for one run. It holds the core itself, so the core lasts until the window has been made or
// refused.
base::Result<Window> AppHandle::create_window(WindowConfig config,
                                              NewWindowHandler on_new_window) const {
  auto core = core_;
  return detail::run_on_main(
      *core, [core, config = std::move(config), handler = std::move(on_new_window)]() mutable {
        return core->create_window(std::move(config), std::move(handler));
      });
}

// An empty label together with true addresses no single window; emit_to and Window::emit name one
// and pass false.
base::Status AppHandle::emit(std::string_view event, const base::Json& payload) const {
  return core_->emit("", event, payload, true);
}

base::Status AppHandle::emit_to(std::string_view label, std::string_view event,
                                const base::Json& payload) const {
  return core_->emit(label, event, payload, false);
}

// The type index is the key under which the untyped pointer is kept, so state_erased has to be
// asked with the type used here.
bool AppHandle::manage_erased(std::type_index type, std::shared_ptr<void> state) const {
  return core_->manage(type, std::move(state));
}

std::shared_ptr<void> AppHandle::state_erased(std::type_index type) const {
  return core_->state(type);
}

base::Status AppHandle::post(std::function<void()> job) const {
  return core_->post(std::move(job));
}

bool AppHandle::on_main_thread() const { return core_->on_main_thread(); }

// Only posts the request, so it returns while the application is still running and the caller must
// finish its own work. The job holds the core, not this handle, which may be gone by then.
void AppHandle::exit(int code) const {
  auto core = core_;
  (void)core_->post([core, code] { core->request_exit(code, false); });
}

// Takes the same way as exit, with code 0 and the restart flag set.
void AppHandle::restart() const {
  auto core = core_;
  (void)core_->post([core] { core->request_exit(0, true); });
}

FsScope& AppHandle::fs_scope() const { return core_->fs_scope; }
FsScope& AppHandle::asset_scope() const { return core_->asset_scope; }
bool AppHandle::was_dropped(std::string_view label, const fs::path& path) const {
  return core_->was_dropped(label, path);
}
Runtime& AppHandle::runtime() const { return core_->runtime; }

// The backend is asked on the main thread, as for the monitors below, so this can be called from a
// worker thread.
base::Result<CursorPosition> AppHandle::cursor_position() const {
  auto core = core_;
  return detail::run_on_main(*core, [core] { return core->backend->cursor_position(); });
}

base::Result<std::vector<Monitor>> AppHandle::monitors() const {
  auto core = core_;
  return detail::run_on_main(*core, [core] { return core->backend->monitors(); });
}

base::Result<std::optional<Monitor>> AppHandle::primary_monitor() const {
  auto core = core_;
  return detail::run_on_main(*core, [core] { return core->backend->primary_monitor(); });
}

// ---------------------------------------------------------------------------------------
// Invoke, headers

const std::string* Headers::get(std::string_view name) const {
  // Compares names without regard to case, and the first match wins if a header is repeated. The
  // pointer leads into items and is good only as long as the list is unchanged.
  for (const auto& [k, v] : items) {
    // The lengths are compared first because std::equal is given no end for the second range and
    // would read past a shorter name.
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          // tolower is undefined for negative values, which a plain char above 127 can have, hence
          // the casts.
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return &v;
    }
  }
  return nullptr;
}

// Looks the window up again by label on each call, so the result is empty once the window has
// gone, even while its command is still being handled.
std::optional<Window> Invoke::window() const {
  if (!core) return std::nullopt;
  if (auto w = core->find_window(window_label)) return core->window_handle(w);
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// Builder, App

struct Builder::Parts {
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states;
  std::vector<std::unique_ptr<Plugin>> plugins;
  PageLoadHook page_load;
  WindowEventHook window_event;
  SetupHook setup;
  InvokeHandler invoke;
  std::map<std::string, std::size_t, std::less<>> body_limits;
  // Left empty unless set, so that build can tell "not set" from a value and keep the core's own
  // default; exit_grace works the same way, and missing args are read from the process.
  std::optional<std::size_t> default_body_limit;
  BackendKind backend = BackendKind::Gtk;
  HeadlessSink sink;
  std::optional<std::vector<std::string>> args;
  std::optional<std::chrono::milliseconds> exit_grace;
};

Builder::Builder() : parts_(std::make_unique<Parts>()) {}
// Defaulted here and not in the class, because destroying or moving the unique_ptr needs the
// complete Parts type.
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::manage_erased(std::type_index type, std::shared_ptr<void> state) {
  parts_->states.emplace_back(type, std::move(state));
  return *this;
}
Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  parts_->plugins.push_back(std::move(plugin));
  return *this;
}
Builder& Builder::on_page_load(PageLoadHook hook) {
  parts_->page_load = std::move(hook);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHook hook) {
  parts_->window_event = std::move(hook);
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  parts_->setup = std::move(hook);
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  parts_->invoke = std::move(handler);
  return *this;
}
// A second limit for the same command replaces the first.
Builder& Builder::body_limit(std::string command, std::size_t bytes) {
  parts_->body_limits[std::move(command)] = bytes;
  return *this;
}
Builder& Builder::default_body_limit(std::size_t bytes) {
  parts_->default_body_limit = bytes;
  return *this;
}
Builder& Builder::backend(BackendKind kind) {
  parts_->backend = kind;
  return *this;
}
Builder& Builder::headless_sink(HeadlessSink sink) {
  parts_->sink = std::move(sink);
  return *this;
}
Builder& Builder::args(std::vector<std::string> args) {
  parts_->args = std::move(args);
  return *this;
}
Builder& Builder::exit_grace(std::chrono::milliseconds limit) {
  parts_->exit_grace = limit;
  return *this;
}

namespace {

// The kernel ends each argument with a zero byte, so an empty argument shows as two in a row:
// "app", "--x" and "" come back as three entries, the program name included. If the file cannot be
// read, the list is empty.
std::vector<std::string> own_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::string current;
  for (char c : all) {
    if (c == '\0') {
      out.push_back(std::move(current));
      // A moved-from string has no specified content, so it is cleared before the next argument is
      // gathered.
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  // Catches a last argument that lacks its closing zero byte.
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

}  // namespace

// Makes the calling thread the main thread, so the loop must be run from it too. The collected
// parts are moved out, which makes a builder good for one build. The first failing step ends the
// build, and its error is returned instead of an App.
base::Result<App> Builder::build(Context context) {
  auto core = std::make_shared<detail::Core>();
  core->set_main_thread();
  core->config = std::move(context.config);
  core->package = std::move(context.package);
  core->assets = std::move(context.assets);
  core->default_icon = std::move(context.default_icon);
  core->access = std::move(context.access);
  core->page_load_hook = std::move(parts_->page_load);
  core->window_event_hook = std::move(parts_->window_event);
  core->setup_hook = std::move(parts_->setup);
  core->invoke_handler = std::move(parts_->invoke);
  core->body_limits = std::move(parts_->body_limits);
  if (parts_->default_body_limit) core->default_body_limit = *parts_->default_body_limit;
  if (parts_->exit_grace) core->exit_grace = *parts_->exit_grace;
  core->args = parts_->args ? std::move(*parts_->args) : own_command_line();
  core->headless_sink = std::move(parts_->sink);
  // States are registered before the first plugin hook runs, so plugins can already look them up.
  for (auto& [type, state] : parts_->states) core->manage(type, std::move(state));
  // Labels are checked before plugins or the window system are started, so a bad configuration
  // fails early.
  for (const auto& w : core->config.windows) {
    if (!valid_label(w.label)) return base::fail("invalid window label: " + w.label);
  }
  // The application's plugins come before the built-in ones, and both loops below keep that order.
  core->plugins = std::move(parts_->plugins);
  for (auto& p : detail::core_plugins()) core->plugins.push_back(std::move(p));
  AppHandle handle(core);
  for (auto& p : core->plugins) {
    // For work that has to precede the window system. The backend is assigned only after this
    // loop, so these hooks must not use handle calls that reach it, such as headless() or
    // monitors().
    if (auto st = p->before_window_system(handle); !st) {
      return base::fail("plugin " + p->name() + " failed to start: " + st.error().message);
    }
  }
  core->backend = parts_->backend == BackendKind::Gtk ? detail::make_gtk_backend(*core)
                                                      : detail::make_headless_backend(*core);
  if (auto st = core->backend->init(); !st) return std::unexpected(st.error());
  // The second round of hooks runs with the backend initialised, so what was out of bounds in the
  // first is available here.
  for (auto& p : core->plugins) {
    if (auto st = p->setup(handle); !st) {
      return base::fail("plugin " + p->name() + " failed to start: " + st.error().message);
    }
  }
  return App(core);
}

// Does not return: _exit skips destructors and exit handlers, and also the flushing of stdio,
// which is therefore done by hand. A caller with work left after the loop uses run_return.
void App::run(RunEventHook on_event) {
  int code = core_->run(std::move(on_event));
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

int App::run_return(RunEventHook on_event) { return core_->run(std::move(on_event)); }

}  // namespace framework
