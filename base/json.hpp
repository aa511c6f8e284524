#pragma once
// JSON on nlohmann-json: the compact and pretty writers and a strict reader.
//
// nlohmann's default object is a std::map, so members come out sorted by their bytes: that is
// the sorted-key form the programs write. Records with a fixed member order are written with
// ordered_json or member by member.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace base {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// One line, no spaces; invalid UTF-8 in strings is replaced with U+FFFD instead of failing.
std::string json_compact(const Json& value);
std::string json_compact(const OrderedJson& value);
// Two-space indent, members on their own lines.
std::string json_pretty(const Json& value);
std::string json_pretty(const OrderedJson& value);

// Where a member sits: the member names (and, inside arrays, the element indexes in decimal)
// that lead from the root to its object.
using JsonPath = std::vector<std::string>;

struct JsonReadLimits {
  // Arrays and objects may nest this deep; one level more is refused.
  int max_depth = 127;
  // A member given twice in one object is refused, unless this is set: then the last one is
  // kept and `on_repeated` (when set) is told the object's path and the member's name.
  bool keep_last_repeated = false;
  std::function<void(const JsonPath& object, const std::string& name)> on_repeated;
};

// Reads exactly one JSON value surrounded by optional JSON white space. Refuses duplicate
// members (unless the limits say otherwise), nesting past the limit, invalid UTF-8 and
// trailing text. Integers keep their kind: a non-negative integer is number_unsigned, a
// negative one number_integer, anything with a fraction or exponent number_float.
Result<Json> json_read_strict(std::string_view text, JsonReadLimits limits = {});

// Exact readings of integers: no floats, no negative values for unsigned kinds, no overflow.
std::optional<std::uint32_t> json_u32(const Json& value);
std::optional<std::uint64_t> json_u64(const Json& value);
std::optional<std::int64_t> json_i64(const Json& value);

// Deep equality that tells the integer 1 from the float 1.0 (nlohmann's == does not).
bool json_equal_strict(const Json& a, const Json& b);

// The JSON type name used in diagnostics: "null", "boolean", "number", "string", "array",
// "object".
const char* json_type_name(const Json& value);

}  // namespace base
