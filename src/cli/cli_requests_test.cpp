/*
 * Checks how a command word and a CliOptions become a control call, mainly through a table fed to
 * build_control_call. Each row expects either an op with its params as compact JSON, or an exact
 * failure text. The first two tests work on real files in a temporary folder, and ScopedCwd moves
 * the process there because relative paths are resolved against the working folder. The last two
 * tests call base_revision_value and parse_json_text directly, without a command around them.
 */
#include "src/cli/cli_requests.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/test_support.hpp"

namespace cli {
namespace {

using base::testing::TempDir;

// Changes the working folder for the scope.
class ScopedCwd {
 public:
  // The old folder is read in the initializer list, so it is known before the body changes it. The
  // working folder belongs to the whole process, so other threads see the change too.
  explicit ScopedCwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

// Each pair names a field by member pointer, so a table row can set options inline. Only optional
// string fields fit this type; boolean flags such as force or full are set by hand on a named
// object below.
CliOptions opts(std::initializer_list<std::pair<std::optional<std::string> CliOptions::*, std::string>> values) {
  CliOptions o;
  for (const auto& [field, value] : values) o.*field = value;
  return o;
}

TEST(CliRequests, CommandTable) {
  TempDir dir;
  // Declared after dir and therefore destroyed before it, so the process has left the temporary
  // folder by the time dir is torn down.
  ScopedCwd cwd(dir.path());
  // Asked from the system after the change rather than taken from dir.path(): with a symbolic link
  // on the way the two spellings can differ, and the expected texts need the one that current_path
  // gives.
  const std::string here = std::filesystem::current_path().string();
  std::ofstream(dir / "pic.png") << "png";
  // A byte order mark, a line feed and spaces stand before the array, so the batch.json row also
  // proves that --file input is trimmed. The temporary stream closes at the end of the statement,
  // which puts the text on disk before any row reads it.
  std::ofstream(dir / "batch.json") << "\xEF\xBB\xBF\n [ {\"type\":\"context.get\"} ]\n";
  // The unknown member "extra" and the target "old" must both come through unchanged when no
  // --target is given; the inline --request row shows --target replacing the target instead.
  std::ofstream(dir / "request.json") << R"({"commands":[],"target":"old","extra":1})";

  struct Case {
    std::string command;
    CliOptions options;
    // Left empty in failing rows, where it is not compared.
    std::string op;
    std::string params;  // compact JSON, or the failure text
    bool ok = true;
  };
  CliOptions force;
  force.force = true;
  // The doubled comma is deliberate: required checks keep the empty piece and give
  // ["package","","reimport"], with the space before "reimport" trimmed. The --groups row with " ,
  // ," shows the other rule, where empty pieces are dropped and nothing left is a failure.
  CliOptions verified = opts({{&CliOptions::path, "out/x.docx"}, {&CliOptions::required_checks, "package,, reimport"},
                              {&CliOptions::base_revision, "7"}});
  verified.close_after_verified = true;
  // The flag and the JSON both give a base revision, and the flag wins: 1 becomes "2.5", kept as
  // text because it is no whole number. The member "keep" shows that the rest of --options
  // survives the merge.
  CliOptions diagnostics = opts({{&CliOptions::commands, "[]"}, {&CliOptions::options, R"({"baseRevision":1,"keep":true})"},
                                 {&CliOptions::base_revision, "2.5"}, {&CliOptions::summary, "Sum"},
                                 {&CliOptions::operation_id, "op-1"}});
  diagnostics.diagnostics = true;
  CliOptions full;
  full.full = true;
  CliOptions full_and_types = opts({{&CliOptions::types, "a"}});
  full_and_types.full = true;

  // Some rows matter as pairs. Commands "{" with options "[]" reports the batch, while "1" with
  // "[]" reports the options, so the batch is parsed first. "--request request.json" gets the hint
  // about --request-file because that file exists; "missing.json" gets a plain parse error. An
  // absent a.docx is accepted by open, whose path is joined to the folder with its dots kept, but
  // register-media refuses a missing file. Undo drops a base revision that save passes on.
  const Case cases[] = {
      {"status", {}, "status", "{}"},
      {"status", opts({{&CliOptions::target, "tab-1"}}), "status", R"({"target":"tab-1"})"},
      {"open", opts({{&CliOptions::path, "../docs/./a.docx"}}), "open", R"({"path":")" + here + R"(/../docs/./a.docx"})"},
      {"open", opts({{&CliOptions::path, "/abs/a.docx"}}), "open", R"({"path":"/abs/a.docx"})"},
      {"open", {}, "", "open needs --path", false},
      {"new", opts({{&CliOptions::format, "docx"}}), "new", R"({"format":"docx"})"},
      {"new", {}, "", "new needs --format", false},
      {"manifest", {}, "manifest", "{}"},
      {"manifest", opts({{&CliOptions::types, "text.insertRich, paragraph.format"}}), "manifest",
       R"({"types":["text.insertRich","paragraph.format"]})"},
      {"manifest", opts({{&CliOptions::groups, " , ,"}}), "", "--groups needs at least one comma-separated value", false},
      {"manifest", full, "manifest", R"({"full":true})"},
      {"manifest", full_and_types, "", "manifest --full cannot be combined with --types or --groups", false},
      {"can", opts({{&CliOptions::type, "text.insert"}}), "can", R"({"commandType":"text.insert"})"},
      {"can", {}, "", "can needs --type", false},
      {"operation", opts({{&CliOptions::operation_id, "o"}}), "operation", R"({"operationId":"o"})"},
      {"operation", {}, "", "operation needs --operation-id", false},
      {"undo", opts({{&CliOptions::base_revision, "3"}}), "undo", "{}"},
      {"save", opts({{&CliOptions::base_revision, "007"}}), "save", R"({"baseRevision":7})"},
      {"clone", opts({{&CliOptions::path, "/c.docx"}, {&CliOptions::operation_id, "k"}, {&CliOptions::base_revision, "-1"}}),
       "document.clone", R"({"baseRevision":"-1","operationId":"k","path":"/c.docx"})"},
      {"clone", opts({{&CliOptions::path, "/c.docx"}}), "", "clone needs --operation-id", false},
      {"clone", opts({{&CliOptions::operation_id, "k"}}), "", "clone needs --path", false},
      {"save-as", opts({{&CliOptions::path, "/n.docx"}}), "saveAs", R"({"path":"/n.docx"})"},
      {"save-as", {}, "", "save-as needs --path", false},
      {"save-verified", {}, "save-verified", R"({"closeAfterVerified":false})"},
      {"save-verified", verified, "save-verified",
       R"({"baseRevision":7,"closeAfterVerified":true,"path":")" + here + R"(/out/x.docx","requiredChecks":["package","","reimport"]})"},
      {"export", opts({{&CliOptions::path, "/e.pdf"}, {&CliOptions::format, "pdf"}}), "export", R"({"format":"pdf","path":"/e.pdf"})"},
      {"export", opts({{&CliOptions::format, "pdf"}}), "", "export needs --path", false},
      {"export", opts({{&CliOptions::path, "/e.pdf"}}), "", "export needs --format", false},
      {"register-media", opts({{&CliOptions::path, "pic.png"}}), "mediaRegister", R"({"source":{"path":")" + here + R"(/pic.png"}})"},
      {"register-media", opts({{&CliOptions::path, "missing.png"}}), "",
       "could not resolve missing.png: No such file or directory (os error 2)", false},
      {"register-media", {}, "", "register-media needs --path", false},
      {"feedback", opts({{&CliOptions::title, "T"}, {&CliOptions::description, "D"}}), "feedback", R"({"description":"D","title":"T"})"},
      {"feedback", opts({{&CliOptions::title, "T"}, {&CliOptions::description, "D"}, {&CliOptions::type, "odd"}, {&CliOptions::contact, "c"}}),
       "feedback", R"({"contact":"c","description":"D","title":"T","type":"odd"})"},
      {"feedback", opts({{&CliOptions::description, "D"}}), "", "feedback needs --title", false},
      {"feedback", opts({{&CliOptions::title, "T"}}), "", "feedback needs --description", false},
      {"close", {}, "close", R"({"force":false})"},
      {"close", force, "close", R"({"force":true})"},
      {"select-tab", opts({{&CliOptions::target, "tab-9"}}), "selectTab", R"({"target":"tab-9"})"},
      {"select-tab", {}, "", "select-tab needs --target", false},
      {"execute", {}, "", "execute needs --commands or --file", false},
      {"execute", opts({{&CliOptions::commands, "[]"}, {&CliOptions::file, "batch.json"}}), "", "pass either --commands or --file, not both", false},
      {"execute", opts({{&CliOptions::commands, "[]"}, {&CliOptions::options, "{}"}}), "execute", R"({"commands":[]})"},
      {"execute", opts({{&CliOptions::file, "batch.json"}}), "execute", R"({"commands":[{"type":"context.get"}]})"},
      {"execute", opts({{&CliOptions::file, "nope.json"}}), "", "could not read nope.json: No such file or directory (os error 2)", false},
      {"execute", diagnostics, "execute",
       R"({"commands":[],"options":{"baseRevision":"2.5","diagnostics":true,"keep":true,"operationId":"op-1","summary":"Sum"}})"},
      {"execute", opts({{&CliOptions::commands, "{"}, {&CliOptions::options, "[]"}}), "",
       "the action batch is not valid JSON: parse error at line 1, column 2: syntax error while parsing object key - unexpected end of input; expected string literal",
       false},
      {"execute", opts({{&CliOptions::commands, "1"}, {&CliOptions::options, "[]"}}), "", "--options must be a JSON object", false},
      {"execute", opts({{&CliOptions::request, R"({"commands":1,"target":"x"})"}, {&CliOptions::target, "tab-2"}}), "execute",
       R"({"commands":1,"target":"tab-2"})"},
      {"execute", opts({{&CliOptions::request_file, "request.json"}}), "execute", R"({"commands":[],"extra":1,"target":"old"})"},
      {"execute", opts({{&CliOptions::request, "request.json"}}), "", "--request expects inline JSON or '-'; use --request-file for a path", false},
      {"execute", opts({{&CliOptions::request, "missing.json"}}), "",
       "the execute request is not valid JSON: parse error at line 1, column 1: syntax error while parsing value - invalid literal; last read: 'm'",
       false},
      {"execute", opts({{&CliOptions::request, "{}"}, {&CliOptions::request_file, "request.json"}}), "",
       "pass either --request or --request-file, not both", false},
      {"execute", opts({{&CliOptions::request, "{}"}, {&CliOptions::summary, "s"}}), "",
       "a complete --request cannot be combined with command or execute-option flags", false},
      {"execute", opts({{&CliOptions::request, "[]"}}), "", "the execute request must be a JSON object", false},
      {"execute", opts({{&CliOptions::request, "{}"}}), "", "the execute request needs a \u201ccommands\u201d property", false},
  };
  for (const auto& c : cases) {
    auto r = build_control_call(c.command, c.options);
    // A row with the wrong kind of outcome ends the test, since params would then be compared with
    // the wrong kind of text. The message is built only on failure, and picks whichever of value
    // and error is present.
    ASSERT_EQ(r.has_value(), c.ok) << c.command << " " << c.params << " -> " << (r ? r->params.dump() : r.error());
    if (r) {
      EXPECT_EQ(r->op, c.op);
      // Compared as text, so expected params must be written without spaces and with their members
      // in byte order.
      EXPECT_EQ(base::json_compact(r->params), c.params) << c.command;
    } else {
      EXPECT_EQ(r.error(), c.params) << c.command;
    }
  }
}

// A relative path cannot be named from a folder whose path is not UTF-8 text, nor can a file whose
// path is not: written as text, either would name another file.
TEST(CliRequests, PathsThatAreNotUtf8AreRefused) {
  TempDir dir;
  // The byte E9 opens a three-byte sequence in UTF-8, so at the end of a name it is invalid. The
  // test needs a file system that takes such names.
  const std::filesystem::path latin1 = dir / "caf\xe9";
  std::filesystem::create_directories(latin1);
  std::ofstream(latin1 / "pic.png") << "png";
  // The link's own name is plain ASCII and only its target lies in the odd folder, so a check of
  // the path as given would let it pass.
  std::filesystem::create_symlink(latin1 / "pic.png", dir / "link.png");
  {
    // Only the two open calls run inside the odd folder; the inner scope restores the old one
    // before the media check.
    ScopedCwd cwd(latin1);
    auto call = build_control_call("open", opts({{&CliOptions::path, "pic.png"}}));
    ASSERT_FALSE(call);
    EXPECT_NE(call.error().find("caf\\xE9 is not valid UTF-8 text, so pic.png cannot be named"), std::string::npos)
        << call.error();
    // An absolute path does not depend on the working folder, so it is accepted even from here,
    // and x.docx need not exist.
    EXPECT_TRUE(build_control_call("open", opts({{&CliOptions::path, (dir / "x.docx").string()}})));
  }
  // Media paths are resolved through links before they are checked, so the failure names the
  // target, with its bad byte shown as \xE9.
  auto media = build_control_call("register-media", opts({{&CliOptions::path, (dir / "link.png").string()}}));
  ASSERT_FALSE(media);
  EXPECT_NE(media.error().find("caf\\xE9/pic.png, which is not valid UTF-8 text"), std::string::npos) << media.error();
}

TEST(CliRequests, BaseRevisionValues) {
  // The wanted side is compact JSON, so inner quotes mean the value stayed a string. Plain digits
  // become a number up to 9007199254740991, which is 2^53 - 1; one more stays text, as do signs,
  // fractions, spaces and the empty string.
  const std::pair<const char*, const char*> cases[] = {
      {"3", "3"}, {"007", "7"}, {"9007199254740991", "9007199254740991"},
      {"9007199254740992", "\"9007199254740992\""}, {"-1", "\"-1\""}, {"2.5", "\"2.5\""},
      {"1 2", "\"1 2\""}, {"", "\"\""}, {"+3", "\"+3\""}, {"99999999999999999999999", "\"99999999999999999999999\""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(base::json_compact(base_revision_value(text)), want) << text;
}

TEST(CliRequests, JsonTextIsTrimmedAndMayStartWithAByteOrderMark) {
  // The ideographic space U+3000 and the line feed go first, then the mark, then the space after
  // it. The repeated "b" keeps its last value, 3. The parentheses around the Json keep its commas
  // from splitting the macro's arguments.
  EXPECT_EQ(*parse_json_text("\n\u3000\xEF\xBB\xBF {\"b\":1,\"a\":2,\"b\":3}\n", "x"), (Json{{"a", 2}, {"b", 3}}));
  auto empty = parse_json_text("", "the action batch");
  ASSERT_FALSE(empty);
  // rfind with position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(empty.error().rfind("the action batch is not valid JSON: parse error at line 1, column 1", 0), 0u) << empty.error();
  // Text after the first complete value is an error, not ignored.
  EXPECT_FALSE(parse_json_text("[1] [2]", "x"));
}

}  // namespace
}  // namespace cli
