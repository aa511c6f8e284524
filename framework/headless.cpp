/*
 * Runs the framework without a display: windows are plain state in memory, and what would reach a
 * page, a dialog or the screen is written as JSON records to a sink. Commands come in as JSON,
 * either as lines on standard input or through headless::send, and are posted to the core so that
 * they run on its job queue, not on the caller's thread. Executing a command changes a window or
 * calls into the core as a real window system would, and failures come back as "error" records
 * carrying the command's id. With no sink set before init, the backend installs one that prints to
 * standard output and starts a reader thread. A Recorder supplies such a sink for use inside the
 * process, and pairs requests with their answers by id.
 */
#include "framework/headless.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <string>

#include "base/encoding.hpp"
#include "framework/core.hpp"
#include "framework/thread.hpp"

namespace framework {

namespace detail {

namespace {

using base::Json;


std::string origin_of(const std::string& url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return "";
  auto path = url.find_first_of("/?#", scheme_end + 3);
  return url.substr(0, path);
}

class HeadlessBackend;

// A window that is only its fields: setters store, getters return what was stored, and page-bound
// calls become records. The fields have no lock of their own. Driver commands write them directly
// from jobs posted to the core.
class HeadlessWindow : public WindowImpl {
 public:
  HeadlessWindow(Core& core, const WindowConfig& config, NewWindowHandler handler)
      : WindowImpl(core, config, std::move(handler)) {
    // Rounds to the nearest pixel, and turns zero and negative sizes into 0, since converting a
    // negative double to an unsigned type is undefined. 800.4 gives 800 and 800.5 gives 801.
    auto px = [](double v) { return static_cast<std::uint32_t>(v > 0 ? v + 0.5 : 0); };
    size = {px(config.width), px(config.height)};
    // Positions may be negative, so they skip px and are cut toward zero: -10.7 becomes -10.
    position = {static_cast<std::int32_t>(config.x.value_or(0)),
                static_cast<std::int32_t>(config.y.value_or(0))};
    title_ = config.title;
    visible = config.visible;
    maximized = config.maximized;
    fullscreen = config.fullscreen;
    decorated = config.decorations;
    resizable = config.resizable;
    always_on_top = config.always_on_top;
    content_protected = config.content_protected;
    // A minimum needs both dimensions; one alone is ignored.
    if (config.min_width && config.min_height) {
      min_size = PhysicalSize{px(*config.min_width), px(*config.min_height)};
    }
  }

  // Moves the input focus here (or away), raising the events the window system would.
  void focus(bool on);

  base::Status show() override {
    visible = true;
    return {};
  }
  base::Status hide() override {
    visible = false;
    // A hidden window cannot keep the focus. The check avoids a call that would change nothing.
    if (focused) focus(false);
    return {};
  }
  base::Status set_focus() override {
    if (!focused) focus(true);
    return {};
  }
  base::Status minimize() override {
    minimized = true;
    return {};
  }
  base::Status unminimize() override {
    minimized = false;
    return {};
  }
  base::Status maximize() override {
    maximized = true;
    return {};
  }
  base::Status unmaximize() override {
    maximized = false;
    return {};
  }
  base::Status destroy() override {
    // The loss of focus is reported while the core has not yet been told that the window is gone,
    // so the event still belongs to a window it knows.
    if (focused) focus(false);
    core().window_destroyed(*this);
    return {};
  }
  base::Status set_title(const std::string& t) override {
    title_ = t;
    return {};
  }
  base::Result<std::string> title() override { return title_; }
  // Clamps each dimension to the minimum separately: with a minimum of 400x150, a request for
  // 300x200 stores 400x200. It raises no Resized event; that comes from the driver's "resize" op.
  base::Status set_size(PhysicalSize s) override {
    if (min_size) {
      s.width = std::max(s.width, min_size->width);
      s.height = std::max(s.height, min_size->height);
    }
    size = s;
    return {};
  }
  base::Status set_min_size(std::optional<PhysicalSize> s) override {
    min_size = s;
    // Applies the new minimum to the current size at once, so a window that is now too small
    // grows. Clearing the minimum leaves the size alone.
    if (s) return set_size(size);
    return {};
  }
  base::Status set_position(PhysicalPosition p) override {
    position = p;
    return {};
  }
  base::Status set_fullscreen(bool on) override {
    fullscreen = on;
    return {};
  }
  base::Status set_always_on_top(bool on) override {
    always_on_top = on;
    return {};
  }
  base::Status set_decorations(bool on) override {
    decorated = on;
    return {};
  }
  base::Status set_resizable(bool on) override {
    resizable = on;
    return {};
  }
  // There is no pointer to follow, so a drag succeeds and moves nothing. The driver moves a window
  // with "move".
  base::Status start_dragging() override { return {}; }
  base::Status set_content_protected(bool on) override {
    content_protected = on;
    return {};
  }
  base::Result<bool> is_visible() override { return visible; }
  base::Result<bool> is_minimized() override { return minimized; }
  base::Result<bool> is_maximized() override { return maximized; }
  base::Result<bool> is_fullscreen() override { return fullscreen; }
  base::Result<bool> is_focused() override { return focused; }
  base::Result<bool> is_decorated() override { return decorated; }
  base::Result<bool> is_resizable() override { return resizable; }
  base::Result<bool> is_always_on_top() override { return always_on_top; }
  base::Result<PhysicalSize> inner_size() override { return size; }
  base::Result<PhysicalSize> outer_size() override { return size; }
  base::Result<PhysicalPosition> inner_position() override { return position; }
  base::Result<PhysicalPosition> outer_position() override { return position; }
  base::Result<double> scale_factor() override { return scale; }
  base::Result<std::uint64_t> native_handle() override {
    return base::fail("a headless window has no native handle");
  }
  // The script is recorded, not run, so nothing it would compute or send back happens by itself.
  // The driver has to play the page's part with "invoke".
  base::Status eval(const std::string& script) override {
    core().record(Json{{"type", "eval"}, {"window", label()}, {"script", script}});
    return {};
  }
  base::Status reload() override;
  base::Status toggle_devtools() override {
    if (!config().devtools) return base::fail("developer tools are disabled for this window");
    core().record(Json{{"type", "devtools"}, {"window", label()}});
    return {};
  }
  void dispatch_event(const std::string& event, const Json& payload) override {
    core().record(Json{{"type", "event"}, {"window", label()}, {"event", event},
                       {"payload", payload}});
  }

