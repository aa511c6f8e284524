// The local-documents commands through the headless driver, as the page of a window calls them.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/encoding.hpp"
#include "base/test_support.hpp"
#include "src/documents/artifact_watch.hpp"
#include "src/host/control_host.hpp"
#include "src/host/host_test_app.hpp"
#include "src/host/pending_documents.hpp"

namespace host {
namespace {

namespace fs = std::filesystem;
using base::Json;
using testing::HostApp;

// Reads in binary so the bytes compare exactly. A file that cannot be opened gives an empty
// string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Builds the array of numbers that the save command takes as its bytes: "v2" becomes [118, 50].
// The unsigned loop variable keeps bytes above 127 positive.
Json bytes_json(std::string_view text) {
  Json out = Json::array();
  for (unsigned char c : text) out.push_back(c);
  return out;
}

// Each test gets its own running app and an empty docs folder. Nothing in that folder is in the
// file scope at first, so a test grants what it needs itself.
class DocumentCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(app.dir() / "home");
    app.start();
    // Made canonical so that the paths a test builds equal the ones the host resolves, even when
    // the temporary folder is reached through a link.
    docs = fs::canonical(app.dir()) / "docs";
    fs::create_directories(docs);
  }

  // Waits for a named event sent to one window. The empty defaults let records without these
  // fields fail to match. A wait of zero asks only about what has been recorded so far.
  std::optional<Json> event(const std::string& window, const std::string& name,
                            std::chrono::milliseconds wait = std::chrono::seconds(30)) {
    return app.recorder.wait_for(
        [&](const Json& r) {
          return r.value("type", "") == "event" && r.value("window", "") == window && r.value("event", "") == name;
        },
        wait);
  }
  bool in_scope(const fs::path& p) { return app.handle->fs_scope().is_allowed(p); }
  void open_audience() {
    framework::WindowConfig audience;
    audience.label = "presentation-audience";
    ASSERT_TRUE(app.handle->create_window(audience));
    // The window's page must have loaded before a test invokes commands from it.
    ASSERT_TRUE(app.wait_loaded("presentation-audience"));
  }

  HostApp app;
  fs::path docs;
};

// Follows one entry through its life: seeded by one window, stored, announced to both, used for a
// grant, then forgotten by the other window. The revision counts the accepted changes, 1 after the
// seed and 2 after the forget.
TEST_F(DocumentCommands, RecentFilesStateKeepsTheStoreAndGrantsOnlyItsDocuments) {
  open_audience();
  const std::string a = (docs / "a.docx").string(), b = (docs / "b.docx").string();
  std::ofstream(a) << "a";
  std::ofstream(b) << "b";
  // The extra field "x" is there to be dropped: neither the reply nor the stored text below has
  // it.
  const Json entry_a = {{"path", a}, {"name", "a.docx"}, {"format", "docx"}, {"size", 1}, {"openedAt", "t1"}, {"x", 1}};
  Json reply = app.invoke("main", "recent_files_state", {{"seed", Json::array({entry_a})}, {"change", nullptr}});
  ASSERT_EQ(reply["ok"], true) << reply;
  // Field order and spacing matter here, because the store file is compared with this text byte
  // for byte, while the reply and the events are compared as parsed JSON.
  const std::string text = R"({"revision":1,"files":[{"path":")" + a + R"(","name":"a.docx","format":"docx","size":1,"openedAt":"t1"}]})";
  EXPECT_EQ(reply["value"], Json::parse(text));
  const fs::path store = app.dir() / "appdata" / "com.morvane.office" / "recent-files.json";
  EXPECT_EQ(slurp(store), text);
  // Both windows are told, not just the one that called. Taking main's event here also matters
  // later, where the test expects no further one.
  for (const char* window : {"main", "presentation-audience"}) {
    auto sent = event(window, "desktop:recent-files");
    ASSERT_TRUE(sent) << window;
    EXPECT_EQ((*sent)["payload"], Json::parse(text));
  }

  // Refused changes write nothing and tell nobody.
  const std::string p = "invalid args ";
  // Each pair holds the arguments and the full error. The second has two faults, a size of -1 in
  // the seed and a forget without a path, and the error names the seed. The third shows what the
  // same forget gives alone.
  const std::vector<std::pair<Json, std::string>> refused = {
      {{{"change", {{"kind", "Remember"}, {"entry", entry_a}}}},
       p + "`change` for command `recent_files_state`: unknown variant `Remember`, expected `remember` or `forget`"},
      {{{"seed", Json::array({{{"path", b}, {"name", "b"}, {"format", "docx"}, {"size", -1}, {"openedAt", "t"}}})},
        {"change", {{"kind", "forget"}}}},
       p + "`seed` for command `recent_files_state`: invalid value: integer `-1`, expected u64"},
      {{{"change", {{"kind", "forget"}}}}, p + "`change` for command `recent_files_state`: missing field `path`"},
  };
  for (const auto& [args, error] : refused) EXPECT_EQ(HostApp::error_of(app.invoke("main", "recent_files_state", args)), error);
  // Lets anything the refused calls posted arrive first; only then does a wait of zero prove that
  // no event was sent.
  app.settle();
  EXPECT_FALSE(event("main", "desktop:recent-files", std::chrono::milliseconds(0)));
  EXPECT_EQ(slurp(store), text);

  // A remembered path is granted, another is not.
  EXPECT_EQ(app.invoke("main", "allow_recent_document", {{"path", b}})["value"], nullptr);
  EXPECT_FALSE(in_scope(b));
  EXPECT_EQ(app.invoke("main", "allow_recent_document", {{"path", a}})["value"], nullptr);
  EXPECT_TRUE(in_scope(a));

  Json forgot = app.invoke("presentation-audience", "recent_files_state", {{"change", {{"kind", "forget"}, {"path", a}}}});
  EXPECT_EQ(forgot["value"], Json::parse(R"({"revision":2,"files":[]})"));
  // The path has just been forgotten and still counts as existing, so the answer does not depend
  // on the list. The next path lacks even its parent folder and gives false rather than an error.
  EXPECT_EQ(app.invoke("main", "recent_document_exists", {{"path", a}})["value"], true);
  EXPECT_EQ(app.invoke("main", "recent_document_exists", {{"path", (docs / "none" / "x").string()}})["value"], false);
}

