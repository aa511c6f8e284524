// tarnwell-app end to end on the headless backend: pending documents and the second start,
// file-scope grants, the account and memory commands, and the exit sequence with the writes
// still running when it begins.

#include <signal.h>

#include <fstream>
#include <set>
#include <sstream>

#include "base/encoding.hpp"
#include "tests/host/host_process.hpp"

namespace host_test {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

// Whether the page may reach the file through the file-system plugin.
bool in_scope(AppProcess& app, const fs::path& p) {
  Json r = app.invoke("main", "plugin:fs|exists", {{"path", p.string()}});
  if (r["ok"] == true) return r["value"] == true;
  EXPECT_EQ(r["error"], "forbidden path: " + p.string());
  return false;
}

TEST(HostApp, SecondStartHandsItsDocumentsToTheFirst) {
  AppHome home;
  const fs::path docs = fs::canonical(home.dir.path());
  touch(docs / "a.txt");
  touch(docs / "elsewhere" / "c.txt");
  touch(docs / "b.txt");
  AppProcess app(home, {(docs / "a.txt").string(), "b.txt"}, {}, docs);
  ASSERT_TRUE(app.wait_ready());
  EXPECT_FALSE(in_scope(app, docs / "a.txt")) << "nothing is granted before the page takes it";

  base::RunOutput second = start_again(home, {"c.txt"}, docs / "elsewhere");
  EXPECT_EQ(second.status.code, 0) << second.err;
  EXPECT_EQ(second.out, "");
  auto event = app.event("main", "desktop:open-documents");
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["payload"], nullptr);

  Json taken = app.invoke("main", "take_pending_documents");
  ASSERT_EQ(taken["ok"], true) << taken;
  // The first start's relative name is made absolute against its own folder, like the second's.
  EXPECT_EQ(taken["value"],
            (Json{(docs / "a.txt").string(), (docs / "b.txt").string(), (docs / "elsewhere" / "c.txt").string()}));
  EXPECT_EQ(app.invoke("main", "take_pending_documents")["value"], Json::array());
  EXPECT_TRUE(in_scope(app, docs / "a.txt"));
  EXPECT_TRUE(in_scope(app, docs / "b.txt"));
  EXPECT_TRUE(in_scope(app, docs / "elsewhere" / "c.txt"));

  // A start with only its program path still notifies the page, and adds nothing.
  EXPECT_EQ(start_again(home, {}, docs).status.code, 0);
  ASSERT_TRUE(app.event("main", "desktop:open-documents"));
  EXPECT_EQ(app.invoke("main", "take_pending_documents")["value"], Json::array());

  EXPECT_EQ(app.finish().code, 0);
  EXPECT_EQ(app.stderr_text().find("could not allow"), std::string::npos) << app.stderr_text();
}

// From a terminal without a display, a second start still reaches the running app: it hands
// over before it would need a window system of its own.
TEST(HostApp, ASecondStartWithoutADisplayStillHandsItsDocumentsOver) {
  AppHome home;
  const fs::path docs = fs::canonical(home.dir.path());
  AppProcess app(home, {});
  ASSERT_TRUE(app.wait_ready());
  base::RunOutput second = start_again(home, {"d.txt"}, docs, /*windowed=*/true);
  EXPECT_EQ(second.status.code, 0) << second.err;
  ASSERT_TRUE(app.event("main", "desktop:open-documents"));
  EXPECT_EQ(app.invoke("main", "take_pending_documents")["value"], (Json{(docs / "d.txt").string()}));
  EXPECT_EQ(app.finish().code, 0);
}