  // The state reported by the "windows" op. "minSize" is present only when a minimum is set.
  Json describe() const {
    Json j = {{"label", label()},
              {"title", title_},
              {"url", committed_url},
              {"visible", visible},
              {"focused", focused},
              {"minimized", minimized},
              {"maximized", maximized},
              {"fullscreen", fullscreen},
              {"decorated", decorated},
              {"resizable", resizable},
              {"alwaysOnTop", always_on_top},
              {"contentProtected", content_protected},
              {"size", {{"width", size.width}, {"height", size.height}}},
              {"position", {{"x", position.x}, {"y", position.y}}},
              {"scaleFactor", scale},
              {"pageReady", page_ready}};
    if (min_size) j["minSize"] = {{"width", min_size->width}, {"height", min_size->height}};
    return j;
  }

  // Runs a page load of `url`: started, then (with `finish`) finished.
  void load(const std::string& url, bool finish) {
    // The posted job owns a reference, so the window object outlives the wait in the queue even if
    // its other owners let go. The URL is copied into the job too, which lets callers pass
    // committed_url itself.
    auto self = std::static_pointer_cast<HeadlessWindow>(shared_from_this());
    Core& c = core();
    (void)c.post([self, url, finish] {
      // The window may have been destroyed between posting and running, and a destroyed window
      // must not report page loads.
      if (self->destroyed) return;
      // Committed before Started is raised, so that code reached from that stage already sees the
      // new URL.
      self->committed_url = url;
      self->core().page_load(*self, PageLoadEvent::Stage::Started, url);
      // Checked again because what Started sets off may destroy the window.
      if (finish && !self->destroyed) {
        self->core().page_load(*self, PageLoadEvent::Stage::Finished, url);
      }
    });
  }

  std::string title_;
  // The constructor overwrites most of these from the config. focused, minimized and scale keep
  // their defaults: a new window gets the focus only later, from the job that create_window posts.
  bool visible = true, focused = false, minimized = false, maximized = false;
  bool fullscreen = false, decorated = true, resizable = true, always_on_top = false;
  bool content_protected = false;
  PhysicalSize size;
  PhysicalPosition position;
  std::optional<PhysicalSize> min_size;
  double scale = 1.0;
};

base::Status HeadlessWindow::reload() {
  load(committed_url, true);
  return {};
}

// Keeps at most one window focused. Gaining the focus first takes it from the others, so their
// loss events come before this window's gain event. Asking for the state the window already has
// raises nothing.
void HeadlessWindow::focus(bool on) {
  if (on) {
    for (auto& w : core().all_windows()) {
      // The cast relies on the core holding only windows made by this backend.
      auto* other = static_cast<HeadlessWindow*>(w.get());
      if (other != this && other->focused) other->focus(false);
    }
  }
  if (focused == on) return;
  // Set before the event goes out, so that is_focused agrees with the event being handled.
  focused = on;
  WindowEvent event(WindowEvent::Kind::Focused);
  event.focused = on;
  core().window_event(*this, event);
}

// Driver commands read from a descriptor: JSON lines, each followed by the raw body that its
// "body_length" announces, when it has one. Plain read(2): a stdio lock held by a blocked reader
// would hold up exit and restart.
class DriverInput {
 public:
  struct Command {
    Json command;
    std::optional<std::string> body;
  };

