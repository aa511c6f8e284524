/*
 * Writes JSON text, reads it strictly, and converts and compares values with regard to how their
 * numbers are stored. In a strict read the library's SAX parser sends events to a builder, which
 * keeps the open containers on a stack and puts each finished value into the one above it. A
 * handler that returns false ends the parse, and the message it left becomes the error of the
 * read.
 */
#include "base/json.hpp"

#include <limits>
#include <vector>

namespace base {

namespace {

template <class J>
std::string dump_with(const J& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// Builds a DOM from SAX events, refusing what the default parser would accept silently.
class StrictBuilder {
 public:
  explicit StrictBuilder(JsonReadLimits limits) : limits_(limits) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return put(Json(v)); }
  bool string(std::string& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }

  // The size argument is ignored, as JSON text does not announce how many elements follow.
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // Runs before the member's value is read. The name waits in the object's frame, and stays there
  // while a nested container is open, so that put can file the value under it later.
  bool key(std::string& k) {
    Frame& top = stack_.back();
    if (top.value.contains(k)) {
      if (!limits_.keep_last_repeated) {
        error_ = "duplicate member \"" + k + "\"";
        return false;
      }
      // The listener hears of the repeat before the new value is parsed, so it may have been
      // called even when the read fails further on.
      if (limits_.on_repeated) limits_.on_repeated(path_of_top(), k);
    }
    top.key = std::move(k);
    return true;
  }

  // Matching only the start of the tag also covers other library exceptions reported here, such as
  // a number out of range.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto pos = what.find("] "); what.rfind("[json.exception.", 0) == 0 && pos != std::string::npos) {
      what = what.substr(pos + 2);
    }
    error_ = what;
    return false;
  }

  // Moves the result out, so it is meant to be called once, after a successful parse.
  Json take() { return std::move(result_); }
  const std::string& error() const { return error_; }

 private:
  // An open container and, for an object, the member name whose value is being read; the name
  // stays empty for an array.
  struct Frame {
    Json value;
    std::string key;
  };

  bool put(Json v) {
    // With no container open, the value is the root of the document.
    if (stack_.empty()) {
      result_ = std::move(v);
      return true;
    }
    Frame& top = stack_.back();
    if (top.value.is_object()) {
      top.value[top.key] = std::move(v);  // only a repeated member replaces anything
    } else {
      top.value.push_back(std::move(v));
    }
    return true;
  }

  // The path of the innermost open object: each enclosing container's current member name
  // or element index.
  JsonPath path_of_top() const {
    JsonPath path;
    // Stops short of the last frame, which is the object being named. A child joins its array only
    // when it closes, so the array's present size is the child's index: in [0,{"x":1 the array
    // holds one element and the object's index is 1.
    for (std::size_t i = 0; i + 1 < stack_.size(); ++i) {
      const Frame& f = stack_[i];
      path.push_back(f.value.is_object() ? f.key : std::to_string(f.value.size()));
    }
    return path;
  }

  bool open(Json v) {
    // Checked before the push: with a limit of 127, the 127th container finds 126 open and passes,
    // the 128th finds 127 and is refused.
    if (static_cast<int>(stack_.size()) >= limits_.max_depth) {
      error_ = "nesting deeper than " + std::to_string(limits_.max_depth) + " levels";
      return false;
    }
    stack_.push_back(Frame{std::move(v), {}});
    return true;
  }

  bool close() {
    // The frame must be popped before put runs, so that put sees the parent, or an empty stack for
    // the root.
    Json done = std::move(stack_.back().value);
    stack_.pop_back();
    return put(std::move(done));
  }

  JsonReadLimits limits_;
  std::vector<Frame> stack_;
  Json result_;
  std::string error_;
};

}  // namespace

std::string json_compact(const Json& value) { return dump_with(value, -1); }
std::string json_compact(const OrderedJson& value) { return dump_with(value, -1); }
std::string json_pretty(const Json& value) { return dump_with(value, 2); }
std::string json_pretty(const OrderedJson& value) { return dump_with(value, 2); }

Result<Json> json_read_strict(std::string_view text, JsonReadLimits limits) {
  StrictBuilder builder(limits);
  bool ok = false;
  try {
    // The final true makes the parser refuse text after the value.
    ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, true);
  } catch (const std::exception& ex) {
    // An exception thrown during the parse, for instance by on_repeated, comes back as a failed
    // result.
    return fail(ex.what());
  }
  if (!ok) {
    return fail(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  }
  return builder.take();
}

std::optional<std::uint32_t> json_u32(const Json& value) {
  auto v = json_u64(value);
  if (!v || *v > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(*v);
}

std::optional<std::uint64_t> json_u64(const Json& value) {
  // is_number_integer is also true for unsigned storage, so this test comes first. The signed
  // branch serves values built in code, such as Json(5).
  if (value.is_number_unsigned()) {
    return value.get<std::uint64_t>();
  }
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v >= 0) {
      return static_cast<std::uint64_t>(v);
    }
  }
  return std::nullopt;
}

std::optional<std::int64_t> json_i64(const Json& value) {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    // Without this check 9223372036854775808 would turn negative in the cast.
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(v);
    }
    return std::nullopt;
  }
  if (value.is_number_integer()) {
    return value.get<std::int64_t>();
  }
  return std::nullopt;
}

bool json_equal_strict(const Json& a, const Json& b) {
  const bool a_float = a.is_number_float();
  const bool b_float = b.is_number_float();
  // Numbers are handled before the type comparison, because 5 stored signed and 5 stored unsigned
  // have different types yet must be equal.
  if (a.is_number() && b.is_number()) {
    if (a_float != b_float) {
      return false;
    }
    return a == b;
  }
  if (a.type() != b.type()) {
    return false;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) {
      return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!json_equal_strict(a[i], b[i])) {
        return false;
      }
    }
    return true;
  }
  if (a.is_object()) {
    // Equal sizes plus finding each of a's members in b prove the same set of names, so b needs no
    // second pass.
    if (a.size() != b.size()) {
      return false;
    }
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !json_equal_strict(it.value(), *other)) {
        return false;
      }
    }
    return true;
  }
  return a == b;
}

const char* json_type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::binary: return "binary";
    case Json::value_t::discarded: return "discarded";
  }
  return "unknown";
}

}  // namespace base