// Runs the same commands before and after the grant, then uses fingerprints to guard saves. A
// fingerprint is the SHA-256 of the file's content in hex, or "missing" where there is no file.
TEST_F(DocumentCommands, FingerprintsAndSavesOnlyWithinTheScope) {
  const fs::path doc = docs / "report.docx";
  std::ofstream(doc) << "v1";
  EXPECT_EQ(HostApp::error_of(app.invoke("main", "artifact_fingerprint", {{"path", doc.string()}})),
            "file is outside the authorized file scope");
  EXPECT_EQ(HostApp::error_of(app.invoke("main", "write_artifact_atomic", {{"path", doc.string()}, {"bytes", bytes_json("v2")}})),
            "save path is outside the authorized file scope");
  ASSERT_TRUE(app.handle->fs_scope().allow_file(doc));
  // Granted before it exists, so that the fingerprint command can answer "missing" instead of
  // refusing the path.
  ASSERT_TRUE(app.handle->fs_scope().allow_file(docs / "new.docx"));

  Json fingerprint = app.invoke("main", "artifact_fingerprint", {{"path", doc.string()}});
  ASSERT_EQ(fingerprint["value"], base::sha256_hex("v1")) << fingerprint;
  Json saved = app.invoke("main", "write_artifact_atomic",
                          {{"path", doc.string()}, {"bytes", bytes_json("v2")}, {"expectedFingerprint", fingerprint["value"]}});
  ASSERT_EQ(saved["ok"], true) << saved;
  EXPECT_EQ(saved["value"], nullptr);
  EXPECT_EQ(slurp(doc), "v2");
  // The save above replaced v1 with v2, so the fingerprint of v1 is now stale. The same argument
  // that was accepted a moment ago must give a conflict.
  EXPECT_EQ(HostApp::error_of(app.invoke("main", "write_artifact_atomic",
                                         {{"path", doc.string()}, {"bytes", bytes_json("v3")}, {"expectedFingerprint", fingerprint["value"]}})),
            "FileConflict: The file changed on disk. Reload, save a copy, or explicitly overwrite.");
  EXPECT_EQ(app.invoke("main", "artifact_fingerprint", {{"path", (docs / "new.docx").string()}})["value"], "missing");
  // Expecting "missing" allows the file to be created, and an empty byte array is a valid save
  // that leaves an empty file.
  EXPECT_EQ(app.invoke("main", "write_artifact_atomic",
                       {{"path", (docs / "new.docx").string()}, {"bytes", Json::array()}, {"expectedFingerprint", "missing"}})["ok"],
            true);
  EXPECT_EQ(slurp(docs / "new.docx"), "");
}

