// The document service host end to end. The real tarnwell-app on the headless backend, driven
// through its JSON lines, starts the real tarnwell-ofd-service from beside itself: OFD fixtures
// are uploaded, opened, protected and closed, links reach a handler registered in private XDG
// folders, and the child ends with the app. The host run in-process against the stand-in
// service shows what it does with the files that a service names.

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "src/host/host_test_app.hpp"
#include "src/service_host/service_test_support.hpp"
#include "tests/host/host_process.hpp"

namespace {

using base::Json;
using host_test::AppHome;
using host_test::AppProcess;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kFixtures = OFD_FIXTURE_DIR;

// What can be read of the file; empty when it cannot. A process that ends between the listing of
// /proc and the read of its files fails the read (ESRCH), which the stream copy does not throw.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  // A file that did not open supplies no characters, which only sets the fail bit of `out`, so the
  // result is an empty string and no exception.
  out << in.rdbuf();
  return out.str();
}

// Makes metadata fit for a header: bytes outside the unreserved set become %XX, so `{` (0x7B)
// turns into %7B and a two-byte UTF-8 character into two escapes. The loop variable is unsigned
// because a negative char would index outside `hex`.
std::string percent_encode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.') {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', hex[c >> 4], hex[c & 15]};
    }
  }
  return out;
}

// The live tarnwell-ofd-service children of a process.
std::vector<pid_t> service_children(pid_t parent) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Process folders in /proc have purely numeric names; everything else there is skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_file(entry.path() / "stat");
    // The line reads `pid (name) state ppid ...`. The name may itself hold spaces or brackets, so
    // the fields are counted from the last closing bracket.
    const auto close = stat.rfind(')');
    // The kernel keeps only 15 characters of a process name, so `tarnwell-ofd-service` appears as
    // `tarnwell-ofd-se`.
    if (close == std::string::npos || stat.find("(tarnwell-ofd-se") == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    // State Z is a child that has ended but has not been reaped yet; it does not count as live.
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent && state != 'Z') {
      found.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return found;
}

// An empty stat means that the pid is free, and another name means that it has been reused. The
// state is not looked at, so an ended child that nobody has reaped still counts as present.
bool process_gone(pid_t pid) {
  std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  return stat.empty() || stat.find("(tarnwell-ofd-se") == std::string::npos;
}

// Each test calls start() itself, so that it can prepare files and environment variables first.
// Requests go out as JSON lines and their replies are picked out by id.
class ServiceApp : public ::testing::Test {
 protected:
  void start(const std::vector<std::string>& env = {}) {
    app.emplace(home, std::vector<std::string>{}, env);
    ASSERT_TRUE(app->wait_ready()) << app->stderr_text();
  }

  // Sends the command line with the raw body after it, then waits for the reply with the same id.
  // Without one it records a failure and returns an `ok: false` object, so that callers can still
  // index the result.
  Json invoke_bytes(const std::string& body, const Json& headers) {
    const int id = next_id++;
    app->send(Json{{"op", "invoke"}, {"id", id}, {"window", "main"}, {"command", "profile_service_upload"}, {"headers", headers}},
              body);
    // The type is tested before the id, because reading a missing key of a const Json with [] is
    // undefined.
    auto reply = app->next([&](const Json& r) { return r.value("type", "") == "reply" && r["id"] == id; }, 300s);
    EXPECT_TRUE(reply) << "no reply to the upload";
    return reply.value_or(Json{{"ok", false}, {"error", "<no reply>"}});
  }
  // The name is pasted into the JSON unescaped, so it must not contain quotes or backslashes. For
  // `basic` the metadata names `basic.ofd`, which the service gives back as the document's name.
  Json upload_fixture(const std::string& name) {
    return invoke_bytes(read_file(kFixtures / (name + ".ofd")),
                        {{"x-profile-upload", percent_encode(R"({"kind":"document","name":")" + name + R"(.ofd"})")}});
  }
  Json call(const std::string& method, const Json& params) {
    return app->invoke("main", "profile_service_call", {{"method", method}, {"params", params}});
  }
  // Asks the backend for its window records, so the tests see the window's real state and not just
  // what a command answered. The id is a string such as `w1000`, drawn from the same counter as
  // the uploads.
  Json main_window() {
    const std::string id = "w" + std::to_string(next_id++);
    app->send(Json{{"op", "windows"}, {"id", id}});
    auto r = app->next([&](const Json& rec) { return rec.value("type", "") == "windows" && rec["id"] == id; });
    EXPECT_TRUE(r) << "no windows record";
    const Json windows = r ? (*r)["windows"] : Json::array();
    for (const Json& w : windows) {
      if (w["label"] == "main") return w;
    }
    ADD_FAILURE() << "no main window in " << r.value_or(Json());
    return Json();
  }
  fs::path input_dir() const { return home.dir / "home" / ".local" / "share" / "com.morvane.office" / "document-service-input"; }
  // Counts the uploads that are still on disk. The iterator throws when the folder does not exist,
  // so call this only after an upload has created it.
  std::size_t input_files() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(input_dir())) ++n;
    return n;
  }

  AppHome home;
  // Empty until start(), and declared after `home` so that the process is let go before its
  // folder.
  std::optional<AppProcess> app;
  int next_id = 1000;
};

