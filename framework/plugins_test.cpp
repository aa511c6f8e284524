// The fs, dialog and path plugins on the headless backend.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "base/encoding.hpp"
#include "base/test_support.hpp"
#include "base/unique_fd.hpp"
#include "framework/headless_fixture.hpp"
#include "framework/http.hpp"

namespace framework {
namespace {

namespace fs = std::filesystem;
using base::Json;
using testing::HeadlessApp;

// Each test gets a fresh folder and an application that is set up but not started. Tests call
// app.start() themselves, so they can change the surroundings first, as PathCommands does with its
// environment variable.
class Plugins : public ::testing::Test {
 protected:
  void SetUp() override {
    // Grants every access request, so a refusal seen in these tests comes from the file scope or
    // from the plugin itself.
    app.context.access = [](const AccessRequest&) -> base::Status { return {}; };
    app.builder.plugin(fs_plugin());
    app.builder.plugin(dialog_plugin());
    // Mixed line ends on purpose, 23 bytes in all: "line one" with CR LF is 10, "line two" with LF
    // is 9, "last" is 4. The offsets and sizes in the tests rest on this. The temporary stream
    // closes at the end of the statement, so the content is written before a test reads it.
    std::ofstream(dir / "doc.txt") << "line one\r\nline two\nlast";
    std::ofstream(dir / "secret.txt") << "no";
  }
  // Calls as the window "main". The name is also that of the namespace alias, but `fs::` in a test
  // still finds the alias, because lookup before `::` ignores functions.
  Json fs(const std::string& command, Json args) {
    return app.invoke("main", "plugin:fs|" + command, std::move(args));
  }
  std::string path(const std::string& name) { return (dir / name).string(); }

