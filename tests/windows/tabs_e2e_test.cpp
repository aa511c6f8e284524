// The tab model end to end on the headless backend: the real host (start-up, hooks, dispatcher)
// in process, with each window's page played by the test, which answers the host's events by
// calling the commands as that window.
#include <gtest/gtest.h>

#include <fstream>

#include "src/host/host_test_app.hpp"
#include "src/windows/native_tabs.hpp"

namespace {

using base::Json;
using namespace std::chrono_literals;

// The label that the first open of a test gets. The fourth gets document-1000000004, refused ones
// counted, so a test using this constant must make no earlier open_native_tab call from a document
// window.
constexpr const char* kFirstTab = "document-1000000001";

// Every test runs against a host of its own, so revisions, tickets and window numbers start
// afresh. A command whose reply depends on another page's answer, such as open_native_tab, goes
// through start(), then the page's part, then finish(). Using call() for it would block the very
// thread that has to play that page. Commands that reply by themselves use call().
class Tabs : public ::testing::Test {
 protected:
  // Fetches the shared tab model but leaves app.start() to the test, so a test can change a wait
  // such as open_wait before the host runs.
  void SetUp() override { tabs = app.startup.states.native_tabs; }

  // Starts a command as `window`'s page without waiting; finish() collects its reply.
  std::uint64_t start(const std::string& window, const std::string& command, Json args = Json::object()) {
    std::uint64_t id = next_id_++;
    app.send({{"op", "invoke"}, {"id", id}, {"window", window}, {"command", command}, {"args", std::move(args)}});
    return id;
  }
  // A missing reply fails the test without stopping it. The caller still gets an object with an
  // "error" text, so indexing the result works and the later expectations fail with something
  // readable.
  Json finish(std::uint64_t id, std::chrono::milliseconds timeout = 60s) {
    auto r = app.recorder.wait_for(
        [id](const Json& rec) { return rec.value("type", "") == "reply" && rec.value("id", Json()) == id; }, timeout);
    EXPECT_TRUE(r) << "no reply to " << id;
    return r.value_or(Json{{"ok", false}, {"error", "<no reply>"}});
  }
  // A command as `window`'s page: its value, or its error text as {"error": ...}.
  Json call(const std::string& window, const std::string& command, Json args = Json::object()) {
    Json r = app.invoke(window, command, std::move(args));
    return r.value("ok", false) ? r["value"] : Json{{"error", r.value("error", "")}};
  }
  // Builds the same shape that call() returns for a refused command, so one EXPECT_EQ checks both
  // that the command failed and with which text.
  static Json failed(const std::string& text) { return Json{{"error", text}}; }

  // The next event `name` delivered to `window`'s page whose payload passes `match`.
  Json event(const std::string& window, const std::string& name,
             std::function<bool(const Json&)> match = [](const Json&) { return true; }) {
    // `match` runs last, after the type, window and event name have agreed, so a predicate may
    // rely on the payload layout of that one event.
    auto r = app.recorder.wait_for([&](const Json& rec) {
      return rec.value("type", "") == "event" && rec.value("window", "") == window && rec.value("event", "") == name &&
             match(rec["payload"]);
    });
    EXPECT_TRUE(r) << "no " << name << " for " << window;
    // The fallback is a text and not null, because some events really carry null:
    // expect_released() compares the payload of desktop:native-close-release with nullptr, and a
    // timed-out wait must not look like that.
    return r ? (*r)["payload"] : Json("<none>");
  }
  // Every event `name` delivered so far, as [window, payload] pairs.
  std::vector<std::pair<std::string, Json>> delivered(const std::string& name) {
    // Reads what has been recorded up to now and does not wait, events already returned by event()
    // included. To prove that something was not sent, let the host settle first, as the test of an
    // unconfirmed finish does.
    std::vector<std::pair<std::string, Json>> out;
    for (const Json& r : app.recorder.all()) {
      if (r.value("type", "") == "event" && r.value("event", "") == name) out.emplace_back(r["window"], r["payload"]);
    }
    return out;
  }

  Json window_state(const std::string& label) {
    // Asks the host afresh on each call, so the result is a picture of one moment. An unknown
    // label gives null, whose "visible" equals neither true nor false, so expectations about a
    // window that has gone fail.
    Json r = app.command({{"op", "windows"}});
    for (const Json& w : r["windows"]) {
      if (w["label"] == label) return w;
    }
    return nullptr;
  }
  bool exists(const std::string& label) { return app.handle->window_exists(label); }
  void wait_destroyed(const std::string& label) {
    EXPECT_TRUE(app.recorder.wait_for([&](const Json& r) {
      return r.value("type", "") == "window_destroyed" && r.value("label", "") == label;
    })) << label;
  }

  // A payload the open command accepts: it needs a text "tabId" and a "stripItem" key. The label
  // becomes the tab's name and the kind its format until the page reports its own document.
  static Json payload(const std::string& tab, const std::string& name) {
    return Json{{"tabId", tab}, {"stripItem", {{"label", name}, {"kind", "docx"}}}, {"path", "/docs/" + name}};
  }

  // Opens a tab from `source` and plays the new window's page through a complete open; the
  // new window's label.
  std::string open_tab(const std::string& source, const std::string& tab) {
    // The reply to this command is held back until the new window's page completes the open, so it
    // is collected at the very end. Waiting for it here would run into the host's open_wait.
    std::uint64_t id = start(source, "open_native_tab", {{"payload", payload(tab, tab + ".docx")}});
    std::string label = created_tab();
    EXPECT_TRUE(app.wait_loaded(label));
    EXPECT_TRUE(call(label, "take_native_tab_open").is_object());
    Json document = {{"tab", tab}, {"name", tab + ".docx"}, {"path", "/docs/" + tab + ".docx"}};
    // Reporting metadata before completing replaces the entry registered at the open, which is
    // marked "opening": true. Completing alone would leave that entry in the strip, as
    // AnOpenCompletesWithItsDocument shows.
    EXPECT_EQ(call(label, "native_tab_metadata", {{"document", document}}), nullptr);
    EXPECT_EQ(call(label, "complete_native_tab_open", {{"document", document}}), nullptr);
    // The opener's reply is the document handed to complete_native_tab_open, unchanged.
    EXPECT_EQ(finish(id)["value"], document);
    return label;
  }

  // The label of the next tab window created.
  std::string created_tab() {
    // The prefix keeps out windows made by separate_window(): "document-1000000001" matches
    // "document-10", while "document-5" does not. A label passed to separate_window() must
    // therefore not begin with "document-10".
    auto created = app.recorder.wait_for([](const Json& r) {
      return r.value("type", "") == "window_created" && r.value("label", "").starts_with("document-10");
    });
    EXPECT_TRUE(created);
    return created ? (*created)["label"].get<std::string>() : "";
  }