// --help and --version print and end, an unknown option is refused; none of them runs the app
// (whose headless records would show on standard output) or hands anything to a running one.
// "--" ends the options, and is itself no document, in a first start and in a hand-over.
TEST(HostApp, OptionsAreAnsweredWithoutRunningTheAppOrHandingAnythingOver) {
  AppHome home;
  const fs::path docs = fs::canonical(home.dir.path());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_starts;  // the whole of standard output when it ends in a line feed
    std::string err;
  } cases[] = {
      {{"--version"}, 0, "tarnwell-app 1.8.1\n", ""},
      {{"a.txt", "--version"}, 0, "tarnwell-app 1.8.1\n", ""},
      {{"--help"}, 0, "Usage: tarnwell-app [--] [DOCUMENT...]", ""},
      {{"--bogus", "a.txt"}, 2, "",
       "tarnwell-app: unknown option \"--bogus\"; a document whose name begins with \"-\" is named as ./--bogus or "
       "after --; see tarnwell-app --help\n"},
      {{"-"}, 2, "",
       "tarnwell-app: unknown option \"-\"; a document whose name begins with \"-\" is named as ./- or after --; "
       "see tarnwell-app --help\n"},
  };
  auto check = [&](const char* when) {
    for (const Case& c : cases) {
      base::RunOutput r = start_again(home, c.args, docs);
      const std::string what = std::string(when) + " " + ::testing::PrintToString(c.args);
      EXPECT_EQ(r.status.code, c.status) << what << r.err;
      if (c.out_starts.ends_with('\n') || c.out_starts.empty()) {
        EXPECT_EQ(r.out, c.out_starts) << what;
      } else {
        EXPECT_TRUE(r.out.starts_with(c.out_starts)) << what << r.out;
        EXPECT_EQ(r.out.find("\"type\""), std::string::npos) << what << r.out;
      }
      EXPECT_EQ(r.err, c.err) << what;
    }
  };
  check("first start");
  EXPECT_FALSE(fs::exists(home.handshake())) << "an option started the app";

  AppProcess app(home, {"--", "-a.txt", "--", "./-b.txt"}, {}, docs);
  ASSERT_TRUE(app.wait_ready());
  // Each handed on as the OS resolves it ("./-b.txt" is "-b.txt").
  EXPECT_EQ(app.invoke("main", "take_pending_documents")["value"],
            (Json{(docs / "-a.txt").string(), (docs / "--").string(), (docs / "-b.txt").string()}));
  check("second start");
  // The next event comes from the next start that hands over, and brings only its document.
  base::RunOutput handed = start_again(home, {"--", "-c.txt"}, docs);
  EXPECT_EQ(handed.status.code, 0) << handed.err;
  ASSERT_TRUE(app.event("main", "desktop:open-documents"));
  EXPECT_EQ(app.invoke("main", "take_pending_documents")["value"], (Json{(docs / "-c.txt").string()}));
  EXPECT_EQ(app.finish().code, 0);
}

TEST(HostApp, OnlyDroppedFilesAreAdmittedAsDroppedDocuments) {
  AppHome home;
  const fs::path docs = fs::canonical(home.dir.path());
  touch(docs / "dropped.txt");
  touch(docs / "other.txt");
  AppProcess app(home, {});
  ASSERT_TRUE(app.wait_ready());
  app.send({{"op", "drop"}, {"window", "main"}, {"paths", {(docs / "dropped.txt").string()}}, {"x", 10}, {"y", 20}});
  ASSERT_TRUE(app.event("main", "bridge://drag-drop"));

  // Admitted, the file is handed back as the OS resolves its path.
  EXPECT_EQ(app.invoke("main", "allow_dropped_document", {{"path", (docs / "." / "dropped.txt").string()}})["value"],
            (docs / "dropped.txt").string());
  EXPECT_TRUE(in_scope(app, docs / "dropped.txt"));
  // A path nobody dropped, or one only a recent-files store could vouch for, stays out.
  EXPECT_EQ(app.invoke("main", "allow_dropped_document", {{"path", (docs / "other.txt").string()}})["value"], nullptr);
  EXPECT_EQ(app.invoke("main", "allow_recent_document", {{"path", (docs / "other.txt").string()}})["value"], nullptr);
  EXPECT_FALSE(in_scope(app, docs / "other.txt"));
  EXPECT_EQ(app.finish().code, 0);
  const std::string other = (docs / "other.txt").string();
  EXPECT_NE(app.stderr_text().find("could not allow " + other + ": the file was not dropped on a window of this app\n"),
            std::string::npos)
      << app.stderr_text();
  EXPECT_NE(app.stderr_text().find("could not allow " + other + ": the file is not among the recent documents\n"),
            std::string::npos);
}

