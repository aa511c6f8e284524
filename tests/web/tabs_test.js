// The stand-in page's open and close logic against a stand-in host: the races that a real
// window shows only by chance (opens at once, a close that times out, answers that come before
// the screen has changed).
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { loadPage, Clock, entry, settle } = require("./page.js");

// A window opened as the tab `tab` of the file `path`, in a strip whose other tabs are `others`
// (entries), with its own tab active and on screen.
async function documentWindow(label, tab, path, others = [], host = {}) {
  const page = await loadPage({
    label,
    host: Object.assign({
      take_native_tab_open: () => ({ payload: { tabId: tab, path, stripItem: { label: tab, kind: "txt" } } }),
      complete_native_tab_open: () => null,
    }, host),
  });
  await page.publish({ activeId: tab, tabs: [entry(label, tab, { path })].concat(others) });
  return page;
}

// A promise and the functions that settle it.
function deferred() {
  let resolve, reject;
  const promise = new Promise((yes, no) => { resolve = yes; reject = no; });
  return { promise, resolve, reject };
}

test("a close of the window's own document answers done: false while its tab stays in the strip", async () => {
  // The host never lets the tab go (the window is still taken for one being opened).
  const page = await documentWindow("document-1", "T1", "/docs/one.txt", [entry("document-2", "T2")]);
  const close = page.request("close", {}, 15000);
  await page.advance(11000);
  assert.equal(close.answer(), undefined, "answered before its time was up");
  await page.advance(1000);
  assert.deepEqual(close.answer(), { ok: true, data: { closed: "T1", done: false } });
});

test("a close answers once the window of the next tab has taken this one's place", async () => {
  const page = await documentWindow("document-1", "T1", "/docs/one.txt", [entry("document-2", "T2")], {
    // The host lets the tab go and makes the tab that followed it the active one.
    native_tab_metadata: (args, p) => {
      if (args.document === null) p.publish({ activeId: "T2", tabs: [entry("document-2", "T2")] });
      return null;
    },
  });
  const close = page.request("close");
  await settle();
  assert.deepEqual(page.invoked("native_tab_action"), [{ tab: "T2", action: "show" }]);
  assert.equal(close.answer(), undefined, "answered while this window was still the one on screen");
  assert.deepEqual(page.invoked("close_empty_native_tab"), []);
  // T2's window comes on screen: this one is hidden.
  await page.setVisible(false);
  assert.deepEqual(close.answer(), { ok: true, data: { closed: "T1", done: true } });
  assert.equal(page.invoked("close_empty_native_tab").length, 1, "the window goes after its answer");
});

test("a close of the last document answers at once: this window shows Home", async () => {
  const page = await documentWindow("document-1", "T1", "/docs/one.txt", [], {
    native_tab_metadata: (args, p) => {
      if (args.document === null) p.publish({ activeId: "home", tabs: [] });
      return null;
    },
  });
  const close = page.request("close");
  await settle();
  assert.deepEqual(close.answer(), { ok: true, data: { closed: "T1", done: true } });
  assert.deepEqual(page.invoked("native_tab_action"), []);
  const status = page.request("status");
  await settle();
  assert.equal(status.answer().data.showing, "home");
  assert.equal(status.answer().data.visible, true);
});

test("an open that finds its document open answers once that tab is on screen and drawn", async () => {
  const page = await documentWindow("document-1", "T1", "/docs/one.txt", [entry("document-2", "T2", { path: "/docs/two.txt" })], {
    find_native_tab: (args) => (args.path === "/docs/sub/../two.txt" ? { tab: "T2", path: "/docs/two.txt", reused: true } : null),
  });
  const open = page.request("open", { path: "/docs/sub/../two.txt" });
  await settle();
  assert.equal(open.answer(), undefined);
  // The host activates T2: the strip says so first, then its window takes this one's place.
  await page.publish({ activeId: "T2", tabs: page.strip.tabs });
  assert.equal(open.answer(), undefined);
  await page.setVisible(false);
  assert.equal(open.answer(), undefined, "answered before the window of T2 had drawn it");
  await page.drawn("T2");
  assert.deepEqual(open.answer(), { ok: true, data: { path: "/docs/sub/../two.txt", tab: "T2", reused: true } });
  const status = page.request("status");
  await settle();
  assert.equal(status.answer().data.activeTab, "T2");
  assert.equal(status.answer().data.visible, false);
});

