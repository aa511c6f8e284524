#pragma once
// JSON of other programs' configuration files: a value that keeps each number's source text, so
// a file that we rewrite keeps `1.10`, `1E2` and integers of any size exactly as they were
// written. Objects hold their members sorted by the bytes of their names (the last of two
// members with the same name wins when reading); arrays keep their order.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace ai_connect {

struct JsonValue {
  enum class Kind { Null, Boolean, Number, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  // A string's value (UTF-8), or a number's source text.
  std::string text;
  std::vector<JsonValue> items;
  std::map<std::string, JsonValue> members;

  static JsonValue string(std::string value);
  static JsonValue object();
  static JsonValue array(std::vector<JsonValue> items);

  bool is_object() const { return kind == Kind::Object; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_string() const { return kind == Kind::String; }
  bool is_string(std::string_view value) const { return kind == Kind::String && text == value; }

  // The member of an object, or null (also when this is no object).
  const JsonValue* find(std::string_view name) const;
  JsonValue* find(std::string_view name);

  // Equality of JSON values; numbers are equal when their texts are.
  friend bool operator==(const JsonValue& a, const JsonValue& b);
};

// Arrays and objects may nest this deep; one level more is refused.
inline constexpr int kConfigJsonDepthLimit = 512;

// Reads one JSON value with nothing but JSON white space around it: no comments, no trailing
// commas, no byte-order mark, strings of valid UTF-8 with well-formed escapes. The error names
// the fault with its line and column.
base::Result<JsonValue> parse_config_json(std::string_view text);

// The value pretty-printed: two spaces per level, one member or element per line, ": " after
// names, "{}" and "[]" for empty containers, line feeds only, and no line feed after the last
// line. Strings escape only the quotation mark, the backslash and U+0000 to U+001F.
std::string write_config_json(const JsonValue& value);

// A JSON string literal with the escapes above.
std::string config_json_string(std::string_view text);

}  // namespace ai_connect
