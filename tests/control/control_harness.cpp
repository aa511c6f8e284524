// A stand-in application for the control endpoint: the real endpoint, routing and commands,
// with scripted document windows instead of web views.
//
//   control_harness [--window LABEL=answer|silent|reload]... [--focused LABEL] [--front LABEL]
//                   [--unavailable LABEL] [--undeclared LABEL] [--driven] [--lifetime SECONDS]
//                   [--first-bytes SECONDS]
//
// Without --window there is one window "main" that answers. Every window stands for a page that
// has loaded and declared itself (cli_control_status) when it opens, but those named with
// --undeclared, whose pages declare themselves only with the driver's "status LABEL"; a focus
// query about such a window is printed, {"type":"focus","window":...}, so a test sees the
// request that waits for it. Each window script:
//   answer  answers every "cli-control:request" with ok true (or with params.reply when the
//           request carries one), through cli_control_respond on the main thread;
//   silent  never answers;
//   reload  starts loading its page again when a request arrives (the request then fails).
// Everything the endpoint does to the app is printed on standard output as JSON lines:
//   {"type":"ready"}, {"type":"event",...}, {"type":"grant",...}, {"type":"reply",...}.
// With --driven, standard input takes commands, one per line:
//   status LABEL | reload LABEL | respond LABEL ID JSON | script LABEL SCRIPT | moving LABEL on|off
//   | focus LABEL|none | open LABEL | close LABEL | quit
// and its end quits. Otherwise the harness runs until SIGTERM or SIGINT, or --lifetime passes
// (120 s by default), like an app started by `tarnwell`. Quitting deletes the handshake file.
// --first-bytes widens the time a connection has for its first bytes (never past the receive
// timeout), so a test can watch connections hold their places.

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/process.hpp"
#include "src/control/cli_control.hpp"
#include "src/control/renderer_status.hpp"