// A document is handed to the page as the OS resolves its path, whichever way it came (first
// start, second start, drop): through a link, "lnk/../z2.docx" is "real/z2.docx". A name that is
// not UTF-8 text (a Latin-1 "caf\xE9.txt") is refused and shown as it is; it never becomes
// "caf\uFFFD.txt", which here is another file, and that file is not granted on its behalf.
TEST(HostApp, DocumentsAreHandedOnAsTheOsResolvesThemAndNamesThatAreNotUtf8AreRefused) {
  AppHome home;
  const fs::path docs = fs::canonical(home.dir.path());
  touch(docs / "real" / "z2.docx");
  touch(docs / "real" / "inner" / "keep");
  touch(docs / "z2.docx");
  touch(docs / "caf\xe9.txt");
  touch(docs / "caf\xef\xbf\xbd.txt");
  fs::create_directory_symlink(docs / "real" / "inner", docs / "lnk");
  const std::string latin1 = (docs / "caf\xe9.txt").string();
  const Json refused = {{"path", docs.string() + "/caf\\xE9.txt"},
                        {"error", "its path is not valid UTF-8 text (each byte that is not shows as \\xNN), so it "
                                  "cannot be opened by its name, and no other file is opened in its place; renaming "
                                  "the file helps"}};
  AppProcess app(home, {"lnk/../z2.docx", "caf\xe9.txt"}, {}, docs);
  ASSERT_TRUE(app.wait_ready());
  EXPECT_EQ(app.invoke("main", "take_pending_documents")["value"], (Json{(docs / "real" / "z2.docx").string(), refused}));

  base::RunOutput second = start_again(home, {"caf\xe9.txt", "lnk/../z2.docx"}, docs);
  EXPECT_EQ(second.status.code, 0) << second.err;
  ASSERT_TRUE(app.event("main", "desktop:open-documents"));
  EXPECT_EQ(app.invoke("main", "take_pending_documents")["value"], (Json{refused, (docs / "real" / "z2.docx").string()}));

  app.send({{"op", "drop"}, {"window", "main"}, {"paths", {(docs / "lnk" / ".." / "z2.docx").string()}},
            {"pathBytes", {base::base64_encode(latin1)}}, {"x", 1}, {"y", 2}});
  auto dropped = app.event("main", "bridge://drag-drop");
  ASSERT_TRUE(dropped);
  EXPECT_EQ((*dropped)["payload"]["paths"], Json{(docs / "lnk" / ".." / "z2.docx").string()});
  EXPECT_EQ((*dropped)["payload"]["invalidPaths"], Json{refused["path"]});
  EXPECT_EQ(app.invoke("main", "allow_dropped_document", {{"path", (docs / "lnk" / ".." / "z2.docx").string()}})["value"],
            (docs / "real" / "z2.docx").string());

  EXPECT_TRUE(in_scope(app, docs / "real" / "z2.docx"));
  EXPECT_FALSE(in_scope(app, docs / "z2.docx"));
  EXPECT_FALSE(in_scope(app, docs / "caf\xef\xbf\xbd.txt")) << "another file was granted for the Latin-1 name";
  EXPECT_EQ(app.finish().code, 0);
}

// The full name of an account in the account database, through getent; empty when it has none.
std::string getent_full_name(const std::string& key) {
  base::SpawnOptions o;
  o.argv = {"/usr/bin/getent", "passwd", key};
  auto r = base::run_capture(o, std::nullopt, 30s);
  if (!r || !r->status.success()) return "";
  std::vector<std::string> fields;
  std::stringstream line(r->out.substr(0, r->out.find('\n')));
  for (std::string f; std::getline(line, f, ':');) fields.push_back(f);
  if (fields.size() < 5) return "";
  return fields[4].substr(0, fields[4].find(','));
}

TEST(HostApp, AccountAndMemoryFromTheSystem) {
  AppHome home;
  AppProcess app(home, {}, {"USER=tw-visitor", "USERDOMAIN=  CORP  "});
  ASSERT_TRUE(app.wait_ready());
  Json actor = app.invoke("main", "current_os_actor");
  ASSERT_EQ(actor["ok"], true) << actor;
  EXPECT_EQ(actor["value"]["id"], "CORP\\tw-visitor");
  std::string full = getent_full_name(std::to_string(::geteuid()));
  EXPECT_EQ(actor["value"]["name"], full.empty() ? "tw-visitor" : full);

  std::ifstream meminfo("/proc/meminfo");
  std::uint64_t kib = 0;
  for (std::string key; meminfo >> key;) {
    if (key == "MemTotal:") {
      meminfo >> kib;
      break;
    }
    meminfo.ignore(1 << 10, '\n');
  }
  ASSERT_GT(kib, 0u);
  EXPECT_EQ(app.invoke("main", "system_memory_bytes")["value"], kib * 1024);
}