  explicit DriverInput(int fd) : fd_(fd) {}

  // The next command (a line that is not JSON comes as the op "__malformed"), or nullopt at
  // the end of the input or when it cannot be read.
  std::optional<Command> next() {
    for (;;) {
      // Starts past both the consumed bytes and those known to hold no line feed. With "bc" left
      // over, searched_ is 2; once a read makes it "bcd\n", the search begins at 2 and finds the
      // end at 3.
      const std::size_t nl = pending_.find('\n', std::max(start_, searched_));
      if (nl == std::string::npos) {
        // Consumed bytes are dropped only when no complete line is left, so many short lines from
        // one read are served by moving start_, without shifting the buffer for each.
        pending_.erase(0, start_);
        start_ = 0;
        searched_ = pending_.size();
        // Bytes after the last line feed are not a command: at the end of the input they are
        // dropped.
        if (!fill(pending_)) return std::nullopt;
        continue;
      }
      // A view into pending_, valid only until the buffer next changes. It is therefore parsed, or
      // copied into the malformed command, before another read.
      std::string_view line(pending_.data() + start_, nl - start_);
      start_ = nl + 1;
      // Blank lines are skipped, including the lone carriage return that a CRLF line ending
      // leaves.
      if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
      auto parsed = base::json_read_strict(line);
      if (!parsed) return Command{Json{{"op", "__malformed"}, {"text", std::string(line)}}, std::nullopt};
      Command c{std::move(*parsed), std::nullopt};
      if (auto length = body_length(c.command)) {
        // The body starts right after the line feed, where start_ now points. It must be taken
        // before the next search, or its bytes would be read as commands.
        c.body = take(*length);
        // The input ended inside a body, so the command is dropped and reading stops.
        if (!c.body) return std::nullopt;
      }
      return c;
    }
  }

 private:
  // A body is at most this long; a longer announcement is refused by the command, and its
  // bytes are then read as lines.
  static constexpr std::uint64_t kMaxBody = std::uint64_t{1} << 30;

  // Gives nullopt both when no body is announced and when the announcement is unusable. invoke
  // tells them apart: the key present without a body is an error there.
  static std::optional<std::uint64_t> body_length(const Json& command) {
    if (!command.is_object()) return std::nullopt;
    auto it = command.find("body_length");
    if (it == command.end()) return std::nullopt;
    auto n = base::json_u64(*it);
    if (!n || *n > kMaxBody) return std::nullopt;
    return n;
  }

  // Appends what one read gives; false at the end of the input or on an error.
  bool fill(std::string& to) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      // A signal interrupted the read before any data came, which is neither an error nor the end
      // of the input.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      to.append(buf, static_cast<std::size_t>(n));
      return true;
    }
  }

  // The next `length` bytes: first what is buffered, the rest read straight into the body.
  std::optional<std::string> take(std::uint64_t length) {
    std::string body;
    const std::size_t buffered = std::min<std::size_t>(length, pending_.size() - start_);
    body.reserve(length);
    body.append(pending_, start_, buffered);
    start_ += buffered;
    body.resize(length);
    std::size_t have = buffered;
    while (have < length) {
      ssize_t n = ::read(fd_, body.data() + have, length - have);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      have += static_cast<std::size_t>(n);
    }
    return body;
  }

  int fd_;
  std::string pending_;
  std::size_t start_ = 0;
  // The bytes of `pending_` already searched for a line feed: a long line is scanned once, not
  // again with every read.
  std::size_t searched_ = 0;
};

// Drives the core's job queue from a condition variable in place of a window system's event loop.
// The mutex guards only woken_ and quit_, not the cursor or the dialog answers.
class HeadlessBackend : public Backend {
 public:
  explicit HeadlessBackend(Core& core) : core_(core) {}

  base::Status init() override {
    // A sink that is already set means the host process takes the records and sends the commands
    // itself, so standard input and output are left alone.
    if (!core_.headless_sink) start_stdio_driver();
    return {};
  }