// A document named through a link and ".." ("lnk/../z2.docx", lnk leading to real/inner) is
// granted and handed on as the OS resolves its path, real/z2.docx: the tab keeps that path, which
// is saved in place. The path as given, with its "..", is no save path; and the file its text
// folds to, z2.docx beside lnk, is another file, neither granted nor written.
TEST_F(DocumentCommands, ADocumentNamedThroughALinkAndDotDotIsSavedInPlaceUnderItsResolvedPath) {
  fs::create_directories(docs / "real" / "inner");
  std::ofstream(docs / "real" / "z2.docx") << "v1";
  std::ofstream(docs / "z2.docx") << "other";
  fs::create_directory_symlink(docs / "real" / "inner", docs / "lnk");
  // Joining paths with / does not fold "..", so the string keeps "lnk/..". The OS follows lnk to
  // real/inner and steps up to real, whereas folding the text would give docs/z2.docx.
  const std::string given = (docs / "lnk" / ".." / "z2.docx").string();
  // Built over the app's own handle and models, so a grant made through it counts for the commands
  // invoked below.
  FrameworkControlHost control(*app.handle, app.startup.states.document_windows, app.startup.states.native_tabs);
  auto handed = control.allow_file(given);
  ASSERT_TRUE(handed) << handed.error().message;
  ASSERT_EQ(*handed, (docs / "real" / "z2.docx").string());

  Json fingerprint = app.invoke("main", "artifact_fingerprint", {{"path", *handed}});
  ASSERT_EQ(fingerprint["value"], base::sha256_hex("v1")) << fingerprint;
  Json saved = app.invoke("main", "write_artifact_atomic",
                          {{"path", *handed}, {"bytes", bytes_json("v2")}, {"expectedFingerprint", fingerprint["value"]}});
  ASSERT_EQ(saved["ok"], true) << saved;
  EXPECT_EQ(slurp(docs / "real" / "z2.docx"), "v2");
  // No fingerprint is passed, so the refusal can come only from the path and not from a conflict.
  EXPECT_EQ(HostApp::error_of(app.invoke("main", "write_artifact_atomic", {{"path", given}, {"bytes", bytes_json("v3")}})),
            "save path is outside the authorized file scope");
  EXPECT_FALSE(in_scope(docs / "z2.docx"));
  EXPECT_EQ(slurp(docs / "z2.docx"), "other");

  // A link whose file's path is not UTF-8 text is refused: handed on, it would name another file.
  std::ofstream(docs / "caf\xe9.txt") << "latin-1";
  // These three bytes are the UTF-8 form of U+FFFD, the replacement character that a lossy
  // conversion puts in place of a bad byte. The file really exists, so a grant under the converted
  // name would reach it.
  std::ofstream(docs / "caf\xef\xbf\xbd.txt") << "another file";
  // The link's own name is plain ASCII, so the refusal must come from the path it resolves to.
  fs::create_symlink(docs / "caf\xe9.txt", docs / "to-latin1.txt");
  auto refused = control.allow_file((docs / "to-latin1.txt").string());
  ASSERT_FALSE(refused);
  // The expected reason spells the bad byte as the four characters \xE9, which keeps the message
  // itself valid text.
  EXPECT_EQ(refused.error().message, pending_documents::not_utf8_reason(docs.string() + "/caf\\xE9.txt"));
  EXPECT_FALSE(in_scope(docs / "caf\xef\xbf\xbd.txt"));
  EXPECT_FALSE(in_scope(docs / "caf\xe9.txt"));
}

