/*
 * Sees to it that a command call gets one answer: the answering methods all end in reply(), and
 * copies share one State whose atomic flag picks the winner.
 */
#include "framework/responder.hpp"

#include <atomic>
#include <utility>

namespace framework {

struct Responder::State {
  std::string command;
  Sink sink;
  std::atomic<bool> done{false};

  ~State() {
    // An empty sink is skipped, since calling one would throw.
    if (!done.exchange(true) && sink) {
      sink(Reply::failure("command " + command + " ended without an answer"));
    }
  }
};

Reply Reply::serialized(std::string text) {
  // With exceptions off, bad text gives a discarded value instead of a throw.
  base::Json parsed = base::Json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return failure("reply is not JSON text");
  Reply r = Reply::value(std::move(parsed));
  r.json_text = std::move(text);
  return r;
}

Responder::Responder(std::string command, Sink sink) : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->sink = std::move(sink);
}

bool Responder::reply(Reply r) const {
  // exchange() returns the old value, so of two racing threads only one sees false.
  if (!state_ || state_->done.exchange(true)) return false;
  if (state_->sink) state_->sink(std::move(r));
  return true;
}

bool Responder::answer(base::Result<base::Json> result) const {
  if (result) return json(std::move(*result));
  return error(std::move(result.error().message));
}

bool Responder::answer(base::Status status) const {
  if (status) return json(nullptr);
  return error(std::move(status.error().message));
}

bool Responder::answered() const { return state_ && state_->done.load(); }

const std::string& Responder::command() const {
  // Lets a handle without State still return a lasting reference.
  static const std::string none;
  return state_ ? state_->command : none;
}

}  // namespace framework
