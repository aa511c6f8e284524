#pragma once
// Readers of a command call's parameters, with the bridge's failure texts. Every failure
// begins "invalid args `KEY` for command `NAME`: " and goes on with:
//   - an absent member of a required type: "command NAME missing required key KEY";
//   - a call with a binary body (for every type, optional ones included):
//     "command NAME expected a value for key KEY but the IPC call used a bytes payload";
//   - a wrong JSON type: "invalid type: <found>, expected <wanted>", e.g.
//     "invalid type: string \"10\", expected f64";
//   - an integer out of range: "invalid value: integer `-1`, expected u32".
// Only a JSON object has members: arguments of any other JSON kind read every key as absent.
// Optional readers treat an absent member and null alike as none.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.hpp"

namespace framework::args {

std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view detail);
// "invalid type: <found>, expected <wanted>"
std::string invalid_type_text(const base::Json& found, std::string_view wanted);
// How a JSON value is named in mismatch texts: "string \"x\"", "integer `5`",
// "floating point `1.5`", "boolean `true`", "null", "sequence", "map".
std::string describe(const base::Json& value);

base::Result<std::string> text(const Invoke& call, std::string_view key);
base::Result<std::optional<std::string>> optional_text(const Invoke& call, std::string_view key);
base::Result<bool> boolean(const Invoke& call, std::string_view key);
base::Result<std::optional<bool>> optional_boolean(const Invoke& call, std::string_view key);
// Any JSON number; integers become doubles.
base::Result<double> number(const Invoke& call, std::string_view key);
base::Result<std::optional<double>> optional_number(const Invoke& call, std::string_view key);
base::Result<std::uint32_t> u32(const Invoke& call, std::string_view key);
base::Result<std::uint64_t> u64(const Invoke& call, std::string_view key);
base::Result<std::int64_t> i64(const Invoke& call, std::string_view key);
base::Result<std::optional<std::uint64_t>> optional_u64(const Invoke& call, std::string_view key);
// Any JSON value; null is accepted as the value null.
base::Result<base::Json> value(const Invoke& call, std::string_view key);
// Any JSON value other than null.
base::Result<std::optional<base::Json>> optional_value(const Invoke& call, std::string_view key);
// An array of integers 0..255.
base::Result<base::Bytes> byte_array(const Invoke& call, std::string_view key);
base::Result<std::vector<std::string>> text_list(const Invoke& call, std::string_view key);
// A member read by `reader` (which gets the non-null member and gives the mismatch text as
// its error); null is a wrong type ("expected <what>").
template <class T>
base::Result<T> record(const Invoke& call, std::string_view key, std::string_view what,
                       const std::function<base::Result<T>(const base::Json&)>& reader);

// The calling window. Fails when the calling web view is no longer a window's web view.
base::Result<Window> window(const Invoke& call);

// A managed state object. Fails when none of the type is registered:
// "invalid args `state` for command `NAME`: state not managed".
template <class T>
base::Result<std::shared_ptr<T>> state(const Invoke& call) {
  if (auto s = call.app().template state<T>()) return s;
  return base::fail(invalid_args_text(call.command, "state", "state not managed"));
}

namespace detail {
// The member, absent (nullptr), or a failure for a binary call.
base::Result<const base::Json*> member(const Invoke& call, std::string_view key);
}  // namespace detail

template <class T>
base::Result<T> record(const Invoke& call, std::string_view key, std::string_view what,
                       const std::function<base::Result<T>(const base::Json&)>& reader) {
  auto m = detail::member(call, key);
  if (!m) return std::unexpected(m.error());
  if (*m == nullptr) {
    return base::fail(invalid_args_text(call.command, key,
                                        "command " + call.command + " missing required key " +
                                            std::string(key)));
  }
  if ((*m)->is_null()) {
    return base::fail(invalid_args_text(call.command, key, invalid_type_text(**m, what)));
  }
  auto r = reader(**m);
  if (!r) return base::fail(invalid_args_text(call.command, key, r.error().message));
  return r;
}

}  // namespace framework::args
