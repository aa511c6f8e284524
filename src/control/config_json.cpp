/*
 * Reads strict JSON into JsonValue trees and writes such trees back as indented text. Reading is a
 * recursive descent: document() calls value(), which picks a reader from the next character, and
 * the readers of objects and arrays call value() again for what they hold. All of them share one
 * cursor, pos_, which a successful reader leaves just past what it took and from which fault()
 * works out the position of an error. Numbers pass from number() to write_value() as source text
 * and are never converted.
 */
#include "src/control/config_json.hpp"

#include <cstdint>

#include "base/utf8.hpp"

namespace ai_connect {

// The value must already be UTF-8, since neither this nor the writer checks it.
JsonValue JsonValue::string(std::string value) {
  JsonValue v;
  v.kind = Kind::String;
  v.text = std::move(value);
  return v;
}

JsonValue JsonValue::object() {
  JsonValue v;
  v.kind = Kind::Object;
  return v;
}

JsonValue JsonValue::array(std::vector<JsonValue> items) {
  JsonValue v;
  v.kind = Kind::Array;
  v.items = std::move(items);
  return v;
}

// The name is copied because the map's default comparison takes no string_view. The pointer leads
// into this value's own map, so it is good only while that member stays there.
const JsonValue* JsonValue::find(std::string_view name) const {
  if (kind != Kind::Object) return nullptr;
  auto it = members.find(std::string(name));
  return it == members.end() ? nullptr : &it->second;
}

JsonValue* JsonValue::find(std::string_view name) {
  if (kind != Kind::Object) return nullptr;
  auto it = members.find(std::string(name));
  return it == members.end() ? nullptr : &it->second;
}

// Compares only the field that the kind uses. Numbers compare by text, so 1 and 1.0 differ. Arrays
// and objects come back here through their containers' own equality, and since members are sorted,
// their order in the source does not count.
bool operator==(const JsonValue& a, const JsonValue& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case JsonValue::Kind::Null:
      return true;
    case JsonValue::Kind::Boolean:
      return a.boolean == b.boolean;
    case JsonValue::Kind::Number:
    case JsonValue::Kind::String:
      return a.text == b.text;
    case JsonValue::Kind::Array:
      return a.items == b.items;
    case JsonValue::Kind::Object:
      return a.members == b.members;
  }
  return false;
}

