// The routing of one control request: token, target window, tab-move and renderer checks,
// file grants, then the event to the window and the wait for its answer.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/control/cli_control.hpp"
#include "src/windows/window_label.hpp"

namespace cli_control {

using cli_protocol::error_response;
namespace codes = cli_protocol::codes;

namespace {

constexpr const char* kUnauthorizedText = "Token does not match this app instance";
constexpr const char* kNoWindowText = "No document window is open";
constexpr const char* kBusyText = "A document is moving between windows; retry after the move";
constexpr const char* kRendererUnavailableText =
    "The document renderer is unavailable; status is served by the native host with explicitly "
    "stale recovery information.";
constexpr const char* kStaleNextAction =
    "Inspect recovery checkpoints and saved files; do not blindly replay writes.";
constexpr const char* kImageInsertFromPath = "image.insertFromPath";
// How often a request that waits for a page to declare itself checks that the window is still
// open (a window that closes sends nothing).
constexpr auto kWindowCheckInterval = std::chrono::milliseconds(100);

// Equal only when the lengths and every byte are equal; the time taken depends on the lengths
// alone, never on where the first difference lies.
bool tokens_match(std::string_view given, std::string_view expected) {
  const std::size_t longest = std::max(given.size(), expected.size());
  std::uint64_t diff = static_cast<std::uint64_t>(given.size() ^ expected.size());
  for (std::size_t i = 0; i < longest; ++i) {
    const auto a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0u;
    const auto b = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0u;
    diff |= static_cast<std::uint64_t>(a ^ b);
  }
  return diff == 0;
}

bool contains(const std::vector<std::string>& labels, const std::string& label) {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

const Json* member(const Json& value, const char* name) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

std::optional<std::string> choose_target(ControlHost& host, const Json& params) {
  const std::vector<std::string> windows = host.open_window_labels();
  const std::optional<std::string> front = host.focus_order_front();
  if (const Json* target = member(params, "target"); target != nullptr && target->is_string()) {
    if (auto holder = host.find_tab_window(target->get<std::string>()); holder && contains(windows, *holder)) {
      return holder;
    }
  }
  for (const auto& label : windows) {
    if (!window_label::is_document_window(label)) continue;
    auto focused = host.window_has_focus(label);
    if (focused && *focused) return label;
  }
  if (front && contains(windows, *front)) return front;
  if (contains(windows, std::string(window_label::kMainWindow))) return std::string(window_label::kMainWindow);
  for (const auto& label : windows) {
    if (window_label::is_document_window(label)) return label;
  }
  return std::nullopt;
}

Json stale_status(const RendererStatus& status, std::uint64_t generation) {
  Json data = Json::object();
  data["actions"] = false;
  data["canSave"] = false;
  data["commitStatus"] = "unknown";
  data["lastKnownAt"] = status.last_known_at ? Json(*status.last_known_at) : Json(nullptr);
  data["lastKnownStatus"] = status.last_known_status ? *status.last_known_status : Json(nullptr);
  data["lastKnownStatusIsStale"] = true;
  data["nextAction"] = kStaleNextAction;
  data["reason"] = status.reason ? Json(*status.reason) : Json(nullptr);
  data["rendererAvailable"] = false;
  data["rendererGeneration"] = generation;
  data["stateUnavailable"] = true;
  data["statusSource"] = "native-host";
  return data;
}

// The host's own answer for a window whose renderer cannot take the request: the last known
// status, marked stale, for "status"; a refusal for every other op.
Response native_answer(const Request& request, const RendererStatus& status, std::uint64_t generation) {
  if (request.op == "status") {
    Response stale;
    stale.ok = true;
    stale.data = stale_status(status, generation);
    return stale;
  }
  Response refused = error_response(codes::kRendererUnavailable, kRendererUnavailableText);
  refused.error->details = Json{{"commitStatus", "notStarted"}, {"rendererGeneration", generation}};
  return refused;
}

// Waits until some page declares itself, the window closes, or `give_up` comes.
void wait_for_declaration(ControlHost& host, CliControlState& state, const std::string& label, std::uint64_t seen,
                          std::chrono::steady_clock::time_point give_up) {
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= give_up) return;
    state.declarations.wait_past(seen, std::min<std::chrono::steady_clock::duration>(kWindowCheckInterval, give_up - now));
    if (state.declarations.count() != seen) return;
    if (!contains(host.open_window_labels(), label)) return;
  }
}

// The paths the request names, in the order they are admitted.
std::vector<std::string> grant_list(const Request& request) {
  std::vector<std::string> paths;
  if (const Json* path = member(request.params, "path"); path != nullptr && path->is_string()) {
    paths.push_back(path->get<std::string>());
  }
  if (request.op == "execute") {
    if (const Json* commands = member(request.params, "commands")) {
      auto take = [&](const Json& command) {
        const Json* type = member(command, "type");
        const Json* path = member(command, "path");
        if (type != nullptr && type->is_string() && type->get_ref<const std::string&>() == kImageInsertFromPath &&
            path != nullptr && path->is_string()) {
          paths.push_back(path->get<std::string>());
        }
      };
      if (commands->is_array()) {
        for (const auto& command : *commands) take(command);
      } else {
        take(*commands);
      }
    }
  }
  return paths;
}

// A path is resolved against the caller's folder, never the app's: a relative one cannot be
// granted. The path as the OS resolves it.
base::Result<std::string> grant(ControlHost& host, const std::string& path) {
  if (path.empty() || path.front() != '/') return base::fail("the path is not absolute");
  return host.allow_file(path);
}

std::string control_request_event(const std::string& id, const Request& request, std::uint64_t expires_at) {
  std::string out = "{\"id\":" + cli_protocol::json_string(id);
  out += ",\"op\":" + cli_protocol::json_string(request.op);
  out += ",\"expiresAt\":" + std::to_string(expires_at);
  out += ",\"params\":" + base::json_compact(request.params);
  if (request.client) out += ",\"client\":" + cli_protocol::write_client_identity(*request.client);
  out += "}";
  return out;
}

Response timed_out(std::chrono::seconds deadline) {
  return error_response(codes::kTimeout,
                        "The document window did not answer within " + std::to_string(deadline.count()) +
                            " seconds. The request may still complete; do not retry an export until you "
                            "inspect its destination file. Inspect status or the operation before retrying "
                            "a write.");
}

}  // namespace