TEST_F(ServiceApp, ARealDocumentIsUploadedOpenedAndClosedAndTheServiceEndsWithTheApp) {
  start();
  Json opened = upload_fixture("basic");
  ASSERT_EQ(opened["ok"], true) << opened;
  const Json& info = opened["value"];
  EXPECT_EQ(info["name"], "basic.ofd");
  ASSERT_EQ(info["documents"].size(), 1u);
  EXPECT_EQ(info["documents"][0]["title"], "季度报告 Q1");
  EXPECT_EQ(info["documents"][0]["pageIds"].size(), 3u);
  EXPECT_EQ(input_files(), 1u) << "the service opens the upload in place";

  // The pid is taken while the app runs, since a child cannot be found by its parent once the
  // parent has ended.
  const std::vector<pid_t> children = service_children(app->pid());
  ASSERT_EQ(children.size(), 1u);

  Json policy = app->invoke("main", "profile_service_window_policy",
                            {{"documentId", info["id"]}, {"documentIndex", 0}, {"release", false}});
  // The headless backend can protect a window, hence `windowApi`; nothing is requested because
  // this document does not forbid screen capture.
  EXPECT_EQ(policy["value"], (Json{{"captureProtection", "windowApi"}, {"fullscreen", false}, {"protectedRequested", false}}));

  Json closed = call("session.close", {{"documentId", info["id"]}});
  ASSERT_EQ(closed["ok"], true) << closed;
  EXPECT_EQ(closed["value"]["closed"], true);
  EXPECT_EQ(input_files(), 0u) << "the upload went with its session";
  // Closing a session a second time is not an error: the answer just has no files left to revoke.
  EXPECT_EQ(call("session.close", {{"documentId", info["id"]}})["value"]["revokeFiles"], Json::array());

  EXPECT_EQ(app->finish().code, 0) << app->stderr_text();
  // Checked without waiting, so the service must already be gone when the app's exit is seen.
  EXPECT_TRUE(process_gone(children[0])) << "no document service of this run remains";
}

TEST_F(ServiceApp, ADocumentThatForbidsScreenCaptureProtectsTheHeadlessWindow) {
  start();
  Json opened = upload_fixture("restricted");
  ASSERT_EQ(opened["ok"], true) << opened;
  const Json id = opened["value"]["id"];
  EXPECT_EQ(opened["value"]["documents"][0]["policy"]["printScreen"], false);

  // One call applies both the document's capture rule and the fullscreen state asked for by the
  // page.
  Json policy = app->invoke("main", "profile_service_window_policy",
                            {{"documentId", id}, {"documentIndex", 0}, {"fullscreen", true}, {"release", false}});
  EXPECT_EQ(policy["value"], (Json{{"captureProtection", "windowApi"}, {"fullscreen", true}, {"protectedRequested", true}}))
      << policy;
  EXPECT_EQ(main_window()["contentProtected"], true);

  // A release must undo both effects, the protection and the fullscreen state, as the window
  // record read next shows.
  EXPECT_EQ(app->invoke("main", "profile_service_window_policy", {{"documentId", id}, {"documentIndex", 0}, {"release", true}})["value"],
            (Json{{"released", true}}));
  Json window = main_window();
  EXPECT_EQ(window["contentProtected"], false);
  EXPECT_EQ(window["fullscreen"], false);

  // The service's refusal of an unknown document is the command's error.
  EXPECT_EQ(app->invoke("main", "profile_service_window_policy", {{"documentId", "gone"}, {"documentIndex", 0}, {"release", false}})["error"],
            "文档会话已关闭或不存在");
}