// "main" brought on screen by a second start while another window's tab is active: it asks for
// that tab with "show", which the host grants only while the tab is still the active one. What
// the page knows may be behind the host (the second start's document brought forward a moment
// before): a "select" would bring the old tab back over it.
test("a window on screen that does not show the active tab asks for it only while it stays active", async () => {
  const page = await loadPage({ label: "main", visible: false });
  await page.publish({ activeId: "T1", tabs: [entry("document-1", "T1"), entry("document-2", "T2")] });
  assert.deepEqual(page.invoked("native_tab_action"), [], "a hidden window asks for nothing");
  await page.setVisible(true);
  assert.deepEqual(page.invoked("native_tab_action"), [{ tab: "T1", action: "show" }]);
  // Once is enough for one active tab; a new one is asked for in turn.
  await page.publish({ activeId: "T1", tabs: page.strip.tabs });
  await page.publish({ activeId: "T2", tabs: page.strip.tabs });
  assert.deepEqual(page.invoked("native_tab_action"), [{ tab: "T1", action: "show" }, { tab: "T2", action: "show" }]);
});

// The host shows or hides a window at once; its page hears of it a moment later, and may be
// asked what it shows in between. It answers once it has heard, or, when it never does, after
// five seconds with what it knows.
test("status tells whether the window is on screen once its page agrees with the host", async () => {
  // what the page knows, what the host says (on screen, minimized), whether the page hears it
  const cases = [[false, [true, false], true], [true, [false, false], true], [true, [true, true], true],
                 [false, [true, false], false]];
  for (const [pageSays, [hostSays, minimized], hears] of cases) {
    const label = JSON.stringify([pageSays, hostSays, minimized, hears]);
    const page = await documentWindow("document-1", "T1", "/docs/one.txt", [], {
      "plugin:window|is_visible": () => hostSays,
      "plugin:window|is_minimized": () => minimized,
    });
    await page.setVisible(pageSays);
    const status = page.request("status");
    await settle();
    const onScreen = hostSays && !minimized;
    assert.equal(status.answer(), undefined, label);
    await page.advance(4000);
    assert.equal(status.answer(), undefined, label);
    if (hears) await page.setVisible(onScreen);
    else await page.advance(1000);
    assert.equal(status.answer().data.visible, hears ? onScreen : pageSays, label);
    assert.equal(status.answer().data.showing, "T1", label);
  }
});

// A host whose open_native_tab registers a tab for every payload and completes it when told.
function openingHost(page, opens) {
  const files = {};
  page.host.find_native_tab = (args) => (files[args.path] ? { tab: files[args.path], path: args.path, reused: true } : null);
  page.host["plugin:fs|stat"] = () => ({ isFile: true, isDirectory: false, size: 10 });
  page.host["plugin:fs|open"] = () => 7;
  page.host["plugin:fs|read"] = () => new Uint8Array([1]);
  page.host.open_native_tab = (args) => {
    const { tabId, path } = args.payload;
    const done = deferred();
    opens.push({ payload: args.payload, done });
    files[path] = tabId;
    page.publish({ activeId: tabId, tabs: page.strip.tabs.concat([entry("document-" + opens.length, tabId, { path, opening: true })]) });
    return done.promise;
  };
}

test("opens of one path at once make one tab, and each answers with it", async () => {
  const page = await loadPage({ label: "main" });
  const opens = [];
  openingHost(page, opens);
  const requests = [1, 2, 3, 4].map(() => page.request("open", { path: "/docs/a.txt" }));
  await settle();
  assert.equal(opens.length, 1);
  const tab = opens[0].payload.tabId;
  opens[0].done.resolve({ tab, path: "/docs/a.txt" });
  await page.publish({ activeId: tab, tabs: [entry("document-1", tab, { path: "/docs/a.txt" })] });
  await page.setVisible(false);
  await page.drawn(tab);
  const answers = requests.map((r) => r.answer());
  assert.deepEqual(answers[0], { ok: true, data: { path: "/docs/a.txt", tab } });
  for (const answer of answers.slice(1)) {
    assert.deepEqual(answer, { ok: true, data: { path: "/docs/a.txt", tab, reused: true } });
  }
  assert.equal(opens.length, 1);
});

