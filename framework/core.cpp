/*
 * Drives the application from its first window to its exit: it opens the configured windows, runs
 * the backend's loop, carries page requests to plugins or to the application's handler, and sends
 * events back to pages. Work from other threads enters through post and runs on the main thread in
 * drain_posts. A window counts from create_window until window_destroyed, which withdraws its
 * label, dropped paths and resources; when the last one goes, request_exit starts the exit and
 * finish_exit stops the loop. The queue, the managed states, the window registry and the resources
 * have their own mutexes, and hooks run with none of them held, so they may call back in.
 */
#include "framework/core.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "base/utf8.hpp"
#include "framework/thread.hpp"

namespace framework::detail {

using base::Json;

// The weak pointer is usable only if the Core is already owned by a shared_ptr when its windows
// are made. The counter is raised before it is read, so the first window gets instance 1, and a
// window that reuses an old label still gets a new number.
WindowImpl::WindowImpl(Core& core, WindowConfig config, NewWindowHandler handler)
    : on_new_window(std::move(handler)),
      core_(core),
      core_weak_(core.weak_from_this()),
      config_(std::move(config)),
      instance_(++core.window_instances) {}

// ---------------------------------------------------------------------------------------
// Resources

std::optional<std::uint32_t> Resources::add(std::uint64_t owner, std::shared_ptr<Resource> r) {
  std::lock_guard lock(mutex_);
  // A command may finish after its window has gone. Refusing here, under the same lock window_gone
  // takes, keeps a late resource from being stored with nobody left to close it.
  if (!open_windows_.contains(owner)) return std::nullopt;
  std::uint32_t rid = next_++;
  items_.emplace(rid, std::make_pair(owner, std::move(r)));
  return rid;
}

// A wrong owner and an unknown id give the same null: if window 3 holds id 7, get(4, 7) finds
// nothing. The returned pointer shares ownership, so a close on another thread does not destroy a
// resource in use.
std::shared_ptr<Resources::Resource> Resources::get(std::uint64_t owner, std::uint32_t rid) {
  std::lock_guard lock(mutex_);
  auto it = items_.find(rid);
  return it == items_.end() || it->second.first != owner ? nullptr : it->second.second;
}

bool Resources::close(std::uint64_t owner, std::uint32_t rid) {
  // Declared before the lock so that it is destroyed after the unlock: the resource's destructor
  // may be slow or call back into this class, and the mutex is not recursive.
  std::shared_ptr<Resource> gone;
  std::lock_guard lock(mutex_);
  auto it = items_.find(rid);
  if (it == items_.end() || it->second.first != owner) return false;
  gone = std::move(it->second.second);
  items_.erase(it);
  return true;
}

void Resources::close_owned_by(std::uint64_t owner) {
  // Collects the resources so that their destructors run after the lock is released, as in close.
  std::vector<std::shared_ptr<Resource>> gone;
  std::lock_guard lock(mutex_);
  for (auto it = items_.begin(); it != items_.end();) {
    if (it->second.first == owner) {
      gone.push_back(std::move(it->second.second));
      it = items_.erase(it);
    } else {
      ++it;
    }
  }
}

void Resources::window_opened(std::uint64_t owner) {
  std::lock_guard lock(mutex_);
  open_windows_.insert(owner);
}

// The owner is struck off first, so an add that comes between the two steps is refused instead of
// slipping in behind the sweep. The inner scope releases the mutex, which close_owned_by locks
// again.
void Resources::window_gone(std::uint64_t owner) {
  {
    std::lock_guard lock(mutex_);
    open_windows_.erase(owner);
  }
  close_owned_by(owner);
}

// ---------------------------------------------------------------------------------------
// Posting to the main thread

base::Status Core::post(std::function<void()> job) {
  bool wake = false;
  {
    std::lock_guard lock(posts_mutex_);
    if (posts_closed_) return base::fail("the event loop has ended");
    posts_.push_back(std::move(job));
    // One wake covers all jobs queued before the next drain: three posts in a row wake the backend
    // once. The call itself is made after the unlock, so the backend may take its own locks or
    // drain at once.
    if (!wake_pending_) {
      wake_pending_ = true;
      wake = true;
    }
  }
  if (wake && backend) backend->wake();
  return {};
}

// Takes the whole queue in one swap and runs it unlocked, so jobs may post. Such new jobs land in
// the emptied queue and, with wake_pending_ cleared in the same locked step, cause a fresh wake;
// they wait for the next drain, so a job that reposts itself cannot hold the loop here.
void Core::drain_posts() {
  std::deque<std::function<void()>> jobs;
  {
    std::lock_guard lock(posts_mutex_);
    jobs.swap(posts_);
    wake_pending_ = false;
  }
  for (auto& job : jobs) {
    job();
    // Frees what the job captured before the next one runs, rather than when the whole batch is
    // done.
    job = nullptr;
  }
}

// ---------------------------------------------------------------------------------------
// State

bool Core::manage(std::type_index type, std::shared_ptr<void> state) {
  std::lock_guard lock(state_mutex_);
  // emplace leaves an existing entry alone: the first state of a type stays, and a second manage
  // for that type returns false.
  return states_.emplace(type, std::move(state)).second;
}

std::shared_ptr<void> Core::state(std::type_index type) {
  std::lock_guard lock(state_mutex_);
  auto it = states_.find(type);
  return it == states_.end() ? nullptr : it->second;
}

bool Core::is_own_url(std::string_view url) const {
  std::string origin = own_origin();
  if (!url.starts_with(origin)) return false;
  if (url.size() == origin.size()) return true;
  char next = url[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

std::string Core::resolve_url(const std::string& url) const {
  auto colon = url.find(':');
  auto slash = url.find('/');
  if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) return url;
  std::string path = url;
  while (path.starts_with('/')) path.erase(0, 1);
  return own_origin() + "/" + path;
}

std::size_t Core::body_limit(std::string_view command) const {
  auto it = body_limits.find(command);
  return it == body_limits.end() ? default_body_limit : it->second;
}

// ---------------------------------------------------------------------------------------
// Windows

std::shared_ptr<WindowImpl> Core::find_window(std::string_view label) const {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

// Returns a snapshot that shares ownership, so a caller can destroy windows while going through it
// although that changes the registry.
std::vector<std::shared_ptr<WindowImpl>> Core::all_windows() const {
  std::lock_guard lock(windows_mutex_);
  std::vector<std::shared_ptr<WindowImpl>> out;
  for (const auto& [label, w] : windows_) out.push_back(w);
  return out;
}

std::string Core::focused_label() const {
  std::lock_guard lock(windows_mutex_);
  return focused_;
}

base::Result<Window> Core::create_window(WindowConfig config, NewWindowHandler on_new_window) {
  if (!valid_label(config.label)) {
    return base::fail("invalid window label `" + config.label +
                      "`: use letters, digits and - / : _");
  }
  if (exiting_) return base::fail("the application is exiting");
  if (find_window(config.label)) {
    return base::fail("a window with the label `" + config.label + "` already exists");
  }
  auto impl = backend->create_window(config, std::move(on_new_window));
  if (!impl) return std::unexpected(impl.error());
  // The instance is opened for resources before the window can be found by label, so whoever finds
  // it in the registry can already add resources for it.
  resources.window_opened((*impl)->instance());
  {
    std::lock_guard lock(windows_mutex_);
    windows_.emplace((*impl)->label(), *impl);
  }
  Json rec = {{"type", "window_created"}, {"label", (*impl)->label()}};
  record(rec);
  return Window(*impl);
}

void Core::window_destroyed(WindowImpl& window) {
  if (window.destroyed) return;
  // Set before anything else, so a second report, or a hook below that reaches this window again,
  // stops at the check above.
  window.destroyed = true;
  // The registry may hold the last reference. This one keeps the window alive through the erase
  // and the hooks below.
  auto self = window.shared_from_this();
  bool none_left = false;
  {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(window.label());
    // The label alone does not prove that the entry is this window, so the pointer is compared
    // too; another window under the same label keeps its entry and its dropped paths.
    if (it != windows_.end() && it->second.get() == &window) {
      windows_.erase(it);
      // What was dropped on this window goes with it: a later window of the same label saw none of it.
      dropped_.erase(window.label());
    }
    if (focused_ == window.label()) focused_.clear();
    none_left = windows_.empty();
  }
  resources.window_gone(window.instance());
  window.pending_events.clear();
  record(Json{{"type", "window_destroyed"}, {"label", window.label()}});
  WindowEvent event(WindowEvent::Kind::Destroyed);
  Window handle(self);
  if (window_event_hook) window_event_hook(handle, event);
  for (auto& p : plugins) p->on_window_event(handle, event);
  // Closing the last window asks for an exit without a code, which a hook can still prevent.
  // During an exit already under way exiting_ is set, so the windows it destroys do not ask again.
  if (none_left && running_ && !exiting_) request_exit(std::nullopt, false);
}

void Core::request_close(WindowImpl& window) {
  if (window.destroyed) return;
  auto self = window.shared_from_this();
  WindowEvent event(WindowEvent::Kind::CloseRequested);
  Window handle(self);
  if (window_event_hook) window_event_hook(handle, event);
  for (auto& p : plugins) p->on_window_event(handle, event);
  record(Json{{"type", "close_requested"},
              {"label", window.label()},
              {"prevented", event.close_prevented()}});
  // The hook and the plugins all see the event before the decision, and one of them may have
  // destroyed the window itself, so both conditions are checked. The reference taken above keeps
  // the window valid for that check.
  if (!event.close_prevented() && !window.destroyed) {
    if (auto st = window.destroy(); !st) {
      std::fprintf(stderr, "framework: could not close %s: %s\n", window.label().c_str(),
                   st.error().message.c_str());
    }
  }
}

void Core::window_event(WindowImpl& window, WindowEvent& event) {
  if (window.destroyed) return;
  if (event.kind == WindowEvent::Kind::Focused) {
    std::lock_guard lock(windows_mutex_);
    if (event.focused) {
      focused_ = window.label();
    } else if (focused_ == window.label()) {
      // Cleared only while this window is the one recorded: if the gain of window B is reported
      // before the loss of window A, A's late report must not wipe out B.
      focused_.clear();
    }
  }
  Window handle(window.shared_from_this());
  if (window_event_hook) window_event_hook(handle, event);
  for (auto& p : plugins) p->on_window_event(handle, event);
}

void Core::page_load(WindowImpl& window, PageLoadEvent::Stage stage, const std::string& url) {
  if (window.destroyed) return;
  bool started = stage == PageLoadEvent::Stage::Started;
  if (started) {
    window.page_ready = false;
    // The page that held these resource ids is being replaced, and the new one shares its window
    // instance, so without this it would inherit them.
    resources.close_owned_by(window.instance());
  } else {
    // Must be set before the queue is delivered, or deliver would put the events straight back
    // into it. The queue is moved out first, so the loop does not walk a container that deliver
    // may change.
    window.page_ready = true;
    auto pending = std::move(window.pending_events);
    window.pending_events.clear();
    for (auto& [name, payload] : pending) deliver(window, name, payload);
  }
  record(Json{{"type", "page_load"},
              {"window", window.label()},
              {"stage", started ? "started" : "finished"},
              {"url", url}});
  PageLoadEvent event{stage, url};
  Window handle(window.shared_from_this());
  if (page_load_hook) page_load_hook(handle, event);
  for (auto& p : plugins) p->on_page_load(handle, event);
}

void Core::files_dropped(WindowImpl& window, std::vector<std::string> paths,
                         PhysicalPosition position) {
  if (window.destroyed) return;
  {
    // Recorded before the handlers and the page hear of the drop, so a was_dropped check made in
    // answer to it succeeds. Paths that cannot be made canonical are not recorded, though they are
    // still reported. The set grows with each drop until the window is destroyed.
    std::lock_guard lock(windows_mutex_);
    auto& set = dropped_[window.label()];
    for (const auto& p : paths) {
      if (auto canon = FsScope::canonical(p)) set.insert(*canon);
    }
  }
  WindowEvent event(WindowEvent::Kind::DragDrop);
  event.paths = paths;
  event.position = position;
  window_event(window, event);
  // A page names files by text: a path that is not UTF-8 text cannot be named, and written as
  // text it would name another file. It is listed apart, shown with its bytes as \xNN.
  Json named = Json::array(), unnamed = Json::array();
  for (const auto& p : paths) {
    if (base::utf8_valid(p)) {
      named.push_back(p);
    } else {
      unnamed.push_back(base::utf8_escaped(p));
    }
  }
  Json payload = {{"paths", std::move(named)}, {"position", {{"x", position.x}, {"y", position.y}}}};
  if (!unnamed.empty()) payload["invalidPaths"] = std::move(unnamed);
  deliver(window, "bridge://drag-drop", payload);
}

bool Core::was_dropped(std::string_view label, const std::filesystem::path& path) const {
  // Both sides are compared in canonical form, so another spelling of a dropped path matches. A
  // path that cannot be made canonical counts as not dropped.
  auto canon = FsScope::canonical(path);
  if (!canon) return false;
  std::lock_guard lock(windows_mutex_);
  auto it = dropped_.find(label);
  return it != dropped_.end() && it->second.contains(*canon);
}

NewWindowResponse Core::new_window_request(
    WindowImpl& opener, const NewWindowRequest& request,
    std::function<base::Result<Window>(WindowConfig)> create) {
  Json rec = {{"type", "new_window"}, {"window", opener.label()}, {"url", request.url}};
  // Refusal is the starting point: with no handler on the opener the request is denied.
  NewWindowResponse response = NewWindowResponse::deny();
  if (opener.on_new_window) {
    NewWindowContext context;
    context.create_ = create;
    response = opener.on_new_window(Window(opener.shared_from_this()), request, context);
  }
  if (response.kind == NewWindowResponse::Kind::Allow) {
    WindowConfig config;
    // The counter rises even if the creation then fails, so labels run popup-1, popup-2 and a
    // number is not used twice. A failed creation turns the answer into a refusal.
    config.label = "popup-" + std::to_string(++popup_counter_);
    config.title = request.url;
    if (request.size) {
      config.width = request.size->width;
      config.height = request.size->height;
    }
    auto w = create(config);
    response = w ? NewWindowResponse::created(*w) : NewWindowResponse::deny();
  }
  // A handler may answer Create without supplying a window; that becomes a refusal, so a Create
  // answer returned from here carries a window.
  if (response.kind == NewWindowResponse::Kind::Create && !response.window) {
    response = NewWindowResponse::deny();
  }
  rec["response"] = response.kind == NewWindowResponse::Kind::Create ? "create" : "deny";
  if (response.window) rec["label"] = response.window->label();
  record(rec);
  return response;
}

// ---------------------------------------------------------------------------------------
// Events

namespace {

bool valid_event_name(std::string_view name) { return valid_label(name); }

}  // namespace

base::Status Core::emit(std::string_view label, std::string_view event, const Json& payload,
                        bool to_all) {
  if (!valid_event_name(event)) {
    return base::fail("invalid event name `" + std::string(event) +
                      "`: use letters, digits and - / : _");
  }
  // Checked now so that the caller learns of a wrong label at once. The posted job looks the label
  // up again, because the window may be gone, or replaced under that label, by the time it runs;
  // finding none, it does nothing. With to_all the label is ignored.
  if (!to_all && !find_window(label)) {
    return base::fail("no window with the label " + std::string(label));
  }
  auto self = shared_from_this();
  // The label and the event name are copied into strings because the views may not outlive this
  // call, while the job runs later.
  return post([self, label = std::string(label), event = std::string(event), payload, to_all] {
    if (to_all) {
      for (auto& w : self->all_windows()) self->deliver(*w, event, payload);
    } else if (auto w = self->find_window(label)) {
      self->deliver(*w, event, payload);
    }
  });
}

void Core::deliver(WindowImpl& window, const std::string& event, const Json& payload) {
  constexpr std::size_t kMaxPending = 1024;
  if (window.destroyed) return;
  if (!window.page_ready) {
    // Bounds the memory of a page that does not finish loading. With 1024 events waiting, the next
    // one pushes out the oldest, so the page later receives the newest 1024 in their order.
    if (window.pending_events.size() >= kMaxPending) {
      std::fprintf(stderr, "framework: %s is not ready; dropped its oldest queued event %s\n",
                   window.label().c_str(), window.pending_events.front().first.c_str());
      window.pending_events.pop_front();
    }
    window.pending_events.emplace_back(event, payload);
    return;
  }
  window.dispatch_event(event, payload);
}

// ---------------------------------------------------------------------------------------
// The command bridge

void Core::handle_request(WindowImpl& window, std::string command, Headers headers,
                          base::Bytes body, bool truncated, Responder responder) {
  Invoke call;
  call.command = std::move(command);
  call.headers = std::move(headers);
  call.window_label = window.label();
  call.window_instance = window.instance();
  call.page_url = window.committed_url;
  if (const std::string* origin = call.headers.get("Origin")) call.origin = *origin;
  // Both the request's Origin and the page the window has committed must be the own content;
  // either one alone does not grant it. route relies on this flag for the application's commands.
  call.own_content = call.origin == own_origin() && is_own_url(call.page_url);
  call.responder = std::move(responder);
  call.core = shared_from_this();
  const std::string* type = call.headers.get("Content-Type");
  // A prefix match, so "application/json; charset=utf-8" counts too. Any other type, or none,
  // makes the call binary.
  if (type != nullptr && type->starts_with("application/json")) {
    // Cut-off JSON is refused here, whereas a cut-off binary body is passed on with its flag set
    // for the command to judge.
    if (truncated) {
      call.responder.error("the arguments of command " + call.command + " are too large");
      return;
    }
    if (body.empty()) {
      call.args = Json::object();
    } else {
      auto parsed =
          base::json_read_strict(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
      if (!parsed) {
        call.responder.error("invalid JSON arguments for command " + call.command + ": " +
                             parsed.error().message);
        return;
      }
      call.args = std::move(*parsed);
    }
  } else {
    call.binary = true;
    call.body = std::move(body);
    call.body_truncated = truncated;
  }
  route(std::move(call));
}

void Core::route(Invoke call) {
  // Copied first because the call is handed on below and whoever takes it may move its responder
  // out; the error paths still need one.
  Responder responder = call.responder;
  const std::string& name = call.command;
  if (name.starts_with("plugin:")) {
    AccessRequest request{name, call.window_label, call.window_label, call.own_content,
                          call.origin};
    base::Status admitted =
        access ? access(request) : base::Status(base::fail(access_refusal_text(name)));
    if (!admitted) {
      responder.error(admitted.error().message);
      return;
    }
    std::string_view plugin_name, command;
    if (!split_plugin_command(name, plugin_name, command)) {
      responder.error(not_found_text(name));
      return;
    }
    for (auto& p : plugins) {
      if (p->name() == plugin_name) {
        p->invoke(command, call);
        return;
      }
    }
    responder.error(not_found_text(name));
    return;
  }
  // Commands without the "plugin:" prefix do not pass through the access check; they are open to
  // the own content alone.
  if (!call.own_content) {
    responder.error(access_refusal_text(name));
    return;
  }
  // name refers into the call, which the handler may move from, so the text for a possible error
  // is copied beforehand.
  std::string copy = name;
  if (!invoke_handler || !invoke_handler(call)) responder.error(not_found_text(copy));
}

// ---------------------------------------------------------------------------------------
// The run

int Core::run(RunEventHook hook) {
  // Must come first: on_main_thread compares with this id, and run_on_main would otherwise post to
  // a loop that is not running yet and wait for it.
  set_main_thread();
  run_event_hook = std::move(hook);
  running_ = true;
  AppHandle app = handle();
  for (const auto& entry : config.windows) {
    if (!entry.create) continue;
    if (auto w = create_window(entry, {}); !w) {
      fatal_error("Failed to setup app: could not create the window " + entry.label + ": " +
                  w.error().message);
    }
  }
  if (setup_hook) {
    if (auto st = setup_hook(app); !st) {
      fatal_error("Failed to setup app: error encountered during setup hook: " +
                  st.error().message);
    }
  }
  // The setup hook, or the closing of the last window during setup, may already have begun an
  // exit; then Ready is not announced.
  if (!exiting_) {
    RunEvent ready(RunEvent::Kind::Ready, std::nullopt);
    if (run_event_hook) run_event_hook(app, ready);
    record(Json{{"type", "ready"}});
  }
  // Tests finished_, not exiting_: an exit still waiting for running tasks needs the loop to
  // receive its finish_exit job, whereas after finish_exit the quit has already been asked for and
  // nothing would end a loop started now.
  if (!finished_) backend->run_loop();
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(posts_mutex_);
    // Closing and emptying the queue in one locked step leaves no gap in which a job could be
    // accepted and then forgotten.
    posts_closed_ = true;
    dropped.swap(posts_);
  }
  // Destroying the unrun jobs breaks their promises, which wakes threads blocked in run_on_main
  // with an error instead of leaving them waiting. It is done unlocked, since a destructor may
  // call post.
  dropped.clear();
  running_ = false;
  record(Json{{"type", "exit"}, {"code", exit_code_}, {"restart", restart_}});
  if (restart_) {
    // A successful exec replaces the process without flushing stdio buffers, so pending output
    // would be lost.
    std::fflush(stdout);
  std::fflush(stderr);
    auto st = reexec_self(args);
    fatal_error("failed to restart: " + st.error().message);
  }
  return exit_code_;
}

void Core::request_exit(std::optional<int> code, bool restart) {
  if (exiting_) return;
  AppHandle app = handle();
  // A restart skips the ExitRequested event and so cannot be prevented; a plain exit can, and then
  // no state has changed and a later request starts afresh.
  if (!restart) {
    RunEvent requested(RunEvent::Kind::ExitRequested, code);
    if (run_event_hook) run_event_hook(app, requested);
    if (requested.exit_prevented()) return;
  }
  // Set before the windows are destroyed, so that window_destroyed does not request another exit
  // and create_window refuses new windows from here on.
  exiting_ = true;
  restart_ = restart;
  exit_code_ = code.value_or(0);
  for (auto& w : all_windows()) {
    if (!w->destroyed) (void)w->destroy();
  }
  for (auto& p : plugins) p->on_exiting(app);
  // Commands still running (a store being written, an upload on its way to a service) end
  // before the exit steps, which may stop what they need. The loop keeps running meanwhile, so
  // a task that posts to the main thread or waits for it gets its answer.
  std::shared_ptr<RuntimeWork> work = runtime.work();
  if (work->running() == 0) {
    finish_exit();
    return;
  }
  // The waiting thread holds the work itself but the Core only weakly, so it does not prolong the
  // Core's life. It posts finish_exit back because hooks, plugins and the loop belong to the main
  // thread.
  std::weak_ptr<Core> weak = weak_from_this();
  const std::chrono::milliseconds grace = exit_grace;
  auto waiter = spawn_thread({"exit-wait", 0}, [weak, work, grace] {
    if (!work->wait_idle(std::chrono::steady_clock::now() + grace)) {
      std::fprintf(stderr, "framework: gave up waiting for running tasks at exit after %lld ms (%zu still running)\n",
                   static_cast<long long>(grace.count()), work->running());
    }
    if (auto core = weak.lock()) {
      (void)core->post([weak] {
        if (auto alive = weak.lock()) alive->finish_exit();
      });
    }
  });
  if (!waiter) {
    std::fprintf(stderr, "framework: cannot wait for running tasks at exit: %s\n", waiter.error().message.c_str());
    // With no thread to wait on, the exit goes ahead at once rather than blocking the main thread
    // that running tasks may need.
    finish_exit();
  }
}

void Core::finish_exit() {
  if (finished_) return;
  // Set before the hooks, so that the exit steps run once even if one of them leads back here. The
  // loop is told to quit last, after the plugins have seen on_exit.
  finished_ = true;
  AppHandle app = handle();
  RunEvent exit(RunEvent::Kind::Exit, exit_code_);
  if (run_event_hook) run_event_hook(app, exit);
  for (auto& p : plugins) p->on_exit(app);
  backend->quit_loop();
}

namespace {
// The program's path as this process started. An update may replace the program's folder while
// it runs, taking the running file away with the old folder: a restart starts what stands at
// this path then, the new program.
const std::string g_started_program = [] {
  std::error_code ec;
  // Read at start because Linux appends " (deleted)" to this link's target once the file is
  // removed. On failure the string is empty and reexec_self goes straight to its fallback.
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}();
}  // namespace

base::Status reexec_self(const std::vector<std::string>& args) {
  if (args.empty()) return base::fail("the command line is unknown");
  std::vector<char*> argv;
  // The pointers borrow from args, which must stay unchanged until the exec. execv does not write
  // to them; its signature merely lacks the const, and it needs the closing null.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // execv returns only on failure, so reaching the next call means the remembered path could not
  // be started; the running image itself is then tried, and the error returned is the one from
  // that last attempt.
  if (!g_started_program.empty()) ::execv(g_started_program.c_str(), argv.data());
  ::execv("/proc/self/exe", argv.data());
  return base::fail_errno("cannot start the program again");
}

}  // namespace framework::detail
