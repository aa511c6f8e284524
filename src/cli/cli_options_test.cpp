/*
 * Tests validation and parsing apart from each other, comparing exact error messages, and pins the
 * size of the option table. Validation runs through a list of cases, while parsing is called
 * directly on arguments that validate_options has not seen.
 */
#include "src/cli/cli_options.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "base/json.hpp"

namespace cli {
namespace {

// An empty `error` marks a case that must pass, so a fault with an empty message could not be
// written in this list.
TEST(CliOptions, ValidationFaults) {
  struct Case {
    std::string command;
    std::vector<std::string> args;
    std::string error;  // empty: valid
  };
  const Case cases[] = {
      {"open", {"--path", "a.docx"}, ""},
      {"open", {}, ""},
      {"nosuch", {}, "unknown command nosuch"},
      {"", {}, "unknown command "},
      {"open", {"--path=report.docx"}, "open does not accept --path=report.docx"},
      {"open", {"--"}, "open does not accept --"},
      {"open", {"-p"}, "unexpected argument -p"},
      {"open", {"--path", "a", "b"}, "unexpected argument b"},
      {"open", {"help"}, "unexpected argument help"},
      {"open", {"--Path", "a"}, "open does not accept --Path"},
      {"open", {"--path", "--force"}, "--path needs a value"},
      {"open", {"--path"}, "--path needs a value"},
      {"open", {"--path", " \t\u3000"}, "--path needs a value"},
      {"execute", {"--commands", "-", "--summary", "-1"}, ""},
      {"execute", {"--summary", "-"}, ""},
      {"open", {"--force", "--path"}, "open does not accept --force"},  // the first fault wins
      {"doctor", {"--client", "bot/1", "--compact"}, ""},
      {"doctor", {"--target", "t"}, "doctor does not accept --target"},
      {"doctor", {"--client"}, "--client needs a value"},
      {"feedback", {"--target", "t"}, "feedback does not accept --target"},
      {"new", {"--base-revision", "3"}, "new does not accept --base-revision"},
      {"close", {"--force", "--force", "--compact", "--compact"}, ""},  // repeats are parse_options' affair
      {"save-verified", {"--close-after-verified", "--required-checks", "a,,b"}, ""},
      {"manifest", {"--full", "--types", "x"}, ""},
  };
  for (const auto& c : cases) {
    auto r = validate_options(c.command, c.args);
    if (c.error.empty()) {
      // error() may be called on a failed result only, hence the conditional in the message.
      EXPECT_TRUE(r) << c.command << " -> " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r) << c.command;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(CliOptions, ParsingAndRepeats) {
  // Mixes options with values and a flag, so a wrong step width would shift what follows. No
  // single command accepts this whole set, which does not matter to parse_options.
  auto o = parse_options(std::vector<std::string>{"--path", "  a b ", "--force", "--client", "x/1", "--base-revision", "007"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->path, "  a b ");  // as typed
  EXPECT_TRUE(o->force);
  EXPECT_FALSE(o->full);
  EXPECT_EQ(o->client, "x/1");
  // Stays text with its zeros here; base_revision_value makes the number later.
  EXPECT_EQ(o->base_revision, "007");
  // One flag comes from the table, the other is accepted outside it; repeats of both are refused.
  for (const char* repeated : {"--force", "--compact"}) {
    auto r = parse_options(std::vector<std::string>{repeated, repeated});
    EXPECT_EQ(r.error(), std::string("duplicate option ") + repeated);
  }
  EXPECT_EQ(parse_options(std::vector<std::string>{"--client", "a", "--client", "b"}).error(), "duplicate option --client");
  // Two options with the same value are fine.
  EXPECT_TRUE(parse_options(std::vector<std::string>{"--title", "same", "--description", "same"}));
}

// Adding or removing a command, or an option of "execute", means changing these counts. "doctor"
// must stay absent because validate_options handles it without a row.
TEST(CliOptions, TableHasEighteenRows) {
  auto table = base::Json::parse(CONTROL_COMMAND_OPTIONS);
  EXPECT_EQ(table.size(), 18u);
  EXPECT_EQ(table["execute"].size(), 10u);
  EXPECT_FALSE(table.contains("doctor"));
  EXPECT_FALSE(table.contains("mcp"));
}

}  // namespace
}  // namespace cli