test("an open the host finds made a moment before lets its upload go and answers with that tab", async () => {
  const page = await loadPage({ label: "main" });
  page.host["plugin:fs|stat"] = () => ({ isFile: true, isDirectory: false, size: 4 });
  page.host["plugin:fs|read_file"] = () => new Uint8Array([0x50, 0x4b, 3, 4]).buffer;
  page.host.profile_service_upload = () => ({ id: "doc-9", name: "b.ofd", documents: [] });
  page.host.profile_service_window_policy = () => null;
  page.host.profile_service_call = () => null;
  // Another spelling of a file whose tab another open has just made.
  page.host.open_native_tab = () => ({ tab: "T7", path: "/docs/b.ofd", opening: true, reused: true });
  await page.publish({ activeId: "T7", tabs: [entry("document-3", "T7", { path: "/docs/b.ofd", opening: true })] });
  const open = page.request("open", { path: "/docs/link.ofd" });
  await settle();
  assert.deepEqual(page.invoked("profile_service_window_policy"), [{ documentId: "doc-9", documentIndex: 0, release: true }]);
  assert.deepEqual(page.invoked("profile_service_call"), [{ method: "session.close", params: { documentId: "doc-9" } }]);
  assert.equal(open.answer(), undefined, "answered while the tab was still opening");
  await page.publish({ activeId: "T7", tabs: [entry("document-3", "T7", { path: "/docs/b.ofd" })] });
  await page.setVisible(false);
  await page.drawn("T7");
  assert.deepEqual(open.answer(), { ok: true, data: { path: "/docs/link.ofd", tab: "T7", reused: true } });
});

test("two tabs never share an id, also when opened in one millisecond", async () => {
  const clock = new Clock();
  const pages = [await loadPage({ label: "main", clock }), await loadPage({ label: "document-5", clock })];
  const ids = [];
  for (const page of pages) {
    page.host["plugin:fs|stat"] = () => ({ isFile: true, isDirectory: false, size: 1 });
    page.host["plugin:fs|open"] = () => 1;
    page.host["plugin:fs|read"] = () => new Uint8Array([1]);
    let refused = page.label === "main";
    page.host.open_native_tab = (args) => {
      ids.push(args.payload.tabId);
      if (refused) { refused = false; throw "The document window closed while opening"; }
      return { tab: args.payload.tabId };
    };
  }
  // Two windows open one path at the same moment; one of them opens it again at once.
  const first = pages.map((page) => page.request("open", { path: "/docs/same.txt" }));
  await settle();
  const again = pages[0].request("open", { path: "/docs/same.txt" });
  await settle();
  assert.equal(first[0].answer().ok, false);
  assert.equal(again.answer().ok, true);
  assert.equal(ids.length, 3);
  assert.equal(new Set(ids).size, 3, ids.join(" "));
});

test("a file is proved readable by its first byte; only an OFD document is read whole", async () => {
  const page = await loadPage({ label: "main" });
  const opened = [];
  page.host["plugin:fs|stat"] = (args) => ({ isFile: true, isDirectory: false, size: 200 * 1048576 });
  page.host["plugin:fs|open"] = (args) => { opened.push(args); return 11; };
  page.host["plugin:fs|read"] = (args) => {
    if (args.rid !== 11 || args.len !== 1) throw "unexpected read";
    if (page.unreadable) throw "cannot read the file: Input/output error";
    return new Uint8Array([1]);
  };
  page.host.open_native_tab = (args) => ({ tab: args.payload.tabId });
  const big = page.request("open", { path: "/docs/big.docx" });
  await settle();
  assert.equal(big.answer().ok, true);
  assert.deepEqual(opened, [{ path: "/docs/big.docx", read: true }]);
  assert.deepEqual(page.invoked("plugin:resources|close"), [{ rid: 11 }]);
  assert.deepEqual(page.invoked("plugin:fs|read_file"), []);

  // A file that opens but cannot be read makes no tab, and its handle is let go.
  page.unreadable = true;
  const broken = page.request("open", { path: "/docs/broken.txt" });
  await settle();
  assert.deepEqual(broken.answer().error, {
    code: "OpenFailed",
    message: "Could not open /docs/broken.txt: the file could not be read (cannot read the file: Input/output error)",
  });
  assert.equal(page.invoked("plugin:resources|close").length, 2);
  assert.equal(page.invoked("open_native_tab").length, 1);

  // An OFD document goes to the document service whole; one over its 64 MiB is refused unread.
  const large = page.request("open", { path: "/docs/large.ofd" });
  await settle();
  assert.match(large.answer().error.message, /larger than 64 MiB/);
  assert.deepEqual(page.invoked("plugin:fs|read_file"), []);
});