TEST(HostApp, ExitClearsTemporaryResourcesAndDeletesTheHandshake) {
  AppHome home;
  touch(home.runtime() / "kestrine-office-resources" / "left-over.md");
  AppProcess app(home, {});
  ASSERT_TRUE(app.wait_ready());
  EXPECT_FALSE(fs::exists(home.runtime() / "kestrine-office-resources")) << "cleared at start";
  EXPECT_TRUE(fs::exists(home.handshake()));
  touch(home.runtime() / "kestrine-office-resources" / "made-while-running.md");
  EXPECT_EQ(app.finish().code, 0);
  EXPECT_FALSE(fs::exists(home.handshake()));
  EXPECT_FALSE(fs::exists(home.runtime() / "kestrine-office-resources"));
}

TEST(HostApp, TerminationSignalsEndTheAppThroughItsExit) {
  // A terminal's Ctrl+C under a wrapper that forwards it arrives twice at once.
  for (const std::vector<int>& signals : {std::vector<int>{SIGTERM}, std::vector<int>{SIGINT, SIGTERM}}) {
    AppHome home;
    AppProcess app(home, {});
    ASSERT_TRUE(app.wait_ready());
    ASSERT_TRUE(fs::exists(home.handshake()));
    for (int sig : signals) ASSERT_EQ(::kill(app.pid(), sig), 0);
    ASSERT_TRUE(app.next([](const Json& r) { return r.value("type", "") == "exit"; })) << signals.size();
    EXPECT_EQ(app.wait_end().code, 0) << signals.size();
    EXPECT_FALSE(fs::exists(home.handshake())) << signals.size();
  }
}

// A recent-files change that remembers `path` (by its file name unless `name` is given).
Json remember(const std::string& path, const std::string& name = "") {
  return {{"kind", "remember"},
          {"entry", {{"path", path}, {"name", name.empty() ? fs::path(path).filename().string() : name},
                     {"format", "docx"}, {"size", 1}, {"openedAt", "2024-05-06T07:08:09Z"}}}};
}

fs::path store_folder(const AppHome& home) { return home.appdata() / "com.morvane.office"; }

// The paths in the recent-files store on disk.
std::set<std::string> stored_paths(const AppHome& home) {
  std::ifstream in(store_folder(home) / "recent-files.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::set<std::string> paths;
  if (text.empty()) return paths;
  auto store = base::json_read_strict(text);
  EXPECT_TRUE(store) << text;
  if (!store) return paths;
  for (const Json& entry : (*store)["files"]) paths.insert(entry["path"].get<std::string>());
  return paths;
}

// Temporary files of an unfinished store write.
std::vector<std::string> leftovers(const AppHome& home) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(store_folder(home), ec)) {
    if (e.path().filename().string().ends_with(".tmp")) found.push_back(e.path().filename());
  }
  return found;
}

std::optional<Json> reply_to(AppProcess& app, const std::string& id) {
  return app.next([&](const Json& r) { return r.value("type", "") == "reply" && r["id"] == id; });
}

TEST(HostApp, AWriteStillRunningAtTheEndOfInputIsFinishedAndAnsweredBeforeTheAppEnds) {
  AppHome home;
  AppProcess app(home, {});
  ASSERT_TRUE(app.wait_ready());
  app.send(Json{{"op", "invoke"}, {"id", "remember"}, {"window", "main"}, {"command", "recent_files_state"},
                {"args", {{"change", remember("/docs/plan.docx")}}}});
  EXPECT_EQ(app.finish().code, 0) << app.stderr_text();
  auto reply = reply_to(app, "remember");
  ASSERT_TRUE(reply) << "the write was answered before the end";
  EXPECT_EQ((*reply)["ok"], true) << *reply;
  EXPECT_EQ(stored_paths(home), (std::set<std::string>{"/docs/plan.docx"}));
  EXPECT_EQ(leftovers(home), std::vector<std::string>{});
  ASSERT_TRUE(app.next([](const Json& r) { return r.value("type", "") == "exit"; }));
  auto index_of = [&](const std::string& type) {
    return std::find_if(app.records.begin(), app.records.end(), [&](const Json& r) { return r.value("type", "") == type; }) -
           app.records.begin();
  };
  EXPECT_LT(index_of("reply"), index_of("exit"));
  EXPECT_FALSE(fs::exists(home.handshake()));
}

