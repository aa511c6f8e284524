/*
 * Turns the members of a command call's JSON arguments into typed values, or into an error text
 * that names the key and the command. The keyed readers hand a conversion lambda to `required` or
 * `optional`, which fetch the member through `detail::member` and settle binary calls and absence
 * before the lambda sees a value. Integer lambdas share the range checks in `unsigned_value`,
 * except for the signed reader, which does its own. `window` takes its result from the call itself
 * and not from the arguments. Nothing is kept between calls, so readers can run in any order.
 */
#include "framework/args.hpp"

#include <limits>

namespace framework::args {

using base::Json;

// `window` spells out this same prefix by hand, so a change of wording has to be made in both
// places.
std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view detail) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(detail);
}

// Strings go through `dump`, which adds the quotes and escapes: the text 10 is shown as `string
// "10"`, while the number is shown as "integer `10`".
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string " + v.dump();
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer:
      return "integer `" + v.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::null:
      return "null";
    case Json::value_t::array:
    case Json::value_t::binary:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type_text(const Json& found, std::string_view wanted) {
  return "invalid type: " + describe(found) + ", expected " + std::string(wanted);
}

namespace detail {

// Has three outcomes: an error for a binary call, a null pointer for an absent key, and otherwise
// a pointer into `call.args`. A member that holds JSON null gives a real pointer to a null value,
// which lets callers tell it from an absent one. The pointer is borrowed and is good only while
// `call.args` lives unchanged.
base::Result<const Json*> member(const Invoke& call, std::string_view key) {
  if (call.binary) {
    return base::fail(invalid_args_text(call.command, key,
                                        "command " + call.command + " expected a value for key " +
                                            std::string(key) +
                                            " but the IPC call used a bytes payload"));
  }
  if (!call.args.is_object()) return static_cast<const Json*>(nullptr);
  auto it = call.args.find(std::string(key));
  if (it == call.args.end()) return static_cast<const Json*>(nullptr);
  return &*it;
}

}  // namespace detail

namespace {

// Returning `std::unexpected` and not a `Result` lets the same helper serve readers of every value
// type.
std::unexpected<base::Error> missing(const Invoke& call, std::string_view key) {
  return base::fail(invalid_args_text(call.command, key,
                                      "command " + call.command + " missing required key " +
                                          std::string(key)));
}

std::unexpected<base::Error> mismatch(const Invoke& call, std::string_view key, const Json& v,
                                      std::string_view wanted) {
  return base::fail(invalid_args_text(call.command, key, invalid_type_text(v, wanted)));
}

std::unexpected<base::Error> out_of_range(const Invoke& call, std::string_view key,
                                          const Json& v, std::string_view wanted) {
  return base::fail(invalid_args_text(
      call.command, key, "invalid value: integer `" + v.dump() + "`, expected " + std::string(wanted)));
}

// Reads a required member with `convert`, or an optional one (absent and null: none).
template <class T, class Convert>
base::Result<T> required(const Invoke& call, std::string_view key, Convert convert) {
  auto m = detail::member(call, key);
  if (!m) return std::unexpected(m.error());
  // Only absence is caught here. JSON null goes on to `convert`, so `text` reports a wrong type
  // for it while `value` accepts it.
  if (*m == nullptr) return missing(call, key);
  return convert(**m);
}

template <class T, class Convert>
base::Result<std::optional<T>> optional(const Invoke& call, std::string_view key,
                                        Convert convert) {
  auto m = detail::member(call, key);
  if (!m) return std::unexpected(m.error());
  // The pointer test has to come first, because `is_null` dereferences it.
  if (*m == nullptr || (*m)->is_null()) return std::optional<T>();
  // A member that is present but of the wrong type is still an error; it is not turned into none.
  auto v = convert(**m);
  if (!v) return std::unexpected(v.error());
  return std::optional<T>(std::move(*v));
}

// The upper bound comes from `T`, while `wanted` only supplies the wording, so callers must keep
// the two in step. With `std::uint8_t`, 255 passes and 256 is out of range.
template <class T>
base::Result<T> unsigned_value(const Invoke& call, std::string_view key, const Json& v,
                               const char* wanted) {
  // Tested first because `is_number_integer` is also true for unsigned numbers.
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<T>::max()) return out_of_range(call, key, v, wanted);
    return static_cast<T>(n);
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    // The sign is tested before the cast: -1 would become 18446744073709551615, which passes the
    // upper bound when `T` is 64 bits wide.
    if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<T>::max()) {
      return out_of_range(call, key, v, wanted);
    }
    return static_cast<T>(n);
  }
  // Floating point numbers end here even when they are whole, so 3.0 is a wrong type and is never
  // rounded.
  return mismatch(call, key, v, wanted);
}

}  // namespace

base::Result<std::string> text(const Invoke& call, std::string_view key) {
  return required<std::string>(call, key, [&](const Json& v) -> base::Result<std::string> {
    if (!v.is_string()) return mismatch(call, key, v, "a string");
    return v.get<std::string>();
  });
}