test("a window whose place another tab has taken never asks for that tab, so no late request undoes a newer choice", async () => {
  // Its page still thinks it is on screen when the strip says that the tab of another window is
  // active: that window takes its place, and a request from here, arriving late, would bring it
  // forward again after a newer choice.
  const others = [entry("document-2", "O"), entry("document-3", "T")];
  const page = await documentWindow("document-1", "X", "/docs/x.txt", others);
  await page.publish({ activeId: "O", tabs: page.strip.tabs });
  await page.publish({ activeId: "T", tabs: page.strip.tabs });
  assert.deepEqual(page.invoked("native_tab_action"), []);
  // Once it is off screen and back on while another window's tab is active, it asks for that tab.
  await page.setVisible(false);
  await page.setVisible(true);
  assert.deepEqual(page.invoked("native_tab_action"), [{ tab: "T", action: "show" }]);

  // "main" showing Home: a new tab opens in a window of its own and takes its place.
  const main = await loadPage({ label: "main" });
  const opening = entry("document-4", "N", { opening: true });
  await main.publish({ activeId: "N", tabs: [opening] });
  await main.publish({ activeId: "N", tabs: [entry("document-4", "N")] });
  assert.deepEqual(main.invoked("native_tab_action"), []);

  // The tab that took its place goes before its window came (its open was cancelled), and the
  // strip makes another window's tab active: this window, still on screen, asks for it.
  const left = await documentWindow("document-1", "X", "/docs/x.txt", [entry("document-2", "O")]);
  await left.publish({ activeId: "N", tabs: left.strip.tabs.concat([opening]) });
  await left.publish({ activeId: "O", tabs: left.strip.tabs.filter((t) => t.document.tab !== "N") });
  assert.deepEqual(left.invoked("native_tab_action"), [{ tab: "O", action: "show" }]);
});

// The OS's reason for a path it cannot follow, in plain words: the page takes the path as the
// OS takes it, and "nosub/../z.docx" or "x.docx/../z.docx" lead nowhere.
test("an open of a path the OS cannot follow says why in plain words and makes no tab", async () => {
  const cases = [
    ["/docs/nosub/../z.docx", "cannot resolve /docs/nosub/../z.docx: No such file or directory (os error 2)",
     "the file does not exist"],
    ["/docs/x.docx/../z.docx", "cannot resolve /docs/x.docx/../z.docx: Not a directory (os error 20)",
     "a part of the path is not a folder"],
    ["/docs/locked/z.docx", "cannot read the metadata of /docs/locked/z.docx: Permission denied (os error 13)",
     "the file could not be found (cannot read the metadata of /docs/locked/z.docx: Permission denied (os error 13))"],
  ];
  for (const [path, refusal, why] of cases) {
    const page = await loadPage({ label: "main", host: { "plugin:fs|stat": () => { throw refusal; } } });
    const open = page.request("open", { path });
    await settle();
    assert.deepEqual(open.answer().error, { code: "OpenFailed", message: "Could not open " + path + ": " + why });
    assert.deepEqual(page.invoked("open_native_tab"), []);
  }
});

// A window opened as a tab is put on screen, draws its document, and only then tells the opener
// that the document is open: an answer before that would leave a blank window on screen.
test("a window opened as a tab completes its open once it has drawn its document on screen", async () => {
  // whether the host shows the window (another tab was chosen meanwhile when not), whether its
  // page hears at once that it is on screen
  for (const [shown, hearsAtOnce] of [[true, true], [true, false], [false, false]]) {
    const label = JSON.stringify([shown, hearsAtOnce]);
    const order = [];
    const page = await loadPage({
      label: "document-7",
      visible: false,
      host: {
        take_native_tab_open: () => ({ payload: { tabId: "N", path: "/docs/n.txt", stripItem: { label: "n.txt", kind: "txt" } } }),
        native_tab_metadata: () => { order.push("metadata"); return null; },
        present_native_tab_open: (args, p) => {
          order.push("present");
          if (!shown) return null;
          p.publish({ activeId: "N", tabs: [entry("document-7", "N", { path: "/docs/n.txt" })] });
          if (hearsAtOnce) p.setVisible(true);
          return null;
        },
        "plugin:window|is_visible": () => shown,
        complete_native_tab_open: (args) => { order.push("complete"); return null; },
      },
    });
    await settle();
    assert.deepEqual(order, shown ? ["metadata", "present"] : ["metadata", "present", "complete"], label);
    if (!shown) continue;
    if (!hearsAtOnce) {
      await page.advance(1000);
      assert.deepEqual(order, ["metadata", "present"], label + ": completed while off screen");
      await page.setVisible(true);
    }
    // The card is in the page; the frame that shows it is drawn after the next one begins.
    assert.equal(page.document.body.classList.contains("showing-document"), true, label);
    await page.advance(16);
    assert.deepEqual(order, ["metadata", "present"], label + ": completed before its frame was drawn");
    await page.advance(20);
    assert.deepEqual(order, ["metadata", "present", "complete"], label);
  }
});