namespace {

// One instance serves one parse. It only borrows the text, which must outlive it.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  base::Result<JsonValue> document() {
    skip_space();
    JsonValue root;
    // The root starts at depth 0 and value() adds one for a container, so the outermost array or
    // object is level 1.
    if (auto st = value(root, 0); !st) return std::unexpected(st.error());
    skip_space();
    // This also catches a number with a leading zero: of 01, number() takes the 0, and the 1 left
    // over is refused here.
    if (pos_ != text_.size()) return fault("trailing characters after the value");
    return root;
  }

 private:
  // Counts line and column afresh from the start of the text, so only a failing parse pays for it.
  // UTF-8 continuation bytes (10xxxxxx) are not counted: a two-byte é moves the column by one.
  std::unexpected<base::Error> fault(const std::string& what) const {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 1;
      } else if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) {
        ++column;
      }
    }
    return base::fail(what + " at line " + std::to_string(line) + " column " + std::to_string(column));
  }

  bool at_end() const { return pos_ >= text_.size(); }
  // Has no bounds check of its own, so at_end() must have been ruled out first.
  char peek() const { return text_[pos_]; }

  void skip_space() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
  }

  // `depth` is the number of containers open around this value. `out` must be a fresh value,
  // because the container readers add to what it already holds.
  base::Status value(JsonValue& out, int depth) {
    if (at_end()) return fault("unexpected end of input, expected a value");
    switch (peek()) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"':
        out.kind = JsonValue::Kind::String;
        return string(out.text);
      case 't':
        return literal("true", out, JsonValue::Kind::Boolean, true);
      case 'f':
        return literal("false", out, JsonValue::Kind::Boolean, false);
      case 'n':
        return literal("null", out, JsonValue::Kind::Null, false);
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number(out);
        return fault("expected a value");
    }
  }

  // substr() clips at the end of the text, so a cut-off word such as tru fails to match instead of
  // reading past the end. Whatever follows the word is left to the caller.
  base::Status literal(std::string_view word, JsonValue& out, JsonValue::Kind kind, bool flag) {
    if (text_.substr(pos_, word.size()) != word) return fault("expected a value");
    pos_ += word.size();
    out.kind = kind;
    out.boolean = flag;
    return {};
  }

  // False when no digit stood at the cursor, which is how 1. and 1e come to be refused.
  bool digits() {
    std::size_t start = pos_;
    while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
    return pos_ > start;
  }

  base::Status number(JsonValue& out) {
    const std::size_t start = pos_;
    if (peek() == '-') ++pos_;
    if (at_end()) return fault("expected a digit");
    if (peek() == '0') {
      ++pos_;
    } else if (!digits()) {
      return fault("expected a digit");
    }
    if (!at_end() && peek() == '.') {
      ++pos_;
      if (!digits()) return fault("expected a digit after the decimal point");
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!digits()) return fault("expected a digit in the exponent");
    }
    out.kind = JsonValue::Kind::Number;
    // The cursor has only checked the grammar; the slice it passed over is kept as it is, so no
    // number is too large or too precise.
    out.text = std::string(text_.substr(start, pos_ - start));
    return {};
  }

  // Reads four hex digits of either case, the highest first: 00e9 gives 0xE9. The cursor moves
  // only when all four are good.
  bool hex4(std::uint32_t& unit) {
    if (text_.size() - pos_ < 4) return false;
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text_[pos_ + static_cast<std::size_t>(i)];
      unit <<= 4;
      if (c >= '0' && c <= '9') {
        unit |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        unit |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        unit |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    pos_ += 4;
    return true;
  }

  // Serves both string values and member names. The cursor must be on the opening quotation mark;
  // `out` is replaced by the decoded text.
  base::Status string(std::string& out) {
    ++pos_;  // the opening quotation mark
    out.clear();
    for (;;) {
      if (at_end()) return fault("unterminated string");
      const unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c < 0x20) return fault("control character in a string");
      if (c >= 0x80) {
        // Advances a copy of the cursor, so an ill-formed sequence is reported where it begins and
        // a good one is copied whole.
        std::size_t at = pos_;
        if (!base::utf8_next(text_, at)) return fault("invalid UTF-8 in a string");
        out.append(text_.substr(pos_, at - pos_));
        pos_ = at;
        continue;
      }
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      ++pos_;
      if (at_end()) return fault("unterminated string");
      const char e = peek();
      ++pos_;
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t unit = 0;
          if (!hex4(unit)) return fault("invalid \\u escape");
          char32_t cp = unit;
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            std::uint32_t low = 0;
            if (text_.substr(pos_, 2) != "\\u") return fault("unpaired surrogate in a \\u escape");
            pos_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return fault("unpaired surrogate in a \\u escape");
            cp = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return fault("unpaired surrogate in a \\u escape");
          }
          base::utf8_append(out, cp);
          break;
        }
        default:
          // Steps back so that the error points at the character after the backslash.
          --pos_;
          return fault("invalid escape in a string");
      }
    }
  }

  base::Status object(JsonValue& out, int depth) {
    // Tested before anything inside is read, so the limit also bounds how deep the parser
    // recurses.
    if (depth > kConfigJsonDepthLimit) return fault("nesting deeper than " + std::to_string(kConfigJsonDepthLimit) + " levels");
    out.kind = JsonValue::Kind::Object;
    ++pos_;
    skip_space();
    // The empty object is settled before the loop, which insists on a name each time round. That
    // is also why a comma before the closing brace is refused.
    if (!at_end() && peek() == '}') {
      ++pos_;
      return {};
    }
    for (;;) {
      skip_space();
      if (at_end() || peek() != '"') return fault("expected a member name");
      std::string name;
      if (auto st = string(name); !st) return st;
      skip_space();
      if (at_end() || peek() != ':') return fault("expected ':' after a member name");
      ++pos_;
      skip_space();
      JsonValue member;
      if (auto st = value(member, depth); !st) return st;
      // A repeated name replaces the earlier value whole; the two are not merged.
      out.members.insert_or_assign(std::move(name), std::move(member));
      skip_space();
      if (at_end()) return fault("unexpected end of input in an object");
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return {};
      }
      return fault("expected ',' or '}' in an object");
    }
  }

  base::Status array(JsonValue& out, int depth) {
    if (depth > kConfigJsonDepthLimit) return fault("nesting deeper than " + std::to_string(kConfigJsonDepthLimit) + " levels");
    out.kind = JsonValue::Kind::Array;
    ++pos_;
    skip_space();
    if (!at_end() && peek() == ']') {
      ++pos_;
      return {};
    }
    for (;;) {
      skip_space();
      JsonValue item;
      // After a comma this runs without looking for a closing bracket, so [1,] fails with
      // "expected a value".
      if (auto st = value(item, depth); !st) return st;
      out.items.push_back(std::move(item));
      skip_space();
      if (at_end()) return fault("unexpected end of input in an array");
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return {};
      }
      return fault("expected ',' or ']' in an array");
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

void write_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the test for control
    // characters below.
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// `indent` is the indentation of the line on which the value starts. The caller has already
// written what precedes the value on that line, so only the lines after it are padded here.
void write_value(std::string& out, const JsonValue& v, std::size_t indent) {
  switch (v.kind) {
    case JsonValue::Kind::Null:
      out += "null";
      return;
    case JsonValue::Kind::Boolean:
      out += v.boolean ? "true" : "false";
      return;
    case JsonValue::Kind::Number:
      out += v.text;
      return;
    case JsonValue::Kind::String:
      write_string(out, v.text);
      return;
    case JsonValue::Kind::Array: {
      if (v.items.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      bool first = true;
      for (const JsonValue& item : v.items) {
        if (!first) out += ",\n";
        first = false;
        out.append(indent + 2, ' ');
        write_value(out, item, indent + 2);
      }
      out.push_back('\n');
      out.append(indent, ' ');
      out.push_back(']');
      return;
    }
    case JsonValue::Kind::Object: {
      if (v.members.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      bool first = true;
      for (const auto& [name, member] : v.members) {
        if (!first) out += ",\n";
        first = false;
        out.append(indent + 2, ' ');
        write_string(out, name);
        out += ": ";
        write_value(out, member, indent + 2);
      }
      out.push_back('\n');
      out.append(indent, ' ');
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

// The result owns copies of all its text, so the input may go away once this returns.
base::Result<JsonValue> parse_config_json(std::string_view text) { return Parser(text).document(); }

std::string write_config_json(const JsonValue& value) {
  std::string out;
  write_value(out, value, 0);
  return out;
}

std::string config_json_string(std::string_view text) {
  std::string out;
  write_string(out, text);
  return out;
}

}  // namespace ai_connect