  // A document window of its own group (besides "main"), with a document.
  std::string separate_window(const std::string& label, const std::string& tab) {
    // The config is a copy, so giving it another label leaves that of "main" alone. The window is
    // created directly and not through open_native_tab, which is why it starts a group of its own
    // instead of joining the strip of "main".
    framework::WindowConfig config = *app.handle->window_config("main");
    config.label = label;
    EXPECT_TRUE(app.handle->create_window(config));
    EXPECT_TRUE(app.wait_loaded(label));
    EXPECT_EQ(call(label, "native_tab_metadata", {{"document", {{"tab", tab}, {"name", tab}}}}), nullptr);
    return label;
  }

  // Declared before `tabs` and so destroyed after it: the fixture lets go of its share of the
  // model before the host is torn down.
  host::testing::HostApp app;
  std::shared_ptr<native_tabs::NativeTabs> tabs;

 private:
  // Ids for start() count up from 1073741824, one per command, so finish() can tell apart the
  // replies of commands that run at the same time.
  std::uint64_t next_id_ = 1u << 30;
};

// ---- The model's commands --------------------------------------------------------------------

TEST_F(Tabs, OnlyDocumentWindowsHaveLiveTabs) {
  app.start();
  framework::WindowConfig tool;
  tool.label = "tool";
  ASSERT_TRUE(app.handle->create_window(tool));
  ASSERT_TRUE(app.wait_loaded("tool"));
  // Several of these arguments are bad in themselves, such as the action "nonsense" or the null
  // payload. That each call still gives the same error shows the check of the window comes before
  // any look at the arguments.
  const std::vector<std::pair<std::string, Json>> calls = {
      {"native_tabs_state", Json::object()},
      {"native_tab_metadata", Json::object()},
      {"find_native_tab", {{"path", "/a"}}},
      {"take_native_tab_open", Json::object()},
      {"present_native_tab_open", Json::object()},
      {"complete_native_tab_open", Json::object()},
      {"native_tab_action", {{"tab", "t"}, {"action", "nonsense"}}},
      {"close_empty_native_tab", Json::object()},
      {"native_close_snapshot_reply", {{"id", "x"}, {"snapshot", nullptr}}},
      {"open_native_tab", {{"payload", nullptr}}},
      {"prepare_native_group_close", Json::object()},
      {"finish_native_group_close", {{"ticket", "x"}, {"confirmed", true}}},
      {"complete_native_tab_activation", {{"ticket", 1}}},
  };
  for (const auto& [command, args] : calls) {
    EXPECT_EQ(call("tool", command, args), failed("Live tabs are only available in document windows")) << command;
  }
  // A bad payload from a document window does use up a number, as RefusedPayloadsStillUseUpANumber
  // shows. Here the refusal comes earlier, so the counter has not moved.
  EXPECT_EQ((*tabs->model.lock())->next_id, 0u) << "a refused open draws no number";
}

TEST_F(Tabs, MetadataRevisionsTitlesAndTheActiveTab) {
  app.start();
  EXPECT_EQ(call("main", "native_tabs_state"), (Json{{"revision", 0}, {"activeId", "home"}, {"tabs", Json::array()}}));
  EXPECT_EQ(call("main", "native_tabs_state")["revision"], 0) << "reading does not publish";
  Json t1 = {{"tab", "T1"}, {"name", "Report"}};
  EXPECT_EQ(call("main", "native_tab_metadata", {{"document", t1}}), nullptr);
  Json state = call("main", "native_tabs_state");
  // The extra pair of braces around the entry makes "tabs" an array with one object. Without it
  // the value would be the object itself.
  EXPECT_EQ(state, (Json{{"revision", 1}, {"activeId", "T1"}, {"tabs", {{{"window", "main"}, {"document", t1}}}}}));
  // The event pushed to the page has the same content as the reply to native_tabs_state, revision
  // included, so a page can use either one.
  EXPECT_EQ(event("main", "desktop:native-tabs"), state);
  EXPECT_EQ(window_state("main")["title"], "Report");
  // A later report replaces the metadata but not the active tab; no name: the product name.
  EXPECT_EQ(call("main", "native_tab_metadata", {{"document", {{"tab", "T2"}}}}), nullptr);
  state = call("main", "native_tabs_state");
  EXPECT_EQ(state["revision"], 2);
  EXPECT_EQ(state["activeId"], "T1");
  EXPECT_EQ(window_state("main")["title"], "Tarnwell");
  // No document any more: the window's tab leaves the strip. Its group kept showing T1, which
  // is not the tab removed, so that stays; once the removed tab is the shown one, "home" is.
  EXPECT_EQ(call("main", "native_tab_metadata", {{"document", nullptr}}), nullptr);
  EXPECT_EQ(call("main", "native_tabs_state"), (Json{{"revision", 3}, {"activeId", "T1"}, {"tabs", Json::array()}}));
  // The window holds no document when T3 is reported, and T3 becomes the active tab. T2 above was
  // reported over an existing entry and did not. Now the shown tab is the one being removed, so
  // the next null leads to "home".
  EXPECT_EQ(call("main", "native_tab_metadata", {{"document", {{"tab", "T3"}}}}), nullptr);
  EXPECT_EQ(call("main", "native_tabs_state")["activeId"], "T3");
  EXPECT_EQ(call("main", "native_tab_metadata", {{"document", nullptr}}), nullptr);
  EXPECT_EQ(call("main", "native_tabs_state")["activeId"], "home");
}

TEST_F(Tabs, ANullDocumentFromTheActiveMiddleTabActivatesTheNext) {
  app.start();
  EXPECT_EQ(call("main", "native_tab_metadata", {{"document", {{"tab", "A"}}}}), nullptr);
  std::string b = open_tab("main", "B");
  std::string c = open_tab("main", "C");
  // open_tab() leaves C active, so B must be selected and its activation completed first. The
  // strip is then A, B, C with B shown, and dropping B has a neighbour on either side to choose
  // from: it takes C, on the right.
  ASSERT_EQ(call("main", "native_tab_action", {{"tab", "B"}, {"action", "select"}}), nullptr);
  Json ticket = event(b, "desktop:activate-native-document")["ticket"];
  ASSERT_EQ(call(b, "complete_native_tab_activation", {{"ticket", ticket}}), nullptr);
  EXPECT_EQ(call("main", "native_tabs_state")["activeId"], "B");
  EXPECT_EQ(call(b, "native_tab_metadata", {{"document", nullptr}}), nullptr);
  Json state = call("main", "native_tabs_state");
  EXPECT_EQ(state["activeId"], "C");
  EXPECT_EQ(state["tabs"].size(), 2u);
  // The window stays in its group until it asks to be closed.
  EXPECT_EQ(call(b, "close_empty_native_tab"), nullptr);
  wait_destroyed(b);
  // B's entry left the strip with the null document, so destroying its window takes nothing more
  // away: A and C remain, as before.
  EXPECT_EQ(call("main", "native_tabs_state")["tabs"].size(), 2u);
}

TEST_F(Tabs, FindingAnOpenPathActivatesItsWindowAnywhere) {
  app.start();
  separate_window("document-5", "S");
  std::string t = open_tab("document-5", "P");
  // Neither an empty path nor one that no tab holds is an error. Both give null, and the check
  // below makes sure that no window was asked to activate.
  EXPECT_EQ(call("main", "find_native_tab", {{"path", ""}}), nullptr);
  EXPECT_EQ(call("main", "find_native_tab", {{"path", "/docs/nothing"}}), nullptr);
  EXPECT_TRUE(delivered("desktop:activate-native-document").empty());
  // The search goes beyond the caller's group: P belongs to the group of "document-5". The reply
  // is the tab's document with "reused" added, and P's own window, not the caller's, gets the
  // activation ticket.
  Json found = call("main", "find_native_tab", {{"path", "/docs/P.docx"}});
  EXPECT_EQ(found, (Json{{"tab", "P"}, {"name", "P.docx"}, {"path", "/docs/P.docx"}, {"reused", true}}));
  EXPECT_TRUE(event(t, "desktop:activate-native-document")["ticket"].is_number_unsigned());
  // A tab of another group is not the caller's to act on.
  EXPECT_EQ(call("main", "native_tab_action", {{"tab", "P"}, {"action", "select"}}),
            failed("The document is in another window"));
  EXPECT_EQ(call("main", "native_tab_action", {{"tab", "gone"}, {"action", "select"}}),
            failed("The document is no longer open"));
}

// One file is one document however its path is spelt: through a link to it, a linked folder,
// "." and "..", or a hard link: by its identity as the OS sees it (device and inode). The tab
// keeps the path it was opened with.
TEST_F(Tabs, OneFileUnderAnySpellingIsOneTab) {
  namespace fs = std::filesystem;
  base::testing::TempDir dir;
  // The temporary folder may itself be reached through a link. Resolving it first makes every path
  // built from `root` a direct one, so the links made below are the only indirect spellings.
  const fs::path root = fs::canonical(dir.path());
  // "sub" stays empty. It exists because the system can resolve "d/sub/../x.docx" only when "sub"
  // is a real folder.
  fs::create_directories(root / "d" / "sub");
  for (const char* name : {"d/x.docx", "d/y.docx", "d/q.docx", "s.docx"}) std::ofstream(root / name) << name;
  fs::create_symlink(root / "d" / "x.docx", root / "link.docx");
  fs::create_symlink(root / "d", root / "folder");
  fs::create_symlink(root / "s.docx", root / "s-link.docx");
  fs::create_hard_link(root / "d" / "x.docx", root / "hard.docx");
  const std::string x = (root / "d" / "x.docx").string();
  app.start();

  // Opened under one spelling...
  auto open_payload = [](const std::string& tab, const std::string& path) {
    return Json{{"tabId", tab}, {"stripItem", {{"label", tab}, {"kind", "docx"}}}, {"path", path}};
  };
  std::uint64_t id = start("main", "open_native_tab", {{"payload", open_payload("X", x)}});
  const std::string label = created_tab();
  ASSERT_TRUE(app.wait_loaded(label));
  Json document = {{"tab", "X"}, {"name", "x.docx"}, {"path", x}};
  EXPECT_EQ(call(label, "native_tab_metadata", {{"document", document}}), nullptr);
  EXPECT_EQ(call(label, "complete_native_tab_open", {{"document", document}}), nullptr);
  EXPECT_EQ(finish(id)["value"], document);

  // ... it is found under every other, and opening it again makes no tab.
  Json reused = document;
  reused["reused"] = true;
  // Each spelling is tried with both commands. The open can be finished straight after its start,
  // since no new window is made and so no page has to answer. It also carries another tab id, X2,
  // yet the reply names X: the id of the tab already open wins.
  for (const fs::path& spelling : {root / "d" / "sub" / ".." / "x.docx", root / "link.docx", root / "d" / "." / "x.docx",
                                   root / "folder" / "x.docx", root / "hard.docx"}) {
    EXPECT_EQ(call("main", "find_native_tab", {{"path", spelling.string()}}), reused) << spelling;
    EXPECT_EQ(finish(start("main", "open_native_tab", {{"payload", open_payload("X2", spelling.string())}}))["value"],
              reused)
        << spelling;
  }
  // Other files, and paths of no file, are not it.
  EXPECT_EQ(call("main", "find_native_tab", {{"path", (root / "d" / "y.docx").string()}}), nullptr);
  // This has the same file name but lies in a folder that does not hold it, so a match by name
  // alone would be caught here.
  EXPECT_EQ(call("main", "find_native_tab", {{"path", (root / "d" / "sub" / "x.docx").string()}}), nullptr);
  EXPECT_EQ(call("main", "native_tabs_state")["tabs"].size(), 1u);
  // A save puts a new file under the document's path: what was its hard link is now another file.
  std::ofstream(root / "d" / "x.saved") << "saved";
  // Renaming puts another file under the name x.docx, while hard.docx still leads to the old one.
  // The tab's path has not changed, so the two must now be told apart by what that path names at
  // the moment of the search. An identity remembered from the opening would get both of the next
  // checks wrong.
  fs::rename(root / "d" / "x.saved", root / "d" / "x.docx");
  EXPECT_EQ(call("main", "find_native_tab", {{"path", (root / "hard.docx").string()}}), nullptr);
  fs::create_hard_link(root / "d" / "x.docx", root / "hard-after-save.docx");
  EXPECT_EQ(call("main", "find_native_tab", {{"path", (root / "hard-after-save.docx").string()}}), reused);

  // A document a window reported by itself is known by its file too.
  separate_window("document-5", "S");
  Json s = {{"tab", "S"}, {"name", "s.docx"}, {"path", (root / "s.docx").string()}};
  EXPECT_EQ(call("document-5", "native_tab_metadata", {{"document", s}}), nullptr);
  s["reused"] = true;
  EXPECT_EQ(call("main", "find_native_tab", {{"path", (root / "s-link.docx").string()}}), s);

  // Two opens of one file at once: the second finds the first still opening, and makes no tab.
  const std::string q = (root / "d" / "q.docx").string();
  // This open starts from X's window and not from "main", and it is left without an answer while
  // the second one runs. The second must get its reply without any page taking part, or it would
  // wait for Q to finish.
  std::uint64_t first = start(label, "open_native_tab", {{"payload", open_payload("Q", q)}});
  const std::string opening = created_tab();
  Json second = finish(start(label, "open_native_tab", {{"payload", open_payload("Q2", (root / "folder" / "q.docx").string())}}));
  EXPECT_EQ(second["value"]["tab"], "Q") << second;
  EXPECT_EQ(second["value"]["opening"], true) << second;
  EXPECT_EQ(second["value"]["reused"], true) << second;
  ASSERT_TRUE(app.wait_loaded(opening));
  Json qdoc = {{"tab", "Q"}, {"name", "q.docx"}, {"path", q}};
  EXPECT_EQ(call(opening, "complete_native_tab_open", {{"document", qdoc}}), nullptr);
  EXPECT_EQ(finish(first)["value"], qdoc);
  // X and Q. Q2 made no tab, and S is in the group of "document-5", so the strip of "main" does
  // not count it.
  EXPECT_EQ(call("main", "native_tabs_state")["tabs"].size(), 2u);
}

// ---- Opening ---------------------------------------------------------------------------------

TEST_F(Tabs, AnOpenCompletesWithItsDocument) {
  app.start();
  // A size set by hand, so that the check below can show the new window takes over the size of the
  // window that opened it.
  ASSERT_TRUE(app.handle->get_window("main")->set_size(framework::PhysicalSize{1200, 800}));
  Json strip = {{"label", "Plan"}, {"kind", "xlsx"}, {"dirty", true}, {"extra", 1}};
  Json request = {{"tabId", "t1"}, {"stripItem", strip}, {"artifact", {{"path", "/docs/plan.xlsx"}}}, {"x", [] {
                    return Json::array({1, 2});
                  }()}};
  std::uint64_t id = start("main", "open_native_tab", {{"payload", request}});
  // What the host derives from the request before the page has said anything: "tab" from tabId,
  // "name", "format" and "dirty" from the strip item's label, kind and dirty, and "path" from the
  // artifact, as the request has no path of its own. The strip item is kept whole, unknown fields
  // too.
  Json registered = {{"tab", "t1"}, {"name", "Plan"}, {"format", "xlsx"}, {"path", "/docs/plan.xlsx"},
                     {"dirty", true}, {"opening", true}, {"stripItem", strip}};
  // The tab is in the strip and active as soon as it is registered, before its page has loaded.
  // "main" is not listed, because it has reported no document.
  EXPECT_EQ(event("main", "desktop:native-tabs"),
            (Json{{"revision", 1}, {"activeId", "t1"}, {"tabs", {{{"window", kFirstTab}, {"document", registered}}}}}));
  ASSERT_TRUE(app.wait_loaded(kFirstTab));
  Json w = window_state(kFirstTab);
  EXPECT_EQ(w["visible"], false);
  EXPECT_EQ(w["size"], (Json{{"width", 1200}, {"height", 800}}));
  // The payload belongs to the new window and can be taken once. Another window gets null, and so
  // does the second call from the right one, without an error.
  EXPECT_EQ(call("main", "take_native_tab_open"), nullptr);
  EXPECT_EQ(call(kFirstTab, "take_native_tab_open"), (Json{{"payload", request}}));
  EXPECT_EQ(call(kFirstTab, "take_native_tab_open"), nullptr);
  // Presenting shows and focuses the new window and hides "main", as one window stands for the
  // group. Doing it again is harmless and gives no error.
  EXPECT_EQ(call(kFirstTab, "present_native_tab_open"), nullptr);
  EXPECT_EQ(call(kFirstTab, "present_native_tab_open"), nullptr);
  EXPECT_EQ(window_state(kFirstTab)["visible"], true);
  EXPECT_EQ(window_state(kFirstTab)["focused"], true);
  EXPECT_EQ(window_state("main")["visible"], false);
  // The name differs from the registered "Plan", so the check of the strip after the reply can
  // tell which of the two documents is listed.
  Json document = {{"tab", "t1"}, {"name", "plan.xlsx"}};
  EXPECT_EQ(call(kFirstTab, "complete_native_tab_open", {{"document", document}}), nullptr);
  EXPECT_EQ(finish(id)["value"], document);
  // The registered metadata stays until the page reports its own.
  EXPECT_EQ(call("main", "native_tabs_state")["tabs"][0]["document"], registered);
  // The first completion ended the open, so there is nothing left for a second one to complete.
  // Unlike a repeated present, this is an error.
  EXPECT_EQ(call(kFirstTab, "complete_native_tab_open", {{"document", document}}),
            failed("No document is opening in this window"));
}

TEST_F(Tabs, ACompleteOnANewWindowWithoutMetadataRecordsTheDocument) {
  app.start();
  std::uint64_t id = start("main", "open_native_tab", {{"payload", payload("t1", "a.docx")}});
  ASSERT_TRUE(app.wait_loaded(kFirstTab));
  // The page forgets its opening metadata first (it has no document yet).
  { (*tabs->model.lock())->metadata.erase(kFirstTab); }
  Json document = {{"tab", "t1"}, {"name", "a.docx"}};
  // With no metadata for the window, completing stores the document and sets the title from its
  // name. Where an entry exists it is left as it is, as the first open test shows.
  EXPECT_EQ(call(kFirstTab, "complete_native_tab_open", {{"document", document}}), nullptr);
  EXPECT_EQ(finish(id)["value"], document);
  EXPECT_EQ(call("main", "native_tabs_state")["tabs"][0]["document"], document);
  EXPECT_EQ(window_state(kFirstTab)["title"], "a.docx");
}

TEST_F(Tabs, RefusedPayloadsStillUseUpANumber) {
  app.start();
  // The three refusals are a tab id that is not text, a missing strip item, and a payload that is
  // not an object. The first also has a null strip item, which would pass, so its error can only
  // come from the id.
  EXPECT_EQ(finish(start("main", "open_native_tab", {{"payload", {{"tabId", 5}, {"stripItem", nullptr}}}}))["error"],
            "Missing tab identity");
  EXPECT_EQ(finish(start("main", "open_native_tab", {{"payload", {{"tabId", "t"}}}}))["error"], "Missing tab metadata");
  EXPECT_EQ(finish(start("main", "open_native_tab", {{"payload", "t"}}))["error"], "Missing tab identity");
  // A null strip item is accepted; an own "path" that is not text wins over the artifact's.
  start("main", "open_native_tab",
        {{"payload", {{"tabId", "t"}, {"stripItem", nullptr}, {"path", 7}, {"artifact", {{"path", "/a"}}}}}});
  // Three refused opens and this one make four, hence the ending 4. A label is never handed out
  // again for a refused open.
  EXPECT_EQ(created_tab(), "document-1000000004");
  Json state = call("main", "native_tabs_state");
  // The null strip item gives a null name, an empty format and "dirty" false. The path is null
  // because the payload's own "path", 7, is present but not text, and the artifact's "/a" is not
  // used in its place.
  EXPECT_EQ(state["tabs"][0]["document"], (Json{{"tab", "t"}, {"name", nullptr}, {"format", ""}, {"path", nullptr},
                                                {"dirty", false}, {"opening", true}, {"stripItem", nullptr}}));
}

TEST_F(Tabs, AnErrorBeforePresentingDestroysTheNewWindow) {
  app.start();
  std::uint64_t id = start("main", "open_native_tab", {{"payload", payload("t1", "a.docx")}});
  ASSERT_TRUE(app.wait_loaded(kFirstTab));
  // The error decides, although a document is sent along with it. The page's own call succeeds,
  // while the opener gets the error text, and the window, never shown, is destroyed.
  EXPECT_EQ(call(kFirstTab, "complete_native_tab_open", {{"error", "Unreadable file"}, {"document", 1}}), nullptr);
  EXPECT_EQ(finish(id)["error"], "Unreadable file");
  wait_destroyed(kFirstTab);
  app.settle();
  EXPECT_EQ(call("main", "native_tabs_state")["tabs"], Json::array());
}

TEST_F(Tabs, AnErrorAfterPresentingKeepsTheWindow) {
  app.start();
  std::uint64_t id = start("main", "open_native_tab", {{"payload", payload("t1", "a.docx")}});
  ASSERT_TRUE(app.wait_loaded(kFirstTab));
  // This call is what differs from the test before: once the window has been on screen, a failed
  // open reports its error to the opener but leaves the window there.
  EXPECT_EQ(call(kFirstTab, "present_native_tab_open"), nullptr);
  EXPECT_EQ(call(kFirstTab, "complete_native_tab_open", {{"error", "Half read"}}), nullptr);
  EXPECT_EQ(finish(id)["error"], "Half read");
  app.settle();
  EXPECT_TRUE(exists(kFirstTab));
}

TEST_F(Tabs, NoAnswerInTimeKeepsAndShowsTheWindow) {
  // Cut short so that the opener's reply comes quickly. The page is never played here, so the wait
  // has to run out.
  tabs->open_wait = 100ms;
  app.start();
  std::uint64_t id = start("main", "open_native_tab", {{"payload", payload("t1", "a.docx")}});
  EXPECT_EQ(finish(id)["error"], "The new document window did not finish opening. Its window has been kept open.");
  EXPECT_EQ(window_state(kFirstTab)["visible"], true);
  EXPECT_EQ(window_state("main")["visible"], true) << "a plain show hides nobody";
  // A late complete still ends the open, quietly.
  EXPECT_EQ(call(kFirstTab, "complete_native_tab_open", {{"document", {{"tab", "t1"}}}}), nullptr);
}

TEST_F(Tabs, ACompleteWithoutADocumentFailsBothSides) {
  app.start();
  std::uint64_t id = start("main", "open_native_tab", {{"payload", payload("t1", "a.docx")}});
  ASSERT_TRUE(app.wait_loaded(kFirstTab));
  // With neither a document nor an error, the page is told what was missing. The opener gets the
  // same text as for an open that ran out of time, and the window stays because it was presented
  // first.
  EXPECT_EQ(call(kFirstTab, "complete_native_tab_open"), failed("Missing opened document"));
  EXPECT_EQ(window_state(kFirstTab)["visible"], true) << "presented first";
  EXPECT_EQ(finish(id)["error"], "The new document window did not finish opening. Its window has been kept open.");
}

TEST_F(Tabs, AWindowDestroyedWhileOpeningFailsTheOpener) {
  app.start();
  std::uint64_t id = start("main", "open_native_tab", {{"payload", payload("t1", "a.docx")}});
  ASSERT_TRUE(app.wait_loaded(kFirstTab));
  EXPECT_EQ(call(kFirstTab, "present_native_tab_open"), nullptr);
  // Presenting has hidden "main", so destroying this window would leave the group with nothing on
  // screen. The host has to bring "main" back.
  ASSERT_TRUE(app.handle->get_window(kFirstTab)->destroy());
  EXPECT_EQ(finish(id)["error"], "The document window closed while opening");
  // The remaining member of the group comes back on screen.
  event("main", "desktop:native-tabs", [](const Json& p) { return p["tabs"].empty(); });
  // Being shown again is followed here by looking, not by an event: up to 3000 looks 10 ms apart,
  // about 30 seconds, ending as soon as "main" is visible.
  for (int i = 0; i < 3000 && window_state("main")["visible"] != true; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(window_state("main")["visible"], true);
}

TEST_F(Tabs, ClosingAnOpeningTabCancelsItsOpen) {
  app.start();
  std::uint64_t id = start("main", "open_native_tab", {{"payload", payload("t1", "a.docx")}});
  ASSERT_TRUE(app.wait_loaded(kFirstTab));
  // Selecting it only marks it active; it is not shown before it presents itself.
  EXPECT_EQ(call("main", "native_tab_action", {{"tab", "home"}, {"action", "select"}}), nullptr);
  EXPECT_EQ(call("main", "native_tab_action", {{"tab", "t1"}, {"action", "select"}}), nullptr);
  EXPECT_EQ(call("main", "native_tabs_state")["activeId"], "t1");
  EXPECT_EQ(window_state(kFirstTab)["visible"], false);
  EXPECT_EQ(call("main", "native_tab_action", {{"tab", "t1"}, {"action", "close"}}), nullptr);
  // Closing the tab is a choice and not a failure, so the opener gets a value marked "cancelled"
  // and no error. The page is not asked first, unlike the "close" of a tab that has finished
  // opening.
  EXPECT_EQ(finish(id)["value"], (Json{{"tab", "t1"}, {"cancelled", true}}));
  wait_destroyed(kFirstTab);
  EXPECT_EQ(call("main", "native_tab_action", {{"tab", "t1"}, {"action", "close"}}),
            failed("The document is no longer open"));
  EXPECT_EQ(call("main", "native_tabs_state")["activeId"], "home");
}

TEST_F(Tabs, PresentingAfterAnotherTabWasChosenStaysHidden) {
  app.start();
  std::uint64_t id = start("main", "open_native_tab", {{"payload", payload("t1", "a.docx")}});
  ASSERT_TRUE(app.wait_loaded(kFirstTab));
  // Choosing "home" while t1 is still opening moves the active tab away from it. The open then
  // completes normally for the opener, but its window is not brought up over what was chosen
  // since.
  EXPECT_EQ(call("main", "native_tab_action", {{"tab", "home"}, {"action", "select"}}), nullptr);
  EXPECT_EQ(call(kFirstTab, "complete_native_tab_open", {{"document", {{"tab", "t1"}}}}), nullptr);
  EXPECT_EQ(finish(id)["value"], (Json{{"tab", "t1"}}));
  EXPECT_EQ(window_state(kFirstTab)["visible"], false);
  EXPECT_EQ(window_state("main")["visible"], true);
  // The window was never shown, yet its open has ended: a leftover entry would make the tab count
  // as still opening.
  EXPECT_FALSE((*tabs->model.lock())->opening.contains(kFirstTab));
}

// ---- Activation and the strip's actions ------------------------------------------------------

TEST_F(Tabs, OnlyThePendingTicketFromItsWindowShowsTheWindow) {
  app.start();
  std::string a = open_tab("main", "A");
  std::string b = open_tab("main", "B");
  EXPECT_EQ(window_state(b)["visible"], true);
  // A selection marks the tab active at once but does not show its window. The page gets a ticket
  // and must hand it back when it is ready. The second selection below draws a higher ticket,
  // which replaces the first as the pending one.
  EXPECT_EQ(call(b, "native_tab_action", {{"tab", "A"}, {"action", "select"}}), nullptr);
  Json first = event(a, "desktop:activate-native-document")["ticket"];
  EXPECT_EQ(call(b, "native_tab_action", {{"tab", "A"}, {"action", "select"}}), nullptr);
  Json second = event(a, "desktop:activate-native-document")["ticket"];
  EXPECT_GT(second.get<std::uint64_t>(), first.get<std::uint64_t>());
  EXPECT_EQ(call(a, "complete_native_tab_activation", {{"ticket", first}}), nullptr);  // stale
  EXPECT_EQ(call(b, "complete_native_tab_activation", {{"ticket", second}}), nullptr);  // foreign
  EXPECT_EQ(window_state(a)["visible"], false);
  EXPECT_EQ(call(a, "complete_native_tab_activation", {{"ticket", second}}), nullptr);
  EXPECT_EQ(window_state(a)["visible"], true);
  EXPECT_EQ(window_state(b)["visible"], false);
  EXPECT_EQ(call("main", "native_tabs_state")["activeId"], "A");
  // Spent: a second completion shows nothing.
  ASSERT_TRUE(app.handle->get_window(a)->hide());
  EXPECT_EQ(call(a, "complete_native_tab_activation", {{"ticket", second}}), nullptr);
  EXPECT_EQ(window_state(a)["visible"], false);
  // A new open drops a pending activation.
  EXPECT_EQ(call(a, "native_tab_action", {{"tab", "B"}, {"action", "select"}}), nullptr);
  Json third = event(b, "desktop:activate-native-document")["ticket"];
  // Opening C makes it the active tab. If B's ticket were still good, a slow page could put B on
  // screen over the newly opened document.
  open_tab("main", "C");
  EXPECT_FALSE((*tabs->model.lock())->pending_activation);
  EXPECT_EQ(call(b, "complete_native_tab_activation", {{"ticket", third}}), nullptr);
  EXPECT_EQ(window_state(b)["visible"], false);
}

// "show", which a window on screen sends for its group's active tab, acts only while that tab is
// still the active one and its open has been presented: sent before a later selection, it
// arrives after it and changes nothing.
TEST_F(Tabs, AShowActsOnlyWhileItsTabIsTheActiveOne) {
  app.start();
  std::string a = open_tab("main", "A");
  std::string b = open_tab("main", "B");
  // Reads the revision, the active tab of the group "main" and the pending ticket under one lock,
  // so they belong to the same moment. Comparing the three together shows that a command changed
  // none of them.
  auto model = [&] {
    auto m = tabs->model.lock();
    std::optional<std::uint64_t> pending;
    if ((*m)->pending_activation) pending = (*m)->pending_activation->ticket;
    return std::tuple{(*m)->revision, (*m)->active.at("main"), pending};
  };
  // "main" saw B active and asks for it; meanwhile A is selected.
  EXPECT_EQ(call(b, "native_tab_action", {{"tab", "A"}, {"action", "select"}}), nullptr);
  // Waiting for the ticket makes sure the selection of A has taken effect before the model is read
  // as the state to compare with.
  Json ticket = event(a, "desktop:activate-native-document")["ticket"];
  const auto before = model();
  EXPECT_EQ(call("main", "native_tab_action", {{"tab", "B"}, {"action", "show"}}), nullptr);
  EXPECT_EQ(model(), before) << "a show of a tab no longer active changed the model";
  EXPECT_EQ(call(a, "complete_native_tab_activation", {{"ticket", ticket}}), nullptr);
  EXPECT_EQ(window_state(a)["visible"], true);
  EXPECT_EQ(window_state(b)["visible"], false);

  // "main" comes on screen over A, and asks for A, the active tab: A takes its place again.
  ASSERT_TRUE(app.handle->get_window("main")->show());
  EXPECT_EQ(call("main", "native_tab_action", {{"tab", "A"}, {"action", "show"}}), nullptr);
  Json again = event(a, "desktop:activate-native-document", [&](const Json& p) { return p != ticket; })["ticket"];
  EXPECT_EQ(call(a, "complete_native_tab_activation", {{"ticket", again}}), nullptr);
  EXPECT_EQ(window_state(a)["visible"], true);
  EXPECT_EQ(window_state("main")["visible"], false);

  // A tab still opening comes on screen when its open is presented, not through "show".
  std::uint64_t id = start("main", "open_native_tab", {{"payload", payload("C", "C.docx")}});
  std::string c = created_tab();
  ASSERT_TRUE(app.wait_loaded(c));
  const auto opening = model();
  EXPECT_EQ(std::get<1>(opening), "C");
  EXPECT_EQ(call(a, "native_tab_action", {{"tab", "C"}, {"action", "show"}}), nullptr);
  EXPECT_EQ(model(), opening);
  EXPECT_EQ(call(c, "complete_native_tab_open", {{"document", {{"tab", "C"}}}}), nullptr);
  EXPECT_EQ(finish(id)["value"], (Json{{"tab", "C"}}));
}

TEST_F(Tabs, ReorderCloseAndUnknownActions) {
  app.start();
  std::string a = open_tab("main", "A");
  std::string b = open_tab("main", "B");
  auto order = [&] {
    std::vector<std::string> out;
    // The reply is kept in a variable because the loop runs over a part of it. Looping over
    // call(...)["tabs"] directly would leave a reference into a temporary that is already gone.
    const Json state = call("main", "native_tabs_state");
    for (const Json& t : state["tabs"]) out.push_back(t["document"]["tab"]);
    return out;
  };
  EXPECT_EQ(order(), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(call("main", "native_tab_action", {{"tab", "B"}, {"action", "reorder"}}), failed("Missing target"));
  // The tab is looked up before the target is checked: Z is reported as not open, although the
  // target is missing here as well.
  EXPECT_EQ(call("main", "native_tab_action", {{"tab", "Z"}, {"action", "reorder"}}),
            failed("The document is no longer open"));
  // A null "after" counts as false, so B goes in front of A: A, B becomes B, A. With "after" true,
  // the next call puts B behind A again.
  EXPECT_EQ(call("main", "native_tab_action", {{"tab", "B"}, {"action", "reorder"}, {"target", "A"}, {"after", nullptr}}),
            nullptr);
  EXPECT_EQ(order(), (std::vector<std::string>{"B", "A"}));
  EXPECT_EQ(call("main", "native_tab_action", {{"tab", "B"}, {"action", "reorder"}, {"target", "A"}, {"after", true}}),
            nullptr);
  EXPECT_EQ(order(), (std::vector<std::string>{"A", "B"}));
  // Action names are matched exactly, capitals included: "Select" is not "select".
  EXPECT_EQ(call("main", "native_tab_action", {{"tab", "B"}, {"action", "Select"}}), failed("Unknown tab action"));
  // "close" of an open tab shows it and asks its page to close the document.
  ASSERT_EQ(window_state(a)["visible"], false);
  // A is hidden because B was presented last. "close" shows it at once, without a ticket, and
  // sends its page the tab id. The window itself stays: closing the document is left to the page.
  EXPECT_EQ(call("main", "native_tab_action", {{"tab", "A"}, {"action", "close"}}), nullptr);
  EXPECT_EQ(window_state(a)["visible"], true);
  EXPECT_EQ(event(a, "desktop:close-native-document"), "A");
  // A window alone in its group, or still holding a document, is never closed this way.
  EXPECT_EQ(call(a, "close_empty_native_tab"), nullptr);
  separate_window("document-5", "S");
  EXPECT_EQ(call("document-5", "native_tab_metadata", {{"document", nullptr}}), nullptr);
  EXPECT_EQ(call("document-5", "close_empty_native_tab"), nullptr);
  // Gives a wrongly started close the time to happen, since the checks below would pass too early
  // without it.
  app.settle();
  EXPECT_TRUE(exists(a));
  EXPECT_TRUE(exists("document-5"));
}

// ---- Closing a group -------------------------------------------------------------------------

class GroupClose : public Tabs {
 protected:
  // "document-5" with two tabs opened from it: a group of three apart from "main".
  void SetUp() override {
    // The order matters: the base class fetches `tabs`, the wait is set on it, and the host starts
    // before windows are made. In the list below, evaluated from left to right, "document-5" must
    // exist before tabs are opened from it. The strip is then S, X, Y, in the order of `members`.
    Tabs::SetUp();
    tabs->snapshot_wait = 60s;  // the pages are played by a test that may run on a busy machine
    app.start();
    members = {separate_window("document-5", "S"), open_tab("document-5", "X"), open_tab("document-5", "Y")};
  }

  // Plays the pages: each member answers its snapshot request with its entry in `snapshots`
  // (no entry: no answer). The request ids, in member order.
  std::vector<std::string> answer(bool freeze, std::map<std::string, Json> snapshots) {
    // Call this between start() and finish() of a prepare or finish command, which replies after
    // its members have answered or its wait has ended. `freeze` is the value the requests must
    // carry: false while preparing, true while finishing.
    std::vector<std::string> ids;
    for (const std::string& m : members) {
      Json request = event(m, "desktop:native-close-snapshot");
      EXPECT_EQ(request["freeze"], freeze);
      ids.push_back(request.value("id", ""));
      if (snapshots.contains(m)) {
        EXPECT_EQ(call(m, "native_close_snapshot_reply", {{"id", request["id"]}, {"snapshot", snapshots[m]}}), nullptr);
      }
    }
    return ids;
  }
  std::map<std::string, Json> clean() {
    std::map<std::string, Json> out;
    // Each document is named after its window, so no two snapshots are equal. The integer "n" is
    // there for the test that changes nothing but its kind.
    for (const std::string& m : members) out[m] = {{"documents", {{{"name", m}, {"dirty", false}}}}, {"n", 1}};
    return out;
  }
  Json prepare() {
    // Plays a preparation in which nothing is dirty and returns its value, with the ticket that
    // "document-5" must hand to finish_native_group_close.
    std::uint64_t id = start("document-5", "prepare_native_group_close");
    answer(false, clean());
    return finish(id)["value"];
  }
  std::size_t releases() { return delivered("desktop:native-close-release").size(); }
  void expect_released() {
    for (const std::string& m : members) EXPECT_EQ(event(m, "desktop:native-close-release"), nullptr) << m;
    for (const std::string& m : members) EXPECT_TRUE(exists(m)) << m;
  }

  std::vector<std::string> members;
};

TEST_F(GroupClose, PreparedAndConfirmedTheWholeGroupGoes) {
  std::uint64_t id = start("document-5", "prepare_native_group_close");
  std::map<std::string, Json> snapshots = clean();
  // One member reports two dirty documents, one of them without a name. The dirty list gathers
  // them across the group as ["draft", null], and the two clean members add nothing to it.
  snapshots[members[1]] = {{"documents", {{{"name", "draft"}, {"dirty", true}}, {{"dirty", true}}}}};
  std::vector<std::string> ids = answer(false, snapshots);
  // Skips the six characters of "close-". One counter numbers both kinds of ids: if the first
  // request is close-5, the others are close-6 and close-7, and the ticket is group-8.
  const std::uint64_t first = std::stoull(ids[0].substr(6));
  EXPECT_EQ(ids, (std::vector<std::string>{"close-" + std::to_string(first), "close-" + std::to_string(first + 1),
                                           "close-" + std::to_string(first + 2)}));
  Json prepared = finish(id)["value"];
  EXPECT_EQ(prepared["ticket"], "group-" + std::to_string(first + 3));
  EXPECT_EQ(prepared["dirty"], (Json{"draft", nullptr}));
  EXPECT_TRUE((*tabs->model.lock())->close_requests.empty());

  id = start("document-5", "finish_native_group_close", {{"ticket", prepared["ticket"]}, {"confirmed", true}});
  // The same snapshots again, unsaved changes included. What counts when finishing is that they
  // equal those of the preparation, not that they are clean.
  answer(true, snapshots);
  EXPECT_EQ(finish(id)["value"], nullptr);
  for (const std::string& m : members) wait_destroyed(m);
  EXPECT_TRUE(exists("main"));
  EXPECT_EQ(releases(), 0u);
}

TEST_F(GroupClose, AnUnconfirmedFinishSpendsTheTicketAndSendsNothing) {
  Json ticket = prepare()["ticket"];
  // Another member of the group cannot finish it, and that does not spend it.
  EXPECT_EQ(call(members[1], "finish_native_group_close", {{"ticket", ticket}, {"confirmed", false}}),
            failed("The close request expired"));
  EXPECT_EQ(call("document-5", "finish_native_group_close", {{"ticket", ticket}, {"confirmed", false}}), nullptr);
  EXPECT_EQ(call("document-5", "finish_native_group_close", {{"ticket", ticket}, {"confirmed", false}}),
            failed("The close request expired"));
  app.settle();
  // These three requests come from the preparation, one per member. An unconfirmed finish asks the
  // pages nothing and freezes nothing, so there is nothing to release either.
  EXPECT_EQ(delivered("desktop:native-close-snapshot").size(), 3u);
  EXPECT_EQ(releases(), 0u);
}

TEST_F(GroupClose, AChangedSnapshotReleasesTheGroup) {
  Json ticket = prepare()["ticket"];
  std::uint64_t id = start("document-5", "finish_native_group_close", {{"ticket", ticket}, {"confirmed", true}});
  std::map<std::string, Json> changed = clean();
  // The rest of the snapshot stays the same, so the change from an integer to a floating-point
  // number is by itself enough to stop the close.
  changed[members[2]]["n"] = 1.0;  // the same number, another kind
  answer(true, changed);
  EXPECT_EQ(finish(id)["error"], "A document changed while confirming close; please try again");
  expect_released();
}

TEST_F(GroupClose, AMoveBetweenPrepareAndFinishReleasesTheGroup) {
  Json ticket = prepare()["ticket"];
  // Moves Y in front of X: S, X, Y becomes S, Y, X. The pages answer with the same snapshots as
  // before, so the changed order alone stops the close.
  ASSERT_EQ(call("document-5", "native_tab_action", {{"tab", "Y"}, {"action", "reorder"}, {"target", "X"}}), nullptr);
  std::uint64_t id = start("document-5", "finish_native_group_close", {{"ticket", ticket}, {"confirmed", true}});
  answer(true, clean());
  EXPECT_EQ(finish(id)["error"], "The window's tabs changed; please try closing again");
  expect_released();
}

// A window may not go while one of its tabs is moving, whether it closes alone or with its group.
TEST_F(GroupClose, AGroupWithAMovingMemberIsReleased) {
  Json ticket = prepare()["ticket"];
  // Starts moving X's tab to "main" and leaves the move unfinished. The snapshots below are
  // unchanged, so the move is what keeps the group open.
  std::uint64_t staged = start(members[1], "stage_tab_transfer",
                               {{"destination", {{"label", "main"}, {"x", 0}, {"y", 0}}}, {"payload", "tab"}});
  ASSERT_EQ(finish(staged)["value"], "1");
  std::uint64_t id = start("document-5", "finish_native_group_close", {{"ticket", ticket}, {"confirmed", true}});
  answer(true, clean());
  EXPECT_EQ(finish(id)["error"], "Wait for the document to finish moving");
  expect_released();
}

TEST_F(GroupClose, ABusyAnswerReleasesTheGroup) {
  Json ticket = prepare()["ticket"];
  std::uint64_t id = start("document-5", "finish_native_group_close", {{"ticket", ticket}, {"confirmed", true}});
  std::map<std::string, Json> busy = clean();
  busy[members[0]] = {{"busy", true}};
  answer(true, busy);
  EXPECT_EQ(finish(id)["error"], "A document is busy or did not answer; the window was kept open");
  expect_released();
}

TEST_F(GroupClose, AnAnswerFromAnotherWindowIsIgnored) {
  std::uint64_t id = start("document-5", "prepare_native_group_close");
  std::map<std::string, Json> partial = clean();
  partial.erase(members[2]);
  std::vector<std::string> ids = answer(false, partial);
  // The request to the third member, answered by the second: ignored, still open.
  EXPECT_EQ(call(members[1], "native_close_snapshot_reply", {{"id", ids[2]}, {"snapshot", {{"busy", true}}}}), nullptr);
  EXPECT_TRUE((*tabs->model.lock())->close_requests.contains(ids[2]));
  EXPECT_EQ(call(members[2], "native_close_snapshot_reply", {{"id", ids[2]}, {"snapshot", clean()[members[2]]}}),
            nullptr);
  EXPECT_EQ(finish(id)["value"]["dirty"], Json::array());
}

TEST_F(GroupClose, AMissingAnswerEndsTheWaitAtTheDeadlineAndALateOneIsIgnored) {
  // Replaces the 60 seconds set in SetUp() before the command starts, as this test has to sit the
  // whole wait out.
  tabs->snapshot_wait = 200ms;
  std::uint64_t id = start("document-5", "prepare_native_group_close");
  std::map<std::string, Json> partial = clean();
  partial.erase(members[2]);
  std::vector<std::string> ids = answer(false, partial);
  EXPECT_EQ(finish(id)["error"], "A document is busy or did not answer; the window was kept open");
  EXPECT_TRUE((*tabs->model.lock())->close_requests.empty());
  EXPECT_EQ(call(members[2], "native_close_snapshot_reply", {{"id", ids[2]}, {"snapshot", nullptr}}), nullptr);
  // The requests of a preparation carry "freeze": false, so its failure leaves no page to be
  // released. A failed finish is what sends releases.
  EXPECT_EQ(releases(), 0u) << "a failed preparation releases nobody";
}

TEST_F(GroupClose, AWindowDestroyedWhileAskedEndsTheWaitAtOnce) {
  // Longer than the 60 seconds finish() allows for a reply. The test can therefore pass only if
  // the destroyed window ends the wait early, not because the deadline came.
  tabs->snapshot_wait = 120s;
  std::uint64_t id = start("document-5", "prepare_native_group_close");
  std::map<std::string, Json> answers = clean();
  answers.erase(members[1]);
  answer(false, answers);
  ASSERT_TRUE(app.handle->get_window(members[1])->destroy());
  EXPECT_EQ(finish(id)["error"], "A document is busy or did not answer; the window was kept open");
}

}  // namespace
