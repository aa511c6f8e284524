#pragma once
// The desktop host: start-up of tarnwell-app, its managed state objects, plugins and hooks, and
// the exit sequence. The hooks reach the neighbouring subsystems only through Neighbours, so
// each of them plugs in behind that interface without the hooks changing.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.hpp"
#include "src/host/framework_context.hpp"
#include "src/documents/artifact_watch.hpp"
#include "src/control/cli_control.hpp"
#include "src/windows/document_windows.hpp"
#include "src/fonts/font_downloads.hpp"
#include "src/windows/native_tabs.hpp"
#include "src/host/pending_documents.hpp"
#include "src/service_host/profile_service.hpp"
#include "src/documents/recent_files.hpp"

namespace config {
struct AppContext;
}

namespace host {

// The environment variable that selects the headless backend (windows as records, the page
// side driven by JSON lines on standard input and output): any value but "" and "0".
inline constexpr const char* kHeadlessVariable = "TARNWELL_HEADLESS";
bool headless_requested();


// Sent to a document window whose close is held back.
inline constexpr const char* kCloseRequestedEvent = "desktop:close-requested";

// The managed state objects, created once by start-up before any window or worker thread.
struct HostStates {
  std::shared_ptr<pending_documents::PendingDocuments> pending;
  std::shared_ptr<native_tabs::NativeTabs> native_tabs;
  std::shared_ptr<recent_files::RecentFiles> recent_files;
  std::shared_ptr<font_downloads::FontDownloadLock> font_download_lock;
  std::shared_ptr<profile_service::ProfileService> profile_service;
  std::shared_ptr<artifact_watch::ArtifactWatchState> artifact_watch;
  std::shared_ptr<document_windows::DocumentWindows> document_windows;
};

// The operations of the neighbouring subsystems that the hooks call. Hooks run on the main
// thread and call one operation at a time (refresh_ai_connections alone runs on the worker
// thread that setup starts); an operation takes and releases its own locks.
class Neighbours {
 public:
  virtual ~Neighbours() = default;
  // Agent control.
  virtual void clear_ai_resources() = 0;
  virtual void start_cli_control(framework::AppHandle& app) = 0;
  virtual void refresh_ai_connections(framework::AppHandle& app) = 0;
  virtual void renderer_reloaded(std::string_view label, std::string_view reason) = 0;
  virtual void remove_control_handshake(framework::AppHandle& app) = 0;
  // Document windows and native tabs.
  virtual base::Status create_main_window(framework::AppHandle& app) = 0;
  virtual bool window_close_approved(const framework::Window& window) = 0;
  virtual void forget_document_window(const framework::Window& window) = 0;
  virtual void forget_native_window(const framework::Window& window) = 0;
  virtual void note_window_focus(const framework::Window& window) = 0;
  // Local documents.
  virtual void unwatch_window_artifacts(const framework::Window& window) = 0;
  // Document service host.
  virtual void shutdown_document_service(framework::AppHandle& app) = 0;
};

// The neighbours as they are built: each operation calls its subsystem's module on the states.
class ModuleNeighbours : public Neighbours {
 public:
  explicit ModuleNeighbours(HostStates states) : states_(std::move(states)) {}

  void clear_ai_resources() override;
  void start_cli_control(framework::AppHandle& app) override;
  void refresh_ai_connections(framework::AppHandle& app) override;
  void renderer_reloaded(std::string_view label, std::string_view reason) override;
  void remove_control_handshake(framework::AppHandle& app) override;
  base::Status create_main_window(framework::AppHandle& app) override;
  bool window_close_approved(const framework::Window& window) override;
  void forget_document_window(const framework::Window& window) override;
  void forget_native_window(const framework::Window& window) override;
  void note_window_focus(const framework::Window& window) override;
  void unwatch_window_artifacts(const framework::Window& window) override;
  void shutdown_document_service(framework::AppHandle& app) override;

  const HostStates& states() const { return states_; }

 private:
  HostStates states_;
  // Registered by start_cli_control; read by the page-load hook. Main thread only.
  std::shared_ptr<cli_control::CliControlState> control_;
};

// The hooks.
base::Status setup_desktop(const std::shared_ptr<Neighbours>& neighbours, framework::AppHandle& app);
void on_document_page_load(Neighbours& neighbours, const framework::Window& window,
                           const framework::PageLoadEvent& event);
void on_document_window_event(Neighbours& neighbours, const framework::Window& window,
                              framework::WindowEvent& event);
void on_run_event(Neighbours& neighbours, framework::AppHandle& app, framework::RunEvent& event);

// Creates the state objects, the first pending documents being the command line after the
// program path.
HostStates create_states(const std::vector<std::string>& command_line);

using NeighboursFactory = std::function<std::shared_ptr<Neighbours>(const HostStates&)>;

struct Startup {
  framework::Builder builder;
  HostStates states;
  std::shared_ptr<Neighbours> neighbours;
};

// Steps 1 to 8 of start-up: a new builder with the page-load hook, the states registered in
// their order, the plugins, the dispatcher, the setup and window-event hooks. Without a
// factory the neighbours are ModuleNeighbours.
Startup make_startup(const std::vector<std::string>& command_line, const NeighboursFactory& factory = {});

// A command line that asks for the usage or the version, or names an unknown option, is
// answered here and the process ends (see command_line.hpp); otherwise this returns.
void answer_options(const std::vector<std::string>& args);

// Start-up with this process's command line (program path first), then the event loop, which
// ends the process. The options are answered first, before anything else starts.
[[noreturn]] void run(std::vector<std::string> command_line);

// A failed allocation: the report goes to standard error and the process aborts at once.
void install_out_of_memory_handler();

// SIGINT and SIGTERM end the app through its ordinary exit; each is blocked while the other's
// handler runs. run() installs them once the app is built.
void install_termination_signal_handlers();

}  // namespace host
