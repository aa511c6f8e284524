// The fs, dialog and path plugins on the headless backend.
#include <gtest/gtest.h>

#include <fstream>

#include "base/encoding.hpp"
#include "base/test_support.hpp"
#include "framework/headless_fixture.hpp"
#include "framework/http.hpp"

namespace framework {
namespace {

namespace fs = std::filesystem;
using base::Json;
using testing::HeadlessApp;

class Plugins : public ::testing::Test {
 protected:
  void SetUp() override {
    app.context.access = [](const AccessRequest&) -> base::Status { return {}; };
    app.builder.plugin(fs_plugin());
    app.builder.plugin(dialog_plugin());
    std::ofstream(dir / "doc.txt") << "line one\r\nline two\nlast";
    std::ofstream(dir / "secret.txt") << "no";
  }
  Json fs(const std::string& command, Json args) {
    return app.invoke("main", "plugin:fs|" + command, std::move(args));
  }
  std::string path(const std::string& name) { return (dir / name).string(); }

  base::testing::TempDir dir;
  HeadlessApp app;
};

TEST_F(Plugins, FilesOutsideTheScopeAreForbidden) {
  app.start();
  ASSERT_TRUE(app.handle->fs_scope().allow_file(path("doc.txt")));
  EXPECT_EQ(fs("read_file", {{"path", path("doc.txt")}})["bytes"],
            base::base64_encode(std::string("line one\r\nline two\nlast")));
  EXPECT_EQ(HeadlessApp::error_of(fs("read_file", {{"path", path("secret.txt")}})),
            "forbidden path: " + path("secret.txt"));
  EXPECT_EQ(HeadlessApp::error_of(fs("exists", {{"path", path("../x/../secret.txt")}})),
            "forbidden path: " + path("../x/../secret.txt"));
  EXPECT_EQ(HeadlessApp::error_of(fs("stat", {{"path", "relative.txt"}})), "forbidden path: relative.txt");
  EXPECT_EQ(fs("exists", {{"path", path("doc.txt")}})["value"], true);
  auto info = fs("stat", {{"path", path("doc.txt")}})["value"];
  EXPECT_EQ(info["isFile"], true);
  EXPECT_EQ(info["size"], 23);
  EXPECT_EQ(fs("read_text_file", {{"path", path("doc.txt")}})["value"], "line one\r\nline two\nlast");
  EXPECT_EQ(HeadlessApp::error_of(fs("truncate", {{"path", path("doc.txt")}})),
            "plugin:fs|truncate is not supported on this platform");
}

TEST_F(Plugins, OpenReadSeekAndLines) {
  app.start();
  ASSERT_TRUE(app.handle->fs_scope().allow_file(path("doc.txt")));
  auto rid = fs("open", {{"path", path("doc.txt")}, {"read", true}})["value"];
  ASSERT_TRUE(rid.is_number()) << rid.dump();
  EXPECT_EQ(fs("seek", {{"rid", rid}, {"offset", 10}, {"whence", 0}})["value"], 10);
  EXPECT_EQ(fs("read", {{"rid", rid}, {"len", 8}})["bytes"], base::base64_encode(std::string("line two")));
  EXPECT_EQ(fs("fstat", {{"rid", rid}})["value"]["size"], 23);
  EXPECT_EQ(fs("seek", {{"rid", rid}, {"offset", -4}, {"whence", 2}})["value"], 19);
  EXPECT_EQ(fs("read", {{"rid", rid}, {"len", 100}})["bytes"], base::base64_encode(std::string("last")));
  EXPECT_EQ(fs("read", {{"rid", rid}, {"len", 100}})["bytes"], "");
  EXPECT_NE(HeadlessApp::error_of(fs("read", {{"rid", rid}, {"len", 1ull << 40}})).find("is larger than"),
            std::string::npos);
  EXPECT_EQ(app.invoke("main", "plugin:resources|close", {{"rid", rid}})["ok"], true);
  EXPECT_EQ(HeadlessApp::error_of(fs("read", {{"rid", rid}, {"len", 1}})),
            "invalid resource id " + rid.dump());

  auto lines = fs("read_text_file_lines", {{"path", path("doc.txt")}})["value"];
  EXPECT_EQ(fs("read_text_file_lines_next", {{"rid", lines}})["value"], "line one");
  EXPECT_EQ(fs("read_text_file_lines_next", {{"rid", lines}})["value"], "line two");
  EXPECT_EQ(fs("read_text_file_lines_next", {{"rid", lines}})["value"], "last");
  EXPECT_TRUE(fs("read_text_file_lines_next", {{"rid", lines}})["value"].is_null());
}

TEST_F(Plugins, OpenFilesCloseWhenThePageLoadsAgain) {
  app.start();
  ASSERT_TRUE(app.handle->fs_scope().allow_file(path("doc.txt")));
  auto rid = fs("open", {{"path", path("doc.txt")}})["value"];
  ASSERT_TRUE(headless::send(*app.handle, {{"op", "reload"}, {"window", "main"}}));
  ASSERT_TRUE(app.wait_loaded("main"));
  EXPECT_EQ(HeadlessApp::error_of(fs("fstat", {{"rid", rid}})), "invalid resource id " + rid.dump());
}

TEST_F(Plugins, WriteFileAsJsonOrAsABody) {
  app.start();
  ASSERT_TRUE(app.handle->fs_scope().allow_file(path("out.bin")));
  ASSERT_TRUE(app.handle->fs_scope().allow_file(path("out.txt")));
  EXPECT_EQ(fs("write_file", {{"path", path("out.txt")}, {"contents", "hello"}})["ok"], true);
  EXPECT_EQ(fs("write_file", {{"path", path("out.txt")}, {"contents", " world"}, {"append", true}})["ok"], true);
  std::ifstream in(dir / "out.txt");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "hello world");
  auto r = app.command({{"op", "invoke"},
                        {"window", "main"},
                        {"command", "plugin:fs|write_file"},
                        {"body", base::base64_encode(std::string("\x01\x02", 2))},
                        {"headers", {{"x-path", percent_encode(path("out.bin"))}}}});
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(fs::file_size(dir / "out.bin"), 2u);
  r = app.command({{"op", "invoke"},
                   {"window", "main"},
                   {"command", "plugin:fs|write_file"},
                   {"body", "AAAA"},
                   {"headers", {{"x-path", percent_encode(path("secret.txt"))}}}});
  EXPECT_EQ(HeadlessApp::error_of(r), "forbidden path: " + path("secret.txt"));
}

TEST_F(Plugins, DialogAnswersAreGrantedToTheFileScope) {
  app.start();
  ASSERT_TRUE(headless::send(*app.handle, {{"op", "dialog_answer"}, {"answer", path("secret.txt")}}));
  auto r = app.invoke("main", "plugin:dialog|open", {{"title", "Pick"}, {"filters", {{{"name", "Text"}, {"extensions", {"txt"}}}}}});
  EXPECT_EQ(r["value"], path("secret.txt"));
  auto shown = app.recorder.wait_type("dialog");
  ASSERT_TRUE(shown);
  EXPECT_EQ((*shown)["kind"], "open");
  EXPECT_EQ((*shown)["title"], "Pick");
  EXPECT_EQ(fs("read_file", {{"path", path("secret.txt")}})["bytes"], base::base64_encode(std::string("no")));

  r = app.invoke("main", "plugin:dialog|save", {{"defaultPath", path("x.txt")}});
  EXPECT_TRUE(r["value"].is_null()) << "no scripted answer: cancelled";
  ASSERT_TRUE(headless::send(*app.handle, {{"op", "dialog_answer"}, {"answer", "Yes"}}));
  r = app.invoke("main", "plugin:dialog|message", {{"message", "Sure?"}, {"buttons", "yesNo"}});
  EXPECT_EQ(r["value"], "Yes");
  r = app.invoke("main", "plugin:dialog|message", {{"message", "Sure?"}, {"buttons", "maybe"}});
  EXPECT_NE(HeadlessApp::error_of(r).find("invalid args `buttons`"), std::string::npos);
}

TEST_F(Plugins, PathCommands) {
  base::testing::ScopedEnv local("LOCALAPPDATA", dir.path().string());
  app.start();
  auto path_cmd = [&](const std::string& c, Json args) {
    return app.invoke("main", "plugin:path|" + c, std::move(args));
  };
  EXPECT_EQ(path_cmd("join", {{"paths", {"/a", "b/../c", "d.txt"}}})["value"], "/a/c/d.txt");
  EXPECT_EQ(path_cmd("normalize", {{"path", "/a//b/./c/.."}})["value"], "/a/b");
  EXPECT_EQ(path_cmd("basename", {{"path", "/a/b/report.docx"}, {"ext", ".docx"}})["value"], "report");
  EXPECT_EQ(path_cmd("extname", {{"path", "/a/b/report.docx"}})["value"], "docx");
  EXPECT_EQ(path_cmd("dirname", {{"path", "/a/b/report.docx"}})["value"], "/a/b");
  EXPECT_EQ(path_cmd("is_absolute", {{"path", "a/b"}})["value"], false);
  EXPECT_EQ(path_cmd("resolve_directory", {{"directory", "AppLocalData"}, {"path", "fonts"}})["value"],
            (dir / "org.example.framework-test/fonts").string());
  EXPECT_EQ(HeadlessApp::error_of(path_cmd("resolve_directory", {{"directory", "Nowhere"}})),
            "unknown base folder: Nowhere");
}

}  // namespace
}  // namespace framework
