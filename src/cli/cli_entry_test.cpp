/*
 * Pins the layout of the usage text, the filling of its placeholders, the exact matching of the
 * help switches and the refusal of arguments that are not UTF-8. Layout is checked on the raw
 * template, the opening line and an example on the filled-in text. The refusal test hands
 * run_command a server callback that fails the test if it is ever called.
 */
#include "src/cli/cli_entry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <vector>

namespace cli {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(CliUsage, TemplateShape) {
  const std::string t = usage_template();
  EXPECT_EQ(t.size(), 3880u);
  const auto lines = lines_of(t);
  ASSERT_EQ(lines.size(), 67u);
  EXPECT_EQ(t.back(), '\n');
  EXPECT_EQ(t.find('\t'), std::string::npos);
  // Command descriptions begin as the 32nd character (the clone entry's as the 31st), option
  // descriptions as the 25th; long left texts stand on a line of their own.
  const auto commands = std::find(lines.begin(), lines.end(), "COMMANDS");
  const auto options = std::find(lines.begin(), lines.end(), "OPTIONS");
  const auto examples = std::find(lines.begin(), lines.end(), "EXAMPLES");
  // The loops below walk from one heading to the next, so the order must hold first; with the
  // headings swapped they would run past the end.
  ASSERT_LT(commands, options);
  ASSERT_LT(options, examples);
  // Left texts too long for the description column; their description starts on the following
  // line.
  const std::set<std::string> alone = {
      "    operation --operation-id <id>", "    clone --path <file> --base-revision <n> --operation-id <id>",
      "    save-verified [--path <f>] [--close-after-verified]", "    export --path <f> --format <fmt>",
      "    feedback --title <t> --description <d>", "    --type <bug|suggestion|question|other>"};
  int standalone = 0;
  for (auto it = commands + 1; it != options - 1; ++it) {
    const std::string& line = *it;
    if (alone.contains(line)) {
      ++standalone;
      continue;
    }
    // Looking back one line is in range even on the first pass, where it[-1] is the "COMMANDS"
    // heading.
    const bool clone_description = it[-1].starts_with("    clone ");
    const std::size_t column = clone_description ? 30 : 31;
    ASSERT_GT(line.size(), column) << line;
    EXPECT_EQ(line[column - 1], ' ') << line;
    EXPECT_NE(line[column], ' ') << line;
    // A line either starts an entry at index 4 or continues a description, with blanks right up to
    // the column.
    EXPECT_TRUE(line.starts_with("    ") && (line[4] != ' ' || line.find_first_not_of(' ') == column)) << line;
  }
  EXPECT_EQ(standalone, 6);
  for (auto it = options + 1; it != examples - 1; ++it) {
    EXPECT_EQ((*it)[23], ' ') << *it;
    EXPECT_NE((*it)[24], ' ') << *it;
  }
  // The distance counts the heading, the 20 option lines walked above and the line before
  // "EXAMPLES".
  EXPECT_EQ(examples - options, 22);
  EXPECT_EQ(lines.back(), "CLI control is on for as long as the app runs.");
}

TEST(CliUsage, FilledIn) {
  const std::string text = usage_text();
  EXPECT_EQ(lines_of(text).front(), "tarnwell \u2014 drive an open artifact in Tarnwell");
  EXPECT_EQ(text.find('{'), text.find("{\"type\""));  // no placeholder left
  EXPECT_NE(text.find("    tarnwell manifest --compact\n"), std::string::npos);
}

TEST(CliUsage, HelpScan) {
  EXPECT_FALSE(wants_help(std::vector<std::string>{}));
  // The scan looks at arguments without regard to their role, so "-h" counts even where it would
  // be the value of "--path".
  EXPECT_TRUE(wants_help(std::vector<std::string>{"--path", "-h"}));
  EXPECT_TRUE(wants_help(std::vector<std::string>{"--help"}));
  EXPECT_FALSE(wants_help(std::vector<std::string>{"-H", "help", "--help=1"}));
}

// A path that is not UTF-8 text is refused as it is, before anything is sent: as text it would
// name another file ("caf\uFFFD.txt" for a Latin-1 "caf\xE9.txt").
TEST(CliEntry, AnArgumentThatIsNotUtf8IsRefusedAsItIs) {
  // The lambda captures nothing, which lets it convert to the plain function pointer McpServer.
  auto never = []() -> base::Status {
    ADD_FAILURE() << "the MCP server was started";
    return {};
  };
  // The second case puts the bad byte in the command word itself, so the check must cover more
  // than option values.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"open", "--path", "/docs/caf\xe9.txt"},
                                               std::vector<std::string>{"open\xe9"}}) {
    auto out = run_command(args, never);
    ASSERT_FALSE(out) << args.back();
    EXPECT_NE(out.error().find(" is not valid UTF-8 text (each byte that is not shows as \\xNN); a path that is "
                               "not UTF-8 text cannot be named"),
              std::string::npos)
        << out.error();
  }
  auto out = run_command(std::vector<std::string>{"open", "--path", "/docs/caf\xe9.txt"}, never);
  ASSERT_FALSE(out);
  // rfind with position 0 matches at the start alone, making this a prefix test.
  EXPECT_EQ(out.error().rfind("the argument /docs/caf\\xE9.txt is not valid", 0), 0u) << out.error();
}

}  // namespace
}  // namespace cli
