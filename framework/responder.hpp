#pragma once
// The answer channel of one command call. A Responder is a cheap, copyable handle that may be
// moved to any thread; the first answer wins and later ones are ignored. When the last copy
// goes away without an answer, the call is answered with an error so that no page waits
// forever.

#include <functional>
#include <memory>
#include <string>

#include "base/encoding.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace framework {

struct Reply {
  enum class Kind { Json, Bytes, Error };
  Kind kind = Kind::Json;
  base::Json json;     // Kind::Json
  // Kind::Json, when set: the value as compact JSON text, sent to pages as it stands, so a
  // record keeps its member order (`json` holds the same value for the headless driver).
  std::string json_text;
  base::Bytes bytes;   // Kind::Bytes: sent as raw bytes, not JSON
  std::string error;   // Kind::Error: the page's call fails with this text

  static Reply value(base::Json v) { return {Kind::Json, std::move(v), {}, {}, {}}; }
  // A value already written as JSON text; text that is not one JSON value fails the call.
  static Reply serialized(std::string text);
  static Reply raw(base::Bytes b) { return {Kind::Bytes, nullptr, {}, std::move(b), {}}; }
  static Reply failure(std::string text) { return {Kind::Error, nullptr, {}, {}, std::move(text)}; }
};

class Responder {
 public:
  using Sink = std::function<void(Reply)>;

  Responder() = default;
  // `sink` receives the one answer, on whichever thread gives it.
  Responder(std::string command, Sink sink);

  // Each returns false when the call was already answered (the answer is then dropped).
  bool reply(Reply reply) const;
  bool json(base::Json value) const { return reply(Reply::value(std::move(value))); }
  bool bytes(base::Bytes data) const { return reply(Reply::raw(std::move(data))); }
  bool error(std::string text) const { return reply(Reply::failure(std::move(text))); }
  // A value, or the error's message.
  bool answer(base::Result<base::Json> result) const;
  // Null, or the error's message.
  bool answer(base::Status status) const;

  bool answered() const;
  bool valid() const { return state_ != nullptr; }
  const std::string& command() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace framework
