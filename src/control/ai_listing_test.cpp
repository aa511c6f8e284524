#include <gtest/gtest.h>

#include "base/process.hpp"
#include "src/control/ai_connect.hpp"

namespace ai_connect {
namespace {

using namespace std::chrono_literals;

// Counts matches that do not overlap, as each search resumes behind the previous match. `what`
// must not be empty, or the search would not advance.
std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The lambda keeps its own copy of the path, so the locator stays usable after the argument is
// gone.
SidecarLocator at(std::string path) {
  return [path]() -> base::Result<std::filesystem::path> { return std::filesystem::path(path); };
}

TEST(AiListing, PowerShellInvocation) {
  struct Case {
    std::string_view path, want;
  };
  // The fourth quotation case ends with U+201C, just past the doubled range, which must stay
  // single. The literals are split after the escapes because a hex escape would otherwise swallow
  // a following a, b, c or d as a further digit.
  const Case cases[] = {
      {"C:\\Program Files\\Tarnwell\\tarnwell.exe", "& 'C:\\Program Files\\Tarnwell\\tarnwell.exe'"},
      {"D:\\Team's Apps\\tarnwell.exe", "& 'D:\\Team''s Apps\\tarnwell.exe'"},
      // PowerShell also closes a single-quoted string at U+2018 to U+201B.
      {"D:\\Team\xE2\x80\x98" "a\xE2\x80\x99" "b\xE2\x80\x9A" "c\xE2\x80\x9B" "d\xE2\x80\x9C\\t.exe",
       "& 'D:\\Team\xE2\x80\x98\xE2\x80\x98" "a\xE2\x80\x99\xE2\x80\x99" "b\xE2\x80\x9A\xE2\x80\x9A" "c\xE2\x80\x9B\xE2\x80\x9B"
       "d\xE2\x80\x9C\\t.exe'"},
      {"", "& ''"},
  };
  for (const Case& c : cases) EXPECT_EQ(powershell_invocation(c.path), c.want) << c.path;
}

// The paths hold what a shell would otherwise act on: spaces, quotes, `$HOME`, backticks, a
// backslash, a semicolon and a star.
TEST(AiListing, PosixShellInvocationRunsThePathItself) {
  for (std::string path : {"/opt/Tarnwell/tarnwell", "/opt/Team's Apps/tarnwell", "/o/''/$HOME `x` \"q\" \\n;*"}) {
    const std::string invocation = posix_shell_invocation(path);
    base::SpawnOptions o;
    // The '%s' format prints its argument with no newline or escape handling, so the output equals
    // the path only if the shell saw one unexpanded word.
    o.argv = {"/bin/sh", "-c", "printf '%s' " + invocation};
    auto run = base::run_capture(o, std::nullopt, 60s);
    ASSERT_TRUE(run && run->status.success());
    EXPECT_EQ(run->out, path) << invocation;
  }
  // Pins the exact spelling too, which the round trip through the shell would not notice.
  EXPECT_EQ(posix_shell_invocation("/a b/it's"), "'/a b/it'\\''s'");
}

TEST(AiListing, SkillTemplateOutline) {
  const std::string_view t = OFFICE_SKILL_TEMPLATE;
  EXPECT_EQ(count(t, "{app}"), 2u);
  EXPECT_EQ(count(t, "{invocation}"), 5u);
  EXPECT_TRUE(t.starts_with("# {app} \xE2\x80\x94 how to open, read and edit documents\n"));
  EXPECT_TRUE(t.ends_with("\n    {invocation} status --compact --client <agent-id[/version]>\n"));
  // Each search starts at the heading found before, so the loop checks the order of the headings
  // as well as their presence.
  std::size_t at = 0;
  for (std::string_view heading : {"\n## The command\n", "\n## Workflow\n", "\n## JSON transport\n", "\n## If it refuses\n",
                                   "\n## Reporting a problem with the app\n", "\n## Reporting back\n", "\n## Verify now\n"}) {
    const auto found = t.find(heading, at);
    ASSERT_NE(found, std::string_view::npos) << heading;
    at = found;
  }
  for (std::string_view row : {"`status`", "`manifest`", "`execute --commands <json>`", "`execute --request <json>`",
                               "`register-media --path <image>`", "`operation --operation-id <id>`", "`undo` / `redo`",
                               "`new --format <fmt>`", "`open --path <file> [--access read\\|readWrite]`", "`save`",
                               "`save-as --path <file>`", "`export --path <file> --format <fmt>`", "`close [--force]`",
                               "`select-tab --target <id>`", "`feedback --title <t> --description <d>`", "`doctor`"}) {
    // Matching from the line start to the closing bar ties the name to the first cell of a table
    // row; a mention in running text does not count.
    EXPECT_NE(t.find("\n| " + std::string(row) + " |"), std::string_view::npos) << row;
  }
  EXPECT_NE(t.find("\n    {invocation} <subcommand>\n"), std::string_view::npos);
  EXPECT_NE(t.find("Run `{invocation} --help` for the full list."), std::string_view::npos);
  EXPECT_NE(t.find("\n    {invocation} feedback --title \"\xE2\x80\xA6\" --description \"\xE2\x80\xA6\" [--type bug|suggestion|question|other]\n"),
            std::string_view::npos);
  EXPECT_NE(t.find("Add `--compact` to any of them for single-line JSON."), std::string_view::npos);
  EXPECT_NE(t.find("The CLI accepts UTF-8 files with or without a byte-order mark."), std::string_view::npos);
}

TEST(AiListing, FillingTheSkill) {
  const std::string filled = fill_skill_template("Tarnwell", "'/opt/x'");
  EXPECT_EQ(count(filled, "{app}"), 0u);
  EXPECT_EQ(count(filled, "{invocation}"), 0u);
  EXPECT_EQ(count(filled, "'/opt/x'"), 5u);
  EXPECT_TRUE(filled.starts_with("# Tarnwell \xE2\x80\x94 how to open"));
  // "{app}" is replaced first, so a path holding it keeps it; inserted text is not scanned again
  // by the same replacement.
  const std::string odd = fill_skill_template("{invocation}", "/p/{app}/{invocation}");
  // 7 is the 2 places of {app}, which became {invocation} in the first pass, plus the 5 that were
  // there already. The "{invocation}" inside the inserted path is left alone.
  EXPECT_EQ(count(odd, "/p/{app}/{invocation}"), 7u);
  EXPECT_EQ(count(odd, "# /p/{app}/{invocation} \xE2\x80\x94"), 1u);
}

// The path has both a space and a quote, so it shows that the command line carries it raw while
// the skill text carries it quoted.
TEST(AiListing, CommandLineAndSkillOfTheProgramBesideTheApp) {
  const std::string path = "/opt/Team's Apps/tarnwell";
  EXPECT_EQ(*ai_connect_command(at(path)), "/opt/Team's Apps/tarnwell mcp");
  const auto skill = office_skill_text(at(path));
  ASSERT_TRUE(skill);
  EXPECT_TRUE(skill->starts_with("# Tarnwell \xE2\x80\x94 how to open, read and edit documents\n"));
  EXPECT_TRUE(skill->ends_with("\n    '/opt/Team'\\''s Apps/tarnwell' status --compact --client <agent-id[/version]>\n"));
  EXPECT_EQ(count(*skill, "'/opt/Team'\\''s Apps/tarnwell'"), 5u);

  // Fails as a locator does when the program is missing. All three functions must hand on this
  // message unchanged, with nothing put in front.
  const auto lost = []() -> base::Result<std::filesystem::path> {
    return base::fail("tarnwell is not beside the app at /opt/x. A packaged build ships it as a sidecar.");
  };
  EXPECT_EQ(ai_connect_command(lost).error().message, "tarnwell is not beside the app at /opt/x. A packaged build ships it as a sidecar.");
  EXPECT_EQ(office_skill_text(lost).error().message, "tarnwell is not beside the app at /opt/x. A packaged build ships it as a sidecar.");
  EXPECT_EQ(list_ai_apps(lost).error().message, "tarnwell is not beside the app at /opt/x. A packaged build ships it as a sidecar.");
}

}  // namespace
}  // namespace ai_connect
