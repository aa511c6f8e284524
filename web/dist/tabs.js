// The shared tab strip and the tab protocols, in the least form that works: a window opened as
// a new tab takes what it is to open, shows it and completes the open; every window draws the
// strip from "desktop:native-tabs", completes activations, answers close snapshots, and drops
// its document when its tab is closed. window.tarnwellTabs.open(path) opens a path as a tab.
(function () {
  "use strict";
  var bridge = window.__BRIDGE__;
  if (!bridge) return;
  var byId = function (id) { return document.getElementById(id); };
  var state = { revision: 0, activeId: "home", tabs: [] };
  var mine = null;  // this window's document: {tab, name, path, format}

  function note(text) {
    var notice = byId("notice");
    notice.textContent = text;
    notice.hidden = false;
  }
  function failed(what) { return function (error) { note(what + ": " + error); }; }

  function tabButton(id, label, active) {
    var button = document.createElement("button");
    button.type = "button";
    button.className = "tab" + (active ? " active" : "");
    button.textContent = label;
    button.addEventListener("click", function () {
      bridge.invoke("native_tab_action", { tab: id, action: "select" }).catch(failed("Could not switch tabs"));
    });
    return button;
  }

  function render(payload) {
    if (!payload || payload.revision < state.revision) return;
    state = payload;
    var strip = byId("tabstrip");
    strip.textContent = "";
    strip.appendChild(tabButton("home", "Home", state.activeId === "home"));
    state.tabs.forEach(function (entry) {
      var doc = entry.document || {};
      var id = typeof doc.tab === "string" ? doc.tab : "";
      var button = tabButton(id, String(doc.name || doc.path || id) + (doc.opening ? " …" : ""), id === state.activeId);
      var close = document.createElement("span");
      close.className = "close";
      close.textContent = "\u2715";
      close.addEventListener("click", function (event) {
        event.stopPropagation();
        bridge.invoke("native_tab_action", { tab: id, action: "close" }).catch(failed("Could not close the tab"));
      });
      button.appendChild(close);
      strip.appendChild(button);
    });
    document.body.classList.toggle("showing-document", mine !== null && state.activeId === mine.tab);
  }

  function show(doc) {
    mine = doc;
    byId("document-name").textContent = doc ? doc.name : "";
    byId("document-path").textContent = doc ? doc.path : "";
    render(state);
  }

  function baseName(path) { return path.split(/[\\/]/).pop() || path; }

  // Opens `path` as a new tab of this window's strip; resolves with the opened document.
  function open(path) {
    var name = baseName(path);
    var dot = name.lastIndexOf(".");
    var payload = { tabId: "file:" + path + "#" + Date.now(), path: path,
                    stripItem: { label: name, kind: dot > 0 ? name.slice(dot + 1) : "" } };
    return bridge.invoke("open_native_tab", { payload: payload });
  }

  // A window opened as a new tab: what to open is waiting for it.
  function takeOpen() {
    return bridge.invoke("take_native_tab_open").then(function (taken) {
      if (!taken || !taken.payload) return;
      var p = taken.payload;
      var item = p.stripItem || {};
      var doc = { tab: p.tabId, name: String(item.label || baseName(p.path || "")), path: p.path || "",
                  format: item.kind || "" };
      show(doc);
      if (window.tarnwellOfd && window.tarnwellOfd.isOfd(doc.path)) window.tarnwellOfd.open(doc.path);
      return bridge.invoke("native_tab_metadata", { document: doc }).then(function () {
        return bridge.invoke("complete_native_tab_open", { document: doc });
      });
    });
  }

  function closeDocument() {
    show(null);
    return bridge.invoke("native_tab_metadata", { document: null }).then(function () {
      return bridge.invoke("close_empty_native_tab");
    }).catch(failed("Could not close the document"));
  }

  function snapshot(request) {
    var documents = mine ? [{ name: mine.name, path: mine.path, dirty: false }] : [];
    return bridge.invoke("native_close_snapshot_reply", { id: request.id, snapshot: { busy: false, documents: documents } })
      .catch(failed("Could not answer the close request"));
  }

  // A press on a tab is not the start of a window drag from the title bar.
  byId("tabstrip").addEventListener("mousedown", function (e) { if (e.target !== e.currentTarget) e.stopPropagation(); });

  window.tarnwellTabs = {
    open: open,
    state: function () { return state; },
  };

  Promise.all([
    bridge.listen("desktop:native-tabs", function (e) { render(e.payload); }),
    bridge.listen("desktop:activate-native-document", function (e) {
      if (e.payload && typeof e.payload.ticket === "number") {
        bridge.invoke("complete_native_tab_activation", { ticket: e.payload.ticket }).catch(failed("Could not activate"));
      }
    }),
    bridge.listen("desktop:close-native-document", closeDocument),
    bridge.listen("desktop:native-close-snapshot", function (e) { snapshot(e.payload); }),
    bridge.listen("desktop:native-close-release", function () { note("The windows were kept open."); }),
  ]).then(function () {
    return takeOpen();
  }).then(function () {
    return bridge.invoke("native_tabs_state").then(render);
  }).catch(failed("The tab strip is not available"));
})();
