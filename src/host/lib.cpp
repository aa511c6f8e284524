/*
 * Puts the desktop process together, connects framework events to the neighbouring subsystems and
 * takes everything down again. run() answers the options, builds the app from make_startup() and
 * enters the event loop; setup, page loads, window events and the exit then arrive at the free
 * hook functions. These decide which window and event matter and pass the work to a Neighbours
 * object, whose ModuleNeighbours form works on the shared objects of HostStates. The hook closures
 * share one Neighbours object, so what must last between hooks, such as the control state, lives
 * there. Termination signals take a path of their own: the handler writes to a pipe, and a watcher
 * thread turns that byte into an exit request.
 */
#include "src/host/lib.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <optional>

#include "base/process.hpp"
#include "framework/plugins.hpp"
#include "framework/thread.hpp"
#include "framework/updater.hpp"
#include "src/control/ai_connect.hpp"
#include "src/control/ai_resources.hpp"
#include "src/host/command_line.hpp"
#include "src/host/commands.hpp"
#include "src/config/brand.hpp"
#include "src/config/build_constants.hpp"
#include "src/config/context.hpp"
#include "src/config/web_assets.hpp"
#include "src/host/control_host.hpp"
#include "src/documents/printing.hpp"
#include "src/control/renderer_status.hpp"
#include "src/windows/native_tabs_portable.hpp"
#include "src/windows/presentation_window.hpp"
#include "src/windows/window_label.hpp"
#include "src/service_host/service_calls.hpp"