// `select-tab` answers once the window that shows the tab says that it has it on screen: this
// window's own tab once the host, which brought it on screen, has painted it there; another
// window's once that window says so. When no window says so, the answer comes as the request is
// about to expire, saying it was not shown.
test("select-tab answers once the window of the tab has it on screen", async () => {
  const others = [entry("document-2", "T2")];
  let painted = null;
  const page = await documentWindow("document-1", "T1", "/docs/one.txt", others, {
    native_tab_action: (args, p) => {
      p.publish({ activeId: args.tab, tabs: p.strip.tabs });
      // This window's own tab: the host asks it to get ready, then brings it on screen.
      if (args.tab === "T1") p.emit("desktop:activate-native-document", { ticket: 7 });
      return null;
    },
    complete_native_tab_activation: () => { painted = deferred(); return painted.promise; },
  });
  await page.advance(100);

  // Another window's tab: its window takes this one's place and says when it has it on screen.
  const other = page.request("selectTab", { target: "T2" });
  await settle();
  await page.setVisible(false);
  await page.advance(1000);
  assert.equal(other.answer(), undefined, "answered before the window of T2 had it on screen");
  assert.deepEqual(page.emitted("page:draw-check").map((c) => c.tab), ["T2"]);
  await page.drawn("T2");
  assert.deepEqual(other.answer(), { ok: true, data: { activeTab: "T2", shown: true } });

  // Its own tab: this window comes back on screen; its own frames are not enough, the host's
  // painting of it is.
  const own = page.request("selectTab", { target: "T1" });
  await settle();
  assert.deepEqual(page.invoked("complete_native_tab_activation"), [{ ticket: 7 }]);
  await page.setVisible(true);
  await page.advance(1000);
  assert.equal(own.answer(), undefined, "answered before the host had painted the window");
  painted.resolve(null);
  await settle();
  assert.deepEqual(own.answer(), { ok: true, data: { activeTab: "T1", shown: true } });

  // No window ever says that it has T3 on screen.
  await page.publish({ activeId: "T1", tabs: others.concat([entry("document-3", "T3")]) });
  const silent = page.request("selectTab", { target: "T3" }, 15000);
  await settle();
  await page.setVisible(false);
  await page.advance(11000);
  assert.equal(silent.answer(), undefined);
  await page.advance(1000);
  assert.deepEqual(silent.answer(), { ok: true, data: { activeTab: "T3", shown: false } });
});

// The window that holds a tab answers a check of it once the host has brought it on screen
// with its tab and painted it there; a window that does not hold it says nothing, and neither
// does one that left the screen again.
test("a window answers a draw check of its tab once it is on screen with it", async () => {
  let painted = null;
  const page = await documentWindow("document-2", "T2", "/docs/two.txt", [entry("document-1", "T1")], {
    complete_native_tab_activation: () => { painted = deferred(); return painted.promise; },
  });
  await page.advance(100);
  await page.setVisible(false);
  await page.publish({ activeId: "T1", tabs: page.strip.tabs });
  await page.emit("page:draw-check", { id: "document-1.1", tab: "T2", ms: 10000 });
  await page.emit("page:draw-check", { id: "document-1.2", tab: "T9", ms: 10000 });
  await page.advance(1000);
  assert.deepEqual(page.emitted("page:drawn"), []);
  // The host activates it: the strip says so, the window comes on screen, its page draws.
  await page.emit("desktop:activate-native-document", { ticket: 3 });
  await page.publish({ activeId: "T2", tabs: page.strip.tabs });
  await page.setVisible(true);
  await page.advance(1000);
  assert.deepEqual(page.emitted("page:drawn"), [], "answered before the host had painted the window");
  painted.resolve(null);
  await settle();
  assert.deepEqual(page.emitted("page:drawn"), [{ id: "document-1.1" }]);

  // Off screen again, it answers no new check until the host has painted it anew.
  await page.setVisible(false);
  await page.setVisible(true);
  await page.emit("page:draw-check", { id: "document-1.3", tab: "T2", ms: 10000 });
  await page.advance(1000);
  assert.deepEqual(page.emitted("page:drawn"), [{ id: "document-1.1" }]);
});

