/*
 * Checks the argument readers against calls built by hand, comparing whole error texts as well as
 * values. Two helpers make the calls, one with JSON arguments and one with a binary body, and fill
 * in only what the readers under test look at. The cases cover absent keys, wrong types, integer
 * limits, and the different ways null is treated.
 */
#include "framework/args.hpp"

#include <gtest/gtest.h>

namespace framework {
namespace {

using base::Json;

Invoke call_with(std::string command, Json args) {
  Invoke call;
  call.command = std::move(command);
  call.args = std::move(args);
  return call;
}

// `args` is left unset, since the binary flag is checked before any member is looked up.
Invoke binary_call(std::string command) {
  Invoke call;
  call.command = std::move(command);
  call.binary = true;
  call.body = {1, 2, 3};
  return call;
}

TEST(Args, MissingKeyWrongTypeAndBinaryTexts) {
  auto call = call_with("find_native_tab", Json::object());
  EXPECT_EQ(args::text(call, "path").error().message,
            "invalid args `path` for command `find_native_tab`: command find_native_tab missing "
            "required key path");
  call = call_with("begin_native_tab_drag", {{"tab", "t"}, {"x", "10"}, {"y", 1}});
  EXPECT_EQ(args::number(call, "x").error().message,
            "invalid args `x` for command `begin_native_tab_drag`: invalid type: string \"10\", "
            "expected f64");
  auto bin = binary_call("write_artifact_atomic");
  EXPECT_EQ(args::text(bin, "path").error().message,
            "invalid args `path` for command `write_artifact_atomic`: command "
            "write_artifact_atomic expected a value for key path but the IPC call used a bytes "
            "payload");
  // A result holding none would count as true here, so this shows that a binary call is a failure
  // even for an optional reader.
  EXPECT_FALSE(args::optional_text(bin, "target"));
  // Arguments that are not an object read every key as absent.
  call = call_with("c", Json::array({1}));
  EXPECT_NE(args::text(call, "path").error().message.find("missing required key path"),
            std::string::npos);
  EXPECT_EQ(args::optional_text(call, "path").value(), std::nullopt);
}

TEST(Args, IntegerRanges) {
  struct Case {
    Json value;
    bool ok;
    const char* detail;
  };
  // 4294967295 is the largest 32-bit value and 4294967296 the first beyond it. The plain `0` and
  // `-1` are stored as signed and the `u` literals as unsigned, so both branches of the range
  // check are run.
  const Case cases[] = {
      {0, true, ""},
      {4294967295u, true, ""},
      {-1, false, "invalid value: integer `-1`, expected u32"},
      {4294967296u, false, "invalid value: integer `4294967296`, expected u32"},
      {3.5, false, "invalid type: floating point `3.5`, expected u32"},
      {nullptr, false, "invalid type: null, expected u32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    auto call = call_with("read_system_font", {{"id", c.value}});
    auto r = args::u32(call, "id");
    // Has to be an ASSERT: if a bad value were accepted, the code below would ask a successful
    // result for its error.
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().message,
                std::string("invalid args `id` for command `read_system_font`: ") + c.detail);
    }
  }
  // 18446744073709551615 is the largest 64-bit unsigned value, so it must pass with no range
  // error.
  auto call = call_with("c", {{"t", 18446744073709551615u}, {"n", -5}});
  EXPECT_EQ(args::u64(call, "t").value(), 18446744073709551615u);
  EXPECT_EQ(args::i64(call, "n").value(), -5);
  EXPECT_FALSE(args::u64(call, "n"));
}

TEST(Args, OptionalAndValueForms) {
  // The inner lists become arrays because their elements are not key and value pairs themselves;
  // the outer list of pairs becomes an object.
  auto call = call_with("c", {{"after", nullptr},
                              {"zone", nullptr},
                              {"x", 10},
                              {"doc", Json::object()},
                              {"bytes", {0, 255, 7}},
                              {"bad", {1, 256}},
                              {"names", {"a", "b"}}});
  EXPECT_EQ(args::optional_boolean(call, "after").value(), std::nullopt);
  EXPECT_EQ(args::optional_boolean(call, "missing").value(), std::nullopt);
  // The same null member is JSON null to `value` but none to `optional_value` below.
  EXPECT_TRUE(args::value(call, "zone").value().is_null());
  EXPECT_FALSE(args::value(call, "missing"));
  EXPECT_EQ(args::optional_value(call, "zone").value(), std::nullopt);
  EXPECT_TRUE(args::optional_value(call, "doc").value().has_value());
  auto x = args::number(call, "x");
  ASSERT_TRUE(x);
  EXPECT_DOUBLE_EQ(*x, 10.0);
  EXPECT_EQ(args::byte_array(call, "bytes").value(), (base::Bytes{0, 255, 7}));
  // The leading 1 is valid, so the error must come from the second element.
  EXPECT_EQ(args::byte_array(call, "bad").error().message,
            "invalid args `bad` for command `c`: invalid value: integer `256`, expected u8");
  EXPECT_EQ(args::text_list(call, "names").value(), (std::vector<std::string>{"a", "b"}));
  std::function<base::Result<int>(const Json&)> reader = [](const Json& v) -> base::Result<int> {
    if (!v.is_object()) return base::fail("expected a drop zone");
    return 1;
  };
  // `record` answers null itself. Had the reader run, the text would lack "invalid type: null".
  EXPECT_EQ(args::record<int>(call, "zone", "a drop zone", reader).error().message,
            "invalid args `zone` for command `c`: invalid type: null, expected a drop zone");
  EXPECT_EQ(args::record<int>(call, "doc", "a drop zone", reader).value(), 1);
}

}  // namespace
}  // namespace framework
