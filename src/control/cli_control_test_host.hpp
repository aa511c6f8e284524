#pragma once
// A scripted application for the control endpoint's tests: windows, focus, tab moves, file
// grants and emitted events, all in memory.

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "src/control/cli_control.hpp"
#include "src/control/renderer_status.hpp"

namespace cli_control::testing {

struct Emitted {
  std::string label;
  std::string event;
  Json payload;
};

class FakeHost : public ControlHost {
 public:
  std::vector<std::string> windows{"main"};
  std::optional<std::string> focused;
  std::set<std::string> focus_fails;
  std::optional<std::string> front;
  std::set<std::string> moving;
  std::map<std::string, std::string> tabs;  // tab id -> window label
  std::set<std::string> refused_paths;
  // Where a granted path leads, as the OS resolves it; a path not listed leads to itself.
  std::map<std::string, std::string> resolved_paths;
  std::optional<std::string> emit_error;
  // A window that closes as an event is sent to it: the event fails as for a window that is gone.
  std::optional<std::string> vanishing;
  // Called for every emitted event, outside any lock of ours.
  std::function<void(const Emitted&)> on_emit;

  // Called at every listing of the open windows, before it, outside any lock of ours.
  std::function<void()> on_listing;

  std::vector<std::string> open_window_labels() override {
    ++calls;
    if (on_listing) on_listing();
    std::lock_guard<std::mutex> hold(mutex_);
    ++listings;
    changed_.notify_all();
    return windows;
  }
  // Closes a window while requests may be routed.
  void close_window(const std::string& label) {
    std::lock_guard<std::mutex> hold(mutex_);
    std::erase(windows, label);
  }
  // Waits until the open windows were listed at least `count` times.
  bool wait_for_listings(int count, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, limit, [&] { return listings >= count; });
  }
  int listings_so_far() {
    std::lock_guard<std::mutex> hold(mutex_);
    return listings;
  }
  base::Result<bool> window_has_focus(const std::string& label) override {
    ++calls;
    if (focus_fails.contains(label)) return base::fail("window is gone");
    return focused == label;
  }
  std::optional<std::string> focus_order_front() override {
    ++calls;
    return front;
  }
  bool window_moving_tab(const std::string& label) override {
    ++calls;
    return moving.contains(label);
  }
  std::optional<std::string> find_tab_window(const std::string& tab_id) override {
    ++calls;
    auto it = tabs.find(tab_id);
    if (it == tabs.end()) return std::nullopt;
    return it->second;
  }
  base::Status emit_to_window(const std::string& label, std::string_view event,
                              std::string_view payload_json) override {
    ++calls;
    if (emit_error) return base::fail(*emit_error);
    if (vanishing == label) {
      close_window(label);
      return base::fail("no window with the label " + label);
    }
    Emitted e{label, std::string(event), Json::parse(payload_json)};
    {
      std::lock_guard<std::mutex> hold(mutex_);
      raw_payloads.emplace_back(payload_json);
      emitted.push_back(e);
    }
    changed_.notify_all();
    if (on_emit) on_emit(e);
    return {};
  }
  base::Result<std::string> allow_file(const std::string& path) override {
    ++calls;
    if (refused_paths.contains(path)) return base::fail("outside the allowed scope");
    std::lock_guard<std::mutex> hold(mutex_);
    granted.push_back(path);
    auto resolved = resolved_paths.find(path);
    return resolved == resolved_paths.end() ? path : resolved->second;
  }

  // Waits until at least `count` events were emitted.
  bool wait_for_emits(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, limit, [&] { return emitted.size() >= count; });
  }
  std::vector<Emitted> emitted_copy() {
    std::lock_guard<std::mutex> hold(mutex_);
    return emitted;
  }

  std::atomic<int> calls{0};
  int listings = 0;
  std::vector<Emitted> emitted;
  std::vector<std::string> raw_payloads;
  std::vector<std::string> granted;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

// The pages of these windows declare themselves ready, as loaded pages do.
inline void declare(CliControlState& state, const std::vector<std::string>& labels) {
  for (const auto& label : labels) (void)cli_control_status(state, label);
}

// An app whose windows' pages have all declared themselves.
inline ControlApp make_app(std::shared_ptr<FakeHost> host, std::string token = std::string(64, 'a')) {
  auto state = std::make_shared<CliControlState>(std::move(token), "127.0.0.1:1");
  declare(*state, host->windows);
  return ControlApp{std::move(host), std::move(state)};
}

inline Request request(std::string op, Json params = Json::object(), std::string token = std::string(64, 'a')) {
  Request r;
  r.token = std::move(token);
  r.op = std::move(op);
  r.params = std::move(params);
  return r;
}

}  // namespace cli_control::testing