  // Declared before the application, so it is destroyed after it and the files outlast their user.
  base::testing::TempDir dir;
  HeadlessApp app;
};

TEST_F(Plugins, FilesOutsideTheScopeAreForbidden) {
  app.start();
  // Allows this one file and not its folder, so secret.txt beside it stays outside the scope.
  ASSERT_TRUE(app.handle->fs_scope().allow_file(path("doc.txt")));
  EXPECT_EQ(fs("read_file", {{"path", path("doc.txt")}})["bytes"],
            base::base64_encode(std::string("line one\r\nline two\nlast")));
  EXPECT_EQ(HeadlessApp::error_of(fs("read_file", {{"path", path("secret.txt")}})),
            "forbidden path: " + path("secret.txt"));
  // Even exists must refuse, since a plain true or false would tell a page about files outside its
  // scope. The message repeats the path as it was given, not its resolved form.
  EXPECT_EQ(HeadlessApp::error_of(fs("exists", {{"path", path("../x/../secret.txt")}})),
            "forbidden path: " + path("../x/../secret.txt"));
  EXPECT_EQ(HeadlessApp::error_of(fs("stat", {{"path", "relative.txt"}})), "forbidden path: relative.txt");
  EXPECT_EQ(fs("exists", {{"path", path("doc.txt")}})["value"], true);
  auto info = fs("stat", {{"path", path("doc.txt")}})["value"];
  EXPECT_EQ(info["isFile"], true);
  EXPECT_EQ(info["size"], 23);
  EXPECT_EQ(fs("read_text_file", {{"path", path("doc.txt")}})["value"], "line one\r\nline two\nlast");
  // The path is an allowed one, so the refusal is about the command, which the plugin does not
  // have.
  EXPECT_EQ(HeadlessApp::error_of(fs("truncate", {{"path", path("doc.txt")}})),
            "plugin:fs|truncate is not supported on this platform");
}

TEST_F(Plugins, OpenReadSeekAndLines) {
  app.start();
  ASSERT_TRUE(app.handle->fs_scope().allow_file(path("doc.txt")));
  auto rid = fs("open", {{"path", path("doc.txt")}, {"read", true}})["value"];
  ASSERT_TRUE(rid.is_number()) << rid.dump();
  // Byte 10 is the first after "line one" and its CR LF, so the next 8 bytes are "line two".
  EXPECT_EQ(fs("seek", {{"rid", rid}, {"offset", 10}, {"whence", 0}})["value"], 10);
  EXPECT_EQ(fs("read", {{"rid", rid}, {"len", 8}})["bytes"], base::base64_encode(std::string("line two")));
  EXPECT_EQ(fs("fstat", {{"rid", rid}})["value"]["size"], 23);
  // Counted from the end: 23 - 4 = 19, where "last" begins.
  EXPECT_EQ(fs("seek", {{"rid", rid}, {"offset", -4}, {"whence", 2}})["value"], 19);
  // The length is an upper limit: 100 are asked for and the 4 that remain come back. The read
  // after it returns nothing, which is how a caller sees the end.
  EXPECT_EQ(fs("read", {{"rid", rid}, {"len", 100}})["bytes"], base::base64_encode(std::string("last")));
  EXPECT_EQ(fs("read", {{"rid", rid}, {"len", 100}})["bytes"], "");
  // 1 << 40 bytes is 1 TiB. The request is refused for its length alone, although the file is
  // already at its end.
  EXPECT_NE(HeadlessApp::error_of(fs("read", {{"rid", rid}, {"len", 1ull << 40}})).find("is larger than"),
            std::string::npos);
  // The handle is closed through the resources plugin, not through fs, and from then on its id is
  // unknown to fs.
  EXPECT_EQ(app.invoke("main", "plugin:resources|close", {{"rid", rid}})["ok"], true);
  EXPECT_EQ(HeadlessApp::error_of(fs("read", {{"rid", rid}, {"len", 1}})),
            "invalid resource id " + rid.dump());

  // CR LF and LF are both stripped, and the last line is given although it has no line end. Null
  // marks the end, which keeps it apart from an empty line.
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
  // The old id is tried only once the page has loaded again, as that is what must have closed the
  // file.
  ASSERT_TRUE(app.wait_loaded("main"));
  EXPECT_EQ(HeadlessApp::error_of(fs("fstat", {{"rid", rid}})), "invalid resource id " + rid.dump());
}

// Handles are numbered in turn, so another window could name one it was never given: it answers
// only the window that opened it, and to any other it is as unknown as one never opened.
TEST_F(Plugins, AnOpenFileAnswersOnlyTheWindowThatOpenedIt) {
  app.start();
  ASSERT_TRUE(app.handle->fs_scope().allow_file(path("doc.txt")));
  WindowConfig second;
  second.label = "second";
  ASSERT_TRUE(app.handle->create_window(second));
  ASSERT_TRUE(app.wait_loaded("second"));
  // Opened for writing too, so that the write below cannot be refused merely because the handle is
  // read-only.
  const Json file = fs("open", {{"path", path("doc.txt")}, {"read", true}, {"write", true}})["value"];
  const Json lines = fs("read_text_file_lines", {{"path", path("doc.txt")}})["value"];
  ASSERT_TRUE(file.is_number() && lines.is_number()) << file << lines;
  // The third id was never opened. It must give the same text as the two real ones, or the second
  // window could find out which ids are in use.
  for (const Json& unknown : {file, lines, Json(file.get<std::uint32_t>() + 1000)}) {
    const std::string refused = "invalid resource id " + unknown.dump();
    struct Case {
      const char* command;
      Json args;
    } cases[] = {
        {"plugin:fs|read", {{"rid", unknown}, {"len", 4}}},
        {"plugin:fs|write", {{"rid", unknown}, {"data", {120}}}},
        {"plugin:fs|seek", {{"rid", unknown}, {"offset", 0}, {"whence", 2}}},
        {"plugin:fs|fstat", {{"rid", unknown}}},
        {"plugin:fs|read_text_file_lines_next", {{"rid", unknown}}},
        {"plugin:resources|close", {{"rid", unknown}}},
    };
    // A command that got through would show up in the owner's checks below: the seek to the end
    // would leave its read empty, the write could change its bytes, and the close would make its
    // id unknown.
    for (const Case& c : cases) {
      EXPECT_EQ(HeadlessApp::error_of(app.invoke("second", c.command, c.args)), refused) << c.command;
    }
    // A body names its handle in a header.
    EXPECT_EQ(HeadlessApp::error_of(app.invoke_bytes("second", "plugin:fs|write", "x", {{"x-rid", unknown.dump()}})),
              refused);
  }
  // The owner's handles are untouched: not moved, not written, not closed.
  EXPECT_EQ(fs("read", {{"rid", file}, {"len", 8}})["bytes"], base::base64_encode(std::string("line one")));
  EXPECT_EQ(fs("read_text_file_lines_next", {{"rid", lines}})["value"], "line one");
  EXPECT_EQ(fs("fstat", {{"rid", file}})["value"]["size"], 23);
  // The same close that was refused to the second window works for the owner.
  EXPECT_EQ(app.invoke("main", "plugin:resources|close", {{"rid", file}})["ok"], true);
}

// A window that closes while its open is still under way gets no handle: the file is not left
// open for a later window of the same label to reach.
TEST_F(Plugins, AFileOpenedForAWindowThatHasGoneIsNotKept) {
  app.start();
  const fs::path fifo = dir / "slow";
  // A blocking open of a pipe for reading does not return until a writer appears, so the test
  // decides how long the command's open stays under way.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(app.handle->fs_scope().allow_file(fifo));
  WindowConfig second;
  second.label = "second";
  ASSERT_TRUE(app.handle->create_window(second));
  ASSERT_TRUE(app.wait_loaded("second"));
  // Opening a pipe waits for its writer, which comes only once the window has been replaced.
  app.send({{"op", "invoke"}, {"id", "slow-open"}, {"window", "second"}, {"command", "plugin:fs|open"},
            {"args", {{"path", fifo.string()}, {"read", true}}}});
  ASSERT_TRUE(app.handle->get_window("second")->destroy());
  ASSERT_TRUE(app.recorder.wait_for([](const Json& r) { return r.value("type", "") == "window_destroyed"; }));
  // The new window takes the same label, so a handle filed under the label alone would be within
  // its reach.
  ASSERT_TRUE(app.handle->create_window(second));
  ASSERT_TRUE(app.wait_loaded("second"));
  base::UniqueFd writer;
  // A non-blocking open for writing fails until a reader has the pipe open or is waiting to, so
  // success shows that the command has got there. 3000 tries 20 ms apart allow about 60 s.
  for (int i = 0; i < 3000 && !writer; ++i) {
    writer = base::UniqueFd(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (!writer) ::usleep(20000);
  }
  ASSERT_TRUE(writer) << "the open never reached the pipe";
  ASSERT_EQ(::write(writer.get(), "secret", 6), 6);
  auto opened = app.recorder.wait_for([](const Json& r) { return r.value("id", Json()) == "slow-open"; }, std::chrono::seconds(60));
  ASSERT_TRUE(opened);
  // Reached only if the open was answered with an id. The id must then at least be useless to the
  // new window; the check after this block still demands the error.
  if ((*opened)["ok"] == true) {
    const Json rid = (*opened)["value"];
    EXPECT_EQ(HeadlessApp::error_of(app.invoke("second", "plugin:fs|read", {{"rid", rid}, {"len", 6}})),
              "invalid resource id " + rid.dump());
  }
  EXPECT_EQ(HeadlessApp::error_of(*opened), "the window that asked has closed");
  // Nothing holds the pipe open for reading: a writer now finds no reader.
  writer.reset();
  // The same pipe rule the other way round: ENXIO means that no reader is left, so the command's
  // descriptor has been closed. Another errno would mean that the open failed for a different
  // reason.
  EXPECT_FALSE(base::UniqueFd(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)));
  EXPECT_EQ(errno, ENXIO);
}

TEST_F(Plugins, WriteFileAsJsonOrAsABody) {
  app.start();
  // Both files are allowed before they exist, as a write may have to create them.
  ASSERT_TRUE(app.handle->fs_scope().allow_file(path("out.bin")));
  ASSERT_TRUE(app.handle->fs_scope().allow_file(path("out.txt")));
  EXPECT_EQ(fs("write_file", {{"path", path("out.txt")}, {"contents", "hello"}})["ok"], true);
  // With append the six new bytes follow the five already there, giving "hello world".
  EXPECT_EQ(fs("write_file", {{"path", path("out.txt")}, {"contents", " world"}, {"append", true}})["ok"], true);
  std::ifstream in(dir / "out.txt");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "hello world");
  // The driver takes the body as Base64, and the path travels percent-encoded in a header. The
  // size check below expects the two decoded bytes, not their Base64 text.
  auto r = app.command({{"op", "invoke"},
                        {"window", "main"},
                        {"command", "plugin:fs|write_file"},
                        {"body", base::base64_encode(std::string("\x01\x02", 2))},
                        {"headers", {{"x-path", percent_encode(path("out.bin"))}}}});
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(fs::file_size(dir / "out.bin"), 2u);
  // The path in the header must pass the scope just like a JSON argument; secret.txt was not
  // allowed.
  r = app.command({{"op", "invoke"},
                   {"window", "main"},
                   {"command", "plugin:fs|write_file"},
                   {"body", "AAAA"},
                   {"headers", {{"x-path", percent_encode(path("secret.txt"))}}}});
  EXPECT_EQ(HeadlessApp::error_of(r), "forbidden path: " + path("secret.txt"));
}

TEST_F(Plugins, DialogAnswersAreGrantedToTheFileScope) {
  app.start();
  // The answer is handed over before the dialog is asked for, since a headless run has nobody to
  // click.
  ASSERT_TRUE(headless::send(*app.handle, {{"op", "dialog_answer"}, {"answer", path("secret.txt")}}));
  auto r = app.invoke("main", "plugin:dialog|open", {{"title", "Pick"}, {"filters", {{{"name", "Text"}, {"extensions", {"txt"}}}}}});
  EXPECT_EQ(r["value"], path("secret.txt"));
  auto shown = app.recorder.wait_type("dialog");
  ASSERT_TRUE(shown);
  EXPECT_EQ((*shown)["kind"], "open");
  EXPECT_EQ((*shown)["title"], "Pick");
  // The test never allowed secret.txt itself. The read succeeds only because choosing the file in
  // the dialog added it to the scope.
  EXPECT_EQ(fs("read_file", {{"path", path("secret.txt")}})["bytes"], base::base64_encode(std::string("no")));

  // The open dialog used up the one answer, so this dialog finds none and counts as cancelled.
  r = app.invoke("main", "plugin:dialog|save", {{"defaultPath", path("x.txt")}});
  EXPECT_TRUE(r["value"].is_null()) << "no scripted answer: cancelled";
  ASSERT_TRUE(headless::send(*app.handle, {{"op", "dialog_answer"}, {"answer", "Yes"}}));
  r = app.invoke("main", "plugin:dialog|message", {{"message", "Sure?"}, {"buttons", "yesNo"}});
  EXPECT_EQ(r["value"], "Yes");
  // An unknown button set is an argument error that names the member, not a fallback to some
  // default.
  r = app.invoke("main", "plugin:dialog|message", {{"message", "Sure?"}, {"buttons", "maybe"}});
  EXPECT_NE(HeadlessApp::error_of(r).find("invalid args `buttons`"), std::string::npos);
}

TEST_F(Plugins, PathCommands) {
  // Set before the start, and pointed at the test's folder, so that AppLocalData resolves inside
  // it and not in the user's own data.
  base::testing::ScopedEnv local("LOCALAPPDATA", dir.path().string());
  app.start();
  auto path_cmd = [&](const std::string& c, Json args) {
    return app.invoke("main", "plugin:path|" + c, std::move(args));
  };
  // The parts join to /a/b/../c/d.txt, and the ".." then cancels b. None of these folders has to
  // exist.
  EXPECT_EQ(path_cmd("join", {{"paths", {"/a", "b/../c", "d.txt"}}})["value"], "/a/c/d.txt");
  EXPECT_EQ(path_cmd("normalize", {{"path", "/a//b/./c/.."}})["value"], "/a/b");
  // The extension to strip is passed with its dot, while extname below returns it without one.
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