  void wake() override {
    std::lock_guard lock(mutex_);
    // The flag makes the wake-up stick: a wake that comes while the loop is busy, or before it
    // waits, is found at the next wait. Several wakes merge into one drain.
    woken_ = true;
    cv_.notify_one();
  }

  void run_loop() override {
    std::unique_lock lock(mutex_);
    while (!quit_) {
      cv_.wait(lock, [&] { return woken_ || quit_; });
      // Quitting wins over a pending wake, so the loop ends without another drain.
      if (quit_) break;
      // Cleared before draining. If it were cleared afterwards, a wake for a job posted during the
      // drain could be lost and the job left waiting.
      woken_ = false;
      // Jobs run without the lock because they may call wake or quit_loop, which take the same
      // mutex and would deadlock.
      lock.unlock();
      core_.drain_posts();
      lock.lock();
    }
  }

  void quit_loop() override {
    std::lock_guard lock(mutex_);
    quit_ = true;
    cv_.notify_one();
  }

  base::Result<std::shared_ptr<WindowImpl>> create_window(const WindowConfig& config,
                                                          NewWindowHandler handler) override {
    auto w = std::make_shared<HeadlessWindow>(core_, config, std::move(handler));
    w->committed_url = "about:blank";
    std::string url = core_.resolve_url(config.url);
    // A weak reference, so the queued job does not keep a window alive that was dropped before its
    // first load.
    std::weak_ptr<HeadlessWindow> weak = w;
    // A window created hidden does not take the focus, even if the config asks for it.
    bool focus = config.visible && config.focus;
    (void)core_.post([weak, url, focus] {
      auto self = weak.lock();
      if (!self || self->destroyed) return;
      if (focus) self->focus(true);
      // load posts a further job, so the focus event is raised before the page's Started stage.
      self->load(url, true);
    });
    return std::shared_ptr<WindowImpl>(w);
  }

  base::Result<CursorPosition> cursor_position() override { return cursor; }

  base::Result<std::vector<Monitor>> monitors() override {
    return std::vector<Monitor>{primary()};
  }
  base::Result<std::optional<Monitor>> primary_monitor() override {
    return std::optional<Monitor>(primary());
  }
  std::string theme() override { return "light"; }
  bool headless() const override { return true; }

  // Records the request and answers it without a user: from the queue filled by "dialog_answer" if
  // it holds something, else with a default. An answer must be queued before its dialog opens; one
  // sent later goes to the next dialog.
  void show_dialog(const DialogRequest& r, WindowImpl* parent,
                   std::function<void(DialogAnswer)> done) override {
    // Indexed by the enum's numeric value, so the order here must match that of
    // DialogRequest::Kind.
    static const char* kinds[] = {"message", "open", "save"};
    Json rec = {{"type", "dialog"},
                {"kind", kinds[static_cast<int>(r.kind)]},
                {"window", parent != nullptr ? parent->label() : ""},
                {"title", r.title}};
    if (r.kind == DialogRequest::Kind::Message) {
      rec["message"] = r.message;
      rec["level"] = r.level;
      rec["buttons"] = r.buttons;
    } else {
      rec["defaultPath"] = r.default_path;
      rec["multiple"] = r.multiple;
      rec["directory"] = r.directory;
    }
    core_.record(rec);
    DialogAnswer answer;
    // Answers are used in order, one per dialog of either sort. A string is the button, or the
    // single chosen path; an array gives several paths, and entries that are not strings are
    // skipped. Another value, such as null, is used up too and leaves the answer empty.
    if (!answers.empty()) {
      Json a = std::move(answers.front());
      answers.pop_front();
      if (a.is_string()) {
        (r.kind == DialogRequest::Kind::Message ? answer.button : answer.paths.emplace_back()) =
            a.get<std::string>();
      } else if (a.is_array()) {
        for (const auto& p : a) {
          if (p.is_string()) answer.paths.push_back(p.get<std::string>());
        }
      }
    } else if (r.kind == DialogRequest::Kind::Message) {
      // The default takes the declining button where there is one: "ok" gives "Ok", "okCancel"
      // gives "Cancel", other sets give "No". A file dialog without a queued answer returns no
      // paths.
      answer.button = r.buttons == "ok" ? "Ok" : (r.buttons == "okCancel" ? "Cancel" : "No");
    }
    (void)core_.post([done = std::move(done), answer] { done(answer); });
  }

  CursorPosition cursor;
  std::deque<Json> answers;

 private:
  static Monitor primary() {
    Monitor m;
    m.name = "headless";
    m.size = {1920, 1080};
    m.work_size = {1920, 1080};
    return m;
  }