// A window that was painted on screen once and then showed Home in its place has not drawn its
// document again: a selection of its tab answers once the host has painted it anew.
test("a window back from Home answers a selection of its tab once the host has painted it anew", async () => {
  const others = [entry("document-2", "T2")];
  let painted = null;
  let ticket = 0;
  const page = await documentWindow("document-1", "T1", "/docs/one.txt", others, {
    native_tab_action: (args, p) => {
      p.publish({ activeId: args.tab, tabs: p.strip.tabs });
      if (args.tab === "T1") p.emit("desktop:activate-native-document", { ticket: ++ticket });
      return null;
    },
    complete_native_tab_activation: () => { painted = deferred(); return painted.promise; },
  });
  await page.advance(100);
  // The host brings the window on screen with its tab and paints it.
  const first = page.request("selectTab", { target: "T1" });
  await settle();
  painted.resolve(null);
  await page.advance(100);
  assert.deepEqual(first.answer(), { ok: true, data: { activeTab: "T1", shown: true } });
  // Home takes the tab's place in this window, which stays on screen.
  const home = page.request("selectTab", { target: "home" });
  await page.advance(100);
  assert.deepEqual(home.answer(), { ok: true, data: { activeTab: "home", shown: true } });
  // Its tab again: its page draws it, but the host has not painted the window with it yet.
  const again = page.request("selectTab", { target: "T1" });
  await settle();
  assert.equal(page.invoked("complete_native_tab_activation").length, 2);
  await page.advance(1000);
  assert.equal(again.answer(), undefined, "answered before the host had painted the window anew");
  painted.resolve(null);
  await settle();
  assert.deepEqual(again.answer(), { ok: true, data: { activeTab: "T1", shown: true } });
});

// ---- A close while an open is under way ----------------------------------------------------------

const CLOSED = "its tab was closed while it opened";

// A page whose OFD document `/docs/a.ofd` the service opens as "doc-1".
function ofdHost(page) {
  page.host["plugin:fs|stat"] = () => ({ isFile: true, isDirectory: false, size: 4 });
  page.host["plugin:fs|read_file"] = () => new Uint8Array([0x50, 0x4b, 3, 4]).buffer;
  page.host.profile_service_upload = () => ({ id: "doc-1", name: "a.ofd", documents: [] });
  page.host.profile_service_window_policy = () => null;
  page.host.profile_service_call = () => ({ closed: true });
}
const released = [{ method: "session.close", params: { documentId: "doc-1" } }];

// The opener: the host ends the open with the cancellation once the tab is closed before its
// window was presented. The open answers at once, and the document goes back to the service.
test("an open whose tab is closed before its window showed it answers at once and gives its document back", async () => {
  for (const timedOut of [false, true]) {
    const page = await loadPage({ label: "main" });
    ofdHost(page);
    const outcome = deferred();
    page.host.open_native_tab = () => outcome.promise;
    const open = page.request("open", { path: "/docs/a.ofd" });
    await settle();
    assert.equal(page.invoked("open_native_tab").length, 1);
    // Late enough, the open has answered that its tab is still opening.
    if (timedOut) await page.advance(12000);
    assert.equal(open.answer() && open.answer().data.opening, timedOut ? true : undefined);
    outcome.resolve({ tab: page.invoked("open_native_tab")[0].payload.tabId, cancelled: true });
    await settle();
    if (!timedOut) {
      assert.deepEqual(open.answer(), { ok: false, error: { code: "OpenFailed", message: "Could not open /docs/a.ofd: " + CLOSED } });
    }
    assert.deepEqual(page.invoked("profile_service_call"), released, "the document was not given back");
    // A tab closed on purpose is nothing to tell.
    assert.equal(page.document.getElementById("notice").hidden, true);
  }
});

// The new tab's window, presented and drawing its document, is closed: it ends its open first
// (the host keeps a tab that is still opening, and the opener would wait it out), then lets its
// document go and leaves the strip, and never completes the open with its document.
test("a window closed after it was presented ends its open, then lets its document go", async () => {
  const page = await loadPage({
    label: "document-1",
    host: {
      take_native_tab_open: () => ({ payload: { tabId: "T", path: "/docs/a.ofd", stripItem: { label: "a.ofd", kind: "ofd" },
                                                ofd: { id: "doc-1", name: "a.ofd", documents: [] } } }),
      present_native_tab_open: () => null,
      complete_native_tab_open: () => null,
      // The host lets the tab go once its open has ended.
      native_tab_metadata: (args, p) => {
        if (args.document === null && p.invoked("complete_native_tab_open").length > 0) {
          p.publish({ activeId: "home", tabs: [] });
        }
        return null;
      },
    },
  });
  ofdHost(page);
  await page.publish({ activeId: "home", tabs: [entry("document-1", "T", { path: "/docs/a.ofd" })] });
  await page.advance(100);
  assert.equal(page.invoked("present_native_tab_open").length, 1);
  assert.deepEqual(page.invoked("complete_native_tab_open"), [], "completed before its document was drawn");
  await page.emit("desktop:close-native-document", "T");
  await settle();
  const order = page.calls.map((c) => c.command).filter((c) => c === "complete_native_tab_open" ||
    (c === "native_tab_metadata"));
  assert.deepEqual(page.invoked("complete_native_tab_open"), [{ error: CLOSED }]);
  assert.deepEqual(order.slice(-2), ["complete_native_tab_open", "native_tab_metadata"]);
  assert.equal(page.invoked("native_tab_metadata").pop().document, null);
  assert.deepEqual(page.invoked("profile_service_call").filter((c) => c.method === "session.close"), released);
  await page.advance(20000);
  assert.deepEqual(page.invoked("complete_native_tab_open"), [{ error: CLOSED }], "the open went on after its close");
  assert.equal(page.invoked("close_empty_native_tab").length, 1);
});