TEST_F(ServiceApp, UploadBodiesAndHeaders) {
  start();
  // Not an OFD package: the service refuses it and the host removes the file.
  Json refused = invoke_bytes("PK\x03\x04 not a package", {{"x-profile-upload", percent_encode(R"({"kind":"document"})")}});
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(input_files(), 0u);

  struct Case {
    Json headers;
    std::string error;
  };
  // Each header fails at a different step: absent, raw bytes outside ASCII (treated as absent),
  // too long at 4097 characters, an escape cut short, and `%C3`, which decodes to the first byte
  // of a two-byte UTF-8 character with nothing after it.
  const std::vector<Case> cases = {
      {Json::object(), "Missing upload metadata"},
      {{{"x-profile-upload", "{\"name\":\"\xC3\xA9\"}"}}, "Missing upload metadata"},
      {{{"x-profile-upload", std::string(4097, '1')}}, "Upload metadata too large"},
      {{{"x-profile-upload", "%7"}}, "Invalid upload metadata"},
      {{{"x-profile-upload", "%C3"}}, "invalid utf-8 sequence from index 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(invoke_bytes("PK", c.headers)["error"], c.error) << c.headers;
  // JSON arguments in place of a binary body are refused before the metadata matters.
  EXPECT_EQ(app->invoke("main", "profile_service_upload", {{"x", 1}})["error"], "Binary document upload required");

  // The page may not call upload.accept itself. The reserved name is matched exactly: the
  // capitalised spelling and the bare `upload` are merely unknown operations.
  EXPECT_EQ(call("upload.accept", {{"inputId", "x"}})["error"], "Reserved service method");
  EXPECT_EQ(call("upload", Json::object())["error"], "Unknown document service operation: upload");
  EXPECT_EQ(call("Upload.accept", Json::object())["error"], "Unknown document service operation: Upload.accept");
}

TEST_F(ServiceApp, DeepUploadMetadataNeverEndsTheServiceOrItsSessions) {
  start();
  Json opened = upload_fixture("basic");
  ASSERT_EQ(opened["ok"], true) << opened;
  const Json first = opened["value"]["id"];
  const std::vector<pid_t> children = service_children(app->pid());
  ASSERT_EQ(children.size(), 1u);

  // A document's metadata nested `levels` deep in all: an object whose "depth" member holds the
  // rest as arrays.
  auto metadata = [](int levels) {
    // The object is the first level, so `levels - 1` arrays follow: metadata(3) ends in
    // `"depth":[[]]}`.
    return R"({"kind":"document","name":"deep.ofd","depth":)" + std::string(levels - 1, '[') +
           std::string(levels - 1, ']') + "}";
  };
  // The values straddle the limit: 125 levels are accepted, 126 and 127 are refused.
  for (int levels : {125, 126, 127}) {
    Json r = invoke_bytes(read_file(kFixtures / "basic.ofd"), {{"x-profile-upload", percent_encode(metadata(levels))}});
    if (levels == 125) {
      ASSERT_EQ(r["ok"], true) << r;
      EXPECT_EQ(r["value"]["name"], "deep.ofd") << "the service read the metadata";
    } else {
      EXPECT_EQ(r["error"], "Invalid upload metadata") << levels << " levels: " << r;
    }
    // Equal pid lists mean the same process. A replacement child would have another pid and would
    // know nothing of the first session.
    EXPECT_EQ(service_children(app->pid()), children) << "the service outlived " << levels << " levels";
    Json still = call("session.authorize", {{"documentId", first}, {"documentIndex", 0}, {"operation", "read"}});
    EXPECT_EQ(still["ok"], true) << "the open document's session survived " << levels << " levels: " << still;
  }
  // The two files are the first document and the upload with 125 levels, both still open.
  EXPECT_EQ(input_files(), 2u) << "refused uploads leave no file";
}

TEST_F(ServiceApp, AKilledServiceIsReplacedByTheNextRequest) {
  start();
  // Makes sure that a service is running before its pid is looked up.
  ASSERT_EQ(call("capabilities", Json::object())["ok"], true);
  const std::vector<pid_t> first = service_children(app->pid());
  ASSERT_EQ(first.size(), 1u);
  // SIGKILL cannot be handled, so the service gets no chance to say goodbye and the host has to
  // notice the loss by itself.
  ASSERT_EQ(::kill(first[0], SIGKILL), 0);
  // A request that meets the dead child before its reader has noticed fails with the write's
  // error; the one after it starts a new child.
  Json again = call("capabilities", Json::object());
  // Which outcome occurs depends on timing, so success and either of the two errors are accepted
  // here, but the retry has to succeed.
  if (again["ok"] != true) {
    EXPECT_TRUE(again["error"] == "Document service stopped; retry the operation" || again["error"] == "Broken pipe (os error 32)")
        << again;
    again = call("capabilities", Json::object());
  }
  EXPECT_EQ(again["ok"], true) << again;
  const std::vector<pid_t> second = service_children(app->pid());
  // A killed child that is not yet reaped is skipped by service_children, so exactly one live
  // service is expected, with a new pid.
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0], first[0]);
}