  void start_stdio_driver() {
    // Shared because the sink is a copyable function: its copies must use the same lock, or two
    // threads' records could mix within a line.
    auto out_mutex = std::make_shared<std::mutex>();
    core_.headless_sink = [out_mutex](const Json& record) {
      std::string line = base::json_compact(record);
      line.push_back('\n');
      std::lock_guard lock(*out_mutex);
      std::fwrite(line.data(), 1, line.size(), stdout);
      // Flushed after each record, since a pipe is otherwise fully buffered and the driver would
      // wait for an answer still held here.
      std::fflush(stdout);
    };
    AppHandle app = core_.handle();
    // Reading blocks, so it has its own thread. That thread only parses and posts; the commands
    // run from the core's queue.
    auto reader = spawn_thread({"driver-input", 0}, [app] {
      DriverInput input(0);
      while (auto next = input.next()) {
        // A failed send means the core no longer takes jobs, so the thread ends without asking for
        // an exit.
        if (!headless::send(app, std::move(next->command), std::move(next->body))) return;
      }
      // The end of the input asks the application to exit, so it does not outlive its driver.
      app.exit(0);
    });
    if (!reader) fatal_error("headless driver: " + reader.error().message);
  }

  Core& core_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool woken_ = false;
  bool quit_ = false;
};

// ---------------------------------------------------------------------------------------
// Driver commands

struct CommandError {
  std::string message;
};

// Returns a reference into cmd, so cmd must outlive the result. Asking for number_float accepts
// integers too: JSON 5 and 5.0 are stored as different types, and a driver may write either. The
// default second kind is one that parsed values do not have, so it matches nothing.
const Json& need(const Json& cmd, const char* key, Json::value_t kind1,
                 Json::value_t kind2 = Json::value_t::discarded) {
  auto it = cmd.find(key);
  if (it == cmd.end() || (it->type() != kind1 && it->type() != kind2 &&
                          !(kind1 == Json::value_t::number_float && it->is_number()))) {
    throw CommandError{std::string("\"") + key + "\" is missing or has the wrong type"};
  }
  return *it;
}

std::string text_of(const Json& cmd, const char* key) {
  return need(cmd, key, Json::value_t::string).get<std::string>();
}

// The fallback covers only a missing key. A key with a value of the wrong type is still an error.
double number_of(const Json& cmd, const char* key, std::optional<double> fallback = {}) {
  if (fallback && !cmd.contains(key)) return *fallback;
  return need(cmd, key, Json::value_t::number_float).get<double>();
}

std::shared_ptr<HeadlessWindow> window_of(Core& core, const Json& cmd) {
  std::string label = text_of(cmd, "window");
  auto w = core.find_window(label);
  if (!w) throw CommandError{"no window with the label " + label};
  return std::static_pointer_cast<HeadlessWindow>(w);
}

// Builds the answer to an "invoke", with the id the driver gave. Bytes travel as Base64 under
// "bytes", not "value", because JSON strings cannot carry arbitrary binary data.
Json reply_record(const Json& id, Reply reply) {
  Json rec = {{"type", "reply"}, {"id", id}};
  switch (reply.kind) {
    case Reply::Kind::Json:
      rec["ok"] = true;
      rec["value"] = std::move(reply.json);
      break;
    case Reply::Kind::Bytes:
      rec["ok"] = true;
      rec["bytes"] = base::base64_encode(reply.bytes);
      break;
    case Reply::Kind::Error:
      rec["ok"] = false;
      rec["error"] = std::move(reply.error);
      break;
  }
  return rec;
}

// Acts as the page calling a command: builds the headers and body a request would have and passes
// them to the core. The body comes from one of three places: raw bytes after the line, Base64 in
// "body", or "args" as JSON, which defaults to an empty object. The reply comes later, through the
// responder.
void invoke(Core& core, const Json& cmd, const Json& id, std::optional<std::string> raw_body) {
  auto window = window_of(core, cmd);
  std::string command = text_of(cmd, "command");
  Headers headers;
  // An explicit "origin" lets the driver pose as another page; otherwise it follows from the page
  // the window has committed.
  std::string origin = cmd.contains("origin") ? text_of(cmd, "origin") : origin_of(window->committed_url);
  if (!origin.empty()) headers.items.emplace_back("Origin", origin);
  base::Bytes body;
  if (raw_body && cmd.contains("body")) throw CommandError{"\"body\" and a raw body exclude each other"};
  // A usable length would have arrived with its bytes, so the key without a body means the reader
  // refused it: not a whole number, or above 1 GiB.
  if (!raw_body && cmd.contains("body_length")) {
    throw CommandError{"\"body_length\" must be a byte count of at most 1 GiB"};
  }
  if (raw_body) {
    body.assign(raw_body->begin(), raw_body->end());
    // Frees the first copy early, as a body can be as large as 1 GiB.
    raw_body.reset();
    headers.items.emplace_back("Content-Type", "application/octet-stream");
  } else if (cmd.contains("body")) {
    auto decoded = base::base64_decode_strict(text_of(cmd, "body"));
    if (!decoded) throw CommandError{"\"body\" is not Base64: " + decoded.error().message};
    body = std::move(*decoded);
    headers.items.emplace_back("Content-Type", "application/octet-stream");
  } else {
    Json args = cmd.contains("args") ? cmd["args"] : Json::object();
    const std::string text = base::json_compact(args);
    body.assign(text.begin(), text.end());
    headers.items.emplace_back("Content-Type", "application/json");
  }
  if (cmd.contains("headers")) {
    const Json& extra = need(cmd, "headers", Json::value_t::object);
    for (const auto& [k, v] : extra.items()) {
      if (!v.is_string()) throw CommandError{"header values must be strings"};
      // Appended after the headers set above, not replacing them, so an extra "Content-Type" makes
      // a second entry.
      headers.items.emplace_back(k, v.get<std::string>());
    }
  }
  std::size_t limit = core.body_limit(command);
  bool truncated = body.size() > limit;
  // One byte more than the limit is kept, so the size alone still shows the excess. With a limit
  // of 10, a body of 25 bytes is cut to 11 and truncated is true; one of exactly 10 passes whole.
  if (truncated) body.resize(limit + 1);
  // A reply may come long after this call. The weak reference lets the core go in the meantime,
  // and a reply that comes too late is dropped.
  std::weak_ptr<Core> weak = core.weak_from_this();
  Responder responder(command, [weak, id](Reply reply) {
    if (auto alive = weak.lock()) alive->record(reply_record(id, std::move(reply)));
  });
  core.handle_request(*window, command, std::move(headers), std::move(body), truncated, std::move(responder));
}

void execute(Core& core, const Json& cmd, std::optional<std::string> body) {
  // Read before anything can throw, so that an error record carries the id too. It is null when
  // the command has none or is not an object.
  Json id = cmd.is_object() && cmd.contains("id") ? cmd["id"] : Json(nullptr);
  try {
    if (!cmd.is_object()) throw CommandError{"a driver command must be a JSON object"};
    std::string op = text_of(cmd, "op");
    auto* backend = static_cast<HeadlessBackend*>(core.backend.get());
    // By now the reader has taken the body's bytes off the input, so refusing the command does not
    // put the following lines out of step.
    if (body && op != "invoke") throw CommandError{"only \"invoke\" takes a body"};
    if (op == "invoke") {
      invoke(core, cmd, id, std::move(body));
    } else if (op == "page_load") {
      auto w = window_of(core, cmd);
      std::string stage = text_of(cmd, "stage");
      std::string url = cmd.contains("url") ? text_of(cmd, "url") : w->committed_url;
      if (stage == "started") {
        // Stages given by hand run at once in this job, unlike "reload" and "navigate", which post
        // theirs. "started" commits the URL; "finished" ignores a given "url" and reports the
        // committed one.
        w->committed_url = url;
        core.page_load(*w, PageLoadEvent::Stage::Started, url);
      } else if (stage == "finished") {
        core.page_load(*w, PageLoadEvent::Stage::Finished, w->committed_url);
      } else {
        throw CommandError{"\"stage\" must be \"started\" or \"finished\""};
      }
    } else if (op == "reload") {
      window_of(core, cmd)->load(window_of(core, cmd)->committed_url, true);
    } else if (op == "navigate") {
      window_of(core, cmd)->load(core.resolve_url(text_of(cmd, "url")), true);
    } else if (op == "close") {
      core.request_close(*window_of(core, cmd));
    } else if (op == "focus") {
      bool on = cmd.contains("focused") ? need(cmd, "focused", Json::value_t::boolean).get<bool>() : true;
      window_of(core, cmd)->focus(on);
    } else if (op == "resize") {
      auto w = window_of(core, cmd);
      // Set directly, not through set_size, so the minimum is not applied: the driver states the
      // size the window now has, and the event reports it.
      w->size = {static_cast<std::uint32_t>(number_of(cmd, "width")),
                 static_cast<std::uint32_t>(number_of(cmd, "height"))};
      WindowEvent e(WindowEvent::Kind::Resized);
      e.size = w->size;
      core.window_event(*w, e);
    } else if (op == "move") {
      auto w = window_of(core, cmd);
      w->position = {static_cast<std::int32_t>(number_of(cmd, "x")),
                     static_cast<std::int32_t>(number_of(cmd, "y"))};
      WindowEvent e(WindowEvent::Kind::Moved);
      e.position = w->position;
      core.window_event(*w, e);
    } else if (op == "scale") {
      auto w = window_of(core, cmd);
      double factor = number_of(cmd, "factor");
      // Refuses zero and negative factors, which are no use as a scale. The stored pixel size is
      // not rescaled.
      if (!(factor > 0)) throw CommandError{"\"factor\" must be positive"};
      w->scale = factor;
      WindowEvent e(WindowEvent::Kind::ScaleFactorChanged);
      e.scale_factor = factor;
      core.window_event(*w, e);
    } else if (op == "minimize") {
      auto w = window_of(core, cmd);
      w->minimized = cmd.contains("minimized") ? need(cmd, "minimized", Json::value_t::boolean).get<bool>() : true;
    } else if (op == "drop") {
      auto w = window_of(core, cmd);
      std::vector<std::string> paths;
      // Required even when only "pathBytes" is of interest; an empty array will do. Entries are
      // checked before the core is called, so one bad entry means nothing is dropped.
      for (const auto& p : need(cmd, "paths", Json::value_t::array)) {
        if (!p.is_string()) throw CommandError{"\"paths\" must hold strings"};
        paths.push_back(p.get<std::string>());
      }
      // Paths as bytes, for names that are not UTF-8 text.
      if (cmd.contains("pathBytes")) {
        for (const auto& p : need(cmd, "pathBytes", Json::value_t::array)) {
          auto bytes = p.is_string() ? base::base64_decode_strict(p.get<std::string>()) : base::Result<base::Bytes>();
          if (!p.is_string() || !bytes) throw CommandError{"\"pathBytes\" must hold base64 text"};
          paths.emplace_back(bytes->begin(), bytes->end());
        }
      }
      core.files_dropped(*w, std::move(paths),
                         {static_cast<std::int32_t>(number_of(cmd, "x", 0)),
                          static_cast<std::int32_t>(number_of(cmd, "y", 0))});
    } else if (op == "window_open") {
      auto w = window_of(core, cmd);
      NewWindowRequest request;
      request.url = text_of(cmd, "url");
      auto fragment = request.url.find('#');
      std::string rest = request.url.substr(0, fragment);
      if (fragment != std::string::npos) request.fragment = request.url.substr(fragment + 1);
      auto query = rest.find('?');
      if (query != std::string::npos) {
        request.query = rest.substr(query + 1);
        rest.resize(query);
      }
      auto colon = rest.find(':');
      if (colon != std::string::npos) {
        request.scheme = rest.substr(0, colon);
        rest = rest.substr(colon + 1);
      }
      if (rest.starts_with("//")) {
        auto slash = rest.find('/', 2);
        request.host = rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
        rest = slash == std::string::npos ? "" : rest.substr(slash);
      }
      request.path = rest;
      if (cmd.contains("width") && cmd.contains("height")) {
        // Size and position are set only when both of their numbers are given.
        request.size = LogicalSize{number_of(cmd, "width"), number_of(cmd, "height")};
      }
      if (cmd.contains("x") && cmd.contains("y")) {
        request.position = LogicalPosition{number_of(cmd, "x"), number_of(cmd, "y")};
      }
      std::string url = request.url;
      core.new_window_request(*w, request, [&core, url](WindowConfig config) -> base::Result<Window> {
        // The page's URL replaces whatever the handler put in the config, so the window that opens
        // shows what was asked for.
        config.url = url;
        return core.create_window(std::move(config), {});
      });
    } else if (op == "dialog_answer") {
      backend->answers.push_back(cmd.contains("answer") ? cmd["answer"] : Json(nullptr));
    } else if (op == "cursor") {
      backend->cursor = {number_of(cmd, "x"), number_of(cmd, "y")};
    } else if (op == "windows") {
      Json list = Json::array();
      for (auto& w : core.all_windows()) {
        list.push_back(static_cast<HeadlessWindow*>(w.get())->describe());
      }
      core.record(Json{{"type", "windows"}, {"id", id}, {"windows", list}});
    } else if (op == "emit") {
      Json payload = cmd.contains("payload") ? cmd["payload"] : Json(nullptr);
      base::Status st = cmd.contains("window")
                            ? core.emit(text_of(cmd, "window"), text_of(cmd, "event"), payload, false)
                            : core.emit("", text_of(cmd, "event"), payload, true);
      if (!st) throw CommandError{st.error().message};
    } else if (op == "exit") {
      core.request_exit(static_cast<int>(number_of(cmd, "code", 0)), false);
    } else if (op == "ping") {
      // Recorded from a posted job, so a pong shows that the core is running its queue, not just
      // that the input was read.
      core.record(Json{{"type", "pong"}, {"id", id}});
    } else if (op == "__malformed") {
      throw CommandError{"not a JSON value: " + text_of(cmd, "text")};
    } else {
      throw CommandError{"unknown op \"" + op + "\""};
    }
  } catch (const CommandError& e) {
    // The command is given up at the point of the throw, and the driver goes on with the next one.
    core.record(Json{{"type", "error"}, {"id", id}, {"message", e.message}});
  }
}

}  // namespace