// Asked to close its own tab before it was presented (an agent named the tab), the new window
// answers first, also before its strip has heard of the tab: the host then cancels the open and
// removes the tab with the window.
test("a window asked to close its tab before it was presented answers, then has the open cancelled", async () => {
  const policy = deferred();
  const page = await loadPage({
    label: "document-1",
    host: {
      take_native_tab_open: () => ({ payload: { tabId: "T", path: "/docs/a.ofd", stripItem: { label: "a.ofd", kind: "ofd" },
                                                ofd: { id: "doc-1", name: "a.ofd", documents: [] } } }),
      profile_service_window_policy: () => policy.promise,
      native_tab_action: (args, p) => {
        assert.ok(p.responses["req-1"], "the window went before it answered");
        return null;
      },
    },
  });
  const close = page.request("close", { target: "T" });
  await settle();
  assert.deepEqual(close.answer(), { ok: true, data: { closed: "T", done: true } });
  assert.deepEqual(page.invoked("native_tab_action"), [{ tab: "T", action: "close" }]);
  policy.resolve({ captureProtection: "none" });
  await page.advance(1000);
  assert.deepEqual(page.invoked("native_tab_metadata"), [], "the open went on after its close");
  assert.deepEqual(page.invoked("present_native_tab_open"), []);
});

// The opener of a tab whose window ended the open itself (it was presented, and its document was
// closed) leaves the document to that window, which lets it go: it goes back to the service once.
test("an open that the new tab's window ended itself leaves its document to that window", async () => {
  const page = await loadPage({ label: "main" });
  ofdHost(page);
  page.host.open_native_tab = () => Promise.reject(CLOSED);
  const open = page.request("open", { path: "/docs/a.ofd" });
  await settle();
  assert.deepEqual(open.answer(), { ok: false, error: { code: "OpenFailed", message: "Could not open /docs/a.ofd: " + CLOSED } });
  assert.deepEqual(page.invoked("profile_service_call"), [], "the opener let go a document its tab's window lets go");
  // Any other end of the open gives the document back here.
  page.host.open_native_tab = () => Promise.reject("The document window closed while opening");
  const again = page.request("open", { path: "/docs/a.ofd" });
  await settle();
  assert.equal(again.answer().ok, false);
  assert.deepEqual(page.invoked("profile_service_call"), released);
});

// A window whose own document closes while it opens another (an agent opened a document and
// closed the one on screen at once) answers the close, and goes only once the open has ended: its
// request is answered, and a document the service opened for a tab closed meanwhile goes back.
test("a window whose document closes while it opens another goes only once that open has ended", async () => {
  for (const cancelled of [true, false]) {
    const upload = deferred();
    const outcome = deferred();
    const page = await documentWindow("document-1", "T1", "/docs/one.txt", [entry("document-2", "T2")], {
      // The host lets the tab go and makes the tab that followed it the active one.
      native_tab_metadata: (args, p) => {
        if (args.document === null) p.publish({ activeId: "T2", tabs: [entry("document-2", "T2")] });
        return null;
      },
    });
    ofdHost(page);
    page.host.profile_service_upload = () => upload.promise;
    page.host.open_native_tab = () => outcome.promise;
    const open = page.request("open", { path: "/docs/a.ofd" });
    await settle();
    assert.equal(page.invoked("profile_service_upload").length, 1);
    const close = page.request("close", { target: "T1" });
    await settle();
    // T2's window comes on screen in this one's place.
    await page.setVisible(false);
    assert.deepEqual(close.answer(), { ok: true, data: { closed: "T1", done: true } });
    assert.deepEqual(page.invoked("close_empty_native_tab"), [], "the window went with an open under way");
    upload.resolve({ id: "doc-1", name: "a.ofd", documents: [] });
    await settle();
    assert.equal(page.invoked("open_native_tab").length, 1);
    assert.deepEqual(page.invoked("close_empty_native_tab"), [], "the window went before its open had its tab");
    const tab = page.invoked("open_native_tab")[0].payload.tabId;
    outcome.resolve(cancelled ? { tab, cancelled: true } : { tab, path: "/docs/a.ofd" });
    await settle();
    if (cancelled) {
      assert.deepEqual(open.answer(), { ok: false, error: { code: "OpenFailed", message: "Could not open /docs/a.ofd: " + CLOSED } });
      assert.deepEqual(page.invoked("profile_service_call"), released, "the document was not given back");
      const order = page.calls.map((c) => c.command);
      assert.ok(order.lastIndexOf("profile_service_call") < order.indexOf("close_empty_native_tab"),
                "the window went before it gave the document back");
    } else {
      assert.deepEqual(open.answer(), { ok: true, data: { path: "/docs/a.ofd", tab } });
      assert.deepEqual(page.invoked("profile_service_call"), []);
    }
    assert.equal(page.invoked("close_empty_native_tab").length, 1, "the window stayed after its open had ended");
  }
});