TEST_F(ServiceApp, ExternalLinksReachTheDefaultHandlerAsGiven) {
  const fs::path xdg = home.dir / "xdg";
  const fs::path caught = home.dir / "caught.txt";
  fs::create_directories(xdg / "data" / "applications");
  fs::create_directories(xdg / "config");
  // This folder stays empty and takes the place of the system's data folders, so handlers
  // installed on the machine are not found and `tel:` has none.
  fs::create_directories(xdg / "system");
  const fs::path handler = home.dir / "catch-link";
  // The script writes to a `.part` file and then renames it, so the polling test never reads half
  // a link. `printf '%s'` with a quoted argument adds no newline and interprets nothing in the
  // link.
  std::ofstream(handler) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << caught.string() << ".part' && mv '" << caught.string()
                         << ".part' '" << caught.string() << "'\n";
  // A file made by a stream is not executable, and the desktop entry has to run it.
  fs::permissions(handler, fs::perms::owner_all);
  std::ofstream(xdg / "data" / "applications" / "tarnwell-link-catcher.desktop")
      << "[Desktop Entry]\nType=Application\nName=Link catcher\nExec=" << handler.string()
      << " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/mailto;\n";
  std::ofstream(xdg / "config" / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=tarnwell-link-catcher.desktop\n"
         "x-scheme-handler/mailto=tarnwell-link-catcher.desktop\n";
  // The app starts only now, when the handler and its registration are in place, and gets the
  // private folders through its environment.
  start({"XDG_DATA_HOME=" + (xdg / "data").string(), "XDG_CONFIG_HOME=" + (xdg / "config").string(),
         "XDG_DATA_DIRS=" + (xdg / "system").string()});

  auto open = [&](const std::string& uri) { return app->invoke("main", "profile_service_open_uri", {{"uri", uri}}); };
  // Waits for the handler, which runs in a process of its own, for at least 30 s (3000 steps of 10
  // ms). Removing the file afterwards makes the next link start from a clean state.
  auto caught_text = [&]() -> std::optional<std::string> {
    for (int i = 0; i < 3000 && !fs::exists(caught); ++i) std::this_thread::sleep_for(10ms);
    if (!fs::exists(caught)) return std::nullopt;
    std::string text = read_file(caught);
    fs::remove(caught);
    return text;
  };

  EXPECT_EQ(open("file:///etc/passwd")["error"], "Unsupported external URI scheme");
  EXPECT_EQ(open("https://example.org/\nx")["error"], "Invalid external URI");
  // Unlike `file:`, this scheme is not refused as unsupported; the open fails later, for want of a
  // handler.
  EXPECT_EQ(open("tel:+861012345678")["error"], "Could not open external URI") << "no handler for tel here";

  // The upper-case scheme, both kinds of quotes and `$(` would show a rewritten address or a shell
  // expansion on the way: the text caught must equal the link byte for byte.
  for (const std::string link : {"HTTPS://Example.org/a%20b?q='1'&r=\"2\"#$(frag)", "mailto:someone@example.org?subject=Hi"}) {
    Json r = open(link);
    ASSERT_EQ(r["ok"], true) << r;
    EXPECT_EQ(r["value"], nullptr);
    EXPECT_EQ(caught_text(), link);
  }
  EXPECT_FALSE(fs::exists(caught)) << "refused links reached no handler";
}

// ---- The host in-process, against the stand-in service --------------------------------------

class HostWithStub : public ::testing::Test {
 protected:
  void SetUp() override {
    host.startup.states.profile_service->environment = [this](const framework::AppHandle&) { return stub.env(); };
    host.start();
    fs::create_directories(stub.sessions() / "doc-1");
    // Three cases for the file checks: a proper clip inside the sessions folder, a secret outside
    // it, and a link inside it that points to the secret.
    std::ofstream(stub.sessions() / "doc-1" / "clip.mp4") << "video";
    std::ofstream(stub.dir / "secret.mp4") << "secret";
    fs::create_symlink(stub.dir / "secret.mp4", stub.sessions() / "doc-1" / "link.mp4");
  }
  void TearDown() override { host.stop(); }
  Json call(const Json& result, const std::string& window = "main") {
    return host.invoke(window, "profile_service_call", {{"method", "stub.reply"}, {"params", {{"result", result}}}});
  }
  // Looks at the asset scope itself, because a command's reply does not show whether a file was
  // granted.
  bool allowed(const fs::path& path) { return host.handle->asset_scope().is_allowed(path); }

  // Declared before the host, whose environment callback reads it, so it is destroyed after the
  // host.
  profile_service::testing::ServiceHome stub;
  host::testing::HostApp host;
};

TEST_F(HostWithStub, FilesOutsideTheSessionsFolderAreRefusedAndRevokedFilesLeaveTheScope) {
  const fs::path clip = stub.sessions() / "doc-1" / "clip.mp4";
  // Both paths begin inside the sessions folder as text and leave it by `..` steps or by the
  // symbolic link, so comparing prefixes would not be enough to catch them.
  for (const fs::path& outside : {stub.sessions() / "doc-1" / ".." / ".." / ".." / ".." / ".." / "secret.mp4",
                                  stub.sessions() / "doc-1" / "link.mp4"}) {
    EXPECT_EQ(host::testing::HostApp::error_of(call({{"hostFiles", {clip.string(), outside.string()}}})),
              "Service returned an invalid media asset")
        << outside;
    // The clip was valid and came first in the list, yet it is not granted: one bad file refuses
    // the whole reply.
    EXPECT_FALSE(allowed(clip));
    EXPECT_FALSE(allowed(stub.dir / "secret.mp4"));
  }

  const Json granted = {{"hostFiles", {clip.string()}}, {"mediaId", "m1"}};
  // The reply reaches the page unchanged; granting or revoking the files is a side effect of its
  // passing through the host.
  EXPECT_EQ(call(granted)["value"], granted);
  EXPECT_TRUE(allowed(clip));
  const Json revoked = {{"closed", true}, {"revokeFiles", {clip.string()}}};
  EXPECT_EQ(call(revoked)["value"], revoked);
  EXPECT_FALSE(allowed(clip));
}

TEST_F(HostWithStub, UploadsUpTo64MiB) {
  auto upload = [&](std::size_t size) {
    // The metadata `{}` needs no percent encoding, as it is plain ASCII without a percent sign.
    return host.invoke_bytes("main", "profile_service_upload", std::string(size, 'z'), {{"x-profile-upload", "{}"}});
  };
  // 64 * 1024 * 1024 = 67108864 bytes are still accepted; one byte more, 67108865, is refused
  // below.
  Json largest = upload(67108864);
  // Only the first 300 characters are printed, to keep a failure message short.
  ASSERT_EQ(largest["ok"], true) << largest.dump().substr(0, 300);
  EXPECT_EQ(largest["value"]["size"], 67108864) << "the whole body reached the file";
  // The leading zero makes this octal: read and write for the owner, nothing for anyone else.
  EXPECT_EQ(largest["value"]["mode"], 0600);
  EXPECT_EQ(host::testing::HostApp::error_of(upload(67108865)), "Upload exceeds 64 MiB");
  // An empty body gets as far as the service, whose own error text then becomes the command's
  // error.
  EXPECT_EQ(host::testing::HostApp::error_of(
                host.invoke_bytes("main", "profile_service_upload", "", {{"x-profile-upload", "{\"refuse\":true}"}})),
            "stub refused the upload");
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(stub.input())) ++files;
  // Of the three uploads, the oversized one and the one refused by the service must leave nothing
  // behind.
  EXPECT_EQ(files, 1u) << "only the accepted upload stays";
}

TEST_F(HostWithStub, OnlyDocumentWindowsOnTheOwnPageReachTheService) {
  // A copy of the main window's configuration with just the label changed, so the label is what
  // the refusals depend on.
  framework::WindowConfig audience = *host.handle->window_config("main");
  audience.label = "presentation-audience";
  ASSERT_TRUE(host.handle->create_window(audience));
  // The window's page has to be loaded before commands can be invoked from it.
  ASSERT_TRUE(host.wait_loaded("presentation-audience"));
  const std::string refused = "Document services are available only to the main application window";
  EXPECT_EQ(host::testing::HostApp::error_of(call(Json::object(), "presentation-audience")), refused);
  EXPECT_EQ(host::testing::HostApp::error_of(host.invoke("presentation-audience", "profile_service_open_uri",
                                                         {{"uri", "https://example.org/"}})),
            refused);
  EXPECT_EQ(host::testing::HostApp::error_of(host.invoke(
                "presentation-audience", "profile_service_window_policy",
                {{"documentId", "d"}, {"documentIndex", 0}, {"release", true}})),
            refused);
  // The same call succeeds from the main window, so the refusals above were not caused by the
  // request or the service.
  EXPECT_EQ(call(Json::object())["ok"], true);
}

}  // namespace
