/*
 * Checks read against a table of argument lists with the expected action and exact text, then the
 * usage text by its fixed parts. The rows cover which option wins when several are given, what
 * "--" shields, and which arguments beginning with "-" are refused.
 */
#include "src/host/command_line.hpp"

#include <gtest/gtest.h>

namespace command_line {
namespace {

const Names kNames{"tarnwell-app", "Tarnwell", "1.8.1"};

TEST(CommandLine, OptionsBeforeTheEndOfOptionsDecideAndDocumentsRun) {
  const std::string usage = usage_text(kNames);
  const std::string version = "tarnwell-app 1.8.1\n";
  // Spells the refusal out a second time instead of calling the program's code, so that a change
  // of its wording fails the test.
  auto refused = [](const std::string& option) {
    return "tarnwell-app: unknown option \"" + option + "\"; a document whose name begins with \"-\" is named as ./" +
           option + " or after --; see tarnwell-app --help\n";
  };
  // An empty text is expected with every Run row: a start that goes on has nothing to print.
  struct Case {
    std::vector<std::string> args;  // after the program path
    Action action;
    std::string text;
  } cases[] = {
      {{}, Action::Run, ""},
      {{"a.docx", "/abs/b.pdf", "", "./-c.txt", "rel/-d"}, Action::Run, ""},
      {{"--help"}, Action::Help, usage},
      {{"a.docx", "--help"}, Action::Help, usage},
      {{"--version"}, Action::Version, version},
      {{"--version", "--help"}, Action::Version, version},
      {{"--help", "--bogus"}, Action::Help, usage},
      {{"--bogus", "--version"}, Action::Refuse, refused("--bogus")},
      {{"-x"}, Action::Refuse, refused("-x")},
      {{"-h"}, Action::Refuse, refused("-h")},
      {{"-"}, Action::Refuse, refused("-")},
      {{"---"}, Action::Refuse, refused("---")},
      {{"--help=yes"}, Action::Refuse, refused("--help=yes")},
      {{"-line\nbreak"}, Action::Refuse, refused("-line?break")},
      // After "--" every argument is a document, "--" itself and the options included.
      {{"--", "--version"}, Action::Run, ""},
      {{"a.docx", "--", "-b", "--help", "--"}, Action::Run, ""},
      {{"--"}, Action::Run, ""},
  };
  for (const Case& c : cases) {
    // read skips the first element, so each row needs a program path in front; without it the
    // row's own first argument would go unread.
    std::vector<std::string> line = {"/opt/tarnwell/tarnwell-app"};
    line.insert(line.end(), c.args.begin(), c.args.end());
    const Reading r = read(line, kNames);
    EXPECT_EQ(r.action, c.action) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.text, c.text) << ::testing::PrintToString(c.args);
  }
  // The program path is never read as an option.
  EXPECT_EQ(read({"--version"}, kNames).action, Action::Run);
}

TEST(CommandLine, TheUsageNamesTheProgramAndItsOptions) {
  const std::string usage = usage_text(kNames);
  EXPECT_TRUE(usage.starts_with("Usage: tarnwell-app [--] [DOCUMENT...]\n")) << usage;
  // Looks for parts rather than the whole text, so that the wording between them can change
  // freely.
  for (const char* part : {"--help", "--version", "./-name", "Tarnwell"}) {
    EXPECT_NE(usage.find(part), std::string::npos) << part;
  }
  EXPECT_TRUE(usage.ends_with("\n"));
}

}  // namespace
}  // namespace command_line