// An open whose request ran out of time while the service opened its document has answered; the
// document, opened after that, is let go as it comes, also when the window's own document closed
// meanwhile: the window goes only after that.
test("a window goes only once a document the service opened too late has been let go", async () => {
  const upload = deferred();
  const page = await documentWindow("document-1", "T1", "/docs/one.txt", [entry("document-2", "T2")], {
    native_tab_metadata: (args, p) => {
      if (args.document === null) p.publish({ activeId: "T2", tabs: [entry("document-2", "T2")] });
      return null;
    },
  });
  ofdHost(page);
  page.host.profile_service_upload = () => upload.promise;
  const open = page.request("open", { path: "/docs/a.ofd" });
  await page.advance(15000);
  assert.equal(open.answer().ok, false);
  const close = page.request("close", { target: "T1" });
  await settle();
  await page.setVisible(false);
  assert.deepEqual(close.answer(), { ok: true, data: { closed: "T1", done: true } });
  assert.deepEqual(page.invoked("close_empty_native_tab"), [], "the window went with a document still to let go");
  upload.resolve({ id: "doc-1", name: "a.ofd", documents: [] });
  await settle();
  assert.deepEqual(page.invoked("profile_service_call"), released);
  assert.deepEqual(page.invoked("open_native_tab"), []);
  assert.equal(page.invoked("close_empty_native_tab").length, 1);
});

// ---- Names -------------------------------------------------------------------------------------

const NOT_UTF8 = "its path is not valid UTF-8 text (each byte that is not shows as \\xNN), so it cannot be opened by " +
                 "its name, and no other file is opened in its place; renaming the file helps";

// The host hands each document on as the OS resolves its path, or refuses one whose name is not
// UTF-8 text; dropped files come the same way. What is refused is told and not opened; every
// other document opens under the path the host handed on.
test("documents open under the paths the host hands on, and names that are not UTF-8 are told", async () => {
  for (const how of ["pending", "dropped"]) {
    const page = await loadPage({
      label: "main",
      host: {
        take_pending_documents: () => [],
        allow_dropped_document: (args) => (args.path === "/docs/lnk/../z2.docx" ? "/docs/real/z2.docx" : null),
      },
    });
    const opens = [];
    openingHost(page, opens);
    if (how === "pending") {
      page.host.take_pending_documents = () => [{ path: "/docs/caf\\xE9.txt", error: NOT_UTF8 }, "/docs/real/z2.docx"];
      await page.emit("desktop:open-documents", null);
    } else {
      await page.emit("bridge://drag-drop", { paths: ["/docs/lnk/../z2.docx"], invalidPaths: ["/docs/caf\\xE9.txt"],
                                              position: { x: 1, y: 1 } });
    }
    await settle();
    assert.deepEqual(opens.map((o) => o.payload.path), ["/docs/real/z2.docx"], how);
    assert.match(opens[0].payload.tabId, /^file:\/docs\/real\/z2\.docx#/, how);
    assert.equal(opens[0].payload.stripItem.label, "z2.docx", how);
    opens[0].done.resolve({ tab: opens[0].payload.tabId, path: "/docs/real/z2.docx" });
    await page.advance(15000);
    assert.deepEqual(page.emitted("page:notice"), ["Could not open /docs/caf\\xE9.txt: " + NOT_UTF8], how);
  }
});