namespace host {

// Only unset, empty and exactly "0" mean no. The value is not parsed further, so "false" or "00"
// selects the headless backend too.
bool headless_requested() {
  const char* value = std::getenv(kHeadlessVariable);
  return value != nullptr && *value != '\0' && std::string_view(value) != "0";
}

// ---- Neighbours ----------------------------------------------------------------------------

void ModuleNeighbours::clear_ai_resources() { ai_connect::clear_ai_resources(); }

// The control host shares the window and tab states with the hooks, so both sides see the same
// registry. Without a state from the start there is nothing to manage, and control_ stays null.
void ModuleNeighbours::start_cli_control(framework::AppHandle& app) {
  auto control_host =
      std::make_shared<FrameworkControlHost>(app, states_.document_windows, states_.native_tabs);
  auto state = cli_control::start_cli_control(std::move(control_host));
  if (!state) return;
  // The app and control_ share one object: commands find it through the app's state, the page-load
  // hook through control_. The copy for the app comes first because the next line moves the
  // pointer away.
  app.manage(state);
  control_ = std::move(state);
}

void ModuleNeighbours::refresh_ai_connections(framework::AppHandle& app) {
  (void)app;
  ai_connect::refresh_ai_connections();
}

void ModuleNeighbours::renderer_reloaded(std::string_view label, std::string_view reason) {
  // The pointer is null until start_cli_control has succeeded, so a load can be reported without
  // any control state behind it.
  cli_control::renderer_reloaded(control_.get(), label, reason);
}

void ModuleNeighbours::remove_control_handshake(framework::AppHandle& app) {
  (void)app;
  cli_control::remove_control_handshake();
}

base::Status ModuleNeighbours::create_main_window(framework::AppHandle& app) {
  return presentation_window::create_main_window(app);
}

bool ModuleNeighbours::window_close_approved(const framework::Window& window) {
  return document_windows::window_close_approved(*states_.document_windows, window.label());
}

void ModuleNeighbours::forget_document_window(const framework::Window& window) {
  document_windows::forget_document_window(*states_.document_windows, window.label());
}

void ModuleNeighbours::forget_native_window(const framework::Window& window) {
  // A window whose app can no longer be reached is passed over; without the handle there is no tab
  // state to look in.
  if (auto app = window.app()) native_tabs::forget_native_window(*app, window.label());
}

void ModuleNeighbours::note_window_focus(const framework::Window& window) {
  document_windows::note_window_focus(*states_.document_windows, window.label());
}

void ModuleNeighbours::unwatch_window_artifacts(const framework::Window& window) {
  artifact_watch::unwatch_window_artifacts(*states_.artifact_watch, window.label());
}

void ModuleNeighbours::shutdown_document_service(framework::AppHandle& app) {
  // The service is looked up in the app rather than taken from states_, and if none is registered
  // there is nothing to stop.
  if (auto service = app.state<profile_service::ProfileService>()) profile_service::shutdown_document_service(*service);
}

// ---- Hooks ---------------------------------------------------------------------------------

namespace {

// The refresh thread keeps the default stack size of new threads.
constexpr std::size_t kRefreshThreadStack = 2u * 1024u * 1024u;

}  // namespace

// Runs the start steps in a fixed order and stops at the first failure: if the main window cannot
// be made, its error goes back to the caller before the control endpoint or the refresh thread
// exists. Clearing comes first, so leftovers are gone before anything new can be written.
base::Status setup_desktop(const std::shared_ptr<Neighbours>& neighbours, framework::AppHandle& app) {
  neighbours->clear_ai_resources();
  if (auto created = neighbours->create_main_window(app); !created) return created;
  neighbours->start_cli_control(app);
  // The refresh counts as the runtime's work, so an orderly exit waits for it (within the exit's
  // grace, as for a command) before the exit steps: it neither writes configuration files nor
  // reads the app's state while the app ends. It lets go of what it holds before it stops counting.
  auto counted = std::make_shared<framework::RuntimeWork::Token>(app.runtime().work());
  auto refresh = framework::spawn_thread(
      {"", kRefreshThreadStack},
      [counted = std::move(counted), n = neighbours, handle = std::optional<framework::AppHandle>(app)]() mutable {
        // The handle sits in an optional so that it can be emptied here by hand. Captures left to
        // the closure would be destroyed only after the body, that is after the token had stopped
        // counting, and the exit steps could then overlap with their release.
        n->refresh_ai_connections(*handle);
        handle.reset();
        n.reset();
        counted.reset();
      });
  // The caller gets no Status for this failure: a refresh thread that cannot be started goes to
  // fatal_error, unlike a failed main window above.
  if (!refresh) framework::fatal_error(refresh.error().message);
  return {};
}

// One load passes through several stages, and only Started is reported, so a load counts once and
// the report comes before the new page has finished loading.
void on_document_page_load(Neighbours& neighbours, const framework::Window& window,
                           const framework::PageLoadEvent& event) {
  if (!window_label::is_document_window(window.label())) return;
  if (event.stage != framework::PageLoadEvent::Stage::Started) return;
  neighbours.renderer_reloaded(window.label(), cli_control::kRendererReloadedMessage);
}

void on_document_window_event(Neighbours& neighbours, const framework::Window& window,
                              framework::WindowEvent& event) {
  if (!window_label::is_document_window(window.label())) {
    // Any window may watch artifacts (the audience window too); its watches end with it.
    if (event.kind == framework::WindowEvent::Kind::Destroyed) neighbours.unwatch_window_artifacts(window);
    return;
  }
  // A document window is asked first and destroyed later, as two separate events. Nothing is
  // forgotten at the request, because a close that is held back leaves the window in use.
  switch (event.kind) {
    case framework::WindowEvent::Kind::CloseRequested:
      if (neighbours.window_close_approved(window)) return;
      // The close is stopped first, then the page is told, so the window is still there to receive
      // the event. The emit result is dropped: the close stays held back even if the page cannot
      // be reached.
      event.prevent_close();
      (void)window.emit(kCloseRequestedEvent, nullptr);
      return;
    case framework::WindowEvent::Kind::Destroyed:
      neighbours.forget_document_window(window);
      neighbours.forget_native_window(window);
      neighbours.unwatch_window_artifacts(window);
      return;
    case framework::WindowEvent::Kind::Focused:
      // The same event kind reports focus gained and focus lost; only a gain changes the focus
      // order.
      if (event.focused) neighbours.note_window_focus(window);
      return;
    default:
      return;
  }
}

// Every other run event passes through untouched. At Exit the handshake goes last, after the
// resources are cleared and the document service has been told to stop.
void on_run_event(Neighbours& neighbours, framework::AppHandle& app, framework::RunEvent& event) {
  if (event.kind != framework::RunEvent::Kind::Exit) return;
  neighbours.clear_ai_resources();
  neighbours.shutdown_document_service(app);
  neighbours.remove_control_handshake(app);
}

// ---- Start-up ------------------------------------------------------------------------------

HostStates create_states(const std::vector<std::string>& command_line) {
  HostStates s;
  // Relative names are made absolute against this start's folder, as a second start's are.
  std::vector<std::string> documents = pending_documents::documents_from_args(command_line);
  // With an error code current_path does not throw; if the folder cannot be read, the path
  // returned is empty and start-up goes on with that.
  std::error_code ec;
  const std::string folder = std::filesystem::current_path(ec).string();
  for (std::string& path : documents) path = pending_documents::absolute_against(path, folder);
  s.pending = std::make_shared<pending_documents::PendingDocuments>(std::move(documents));
  s.native_tabs = std::make_shared<native_tabs::NativeTabs>();
  s.recent_files = std::make_shared<recent_files::RecentFiles>();
  s.font_download_lock = std::make_shared<font_downloads::FontDownloadLock>();
  s.profile_service = std::make_shared<profile_service::ProfileService>();
  s.artifact_watch = std::make_shared<artifact_watch::ArtifactWatchState>();
  s.document_windows = std::make_shared<document_windows::DocumentWindows>();
  return s;
}

Startup make_startup(const std::vector<std::string>& command_line, const NeighboursFactory& factory) {
  Startup s;
  s.states = create_states(command_line);
  // The factory gets the finished states, so a replacement works on the very objects that are
  // registered with the builder below.
  s.neighbours = factory ? factory(s.states) : std::make_shared<ModuleNeighbours>(s.states);
  // Each hook closure copies this pointer, which keeps the neighbours alive for as long as the
  // builder or the app holds the hooks, even after Startup is gone.
  std::shared_ptr<Neighbours> n = s.neighbours;
  framework::Builder& b = s.builder;
  b.args(command_line);
  b.on_page_load([n](const framework::Window& w, const framework::PageLoadEvent& e) { on_document_page_load(*n, w, e); });
  b.manage(s.states.pending);
  b.manage(s.states.native_tabs);
  b.manage(s.states.recent_files);
  b.plugin(framework::single_instance_plugin(pending_documents::on_second_instance))
      .plugin(framework::dialog_plugin())
      .plugin(framework::fs_plugin())
      .plugin(framework::process_plugin())
      .plugin(framework::updater_plugin());
  b.manage(s.states.font_download_lock)
      .manage(s.states.profile_service)
      .manage(s.states.artifact_watch)
      .manage(s.states.document_windows);
  b.invoke_handler(commands::invoke_handler);
  // These two commands carry whole documents in their bodies, so each gets a limit of its own,
  // taken from the module that handles it.
  b.body_limit("print_document", printing::kMaxPrintDocumentBytes);
  b.body_limit("profile_service_upload", profile_service::kMaxUploadBytes);
  b.setup([n](framework::AppHandle& app) { return setup_desktop(n, app); });
  b.on_window_event([n](const framework::Window& w, framework::WindowEvent& e) { on_document_window_event(*n, w, e); });
  return s;
}

// ---- The process ---------------------------------------------------------------------------

namespace {

// Uses write() on a fixed text because memory has just run out and stdio might allocate. It must
// not return: operator new would call the handler again and again. The size leaves out the closing
// null byte.
[[noreturn]] void out_of_memory() {
  static constexpr char kText[] = "tarnwell-app: memory allocation failed\n";
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, kText, sizeof kText - 1);
  std::abort();
}

// SIGINT and SIGTERM end the application through its ordinary exit (handshake deleted, document
// service stopped). A terminal's Ctrl+C can reach the app twice at once (directly and through a
// wrapper script that forwards it), so only a signal that comes at least two seconds after the
// first ends the process at once, for an exit that hangs.
int g_signal_pipe[2] = {-1, -1};
// This type may be read and written in a signal handler without being seen half-changed; volatile
// makes each access a real one.
volatile sig_atomic_t g_signalled = 0;
timespec g_first_signal{};
constexpr time_t kForceAfterSeconds = 2;

// Runs in signal context, so it is limited to calls allowed there, and the exit itself is left to
// the watcher. Only the first signal writes a byte; later ones are either ignored or end the
// process.
void on_termination_signal(int sig) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  if (g_signalled) {
    // Whole seconds are compared: with the first signal in second 100, another in second 101 is
    // ignored and one in second 102 forces the end. The signal is blocked while its handler runs,
    // so the raised one takes effect, with the default action, as soon as the handler returns.
    if (now.tv_sec - g_first_signal.tv_sec >= kForceAfterSeconds) {
      ::signal(sig, SIG_DFL);
      ::raise(sig);
    }
    return;
  }
  // The time first, then the flag: whoever sees the flag sees the time.
  g_first_signal = now;
  // Keeps the compiler from moving the flag above the time. The handler needs no more than this
  // when it interrupts the thread that made these writes.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  g_signalled = 1;
  const char byte = 1;
  [[maybe_unused]] auto n = ::write(g_signal_pipe[1], &byte, 1);
}