TEST(HostApp, ATerminationSignalAmidAStreamOfWritesLosesNoneThatStarted) {
  AppHome home;
  AppProcess app(home, {});
  ASSERT_TRUE(app.wait_ready());
  constexpr int kStarted = 30;
  auto write = [&](const std::string& id) {
    app.send(Json{{"op", "invoke"}, {"id", id}, {"window", "main"}, {"command", "recent_files_state"},
                  {"args", {{"change", remember("/docs/" + id + ".docx")}}}});
  };
  for (int i = 0; i < kStarted; ++i) write("w" + std::to_string(i));
  // Once the ping is answered, every write before it has been handed to its task.
  app.send(Json{{"op", "ping"}, {"id", "started"}});
  ASSERT_TRUE(app.next([](const Json& r) { return r.value("type", "") == "pong" && r["id"] == "started"; }));
  ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
  // The stream goes on: these meet the exit at any point, or never reach the app.
  for (int i = 0; i < 5; ++i) write("late" + std::to_string(i));
  ASSERT_TRUE(app.next([](const Json& r) { return r.value("type", "") == "exit"; })) << app.stderr_text();
  EXPECT_EQ(app.wait_end().code, 0) << app.stderr_text();

  std::set<std::string> acknowledged;
  for (const Json& r : app.records) {
    if (r.value("type", "") != "reply") continue;
    const std::string id = r["id"].get<std::string>();
    if (id.starts_with("w")) {
      EXPECT_EQ(r["ok"], true) << r;
    }
    if (r["ok"] == true) acknowledged.insert("/docs/" + id + ".docx");
  }
  for (int i = 0; i < kStarted; ++i) {
    EXPECT_TRUE(acknowledged.contains("/docs/w" + std::to_string(i) + ".docx")) << "write " << i << " was not answered";
  }
  EXPECT_EQ(stored_paths(home), acknowledged) << "every answered write is on disk, and nothing half done";
  EXPECT_EQ(leftovers(home), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(home.handshake()));
}

// The app reads on its next start every recent-files store it wrote, however large the entries
// the page gave it: the oldest make room for the newest.
TEST(HostApp, TheRecentFilesListSurvivesARestartWhateverItsEntriesWeigh) {
  AppHome home;
  const std::string heavy(1024 * 1024, 'n');  // five of these do not fit in the store
  {
    AppProcess app(home, {});
    ASSERT_TRUE(app.wait_ready());
    for (int i = 0; i < 5; ++i) {
      Json r = app.invoke("main", "recent_files_state", {{"change", remember("/docs/d" + std::to_string(i), heavy)}});
      ASSERT_EQ(r["ok"], true) << r.dump().substr(0, 300);
    }
    EXPECT_EQ(app.finish().code, 0) << app.stderr_text();
  }
  EXPECT_LE(fs::file_size(store_folder(home) / "recent-files.json"), 4u * 1024 * 1024);

  AppProcess again(home, {});
  ASSERT_TRUE(again.wait_ready());
  Json listed = again.invoke("main", "recent_files_state");
  ASSERT_EQ(listed["ok"], true) << listed.dump().substr(0, 300);
  const Json& files = listed["value"]["files"];
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0]["path"], "/docs/d4");
  EXPECT_EQ(files[2]["path"], "/docs/d2");
  EXPECT_EQ(listed["value"]["revision"], 5);
  Json more = again.invoke("main", "recent_files_state", {{"change", remember("/docs/next.docx")}});
  ASSERT_EQ(more["ok"], true) << more.dump().substr(0, 300);
  EXPECT_EQ(more["value"]["files"][0]["path"], "/docs/next.docx");
  EXPECT_EQ(again.finish().code, 0) << again.stderr_text();
}

}  // namespace
}  // namespace host_test