bool token_matches(const CliControlState& state, std::string_view given) { return tokens_match(given, state.token); }

std::chrono::seconds request_deadline(std::string_view op) {
  return std::chrono::seconds(op == "export" ? 300 : 15);
}

std::expected<Response, LockPoisoned> handle_control_request(const ControlApp& app, Request request,
                                                            std::chrono::steady_clock::time_point arrived) {
  ControlHost& host = *app.host;
  CliControlState& state = *app.state;

  // 1. Token.
  if (!tokens_match(request.token, state.token)) {
    return error_response(codes::kUnauthorized, kUnauthorizedText);
  }

  // The request's deadline runs from its arrival, as its client's does (a second longer):
  // reading the frame, waiting for the page to declare itself and waiting for its answer share
  // it. A request that comes out of the queue with no time left is not carried out.
  const auto deadline = request_deadline(request.op);
  const auto give_up = arrived + deadline;
  const auto now = std::chrono::steady_clock::now();
  if (now >= give_up) return timed_out(deadline);

  // 5. Only a status request without a target is remembered as the window's known status.
  const bool record_answer = request.op == "status" && member(request.params, "target") == nullptr;

  // 8. Expiry: when the deadline passes, on the wall clock.
  const std::uint64_t expires_at =
      now_millis() + static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::milliseconds>(give_up - now).count());

  std::string target;
  std::string id;
  std::optional<ReplyReceiver> receiver;
  // Takes the entry out, if the window, a reload or nobody has taken it yet.
  auto forget = [&]() -> std::expected<void, LockPoisoned> {
    auto pending = state.pending.lock();
    if (!pending) return std::unexpected(LockPoisoned{kPendingLockName});
    (*pending)->erase(id);
    return {};
  };

  // A window that closes between its choice and the event (one that has just answered a close
  // and gone) never sees the request: it looks for its window again.
  for (;;) {
    // 2. to 4. The target window, which must not be moving a tab and whose page must be able to
    // take the request. A page that has never declared itself (a window still loading its first
    // page) is waited for, within the deadline; the choice is then made again, since the window
    // may have closed meanwhile.
    for (;;) {
      auto chosen = choose_target(host, request.params);
      if (!chosen) return error_response(codes::kUnavailable, kNoWindowText);
      if (host.window_moving_tab(*chosen)) return error_response(codes::kBusy, kBusyText);
      const std::uint64_t seen = state.declarations.count();
      const bool out_of_time = std::chrono::steady_clock::now() >= give_up;
      {
        auto statuses = state.renderer_statuses.lock();
        if (!statuses) return std::unexpected(LockPoisoned{kRendererStatusLockName});
        auto it = (*statuses)->find(*chosen);
        const RendererStatus status = it != (*statuses)->end() ? it->second : RendererStatus{};
        // A page that declared itself with no time left gets nothing to do: the host answers by
        // itself, as it does at the deadline, rather than forward a request that has expired.
        if (status.declared && !status.unavailable && !out_of_time) {
          target = std::move(*chosen);
          break;
        }
        // A page that had declared itself and is loading again: the host answers by itself.
        if (status.declared || out_of_time) return native_answer(request, status, state.renderer_generation.load());
      }
      wait_for_declaration(host, state, *chosen, seen, give_up);
    }

    // 6. File grants. The document that an "open" names goes on as the OS resolves its path: its
    // tab keeps that path, to which every spelling of the file comes.
    for (const auto& path : grant_list(request)) {
      auto granted = grant(host, path);
      if (!granted) {
        return error_response(codes::kDenied, "Could not grant access to " + path + ": " + granted.error().message);
      }
      if (request.op == "open" && request.params.is_object()) {
        if (auto it = request.params.find("path"); it != request.params.end() && it->is_string() && *it == path) {
          *it = *granted;
        }
      }
    }

    // 7. Pending entry.
    const std::uint64_t number = state.request_counter.fetch_add(1);
    id = "req-" + std::to_string(number);
    auto [sender, channel] = reply_channel();
    receiver.reset();
    receiver.emplace(std::move(channel));
    {
      auto pending = state.pending.lock();
      if (!pending) return std::unexpected(LockPoisoned{kPendingLockName});
      (*pending)->insert_or_assign(id, PendingRequest{target, std::move(sender)});
    }

    // 9. Emit.
    const std::string payload = control_request_event(id, request, expires_at);
    auto emitted = host.emit_to_window(target, kControlRequestEvent, payload);
    if (emitted) break;
    if (auto f = forget(); !f) return std::unexpected(f.error());
    if (!contains(host.open_window_labels(), target) && std::chrono::steady_clock::now() < give_up) continue;
    return error_response(codes::kUnavailable, "Could not reach the document window: " + emitted.error().message);
  }

  // 10. Wait.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
  std::optional<Response> answer = receiver->wait_for(std::max(left, std::chrono::milliseconds(0)));
  if (auto f = forget(); !f) return std::unexpected(f.error());
  if (!answer) return timed_out(deadline);

  // 11. Answer.
  if (record_answer && answer->ok && answer->data) {
    auto statuses = state.renderer_statuses.lock();
    if (!statuses) return std::unexpected(LockPoisoned{kRendererStatusLockName});
    (**statuses)[target].record_known_status(*answer->data);
  }
  return std::move(*answer);
}

}  // namespace cli_control