// The handlers go in last, once the pipe and its reader exist. If either cannot be made, the
// function returns and leaves the signals' present handling as it is.
void end_on_termination_signals(const framework::AppHandle& app) {
  if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
  auto watcher = framework::spawn_thread({"signals", 0}, [app] {
    char byte = 0;
    // An interrupted read is tried again; any other result goes on to the exit. One byte is
    // enough, so the thread ends after asking once.
    while (::read(g_signal_pipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    app.exit(0);
  });
  if (!watcher) return;
  install_termination_signal_handlers();
}

}  // namespace

void install_termination_signal_handlers() {
  struct sigaction action {};
  action.sa_handler = on_termination_signal;
  // Each signal is held back while the other's handler runs, so a second one never interrupts
  // the first half-way.
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  // System calls that allow it are restarted after the handler instead of failing with EINTR in
  // code that does not expect it.
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

void install_out_of_memory_handler() { std::set_new_handler(out_of_memory); }

void answer_options(const std::vector<std::string>& args) {
  const config::BrandProfile& brand = config::brand_profile();
  const command_line::Reading reading =
      command_line::read(args, {brand.desktop_executable, brand.display_name, config::build::kVersionText});
  // Only Run comes back to the caller. Refused options are answered on standard error with a
  // status of their own, usage and version on standard output with status 0.
  if (reading.action == command_line::Action::Run) return;
  const bool refused = reading.action == command_line::Action::Refuse;
  std::FILE* out = refused ? stderr : stdout;
  std::fwrite(reading.text.data(), 1, reading.text.size(), out);
  std::fflush(out);
  std::exit(refused ? command_line::kRefusedStatus : 0);
}

// The options come first, so asking for the version opens no window and touches no state. The
// signal handlers wait until the app is built, because the watcher needs a handle to ask for the
// exit.
void run(std::vector<std::string> command_line) {
  answer_options(command_line);
  install_out_of_memory_handler();
  base::ignore_sigpipe();
  Startup startup = make_startup(command_line);
  startup.builder.backend(headless_requested() ? framework::BackendKind::Headless : framework::BackendKind::Gtk);
  config::AppContext context = config::build_context_or_exit(config::embedded_web_assets());
  // Copied out before the context is moved into build(), since the error message below still needs
  // the name.
  const std::string product_name = context.description.product_name;
  auto app = startup.builder.build(framework_context(std::move(context)));
  if (!app) framework::fatal_error("error while building " + product_name + ": " + app.error().message);
  end_on_termination_signals(app->handle());
  std::shared_ptr<Neighbours> n = startup.neighbours;
  app->run([n](framework::AppHandle& handle, framework::RunEvent& event) { on_run_event(*n, handle, event); });
}

}  // namespace host