std::unique_ptr<Backend> make_headless_backend(Core& core) {
  return std::make_unique<HeadlessBackend>(core);
}

}  // namespace detail

namespace headless {

using base::Json;

// Can be called from a thread other than the loop's, as the reader thread does. Success means only
// that the command was queued; its own errors arrive later as records.
base::Status send(const AppHandle& app, Json command, std::optional<std::string> body) {
  auto core = app.core_ptr();
  // The body goes by a shared pointer: a posted job is a std::function, which copies.
  auto held = std::make_shared<std::optional<std::string>>(std::move(body));
  // The job holds the core, which therefore lives until the job has run. The body is moved out, so
  // the job is good for one run only.
  return core->post([core, command = std::move(command), held] { detail::execute(*core, command, std::move(*held)); });
}

// The sink shares ownership of the records, so it stays valid after the Recorder is gone. Each
// record is stored twice: all keeps the history, and open holds what no wait has claimed yet.
HeadlessSink Recorder::sink() {
  return [records = records_](const Json& record) {
    std::lock_guard lock(records->mutex);
    records->all.push_back(record);
    records->open.push_back(record);
    // Waiters look for different records, so waking just one might wake the wrong one.
    records->changed.notify_all();
  };
}

// Returns the oldest unclaimed match and removes it, so a record answers one wait only. Records
// that came before the call count too, and they are looked at even with a timeout of zero. match
// runs with the mutex held and must not call back into the Recorder.
std::optional<Json> Recorder::wait_for(const std::function<bool(const Json&)>& match,
                                       std::chrono::milliseconds timeout) {
  Records& r = *records_;
  std::unique_lock lock(r.mutex);
  // Fixed once, so records that do not match cannot stretch the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (auto it = r.open.begin(); it != r.open.end(); ++it) {
      if (match(*it)) {
        Json out = std::move(*it);
        r.open.erase(it);
        return out;
      }
    }
    if (r.changed.wait_until(lock, deadline) == std::cv_status::timeout) {
      // A last look, since a record may have arrived just as the time ran out.
      for (auto it = r.open.begin(); it != r.open.end(); ++it) {
        if (match(*it)) {
          Json out = std::move(*it);
          r.open.erase(it);
          return out;
        }
      }
      return std::nullopt;
    }
  }
}