// A document that is a symbolic link is saved in place of the file it leads to, and only when
// that file is in the scope too: a link in a granted folder does not lead out of it, also when
// the file it names does not exist yet.
TEST_F(DocumentCommands, LinkedDocumentsAreSavedInPlaceOfTheirTargetWithinTheScope) {
  // A sibling of docs, so the recursive grant on docs does not cover it.
  const fs::path outside = fs::canonical(app.dir()) / "outside";
  fs::create_directories(docs / "store");
  fs::create_directories(outside);
  std::ofstream(docs / "store" / "real.docx") << "v1";
  std::ofstream(outside / "secret.docx") << "secret";
  // The target is relative to the link's folder. The read_symlink check after the save compares
  // this same text, which shows that the link itself was not replaced by a regular file.
  fs::create_symlink("store/real.docx", docs / "linked.docx");
  fs::create_symlink(outside / "secret.docx", docs / "secret.docx");
  // A dangling link: its target is never created, so resolving it must work for a file that does
  // not exist.
  fs::create_symlink(outside / "planted.docx", docs / "planted.docx");
  ASSERT_TRUE(app.handle->fs_scope().allow_directory(docs, true));

  const std::string linked = (docs / "linked.docx").string();
  Json fingerprint = app.invoke("main", "artifact_fingerprint", {{"path", linked}});
  ASSERT_EQ(fingerprint["value"], base::sha256_hex("v1")) << fingerprint;
  Json saved = app.invoke("main", "write_artifact_atomic",
                          {{"path", linked}, {"bytes", bytes_json("v2")}, {"expectedFingerprint", fingerprint["value"]}});
  ASSERT_EQ(saved["ok"], true) << saved;
  EXPECT_EQ(slurp(docs / "store" / "real.docx"), "v2");
  EXPECT_EQ(fs::read_symlink(docs / "linked.docx"), "store/real.docx");

  for (const char* name : {"secret.docx", "planted.docx"}) {
    const std::string path = (docs / name).string();
    EXPECT_EQ(HostApp::error_of(app.invoke("main", "artifact_fingerprint", {{"path", path}})),
              "file is outside the authorized file scope")
        << name;
    // Tries no expectation, "missing" (true of the absent planted.docx) and the real hash of
    // secret.docx. Even a correct expectation gets the scope error, so a match does not open a way
    // out of the scope.
    for (const Json& expected : {Json(nullptr), Json("missing"), Json(base::sha256_hex("secret"))}) {
      EXPECT_EQ(HostApp::error_of(app.invoke("main", "write_artifact_atomic",
                                             {{"path", path}, {"bytes", bytes_json("x")}, {"expectedFingerprint", expected}})),
                "save path is outside the authorized file scope")
          << name;
    }
    // A refused save must also leave the link in place, not put a file where it stood.
    EXPECT_TRUE(fs::is_symlink(docs / name)) << name;
  }
  EXPECT_EQ(slurp(outside / "secret.docx"), "secret");
  EXPECT_FALSE(fs::exists(outside / "planted.docx"));
}

// Once a save has answered, the staged files that earlier runs' killed saves of that document
// left beside it go (off the main thread); nothing else in the folder does.
TEST_F(DocumentCommands, ASaveRemovesOnlyItsDocumentsLeftovers) {
  const fs::path doc = docs / "report.docx";
  std::ofstream(doc) << "v1";
  ASSERT_TRUE(app.handle->fs_scope().allow_file(doc));
  // The name is a dot, the document's name, 16 hex digits and ".tmp". The two kept files come
  // close: one names no document, the other a different one.
  const fs::path own = docs / ".report.docx.0123456789abcdef.tmp";
  const std::vector<fs::path> kept = {docs / ".tmp0123456789abcdef", docs / ".other.docx.0123456789abcdef.tmp"};
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // The access time comes first, then the modification time, both set one hour back.
  const timespec earlier[2] = {{now.tv_sec - 3600, 0}, {now.tv_sec - 3600, 0}};  // before this run
  for (const fs::path& path : kept) std::ofstream(path) << "theirs";
  std::ofstream(own) << "left over";
  // Done after the writes, since writing would set the modification time to now again.
  for (const fs::path& path : {own, kept[0], kept[1]}) ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), earlier, 0), 0);

  Json saved = app.invoke("main", "write_artifact_atomic",
                          {{"path", doc.string()}, {"bytes", bytes_json("v2")}, {"expectedFingerprint", base::sha256_hex("v1")}});
  ASSERT_EQ(saved["ok"], true) << saved;
  EXPECT_EQ(slurp(doc), "v2");
  // The removal runs off the main thread and may end after the reply, so settling the app would
  // not wait for it. The test polls every 10 ms, for at most 60 seconds.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (fs::exists(own) && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(fs::exists(own));
  for (const fs::path& path : kept) EXPECT_EQ(slurp(path), "theirs") << path;
}

