// The stand-in web application: no editor, only what shows that the host is alive. It takes
// the pending documents when it starts and on "desktop:open-documents", admits dropped files,
// shows who is signed in and what the control endpoint says, and answers forwarded control
// requests ("status" with what it shows, "open" by listing the path).
(function () {
  "use strict";
  var bridge = window.__BRIDGE__;
  var byId = function (id) { return document.getElementById(id); };
  var status = byId("status");
  var shown = [];

  function say(element, text) { element.textContent = text; }

  if (!bridge) {
    say(status, "Tarnwell is running without its host bridge.");
    return;
  }
  say(status, window.tarnwellBoot ? "Tarnwell is running." : "Tarnwell is running (boot script blocked).");

  function show(paths) {
    var list = byId("documents");
    paths.forEach(function (path) {
      shown.push(path);
      if (window.tarnwellOfd && window.tarnwellOfd.isOfd(path)) window.tarnwellOfd.open(path);
      var item = document.createElement("li");
      item.textContent = path;
      list.appendChild(item);
    });
    byId("empty").hidden = shown.length > 0;
  }

  function failed(what) {
    return function (error) { say(byId("notice"), what + ": " + error); byId("notice").hidden = false; };
  }

  function takePending() {
    return bridge.invoke("take_pending_documents").then(show, failed("Could not take the pending documents"));
  }

  function gibibytes(bytes) { return (bytes / 1073741824).toFixed(1) + " GiB"; }

  function respond(request, response) {
    return bridge.invoke("cli_control_respond", { id: request.id, response: response })
      .catch(failed("Could not answer control request " + request.id));
  }

  function answer(request) {
    var response;
    var tabs = window.tarnwellTabs;
    if (request.op === "status") {
      var strip = tabs ? tabs.state() : { activeId: null, tabs: [] };
      response = { ok: true, data: { protocolVersion: 3, busy: false, window: bridge.label, activeTab: strip.activeId,
                                     tabs: strip.tabs.map(function (t) { return t.document; }), documents: shown.slice(),
                                     ofd: window.tarnwellOfd ? window.tarnwellOfd.summary() : [] } };
    } else if (request.op === "open" && request.params && typeof request.params.path === "string") {
      var path = request.params.path;
      if (tabs) {
        return tabs.open(path).then(function (doc) {
          return respond(request, { ok: true, data: { path: path, tab: doc && doc.tab } });
        }, function (error) {
          return respond(request, { ok: false, error: { code: "OpenFailed", message: String(error) } });
        });
      }
      show([path]);
      response = { ok: true, data: { path: path } };
    } else {
      response = { ok: false, error: { code: "Unsupported", message: "This page has no editor for " + request.op } };
    }
    return respond(request, response);
  }

  function admitDropped(event) {
    var paths = (event.payload && event.payload.paths) || [];
    paths.forEach(function (path) {
      bridge.invoke("allow_dropped_document", { path: path }).then(function () { show([path]); },
                                                                   failed("Could not admit " + path));
    });
  }

  byId("titlebar").addEventListener("mousedown", function (e) {
    if (e.button === 0 && e.target.tagName !== "BUTTON") bridge.invoke("plugin:window|start_dragging").catch(function () {});
  });
  byId("minimize").addEventListener("click", function () { bridge.invoke("plugin:window|minimize").catch(function () {}); });
  byId("close").addEventListener("click", function () { bridge.invoke("plugin:window|close").catch(function () {}); });

  Promise.all([
    bridge.listen("desktop:open-documents", takePending),
    bridge.listen("cli-control:request", function (event) { answer(event.payload); }),
    bridge.listen("bridge://drag-drop", admitDropped),
    bridge.listen("desktop:close-requested", function () {
      say(byId("notice"), "Closing waits for the document windows to agree; stop the app from its terminal meanwhile.");
      byId("notice").hidden = false;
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