std::optional<Json> Recorder::wait_type(std::string_view type, std::chrono::milliseconds timeout) {
  // The view is captured uncopied, which holds because wait_for is done with the function before
  // this returns.
  return wait_for([type](const Json& r) { return r.value("type", "") == type; }, timeout);
}

std::optional<Json> Recorder::request(const AppHandle& app, Json command,
                                      std::chrono::milliseconds timeout) {
  return request(app, std::move(command), std::nullopt, timeout);
}

// Sends a command under a fresh id, replacing one the caller set, and waits for a record with that
// id, be it an answer or an error. Ops that record nothing on success, such as "focus" or
// "resize", use up the whole timeout and give nullopt; so does a failed send, but at once.
std::optional<Json> Recorder::request(const AppHandle& app, Json command, std::optional<std::string> body,
                                      std::chrono::milliseconds timeout) {
  std::uint64_t id;
  {
    // The lock covers only the counter. wait_for takes the same mutex, so holding it further would
    // deadlock.
    std::lock_guard lock(records_->mutex);
    id = records_->next_id++;
  }
  command["id"] = id;
  if (!send(app, std::move(command), std::move(body))) return std::nullopt;
  return wait_for(
      [id](const Json& r) {
        auto it = r.find("id");
        return it != r.end() && *it == id && r.value("type", "") != "event";
      },
      timeout);
}

// A copy of the whole history, including records that waits have already claimed.
std::vector<Json> Recorder::all() const {
  std::lock_guard lock(records_->mutex);
  return records_->all;
}

}  // namespace headless

}  // namespace framework