// Two windows watch the same file. Each must get its own event, and destroying one must end only
// its own registration.
TEST_F(DocumentCommands, WatchesTellTheCallingWindowAndEndWithIt) {
  open_audience();
  const fs::path doc = docs / "watched.docx";
  std::ofstream(doc) << "v1";
  EXPECT_EQ(HostApp::error_of(app.invoke("main", "watch_artifact_files", {{"paths", {doc.string()}}})),
            "file is outside the authorized file scope");
  ASSERT_TRUE(app.handle->fs_scope().allow_file(doc));
  ASSERT_EQ(app.invoke("main", "watch_artifact_files", {{"paths", {doc.string()}}})["value"], nullptr);
  ASSERT_EQ(app.invoke("presentation-audience", "watch_artifact_files", {{"paths", {doc.string()}}})["value"], nullptr);

  // Appending changes the content from v1 to v1v2. The event's payload is null, so it says that
  // something changed but not which file.
  std::ofstream(doc, std::ios::app) << "v2";
  for (const char* window : {"main", "presentation-audience"}) {
    auto changed = event(window, "artifact-files-changed");
    ASSERT_TRUE(changed) << window;
    EXPECT_EQ((*changed)["payload"], nullptr);
  }

  // The audience window is no document window, yet its watches end when it is destroyed.
  auto state = app.handle->state<artifact_watch::ArtifactWatchState>();
  // What lock() returns is a temporary that lives until the end of this expression, so nothing
  // from the registry is held between calls.
  auto registered = [&](const std::string& label) { return (*state->registry.lock())->windows.contains(label); };
  EXPECT_TRUE(registered("presentation-audience"));
  ASSERT_TRUE(app.handle->get_window("presentation-audience")->destroy());
  // The registration is checked only after the main thread has worked through what the destruction
  // posted.
  app.settle();
  EXPECT_FALSE(registered("presentation-audience"));
  EXPECT_TRUE(registered("main"));
}

TEST_F(DocumentCommands, MediaReadsComeFromTheRootsAsRawBytes) {
  const fs::path home = fs::canonical(app.dir() / "home");
  // The second root is the system's temporary folder, where agents save the images they make;
  // the private runtime folder is not one.
  const fs::path temp = fs::canonical(app.dir()) / "tmp";
  fs::create_directories(temp);
  // Set after the app has started and still expected among the roots, so the command must look the
  // folder up when it is called. The old value returns when the test ends.
  base::testing::ScopedEnv tmpdir("TMPDIR", temp.string());
  Json roots = app.invoke("main", "allowed_media_roots");
  // Order counts: home first, then the temporary folder, as in the error text at the end. The
  // parentheses keep the macro from splitting the braces at the comma.
  ASSERT_EQ(roots["value"], (Json{home.string(), temp.string()})) << roots;
  std::ofstream(home / "logo.svg") << "<svg/>";
  Json read = app.invoke("main", "read_allowed_media", {{"path", (home / "logo.svg").string()}});
  ASSERT_EQ(read["ok"], true) << read;
  // File content arrives in the reply's "bytes" field as base64, not in "value" like the other
  // commands' answers.
  EXPECT_EQ(read["bytes"], base::base64_encode("<svg/>"));
  std::ofstream(temp / "chart.png") << "png";
  read = app.invoke("main", "read_allowed_media", {{"path", (temp / "chart.png").string()}});
  ASSERT_EQ(read["ok"], true) << read;
  EXPECT_EQ(read["bytes"], base::base64_encode("png"));
  const fs::path runtime = fs::canonical(app.runtime_dir());
  std::ofstream(runtime / "chart.png") << "png";
  // The runtime file exists and has the same name and content as the chart read above, so only its
  // folder can explain the refusal.
  for (const std::string& path : {std::string("/etc/passwd"), (runtime / "chart.png").string()}) {
    EXPECT_EQ(HostApp::error_of(app.invoke("main", "read_allowed_media", {{"path", path}})),
              "forbidden media path: " + path + ". Allowed media roots: " + home.string() + ", " + temp.string());
  }
}

}  // namespace
}  // namespace host
