// The stand-in web application: no editor, only what shows that the host is alive. It opens the
// pending documents (of the command line, of a second start) and dropped files as tabs, shows who
// is signed in and what the control endpoint says, answers forwarded control requests ("status"
// with what it shows, "open", "selectTab" and "close" through the tab strip; other ops are
// "Unsupported"), and agrees when its window is asked to close.
(function () {
  "use strict";
  var bridge = window.__BRIDGE__;
  var byId = function (id) { return document.getElementById(id); };
  var status = byId("status");

  // What this page can open, for agents: "status" lists it.
  var FORMATS = [
    { name: "OFD document", extensions: ["ofd"],
      shows: "title, page count, permissions and each signature's verdict, read by the document service" },
    { name: "Any other file", extensions: ["*"], shows: "its name and path only; the file must exist and be readable" },
  ];

  function say(element, text) { element.textContent = text; }

  if (!bridge) {
    say(status, "Tarnwell is running without its host bridge.");
    return;
  }
  say(status, window.tarnwellBoot ? "Tarnwell is running." : "Tarnwell is running (boot script blocked).");

  function note(text) { say(byId("notice"), text); byId("notice").hidden = false; }
  function failed(what) { return function (error) { note(what + ": " + error); }; }
  function plain(error) {
    return typeof error === "string" ? error : (error && error.message) || JSON.stringify(error);
  }

  // The page of every window hears this event and shows its text as its notice.
  var NOTICE = "page:notice";

  // Why a file whose path is not UTF-8 text is not opened (the host says the same of such paths).
  var NOT_UTF8 = "its path is not valid UTF-8 text (each byte that is not shows as \\xNN), so it cannot be opened " +
                 "by its name, and no other file is opened in its place; renaming the file helps";

  // Opens each path as a tab, one after another. What cannot be opened is told once all are
  // done, and on every window: by then the window on screen may be another than this one (a new
  // tab's, or the active tab's, which takes its place back after a second start shows "main"),
  // and any of them may answer `status`. The host hands a path on as the OS resolves it, or
  // refuses it as {path, error} (a name that is not UTF-8 text): that is told, and not opened.
  function openAll(paths) {
    var why = [];
    return paths.reduce(function (done, path) {
      return done.then(function () {
        if (path !== null && typeof path === "object") throw "Could not open " + path.path + ": " + path.error;
        return window.tarnwellTabs.open(path);
      }).catch(function (error) { why.push(plain(error)); });
    }, Promise.resolve()).then(function () {
      if (why.length === 0) return;
      var text = why.join("\n");
      return bridge.emit(NOTICE, text).catch(function () { note(text); });
    });
  }

  function takePending() {
    return bridge.invoke("take_pending_documents").then(openAll, failed("Could not take the pending documents"));
  }

  function gibibytes(bytes) { return (bytes / 1073741824).toFixed(1) + " GiB"; }

  function respond(request, response) {
    return bridge.invoke("cli_control_respond", { id: request.id, response: response })
      .catch(failed("Could not answer control request " + request.id));
  }
  function ok(data) { return { ok: true, data: data }; }
  function error(code, message) { return { ok: false, error: { code: code, message: plain(message) } }; }

  function statusData() {
    var tabs = window.tarnwellTabs;
    var strip = tabs.state();
    var view = tabs.view();
    var notice = byId("notice");
    var ofd = window.tarnwellOfd;
    // Busy while OFD documents are read or opened for new tabs (`opening` says which).
    return { protocolVersion: 3, busy: ofd ? ofd.busy() : false, opening: ofd ? ofd.opening() : [],
             window: bridge.label, activeTab: strip.activeId, showing: view.showing,
             visible: view.visible, tabs: strip.tabs.map(function (t) { return t.document; }),
             documents: strip.tabs.map(function (t) { return t.document && t.document.path; }),
             ofd: ofd ? ofd.summary(strip.tabs) : [], formats: FORMATS,
             strip: view.strip, notice: notice.hidden ? null : notice.textContent };
  }

  function answer(request) {
    var tabs = window.tarnwellTabs;
    var params = request.params || {};
    // What a request may wait for: the answer must reach the host before the request expires.
    var budget = Math.max(1000, (request.expiresAt || Date.now() + 15000) - Date.now() - 3000);
    if (!tabs) return respond(request, error("NotReady", "The tab strip of this window is not ready"));
    // What the window shows is told once the page knows whether the window is on screen: right
    // after another window gave it its place, the page may not have heard yet that it is.
    if (request.op === "status") {
      return tabs.inStep(Math.min(budget, 5000)).then(function () { return respond(request, ok(statusData())); });
    }
    if (request.op === "open") {
      if (typeof params.path !== "string") return respond(request, error("InvalidParams", "open needs a path"));
      // An open that reaches the page late (the host waited for it to declare itself) still ends
      // half a second before the request expires: no tab may come after the host has answered
      // for the page.
      var expiresAt = request.expiresAt || Date.now() + 15000;
      var openBudget = Math.min(budget, Math.max(1, expiresAt - Date.now() - 500));
      return tabs.open(params.path, openBudget).then(function (opened) { return respond(request, ok(opened)); },
                                                       function (why) { return respond(request, error("OpenFailed", why)); });
    }
    if (request.op === "selectTab") {
      if (typeof params.target !== "string") {
        return respond(request, error("InvalidParams", "selectTab needs a target tab"));
      }
      return tabs.select(params.target, budget).then(function (shown) {
        return respond(request, ok({ activeTab: params.target, shown: shown }));
      }, function (why) { return respond(request, error("TabNotSelected", why)); });
    }
    if (request.op === "close") {
      // Nothing here holds unsaved edits: "force" changes nothing.
      var tab = typeof params.target === "string" ? params.target : tabs.state().activeId;
      var answered = false;
      return tabs.close(tab, function (gone) {
        answered = true;
        return respond(request, ok({ closed: tab, done: gone }));
      }, budget).catch(function (why) {
        if (!answered) return respond(request, error("TabNotClosed", why));
      });
    }
    return respond(request, error("Unsupported", "This page has no editor for " + request.op));
  }

  // Each dropped file as the host admits it (its path as the OS resolves it), and the files whose
  // paths are not UTF-8 text, which cannot be named and are not opened.
  function admitDropped(event) {
    var payload = event.payload || {};
    var paths = payload.paths || [];
    var unnamed = (payload.invalidPaths || []).map(function (path) { return { path: path, error: NOT_UTF8 }; });
    Promise.all(paths.map(function (path) {
      return bridge.invoke("allow_dropped_document", { path: path });
    })).then(function (handed) {
      return openAll(handed.map(function (h, i) { return h === null || h === undefined ? paths[i] : h; }).concat(unnamed));
    }, failed("Could not admit the dropped files"));
  }

  byId("titlebar").addEventListener("mousedown", function (e) {
    if (e.button === 0 && e.target.tagName !== "BUTTON") bridge.invoke("plugin:window|start_dragging").catch(function () {});
  });
  byId("minimize").addEventListener("click", function () { bridge.invoke("plugin:window|minimize").catch(function () {}); });
  byId("close").addEventListener("click", function () { bridge.invoke("plugin:window|close").catch(function () {}); });

  Promise.all([
    bridge.listen("desktop:open-documents", takePending),
    bridge.listen(NOTICE, function (event) { note(String(event.payload)); }),
    bridge.listen("cli-control:request", function (event) { answer(event.payload); }),
    bridge.listen("bridge://drag-drop", admitDropped),
    // This page holds nothing unsaved: it agrees to close at once, unless a tab is still moving.
    bridge.listen("desktop:close-requested", function () {
      bridge.invoke("confirm_quit").catch(failed("The window stays open"));
    }),
  ]).then(function () {
    takePending();
    bridge.invoke("cli_control_status").then(function (s) {
      say(byId("control"), s.listening ? "Agent control listens on " + s.socket + "." : "Agent control is not listening.");
    }, function () { say(byId("control"), "Agent control is not running."); });
  }, failed("Could not listen for events"));

  Promise.all([bridge.invoke("current_os_actor"), bridge.invoke("system_memory_bytes")]).then(function (r) {
    say(byId("machine"), "Signed in as " + r[0].name + " (" + r[0].id + ")" +
        (typeof r[1] === "number" ? ", " + gibibytes(r[1]) + " of memory." : "."));
  }, failed("Could not read the account"));
})();