base::Result<std::optional<std::string>> optional_text(const Invoke& call, std::string_view key) {
  return optional<std::string>(call, key, [&](const Json& v) -> base::Result<std::string> {
    if (!v.is_string()) return mismatch(call, key, v, "a string");
    return v.get<std::string>();
  });
}

base::Result<bool> boolean(const Invoke& call, std::string_view key) {
  return required<bool>(call, key, [&](const Json& v) -> base::Result<bool> {
    // Nothing is coerced: 0, 1 and the string "true" are all refused.
    if (!v.is_boolean()) return mismatch(call, key, v, "a boolean");
    return v.get<bool>();
  });
}

base::Result<std::optional<bool>> optional_boolean(const Invoke& call, std::string_view key) {
  return optional<bool>(call, key, [&](const Json& v) -> base::Result<bool> {
    if (!v.is_boolean()) return mismatch(call, key, v, "a boolean");
    return v.get<bool>();
  });
}

base::Result<double> number(const Invoke& call, std::string_view key) {
  return required<double>(call, key, [&](const Json& v) -> base::Result<double> {
    // True for signed, unsigned and floating point numbers alike, so 10 reads as 10.0. Integers
    // beyond 2^53 may lose their low digits in the conversion.
    if (!v.is_number()) return mismatch(call, key, v, "f64");
    return v.get<double>();
  });
}

base::Result<std::optional<double>> optional_number(const Invoke& call, std::string_view key) {
  return optional<double>(call, key, [&](const Json& v) -> base::Result<double> {
    if (!v.is_number()) return mismatch(call, key, v, "f64");
    return v.get<double>();
  });
}

base::Result<std::uint32_t> u32(const Invoke& call, std::string_view key) {
  return required<std::uint32_t>(call, key, [&](const Json& v) {
    return unsigned_value<std::uint32_t>(call, key, v, "u32");
  });
}

base::Result<std::uint64_t> u64(const Invoke& call, std::string_view key) {
  return required<std::uint64_t>(call, key, [&](const Json& v) {
    return unsigned_value<std::uint64_t>(call, key, v, "u64");
  });
}

base::Result<std::optional<std::uint64_t>> optional_u64(const Invoke& call, std::string_view key) {
  return optional<std::uint64_t>(call, key, [&](const Json& v) {
    return unsigned_value<std::uint64_t>(call, key, v, "u64");
  });
}

base::Result<std::int64_t> i64(const Invoke& call, std::string_view key) {
  return required<std::int64_t>(call, key, [&](const Json& v) -> base::Result<std::int64_t> {
    // The second test is needed because `is_number_integer` covers unsigned numbers too. Without
    // it, 9223372036854775808 would skip the range check below.
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
      auto n = v.get<std::uint64_t>();
      // Compared as unsigned, so that the limit itself, 9223372036854775807, passes and the next
      // integer fails.
      if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return out_of_range(call, key, v, "i64");
      }
      return static_cast<std::int64_t>(n);
    }
    return mismatch(call, key, v, "i64");
  });
}

base::Result<Json> value(const Invoke& call, std::string_view key) {
  // The lambda returns a copy, so the result does not depend on the call staying alive.
  return required<Json>(call, key, [](const Json& v) -> base::Result<Json> { return v; });
}

base::Result<std::optional<Json>> optional_value(const Invoke& call, std::string_view key) {
  // `optional` has already turned null into none, so this lambda never sees a null.
  return optional<Json>(call, key, [](const Json& v) -> base::Result<Json> { return v; });
}

base::Result<base::Bytes> byte_array(const Invoke& call, std::string_view key) {
  return required<base::Bytes>(call, key, [&](const Json& v) -> base::Result<base::Bytes> {
    if (!v.is_array()) return mismatch(call, key, v, "a sequence");
    base::Bytes out;
    out.reserve(v.size());
    for (const auto& e : v) {
      // The first bad element ends the read and drops the bytes gathered so far. The error names
      // the array's key and the element's value, but not its index.
      auto b = unsigned_value<std::uint8_t>(call, key, e, "u8");
      if (!b) return std::unexpected(b.error());
      out.push_back(*b);
    }
    return out;
  });
}

base::Result<std::vector<std::string>> text_list(const Invoke& call, std::string_view key) {
  return required<std::vector<std::string>>(
      call, key, [&](const Json& v) -> base::Result<std::vector<std::string>> {
        if (!v.is_array()) return mismatch(call, key, v, "a sequence");
        std::vector<std::string> out;
        for (const auto& e : v) {
          // Passes the element `e` and not the array `v`, so the text describes the offending
          // item, such as "integer `5`", and not "sequence".
          if (!e.is_string()) return mismatch(call, key, e, "a string");
          out.push_back(e.get<std::string>());
        }
        return out;
      });
}

base::Result<Window> window(const Invoke& call) {
  // No member is looked up, so the refusal of binary calls in `detail::member` does not apply
  // here.
  if (auto w = call.window()) return *w;
  return base::fail("invalid args `window` for command `" + call.command +
                    "`: the calling web view is not the web view of a window");
}

}  // namespace framework::args