namespace {

using base::Json;
using cli_control::CliControlState;

std::mutex output_mutex;

void emit_line(const Json& value) {
  std::lock_guard<std::mutex> hold(output_mutex);
  std::string line = base::json_compact(value) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// The main thread's task queue.
class MainThread {
 public:
  void post(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
  }
  void quit() {
    post([this] { running_ = false; });
  }
  void run(std::chrono::seconds lifetime) {
    const auto end = std::chrono::steady_clock::now() + lifetime;
    while (running_) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> hold(mutex_);
        if (!ready_.wait_until(hold, end, [&] { return !tasks_.empty(); })) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  bool running_ = true;
};

struct Window {
  std::string label;
  std::string script;
};

class HarnessHost : public cli_control::ControlHost {
 public:
  explicit HarnessHost(MainThread& main) : main_(main) {}

  std::shared_ptr<CliControlState> state;

  // The model, changed by the driver on the main thread.
  std::mutex mutex;
  std::vector<Window> windows;
  std::optional<std::string> focused;
  std::optional<std::string> front;
  std::set<std::string> moving;
  std::set<std::string> undeclared;

  std::vector<std::string> open_window_labels() override {
    std::lock_guard<std::mutex> hold(mutex);
    std::vector<std::string> labels;
    for (const auto& w : windows) labels.push_back(w.label);
    return labels;
  }

  // Asked of the main thread, as the framework does.
  base::Result<bool> window_has_focus(const std::string& label) override {
    auto answer = std::make_shared<std::promise<base::Result<bool>>>();
    auto future = answer->get_future();
    main_.post([this, label, answer] {
      std::lock_guard<std::mutex> hold(mutex);
      if (!find(label)) {
        answer->set_value(base::fail("no window labelled " + label));
      } else {
        if (undeclared.contains(label)) emit_line(Json{{"type", "focus"}, {"window", label}});
        answer->set_value(focused == label);
      }
    });
    return future.get();
  }

  std::optional<std::string> focus_order_front() override {
    std::lock_guard<std::mutex> hold(mutex);
    return front;
  }

  bool window_moving_tab(const std::string& label) override {
    std::lock_guard<std::mutex> hold(mutex);
    return moving.contains(label);
  }

  std::optional<std::string> find_tab_window(const std::string& tab_id) override {
    // Each window holds one tab named "tab-" and its label.
    std::lock_guard<std::mutex> hold(mutex);
    for (const auto& w : windows) {
      if (tab_id == "tab-" + w.label) return w.label;
    }
    return std::nullopt;
  }

  base::Status emit_to_window(const std::string& label, std::string_view event, std::string_view payload_json) override {
    std::string script;
    {
      std::lock_guard<std::mutex> hold(mutex);
      const Window* w = find(label);
      if (w == nullptr) return base::fail("no window labelled " + label);
      script = w->script;
    }
    Json payload = Json::parse(payload_json);
    emit_line(Json{{"type", "event"}, {"window", label}, {"event", std::string(event)}, {"payload", payload},
                   {"raw", std::string(payload_json)}});
    if (event != cli_control::kControlRequestEvent) return {};
    main_.post([this, label, script, payload] { on_request(label, script, payload); });
    return {};
  }

  base::Result<std::string> allow_file(const std::string& path) override {
    emit_line(Json{{"type", "grant"}, {"path", path}});
    return path;
  }

  const Window* find(const std::string& label) const {
    for (const auto& w : windows) {
      if (w.label == label) return &w;
    }
    return nullptr;
  }

 private:
  void on_request(const std::string& label, const std::string& script, const Json& payload) {
    const std::string id = payload["id"].get<std::string>();
    if (script == "silent") return;
    if (script == "reload") {
      cli_control::renderer_reloaded(state.get(), label, cli_control::kRendererReloadedMessage);
      emit_line(Json{{"type", "reloaded"}, {"window", label}});
      return;
    }
    cli_protocol::Response response;
    const Json& params = payload["params"];
    if (params.is_object() && params.contains("reply")) {
      auto scripted = cli_protocol::deserialize_response(&params["reply"]);
      if (!scripted) {
        emit_line(Json{{"type", "reply"}, {"command", "respond"}, {"ok", false}, {"error", scripted.error().message}});
        return;
      }
      response = std::move(*scripted);
    } else {
      response.ok = true;
      response.data = Json{{"protocolVersion", 3},       {"busy", false},     {"activeTab", "tab-" + label},
                           {"tabs", Json::array({Json{{"id", "tab-" + label}}})}, {"window", label}, {"request", payload}};
    }
    report("respond", cli_control::cli_control_respond(*state, label, id, std::move(response)));
  }

 public:
  void report(const char* command, const base::Result<std::string>& result) {
    if (result) {
      emit_line(Json{{"type", "reply"}, {"command", command}, {"ok", true}, {"value", Json::parse(*result)}});
    } else {
      emit_line(Json{{"type", "reply"}, {"command", command}, {"ok", false}, {"error", result.error().message}});
    }
  }

 private:
  MainThread& main_;
};

// One driver command, run on the main thread.
void run_driver_command(HarnessHost& host, MainThread& main, const std::string& line) {
  std::istringstream in(line);
  std::string verb, label;
  in >> verb >> label;
  if (verb == "quit") {
    main.quit();
  } else if (verb == "status") {
    {
      std::lock_guard<std::mutex> hold(host.mutex);
      host.undeclared.erase(label);
    }
    host.report("status", cli_control::cli_control_status(*host.state, label));
  } else if (verb == "reload") {
    cli_control::renderer_reloaded(host.state.get(), label, cli_control::kRendererReloadedMessage);
    emit_line(Json{{"type", "reloaded"}, {"window", label}});
  } else if (verb == "respond") {
    std::string id, rest;
    in >> id;
    std::getline(in, rest);
    Json arg = Json::parse(rest);
    auto response = cli_protocol::deserialize_response(&arg);
    if (!response) {
      host.report("respond", std::unexpected(response.error()));
    } else {
      host.report("respond", cli_control::cli_control_respond(*host.state, label, id, std::move(*response)));
    }
  } else {
    std::string value;
    in >> value;
    std::lock_guard<std::mutex> hold(host.mutex);
    if (verb == "script") {
      for (auto& w : host.windows) {
        if (w.label == label) w.script = value;
      }
    } else if (verb == "moving") {
      if (value == "on") {
        host.moving.insert(label);
      } else {
        host.moving.erase(label);
      }
    } else if (verb == "focus") {
      host.focused = label == "none" ? std::nullopt : std::optional<std::string>(label);
    } else if (verb == "open") {
      host.windows.push_back(Window{label, value.empty() ? "answer" : value});
      (void)cli_control::cli_control_status(*host.state, label);
    } else if (verb == "close") {
      std::erase_if(host.windows, [&](const Window& w) { return w.label == label; });
    }
  }
  emit_line(Json{{"type", "done"}, {"command", verb}});
}

}  // namespace

int main(int argc, char** argv) {
  base::ignore_sigpipe();
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  MainThread main_thread;
  auto host = std::make_shared<HarnessHost>(main_thread);
  bool driven = false;
  std::chrono::seconds lifetime(120);
  std::vector<std::string> unavailable;
  cli_control::EndpointLimits limits;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const std::string value = i + 1 < argc ? argv[i + 1] : "";
    if (arg == "--driven") {
      driven = true;
      continue;
    }
    ++i;
    if (arg == "--window") {
      auto eq = value.find('=');
      host->windows.push_back(Window{value.substr(0, eq), eq == std::string::npos ? "answer" : value.substr(eq + 1)});
    } else if (arg == "--focused") {
      host->focused = value;
    } else if (arg == "--front") {
      host->front = value;
    } else if (arg == "--unavailable") {
      unavailable.push_back(value);
    } else if (arg == "--undeclared") {
      host->undeclared.insert(value);
    } else if (arg == "--lifetime") {
      lifetime = std::chrono::seconds(std::stoi(value));
    } else if (arg == "--first-bytes") {
      limits.first_bytes = std::chrono::seconds(std::stoi(value));
    } else {
      std::fprintf(stderr, "control_harness: unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  if (host->windows.empty()) host->windows.push_back(Window{"main", "answer"});

  host->state = cli_control::start_cli_control(host, limits);
  if (!host->state) return 1;
  for (const auto& w : host->windows) {
    if (!host->undeclared.contains(w.label)) (void)cli_control::cli_control_status(*host->state, w.label);
  }
  for (const auto& label : unavailable) cli_control::renderer_reloaded(host->state.get(), label, cli_control::kRendererReloadedMessage);
  emit_line(Json{{"type", "ready"}, {"socket", host->state->socket ? Json(*host->state->socket) : Json(nullptr)}});

  std::thread([&main_thread, stop_signals] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    main_thread.quit();
  }).detach();
  if (driven) {
    std::thread([&main_thread, host] {
      for (std::string line; std::getline(std::cin, line);) {
        main_thread.post([&main_thread, host, line] { run_driver_command(*host, main_thread, line); });
      }
      main_thread.quit();
    }).detach();
  }

  main_thread.run(lifetime);
  cli_control::remove_control_handshake();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(0);
}
