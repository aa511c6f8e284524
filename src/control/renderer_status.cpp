/*
 * Keeps two lock-guarded tables in step with page loads: the renderer status of each window and
 * the requests awaiting an answer. A reload marks the window unavailable, raises the generation,
 * then takes that window's requests out and fails them. The page's status call makes it available
 * again, and its respond call takes out one request and answers it. The two locks are not held
 * together, and replies go out after the pending lock is released. Taking an entry out moves its
 * reply sender along, so each request is answered here at most once.
 */
#include "src/control/renderer_status.hpp"

#include <cstdio>
#include <utility>
#include <vector>

namespace cli_control {

namespace {

std::string poisoned_text(const char* lock_name) { return std::string(lock_name) + " poisoned"; }

}  // namespace

void renderer_reloaded(CliControlState* state, std::string_view label, std::string_view message) {
  if (state == nullptr) return;
  const std::string key(label);
  {
    auto statuses = state->renderer_statuses.lock();
    if (!statuses) {
      std::fprintf(stderr, "cli-control: %s\n", poisoned_text(kRendererStatusLockName).c_str());
      return;
    }
    // A window not seen before gets its entry here; in an existing one the last known status
    // stays.
    RendererStatus& status = (**statuses)[key];
    status.unavailable = true;
    status.reason = std::string(message);
  }
  // fetch_add returns the old value: with 1 stored, this reload is generation 2, even if another
  // follows at once.
  const std::uint64_t generation = state->renderer_generation.fetch_add(1) + 1;

  std::vector<std::pair<std::string, ReplySender>> failed;
  {
    auto pending = state->pending.lock();
    if (!pending) {
      std::fprintf(stderr, "cli-control: %s\n", poisoned_text(kPendingLockName).c_str());
      return;
    }
    for (auto it = (*pending)->begin(); it != (*pending)->end();) {
      if (it->second.window == key) {
        // The id is copied out because the erase below destroys the key.
        failed.emplace_back(it->first, std::move(it->second.reply));
        it = (*pending)->erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& [id, reply] : failed) {
    auto response = cli_protocol::error_response(cli_protocol::codes::kRendererUnavailable, std::string(message));
    response.error->details =
        Json{{"commitStatus", "unknown"}, {"rendererGeneration", generation}, {"requestId", id}};
    (void)reply.send(std::move(response));  // a caller that stopped waiting is not told
  }
}

base::Result<std::string> cli_control_status(CliControlState& state, std::string_view calling_label) {
  {
    auto statuses = state.renderer_statuses.lock();
    if (!statuses) return base::fail(poisoned_text(kRendererStatusLockName));
    RendererStatus& status = (**statuses)[std::string(calling_label)];
    status.declared = true;
    status.unavailable = false;
    status.reason.reset();
  }
  // Announced after the flags are set and the lock released, so a woken waiter sees the window
  // available.
  state.declarations.announce();
  std::string out = std::string("{\"listening\":") + (state.listening.load() ? "true" : "false");
  out += ",\"socket\":" + (state.socket ? cli_protocol::json_string(*state.socket) : std::string("null"));
  out += ",\"version\":" + std::to_string(cli_protocol::CONTROL_PROTOCOL_VERSION);
  out += ",\"rendererGeneration\":" + std::to_string(state.renderer_generation.load()) + "}";
  return out;
}

base::Result<std::string> cli_control_respond(CliControlState& state, std::string_view calling_label,
                                              const std::string& id, cli_protocol::Response response) {
  ReplySender reply;
  {
    auto pending = state.pending.lock();
    if (!pending) return base::fail(poisoned_text(kPendingLockName));
    auto it = (*pending)->find(id);
    // An unknown id and another window's id get the same error, and the other window's entry stays
    // pending.
    if (it == (*pending)->end() || it->second.window != calling_label) {
      return base::fail("request " + id + " does not belong to this document window");
    }
    reply = std::move(it->second.reply);
    (*pending)->erase(it);
  }
  if (!reply.send(std::move(response))) return base::fail("the caller stopped waiting");
  return std::string("null");
}

}  // namespace cli_control
