// The params readers: what each accepts, and what everything else turns into.
#include "packages/ofd-host/native/src/params.hpp"

#include <gtest/gtest.h>

namespace ofd {
namespace {

using base::Json;

TEST(Params, ReadersTakeOnlyTheirKindAndTreatNonObjectsAsEmpty) {
  struct Case {
    Json params;
    std::string text;      // required_string_param, or its error
    std::string boolean;   // required_bool_param as "true"/"false", or its error
    bool flag;
    std::uint64_t index;
  };
  // The member v runs through a string, an empty string, true, false, null and a number. The last
  // three rows make params itself an array, a string and null; the array holds the text "v" as an
  // element, which must not count as a member of that name.
  const Case cases[] = {
      {Json{{"v", "x"}, {"documentIndex", 3}}, "x", "Missing v", false, 3},
      {Json{{"v", ""}, {"documentIndex", "1"}}, "", "Missing v", false, 0},
      {Json{{"v", true}, {"documentIndex", -1}}, "Missing v", "true", true, 0},
      {Json{{"v", false}, {"documentIndex", 1.5}}, "Missing v", "false", false, 0},
      {Json{{"v", nullptr}}, "Missing v", "Missing v", false, 0},
      {Json{{"v", 1}, {"documentIndex", 18446744073709551615u}}, "Missing v", "Missing v", false,
       18446744073709551615u},
      {Json::array({"v", "x"}), "Missing v", "Missing v", false, 0},
      {Json("v"), "Missing v", "Missing v", false, 0},
      {Json(), "Missing v", "Missing v", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    auto text = required_string_param(c.params, "v");
    EXPECT_EQ(text ? *text : text.error().message, c.text);
    auto boolean = required_bool_param(c.params, "v");
    EXPECT_EQ(boolean ? (*boolean ? "true" : "false") : boolean.error().message, c.boolean);
    EXPECT_EQ(flag_param(c.params, "v"), c.flag);
    EXPECT_EQ(document_index_param(c.params), c.index);
    // The optional reader must agree with the required one, so it needs no column of its own: the
    // same text where that succeeded, none where it failed.
    EXPECT_EQ(optional_string_param(c.params, "v"), text ? std::optional(*text) : std::nullopt);
    // In the null row the member exists, so find_param must return a pointer there although the
    // typed readers refuse the value.
    EXPECT_EQ(find_param(c.params, "v") != nullptr, c.params.is_object() && c.params.contains("v"));
  }
}

}  // namespace
}  // namespace ofd
