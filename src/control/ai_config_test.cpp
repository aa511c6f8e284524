/*
 * Checks the configuration file layer against real files in temporary folders, and its pure text
 * and name functions directly. Most tests walk a table of inputs, writing a text over the same
 * path and comparing the state, value or exact error message that comes back. The tables thereby
 * fix the rules that connecting and refreshing rely on: what counts as connected, where a managed
 * block ends and which names are ours. The replacement test is instead one long sequence on a
 * single file, where later steps expect the content, mode and backup left by earlier ones.
 */
#include "src/control/ai_config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "src/control/ai_test_home.hpp"

namespace ai_connect {
namespace {

using testing::mode_of;
using testing::read_text;
using testing::write_text;
namespace fs = std::filesystem;

// Copies as std::string, so that the cases can join the markers to literals with +.
const std::string kBegin(MANAGED_BLOCK_BEGIN);
const std::string kEnd(MANAGED_BLOCK_END);

TEST(AiConfig, ReadingJsonConfigurations) {
  base::testing::TempDir dir;
  const fs::path p = dir / "mcp.json";
  // Nothing has been written yet, so this read covers the missing file, which counts as an empty
  // object.
  EXPECT_TRUE(read_json_config(p)->is_object());
  struct Case {
    std::string_view text;
    std::string error;  // empty: an object
  };
  // Blank means Unicode white space too: the second text ends in an em space. A byte order mark is
  // not skipped and fails at column 1. Columns count from 1, so in {"a":1,} the closing brace,
  // where a member name was due, is column 8. The last text fails while being read, before any
  // parsing, hence the different wording.
  const Case cases[] = {
      {"", ""},
      {" \n\t\r\n\xE2\x80\x83", ""},
      {R"({"a":1})", ""},
      {"[]", p.string() + " does not contain a JSON object"},
      {"\"text\"", p.string() + " does not contain a JSON object"},
      {"\xEF\xBB\xBF{}", p.string() + " is not valid JSON: expected a value at line 1 column 1"},
      {"{\"a\":1,}", p.string() + " is not valid JSON: expected a member name at line 1 column 8"},
      {"{} // mine", p.string() + " is not valid JSON: trailing characters after the value at line 1 column 4"},
      {"{\"a\":\"\xFF\"}", "could not read " + p.string() + ": stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    write_text(p, c.text);
    auto root = read_json_config(p);
    if (c.error.empty()) {
      EXPECT_TRUE(root && root->is_object()) << c.text;
    } else {
      // Has to stop the test on success, because the next line reads an error that exists only
      // after a failure.
      ASSERT_FALSE(root) << c.text;
      EXPECT_EQ(root.error().message, c.error);
    }
  }
  fs::remove(p);
  fs::create_directory(p);
  EXPECT_EQ(read_json_config(p).error().message, "could not read " + p.string() + ": Is a directory (os error 21)");
  // A named pipe in the file's place is refused at once rather than waited on.
  fs::remove(p);
  // Nothing opens this pipe for writing, so an ordinary blocking open for reading would hang the
  // test.
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  EXPECT_EQ(read_json_config(p).error().message, "could not read " + p.string() + ": not a regular file");
}

// Connected needs the exact arguments, command and version, plus the type in the JsonServers
// format. An entry under our name that misses one of these needs attention, while a missing entry
// or a container of the wrong kind reads as available.
TEST(AiConfig, JsonConnectionStates) {
  base::testing::TempDir dir;
  const std::string cli = "/opt/Tarnwell/tarnwell";
  struct Case {
    AiConfigFormat format;
    std::string_view text;
    AiAppState want;
  };
  using F = AiConfigFormat;
  using S = AiAppState;
  // The members without their surrounding braces, so that cases can append more. The version has
  // to equal CLI_VERSION, so a change of that constant must be repeated in these literals.
  const std::string ok = R"("args":["mcp"],"command":"/opt/Tarnwell/tarnwell","env":{"KESTRINE_OFFICE_VERSION":"0.1.75"})";
  // The cases below refer to these texts by index and hold views into them. A text inserted in the
  // middle shifts the later indexes, and the array has to outlive the cases.
  const std::string entries[] = {
      "{\"mcpServers\":{\"kestrine-office\":{" + ok + "}}}",
      "{\"mcpServers\":{\"kestrine-office\":{" + ok + ",\"type\":\"stdio\",\"x\":1}}}",
      R"({"mcpServers":{"kestrine-office":{"args":["mcp"],"command":"/opt/Tarnwell/tarnwell","env":{"KESTRINE_OFFICE_VERSION":"0.1.75","OTHER":"1"}}}})",
      R"({"mcpServers":{"kestrine-office":{"args":["mcp","--x"],"command":"/opt/Tarnwell/tarnwell","env":{"KESTRINE_OFFICE_VERSION":"0.1.75"}}}})",
      R"({"mcpServers":{"kestrine-office":{"args":["mcp"],"command":"/opt/Tarnwell/tarnwell","env":{}}}})",
      R"({"mcpServers":{"kestrine-office":{"args":["mcp"],"command":"/opt/Tarnwell/tarnwell","env":{"KESTRINE_OFFICE_VERSION":"0.1.70"}}}})",
      R"({"mcpServers":{"kestrine-office":{"args":["mcp"],"command":"/opt/tarnwell/tarnwell","env":{"KESTRINE_OFFICE_VERSION":"0.1.75"}}}})",
      R"({"mcpServers":{"kestrine-office":"text"}})",
      R"({"mcpServers":{"other":{}}})",
      R"({"mcpServers":{}})",
      R"({"mcpServers":"text"})",
      R"({"mcpServers":[1]})",
      R"({"servers":{"kestrine-office":{}}})",
      "{\"servers\":{\"kestrine-office\":{" + ok + "}}}",
      "{\"servers\":{\"kestrine-office\":{" + ok + ",\"type\":\"stdio\"}}}",
      "{\"servers\":{\"kestrine-office\":{" + ok + ",\"type\":\"sse\"}}}",
  };
  // Extra members and extra environment variables (1 and 2) are tolerated; an extra argument (3)
  // is not. Text 6 differs from the expected command only in the case of one letter, which is
  // enough to need attention. Text 12 has our entry under the other format's container, so this
  // format does not see it. Texts 13 to 15 show that JsonServers wants the type present and equal
  // to "stdio".
  const Case cases[] = {
      {F::JsonMcpServers, entries[0], S::Connected},
      {F::JsonMcpServers, entries[1], S::Connected},
      {F::JsonMcpServers, entries[2], S::Connected},
      {F::JsonMcpServers, entries[3], S::NeedsAttention},
      {F::JsonMcpServers, entries[4], S::NeedsAttention},
      {F::JsonMcpServers, entries[5], S::NeedsAttention},
      {F::JsonMcpServers, entries[6], S::NeedsAttention},
      {F::JsonMcpServers, entries[7], S::NeedsAttention},
      {F::JsonMcpServers, entries[8], S::Available},
      {F::JsonMcpServers, entries[9], S::Available},
      {F::JsonMcpServers, entries[10], S::Available},
      {F::JsonMcpServers, entries[11], S::Available},
      {F::JsonMcpServers, entries[12], S::Available},
      {F::JsonServers, entries[13], S::NeedsAttention},
      {F::JsonServers, entries[14], S::Connected},
      {F::JsonServers, entries[15], S::NeedsAttention},
  };
  AiAppTarget target;
  target.config_path = dir / "mcp.json";
  for (const Case& c : cases) {
    write_text(target.config_path, c.text);
    target.config_format = c.format;
    auto state = ai_connection_state(target, cli);
    ASSERT_TRUE(state) << state.error().message;
    EXPECT_EQ(*state, c.want) << c.text;
  }
  // A root that is not an object is an error rather than a state, unlike a container that is not
  // an object, which is merely available.
  write_text(target.config_path, "[]");
  EXPECT_EQ(ai_connection_state(target, cli).error().message, target.config_path.string() + " does not contain a JSON object");
  // A place without a base folder is never read.
  target.config_path = ".cursor/mcp.json";
  EXPECT_EQ(ai_connection_state(target, cli), AiAppState::Available);
}

// The state depends on the exact text of the block, not on what the TOML means, so
// harmless-looking differences in line ends count.
TEST(AiConfig, TomlConnectionStates) {
  base::testing::TempDir dir;
  const std::string cli = "/opt/Tarnwell/tarnwell";
  const std::string block = managed_block_text(cli);
  // Puts a carriage return before each line feed, giving the same block with Windows line ends.
  auto crlf = [](std::string text) {
    std::string out;
    for (char c : text) {
      if (c == '\n') out.push_back('\r');
      out.push_back(c);
    }
    return out;
  };
  struct Case {
    std::string text;
    AiAppState want;
  };
  // The block must match to the byte, including its final line feed, but may stand between foreign
  // text. Our table header is looked for as plain text, so even a commented-out one needs
  // attention. A begin marker without an end is a state here, whereas remove_managed_block answers
  // it with an error.
  const Case cases[] = {
      {block, AiAppState::Connected},
      {"model = \"x\"\n\n" + block + "[other]\nk = 1\n", AiAppState::Connected},
      {crlf(block), AiAppState::NeedsAttention},
      {block.substr(0, block.size() - 1), AiAppState::NeedsAttention},
      {managed_block_text("/elsewhere/tarnwell"), AiAppState::NeedsAttention},
      {"# [mcp_servers.kestrine-office]\n", AiAppState::NeedsAttention},
      {"[mcp_servers.\"kestrine-office\"]\ncommand = \"x\"\n", AiAppState::NeedsAttention},
      {kBegin + "\n", AiAppState::NeedsAttention},
      {"[mcp_servers.other]\ncommand = \"x\"\n", AiAppState::Available},
      {"", AiAppState::Available},
  };
  AiAppTarget target;
  target.config_format = AiConfigFormat::TomlBlock;
  target.config_path = dir / ".codex/config.toml";
  // Runs before the file is first written: a missing file is available, not a failure.
  EXPECT_EQ(ai_connection_state(target, cli), AiAppState::Available);
  for (const Case& c : cases) {
    write_text(target.config_path, c.text);
    EXPECT_EQ(ai_connection_state(target, cli), c.want) << c.text;
  }
  // The byte C0 cannot occur in UTF-8, so reading fails before the text is searched for a block.
  write_text(target.config_path, "a = \"\xC0\"\n");
  EXPECT_EQ(ai_connection_state(target, cli).error().message,
            "could not read " + target.config_path.string() + ": stream did not contain valid UTF-8");
}

TEST(AiConfig, ManagedBlockText) {
  // The order of the lines matters beyond this test: is_own_block in ai_connect.cpp recognises a
  // block by what stands on its second to fifth lines, so a new layout has to be taught to it as
  // well.
  EXPECT_EQ(managed_block_text("/opt/Tarnwell/tarnwell"),
            "# Kestrine Office connection \xE2\x80\x94 managed automatically\n"
            "[mcp_servers.\"kestrine-office\"]\n"
            "command = \"/opt/Tarnwell/tarnwell\"\n"
            "args = [\"mcp\"]\n"
            "env = { KESTRINE_OFFICE_VERSION = \"0.1.75\" }\n"
            "# End Kestrine Office connection\n");
  // Backslashes, quotation marks and control characters are escaped as in JSON, and DEL too,
  // which TOML does not allow raw.
  EXPECT_EQ(toml_basic_string("C:\\Program Files\\\"T\"\x01\x7f\xC3\xA9"),
            "\"C:\\\\Program Files\\\\\\\"T\\\"\\u0001\\u007f\xC3\xA9\"");
}

TEST(AiConfig, FindingAndRemovingTheManagedBlock) {
  const std::string block = managed_block_text("/t/tarnwell");
  const std::string incomplete = "the Tarnwell connection block is incomplete";
  struct Case {
    std::string text;
    // Holds the expected remaining text, or the expected error message when `fails` is set.
    std::string removed;  // or the message
    bool fails = false;
  };
  // The block's second line is where our own header stands, so "[second]" there is not a foreign
  // tail and goes with the rest. In the "key = 1 " case the line break after the end marker is
  // removed too, leaving that line without one. In the last case the end marker comes first and
  // does not close the block that begins after it.
  const Case cases[] = {
      {"a = 1\n", "a = 1\n"},
      {"a = 1\n" + block + "b = 2\n", "a = 1\nb = 2\n"},
      // An end marker with CRLF takes both characters with it; one without a line break at the
      // very end of the text is removed up to the end.
      {"a\n" + kBegin + "\nx\n" + kEnd + "\r\nb\n", "a\nb\n"},
      {"a\n" + kBegin + "\nx\n" + kEnd, "a\n"},
      // A table someone put inside the block, from its third line on, stays.
      {kBegin + "\nline2\n[other]\nk = 1\n" + kEnd + "\nz\n", "[other]\nk = 1\nz\n"},
      {kBegin + "\n[second]\nthird\n" + kEnd + "\n", ""},
      // Whatever stands before the begin marker on its line stays.
      {"key = 1 " + kBegin + "\n" + kEnd + "\n", "key = 1 "},
      {kBegin + "\n", incomplete, true},
      {kEnd + "\n" + kBegin + "\n", incomplete, true},
  };
  for (const Case& c : cases) {
    auto removed = remove_managed_block(c.text);
    if (c.fails) {
      ASSERT_FALSE(removed) << c.text;
      EXPECT_EQ(removed.error().message, c.removed);
    } else {
      ASSERT_TRUE(removed) << c.text;
      EXPECT_EQ(*removed, c.removed) << c.text;
    }
  }
  // Two bytes precede the marker, so the span begins at 2. The header "[t]" is on the block's
  // fourth line, late enough to be a foreign tail, and the span ends past both the carriage return
  // and the line feed, which is the size of the text.
  const std::string text = "a\n" + kBegin + "\nl2\nl3\n[t]\n" + kEnd + "\r\n";
  auto span = find_managed_block(text);
  // Two checks in one: the search succeeded, and it found a block.
  ASSERT_TRUE(span && *span);
  const std::size_t begin = 2, tail = text.find("[t]"), end_marker = text.find(kEnd);
  EXPECT_EQ(**span, (ManagedBlockSpan{begin, tail, end_marker, text.size()}));
}

TEST(AiConfig, EarlierInstallationsAndVersionTexts) {
  const std::string cli = "/usr/lib/tarnwell/tarnwell";
  struct Case {
    std::string_view command;
    bool own;
  };
  // A doubled slash makes no difference, but a "." folder before the file name does. Other
  // locations need the product's folder name in its exact case, or the bundle's MacOS folder,
  // together with the same file name. Relative commands are refused even when their folder name
  // fits.
  const Case cases[] = {
      {"/usr/lib/tarnwell/tarnwell", true},
      {"/usr/lib//tarnwell/./tarnwell", false},
      {"/usr//lib/tarnwell/tarnwell", true},
      {"/mnt/d/Old/Tarnwell/tarnwell", true},
      {"/mnt/d/Old/tarnwell2/tarnwell", false},
      {"/mnt/d/Old/TARNWELL/tarnwell", false},
      {"/mnt/d/Old/Tarnwell/tarnwell-bin", false},
      {"/Applications/Tarnwell.app/Contents/MacOS/tarnwell", true},
      {"/Applications/Tarnwell.app/Contents/Resources/tarnwell", false},
      {"/Applications/Other.app/Contents/MacOS/tarnwell", false},
      {"tarnwell", false},
      {"Tarnwell/tarnwell", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_own_cli_path(c.command, cli), c.own) << c.command;

  for (std::string_view v : {"0.1.75", "1.2.3-rc.1+build5", "a", "X9"}) EXPECT_TRUE(is_version_text(v)) << v;
  // The refused texts include a quotation mark, a comma and a space, so a text that passes cannot
  // end the quoted value it is written in.
  for (std::string_view v : {"", "1 2", "1_2", "v\xC3\xA9", "1,2", "\"1\""}) EXPECT_FALSE(is_version_text(v)) << v;
}

TEST(AiConfig, BackupAndTemporaryNames) {
  struct Case {
    fs::path target, backup, temp;
  };
  // The backup keeps the extension and adds the suffix; "config" stands in when there is no
  // extension or it is not valid UTF-8. A leading dot does not start an extension, so ".bashrc"
  // counts as having none. The temporary name drops the extension and carries the process number
  // instead.
  const Case cases[] = {
      {"/h/.codex/config.toml", "/h/.codex/config.toml.kestrine-backup", "/h/.codex/config.kestrine-4812.tmp"},
      {"/h/mcp.json", "/h/mcp.json.kestrine-backup", "/h/mcp.kestrine-4812.tmp"},
      {"/h/settings", "/h/settings.config.kestrine-backup", "/h/settings.kestrine-4812.tmp"},
      {"/h/.bashrc", "/h/.bashrc.config.kestrine-backup", "/h/.bashrc.kestrine-4812.tmp"},
      {"/h/a.\xFF", "/h/a.config.kestrine-backup", "/h/a.kestrine-4812.tmp"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(backup_path(c.target), c.backup);
    EXPECT_EQ(temp_path(c.target, 4812), c.temp);
  }
}

// The steps build on one another: content, mode and backup are carried from one replacement to the
// next, so reordering them changes what the later checks should expect.
TEST(AiConfig, ReplacingKeepsModeBacksUpAndNeverFollowsLinks) {
  base::testing::TempDir dir;
  const fs::path p = dir / "sub/folder/config.toml";
  // A missing file: the folders are made, no backup.
  ASSERT_TRUE(replace_config_file(p, "one\n"));
  EXPECT_EQ(read_text(p), "one\n");
  EXPECT_FALSE(fs::exists(backup_path(p)));
  // The file holds secrets: the new file and the backup keep its mode.
  ::chmod(p.c_str(), 0600);
  ASSERT_TRUE(replace_config_file(p, "two\n"));
  EXPECT_EQ(read_text(p), "two\n");
  EXPECT_EQ(read_text(backup_path(p)), "one\n");
  EXPECT_EQ(mode_of(p), 0600u);
  EXPECT_EQ(mode_of(backup_path(p)), 0600u);
  // A second write replaces the backup with the state just before it.
  ASSERT_TRUE(replace_config_file(p, "three\n"));
  EXPECT_EQ(read_text(backup_path(p)), "two\n");

  // A link planted at the temporary name is replaced, not written through.
  const fs::path victim = dir / "victim";
  write_text(victim, "untouched");
  // Uses this process's own number, since that is the temporary name the next replacement will
  // pick.
  fs::create_symlink(victim, temp_path(p, ::getpid()));
  ASSERT_TRUE(replace_config_file(p, "four\n"));
  EXPECT_EQ(read_text(victim), "untouched");
  EXPECT_EQ(read_text(p), "four\n");
  // Looks at the name itself through symlink_status; a plain exists would follow a link and miss
  // one whose target is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp_path(p, ::getpid()))));

  // Left-overs of a killed writer go; those of a running process (pid 1) and other names stay.
  const long dead = 999999999;
  // The number is far above any that the system hands out, so no running process can have it.
  write_text(temp_path(p, dead), "stale");
  write_text(temp_path(p, 1), "busy");
  // "12x" is not a process number, and the next name belongs to a different configuration file, so
  // neither is counted below.
  write_text(p.parent_path() / "config.kestrine-12x.tmp", "other");
  write_text(p.parent_path() / "other.kestrine-5.tmp", "other");
  EXPECT_EQ(remove_stale_config_temp_files(p), 1u);
  EXPECT_FALSE(fs::exists(temp_path(p, dead)));
  EXPECT_TRUE(fs::exists(temp_path(p, 1)));

  // Failures say what failed; the target stays as it was.
  const fs::path in_file = dir / "sub/folder/config.toml/x.json";
  // The regular file config.toml is used as a folder here, so creating the parent folder fails
  // before anything is written.
  EXPECT_EQ(replace_config_file(in_file, "{}").error().message,
            "could not create " + in_file.parent_path().string() + ": Not a directory (os error 20)");
  const fs::path folder_target = dir / "sub/folder/dir.json";
  fs::create_directory(folder_target);
  // With a folder in the target's place, the backup copy is the first step to fail.
  EXPECT_EQ(replace_config_file(folder_target, "{}").error().message,
            "could not back up " + folder_target.string() + ": Is a directory (os error 21)");
  // A bare file name has no parent folder to hold the temporary file and is refused.
  EXPECT_EQ(replace_config_file("relative.json", "{}").error().message, "relative.json has no containing directory");
}

}  // namespace
}  // namespace ai_connect
