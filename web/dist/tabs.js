// The shared tab strip and the tab protocols, in the least form that works. Every window draws
// the strip from "desktop:native-tabs", completes activations, answers close snapshots and
// closes its document when its tab is closed. A window opened as a new tab takes what it is to
// open, shows it and completes the open. What the window shows, the highlighted tab and the
// group's active tab agree: a window on screen whose group has another document tab active
// asks for that tab. The strip shrinks its tabs and then scrolls by whole tabs, and keeps the
// active tab in view; a label too long for its tab keeps the part of the name that tells it from
// the other tabs, documents of one name go by the part of their folder that tells them apart
// (the full path is the tooltip), and the ends of the strip say how many tabs lie beyond them.
// A document tab pulled a few pixels with the button held starts the native tab drag; the strip
// reports where its tabs lie so that other windows' drags can dock into it.
//
// window.tarnwellTabs: open(path) opens a document as a tab (or activates the tab that holds
// it), select(tab) and close(tab) act on a tab of this window's strip, state() and view()
// tell what the strip holds and what the window shows, inStep(ms) waits until the page knows
// whether its window is on screen as the host does.
(function () {
  "use strict";
  var bridge = window.__BRIDGE__;
  if (!bridge) return;
  var byId = function (id) { return document.getElementById(id); };
  var ofd = window.tarnwellOfd;
  var state = { revision: 0, activeId: "home", tabs: [] };
  var mine = null;     // this window's document: {tab, name, path, format, ofd?}
  var waiters = [];    // checks run after every change of the strip or of the window's visibility
  var chased = null;   // the tab this window last asked for because it was active elsewhere
  var replacedBy = null;  // the tab that took this window's place, until this window is on screen again
  var closing = null;  // the tab of this window's document while it is being closed
  // The open this window was made for, from taking it until it completes: {tab, presented,
  // dropped}. Dropped when its tab is closed meanwhile.
  var openingHere = null;
  // Resolves once this window knows whether it was opened as a tab, and for which: a request
  // that comes before (the page answers once it has loaded) waits for it.
  var tookOpen = null;
  var took = new Promise(function (resolve) { tookOpen = resolve; });
  // Why an open ends when its tab is closed before it has opened.
  var CLOSED_WHILE_OPENING = "its tab was closed while it opened";

  function note(text) {
    var notice = byId("notice");
    notice.textContent = text;
    notice.hidden = false;
  }
  function failed(what) { return function (error) { note(what + ": " + error); }; }
  function visible() { return document.visibilityState === "visible"; }
  function entryOf(tab) {
    for (var i = 0; i < state.tabs.length; i++) {
      if (state.tabs[i].document && state.tabs[i].document.tab === tab) return state.tabs[i];
    }
    return null;
  }
  function known(tab) { return tab === "home" || entryOf(tab) !== null; }

  // Resolves once `done()` holds, checked after every change; rejects after `ms`.
  function until(done, ms) {
    if (done()) return Promise.resolve();
    return new Promise(function (resolve, reject) {
      var waiter = { done: done, resolve: function () { clearTimeout(timer); resolve(); } };
      var timer = setTimeout(function () {
        waiters.splice(waiters.indexOf(waiter), 1);
        reject();
      }, ms);
      waiters.push(waiter);
    });
  }
  function changed() {
    waiters.slice().forEach(function (w) {
      if (w.done()) {
        waiters.splice(waiters.indexOf(w), 1);
        w.resolve();
      }
    });
  }

  // `label` is the tab's name, shortened to fit by fitLabels; `suffix` stays after it whole.
  function tabButton(id, label, active, tooltip, suffix) {
    var button = document.createElement("button");
    button.type = "button";
    button.className = "tab" + (active ? " active" : "");
    button.dataset.tab = id;
    button.dataset.name = label;
    button.dataset.suffix = suffix || "";
    button.title = tooltip || label;
    var text = document.createElement("span");
    text.className = "label";
    text.textContent = label + (suffix || "");
    button.appendChild(text);
    button.addEventListener("click", function () {
      bridge.invoke("native_tab_action", { tab: id, action: "select" }).catch(failed("Could not switch tabs"));
    });
    if (id !== "home") {
      button.addEventListener("mousedown", function (e) {
        if (e.button === 0) pressed = { tab: id, x: e.clientX, y: e.clientY };
      });
    }
    return button;
  }

  // A press on a document tab becomes a native drag once the pointer has moved a few pixels
  // with the button held; the grab point is where the press was.
  var pressed = null;
  document.addEventListener("mousemove", function (e) {
    if (!pressed) return;
    if (!(e.buttons & 1)) { pressed = null; return; }
    if (Math.abs(e.clientX - pressed.x) + Math.abs(e.clientY - pressed.y) < 6) return;
    var grab = pressed;
    pressed = null;
    bridge.invoke("begin_native_tab_drag", { tab: grab.tab, x: grab.x, y: grab.y }).catch(failed("Could not drag the tab"));
  });
  document.addEventListener("mouseup", function () { pressed = null; });

  function documentButtons() {
    return Array.prototype.slice.call(byId("tabstrip").querySelectorAll("button.tab")).filter(function (b) {
      return b.dataset.tab !== "home";
    });
  }

  // Where the strip and its document tabs lie, for the native drags of every window.
  function reportZone() {
    var box = byId("tabstrip").getBoundingClientRect();
    var tabs = documentButtons().map(function (button) {
      var r = button.getBoundingClientRect();
      return { id: button.dataset.tab, left: r.left, width: r.width };
    });
    bridge.invoke("native_tab_drop_zone", { zone: { left: box.left, top: box.top, width: box.width,
                                                    height: box.height, tabs: tabs } })
      .catch(failed("Could not report the tab strip"));
  }

  // The width of what `span` holds as the browser lays it out, in fractional pixels: the
  // element's own scroll widths are whole pixels, and a text a fraction too wide for its tab is
  // cut a second time by the browser ("ofdr…c1File.…").
  function drawnWidth(span) {
    var range = document.createRange();
    range.selectNodeContents(span);
    return range.getBoundingClientRect().width;
  }

  // Shortens each document tab's label to what its tab shows, keeping the part of its name that
  // tells it from the others, so that the label is drawn whole as it is (what `status` reports).
  // A window not laid out yet (hidden, no width) keeps the full names.
  function fitLabels() {
    var words = window.tarnwellWords;
    var buttons = documentButtons();
    var names = buttons.map(function (b) { return b.dataset.name; });
    buttons.forEach(function (button, i) {
      var span = button.querySelector(".label");
      var name = names[i], suffix = button.dataset.suffix;
      span.textContent = name + suffix;
      var room = span.getBoundingClientRect().width;
      if (!words || room === 0) return;
      var width = drawnWidth(span);
      if (width <= room) return;
      var others = names.filter(function (_, j) { return j !== i; });
      var length = Array.from(name).length;
      var max = Math.min(length - 1, Math.floor(length * room / width) + 1);
      for (; max >= 1; max--) {
        span.textContent = words.tabLabel(name, others, max) + suffix;
        if (drawnWidth(span) <= room) return;
      }
      // Not even an ellipsis fits: nothing is drawn.
      span.textContent = "";
    });
  }

  // Once the tabs no longer fit, the strip shows whole tabs only: it is as wide as Home and a
  // whole number of tabs, and it scrolls by whole tabs, so that no tab lies half under Home (where
  // it would read as part of Home) or half beyond the strip's end, and the marks count exactly
  // the tabs that cannot be seen. Home's width, the distance from one tab to the next and how
  // many tabs the strip shows; null while the tabs fit (or are not laid out).
  function scrolling() {
    var strip = byId("tabstrip");
    var buttons = documentButtons();
    if (buttons.length === 0 || strip.scrollWidth <= strip.clientWidth + 1) return null;
    var home = strip.querySelector('button.tab[data-tab="home"]');
    var first = buttons[0].getBoundingClientRect();
    var step = buttons.length > 1 ? buttons[1].getBoundingClientRect().left - first.left : first.width;
    if (!(step > 0)) return null;
    var homeWidth = home ? home.getBoundingClientRect().right - strip.getBoundingClientRect().left : 0;
    return { home: homeWidth, step: step,
             whole: Math.max(1, Math.floor((strip.clientWidth - homeWidth + 0.5) / step)) };
  }
  // The strip scrolled to the whole tab nearest to where it is, or `first` tabs from its start.
  function scrollToTab(first) {
    var strip = byId("tabstrip");
    var s = scrolling();
    if (!s) return;
    var at = (first === undefined ? Math.round(strip.scrollLeft / s.step) : first) * s.step;
    at = Math.max(0, Math.min(at, strip.scrollWidth - strip.clientWidth));
    if (Math.abs(strip.scrollLeft - at) > 0.5) strip.scrollLeft = at;
  }
  // Sizes the strip to whole tabs for the room it has now, keeping its place.
  function fitStrip() {
    var strip = byId("tabstrip");
    var at = strip.scrollLeft;
    strip.style.maxWidth = "";
    var s = scrolling();
    if (!s) return;
    strip.style.maxWidth = (s.home + s.whole * s.step) + "px";
    strip.scrollLeft = at;
    scrollToTab();
  }

  // How many document tabs lie before and after what the strip shows.
  function beyond() {
    var strip = byId("tabstrip");
    var home = strip.querySelector('button.tab[data-tab="home"]');
    var from = home ? home.getBoundingClientRect().right : strip.getBoundingClientRect().left;
    var to = strip.getBoundingClientRect().right;
    var count = { before: 0, after: 0 };
    documentButtons().forEach(function (button) {
      var r = button.getBoundingClientRect();
      if (r.left < from - 0.5) count.before++;
      else if (r.right > to + 0.5) count.after++;
    });
    return count;
  }
  // The marks at the ends of the strip: how many tabs it scrolls to on either side. A mark that
  // comes or goes narrows or widens the strip: then it is fitted to whole tabs again, and the
  // tabs are counted again.
  function markBeyond() {
    function mark(id, n, text, side) {
      var element = byId(id);
      if (!element) return false;
      var was = element.hidden;
      element.hidden = n === 0;
      element.dataset.count = n;
      element.textContent = text;
      element.title = n + (n === 1 ? " more tab " : " more tabs ") + side;
      return was !== element.hidden;
    }
    for (var pass = 0; pass < 3; pass++) {
      var count = beyond();
      var moved = mark("more-before", count.before, "\u2039 " + count.before, "to the left");
      moved = mark("more-after", count.after, count.after + " \u203a", "to the right") || moved;
      if (!moved) return;
      fitStrip();
    }
  }

  // Scrolls the strip so that `button` lies whole between Home and the strip's right end.
  function keepInView(button) {
    if (!button || button.dataset.tab === "home") return;
    var strip = byId("tabstrip");
    var s = scrolling();
    if (s) {
      var i = documentButtons().indexOf(button);
      var first = Math.round(strip.scrollLeft / s.step);
      if (i < first) scrollToTab(i);
      else if (i >= first + s.whole) scrollToTab(i - s.whole + 1);
      return;
    }
    var home = strip.querySelector('button.tab[data-tab="home"]');
    var r = button.getBoundingClientRect();
    var from = home ? home.getBoundingClientRect().right : strip.getBoundingClientRect().left;
    var to = strip.getBoundingClientRect().right;
    if (r.left < from) strip.scrollLeft -= from - r.left;
    else if (r.right > to) strip.scrollLeft += r.right - to;
  }

  // Lays the strip out anew for the room it has: labels, whole tabs, the active tab in view, marks.
  function layOutStrip() {
    fitLabels();
    fitStrip();
    keepInView(byId("tabstrip").querySelector("button.tab.active"));
    markBeyond();
  }

  function showing() { return mine !== null && state.activeId === mine.tab ? mine.tab : "home"; }

  function render(payload) {
    var before = state.activeId, shown = showing();
    if (payload && payload.revision >= state.revision) state = payload;
    // What the host painted is no longer what the window shows: it has to paint it anew.
    if (showing() !== shown) hostDrew = false;
    // The active tab moved away from what this window showed: the window of the new active tab
    // takes this one's place, shown by whoever chose that tab.
    if (state.activeId !== before && before === shown) replacedBy = state.activeId;
    if (replacedBy !== null && (state.activeId === showing() || !known(replacedBy))) replacedBy = null;
    var strip = byId("tabstrip");
    var scroll = strip.scrollLeft;
    strip.textContent = "";
    strip.appendChild(tabButton("home", "Home", state.activeId === "home"));
    // Documents of one name in two folders go by the part of their folder that tells them apart.
    var docs = state.tabs.map(function (entry) {
      var doc = entry.document || {};
      return { name: String(doc.name || doc.path || (typeof doc.tab === "string" ? doc.tab : "")), path: doc.path };
    });
    var names = window.tarnwellWords ? window.tarnwellWords.tabNames(docs) : docs.map(function (d) { return d.name; });
    state.tabs.forEach(function (entry, i) {
      var doc = entry.document || {};
      var id = typeof doc.tab === "string" ? doc.tab : "";
      var button = tabButton(id, names[i], id === state.activeId, doc.path, doc.opening ? " …" : "");
      var close = document.createElement("span");
      close.className = "close";
      close.title = "Close";
      close.textContent = "\u2715";
      close.addEventListener("click", function (event) {
        event.stopPropagation();
        bridge.invoke("native_tab_action", { tab: id, action: "close" }).catch(failed("Could not close the tab"));
      });
      button.appendChild(close);
      strip.appendChild(button);
    });
    fitLabels();
    strip.scrollLeft = scroll;
    fitStrip();
    var list = byId("documents");
    list.textContent = "";
    state.tabs.forEach(function (entry) {
      var item = document.createElement("li");
      item.textContent = (entry.document && entry.document.path) || "";
      list.appendChild(item);
    });
    byId("empty").hidden = state.tabs.length > 0;
    keepInView(strip.querySelector("button.tab.active"));
    markBeyond();
    document.body.classList.toggle("showing-document", showing() !== "home");
    if (ofd) ofd.show(mine && showing() !== "home" ? mine : null);
    reportZone();
    agree();
    changed();
  }

  // A window on screen whose group has another window's document tab active is not what the
  // strip says is shown (a second start brings "main" forward, the tab that took its place went
  // before its window came): it asks for the active tab, whose window then takes its place. A
  // window whose place the active tab has just taken does not ask until it comes on screen again:
  // its page may learn that it is off screen only after the strip changed, and its request,
  // arriving late, would bring that tab back over a newer choice. It asks with "show", which the
  // host grants only while that tab is still the active one: what this window knows may be behind
  // the host (another tab selected, a second start's document brought forward), and a "select"
  // would undo that.
  function agree() {
    var active = state.activeId;
    if (closing !== null) return;  // this window is going: the group shows the next one itself
    if (!visible() || active === "home" || (mine && mine.tab === active)) { chased = null; return; }
    if (replacedBy !== null) return;
    var entry = entryOf(active);
    if (!entry || entry.document.opening || chased === active) return;
    chased = active;
    bridge.invoke("native_tab_action", { tab: active, action: "show" })
      .catch(failed("Could not show the active tab"));
  }

  function show(doc) {
    mine = doc;
    byId("document-name").textContent = doc ? doc.name : "";
    byId("document-path").textContent = doc ? doc.path : "";
    render(null);
  }

  // This window's document changed (its OFD details arrived): the strip and the group learn it.
  function report() {
    if (!mine) return Promise.resolve();
    return bridge.invoke("native_tab_metadata", { document: mine }).catch(failed("Could not report the document"));
  }

  function baseName(path) { return path.split(/[\\/]/).pop() || path; }
  function extension(name) {
    var dot = name.lastIndexOf(".");
    return dot > 0 ? name.slice(dot + 1).toLowerCase() : "";
  }

  function plain(error) {
    return typeof error === "string" ? error : (error && error.message) || JSON.stringify(error);
  }

  // The most the document service takes in one upload.
  var LARGEST = 64 * 1048576;

  // Resolves once the first byte of the file at `path` has been read: the file can be read,
  // whatever its size, without reading it whole.
  function firstByte(path) {
    return bridge.invoke("plugin:fs|open", { path: path, read: true }).then(function (rid) {
      var shut = function () {
        return bridge.invoke("plugin:resources|close", { rid: rid }).catch(function () { return null; });
      };
      return bridge.invoke("plugin:fs|read", { rid: rid, len: 1 }).then(shut, function (error) {
        return shut().then(function () { throw error; });
      });
    });
  }

  // Resolves with the bytes of an OFD document at `path` (null for any other file, which is only
  // proved readable), or rejects with why it cannot be opened, in plain words; an OFD document by
  // the time `until` (0 for none) at the latest.
  function readable(path, until) {
    return bridge.invoke("plugin:fs|stat", { path: path }).then(function (info) {
      if (info.isDirectory) throw "it is a folder, not a file";
      if (!info.isFile) throw "it is not a regular file";
      var whole = ofd && ofd.isOfd(path);
      if (whole && info.size > LARGEST) throw "the file is larger than 64 MiB, the most the document service takes";
      if (whole) return ofd.read(path, until);
      return firstByte(path).then(function () { return null; }, function (error) {
        throw "the file could not be read (" + plain(error) + ")";
      });
    }, function (error) {
      // The OS's reason: the path is taken as the OS takes it, so "missing/../a.txt" does not
      // exist, and "a.txt/../b.txt" leads through a file.
      var text = plain(error);
      if (/No such file or directory/.test(text)) throw "the file does not exist";
      if (/Not a directory/.test(text)) throw "a part of the path is not a folder";
      throw "the file could not be found (" + text + ")";
    });
  }

  // Whether the window on screen shows `tab`, as far as this window can tell: its own document
  // shown here, or, for another window's tab of this strip, that window in this one's place.
  // A tab of another strip cannot be seen from here.
  function onScreen(tab) {
    var entry = entryOf(tab);
    if (!entry) return true;
    if (state.activeId !== tab || entry.document.opening) return false;
    return mine && mine.tab === tab ? visible() : !visible();
  }

  // `open` and `select-tab` answer once the window that shows the document has it on screen.
  // Only that window can tell. A window that the host brings on screen for its tab (an
  // activation) hears back once the host has seen its page draw and has painted the window with
  // it (`hostDrew`, until the window leaves the screen); a window opened as a tab waits until it
  // is on screen with its document before it completes its open, and the host tells the opener
  // once it has painted it. A page asks every window with DRAW_CHECK {id, tab, ms}; the window
  // that holds the tab (for Home, the one on screen showing Home) answers DRAWN {id} once its
  // tab is on screen, and nothing when it is not within `ms`.
  var DRAW_CHECK = "page:draw-check", DRAWN = "page:drawn";
  var drawChecks = 0;
  var awaitingDraw = {};  // check id -> what settles the wait for its answer
  var hostDrew = false;
  // The longest a new tab's window waits to draw its document before it completes its open
  // anyway; no longer than its opener waits for it.
  var DRAW_WAIT = 15000;

  // Resolves once a frame that this page draws from now has reached the screen: the second
  // animation frame comes only after the first one has been drawn. With false when `ms` passes
  // first (a page taken off screen draws no frames).
  function nextFrame(ms) {
    return new Promise(function (resolve) {
      var timer = setTimeout(function () { resolve(false); }, ms);
      window.requestAnimationFrame(function () {
        window.requestAnimationFrame(function () { clearTimeout(timer); resolve(true); });
      });
    });
  }

  // Resolves with true once this window is on screen and has drawn a frame in which `shows()`
  // holds (with `confirmed`, once the host has also painted it there), with false when that has
  // not happened within `ms`.
  function drawnHere(shows, ms, confirmed) {
    var end = Date.now() + ms;
    var ready = function () { return visible() && shows() && (!confirmed || hostDrew); };
    return until(ready, ms).then(function () {
      if (confirmed) return true;
      return nextFrame(Math.max(1, end - Date.now())).then(function (framed) {
        if (framed && ready()) return true;
        return Date.now() < end ? drawnHere(shows, end - Date.now(), confirmed) : false;
      });
    }, function () { return false; });
  }

  // Resolves with true once the window that shows `tab` says that it has it on screen, with
  // false when it has not within `ms`. Home changes what a window on screen shows without
  // bringing a window on screen: its own next frames tell.
  function drawn(tab, ms) {
    var here = function () { return showing() === tab; };
    if (mine && mine.tab === tab) return drawnHere(here, ms, true);
    if (tab === "home" && visible()) return drawnHere(here, ms, false);
    var id = bridge.label + "." + (++drawChecks);
    return new Promise(function (resolve) {
      var timer = setTimeout(function () { done(false); }, ms);
      function done(out) {
        clearTimeout(timer);
        delete awaitingDraw[id];
        resolve(out);
      }
      awaitingDraw[id] = done;
      bridge.emit(DRAW_CHECK, { id: id, tab: tab, ms: ms }).catch(function () { done(false); });
    });
  }
  function answerDrawCheck(check) {
    if (!check || typeof check.id !== "string" || typeof check.tab !== "string") return;
    if (check.tab !== "home" && !(mine && mine.tab === check.tab)) return;
    var ms = Math.min(Math.max(1, Number(check.ms) || 0), 300000);
    drawnHere(function () { return showing() === check.tab; }, ms, check.tab !== "home").then(function (out) {
      if (out) return bridge.emit(DRAWN, { id: check.id });
    }).catch(function () { return null; });
  }
  function heardDrawn(answer) {
    var done = answer && awaitingDraw[answer.id];
    if (done) done(true);
  }

  // Resolves once the tab that holds an open document is on screen and drawn, or `ms` has passed.
  function reuse(path, tab, ms) {
    var end = Date.now() + ms;
    return until(function () { return onScreen(tab); }, ms).then(function () {
      return drawn(tab, Math.max(1, end - Date.now()));
    }, function () { return null; }).then(function () {
      return { path: path, tab: tab, reused: true };
    });
  }

  var opened = 0;       // tabs this page has asked for, for ids of their own
  var inFlight = {};    // path -> the open of it that this page has under way
  // Everything this page's opens still wait for, the host's answer to a new tab included (a tab
  // closed while it opened gives its document back to the service then). A window whose own
  // document closes stays until they have ended: gone, it could neither let their documents go
  // nor answer their requests.
  var underWay = [];
  function hold(work) {
    var ended = work.then(function () { return null; }, function () { return null; });
    underWay.push(ended);
    ended.then(function () { underWay.splice(underWay.indexOf(ended), 1); });
    return work;
  }
  function opensEnded() {
    if (underWay.length > 0) return Promise.all(underWay.slice()).then(opensEnded);
    return ofd ? ofd.settled() : Promise.resolve();
  }

  // Opens `path` as a new tab of this window's strip, or activates the tab that holds it (found
  // by the host under any spelling of the file's path, also when another open made it a moment
  // before) and answers once it is on screen. Resolves with {path, tab} (and reused: true), or
  // rejects with why, in plain words; no tab is made for a document that cannot be read or
  // opened. A new tab whose window has not finished loading within `ms` resolves with opening:
  // true (its tab is in the strip, marked opening). Opens of one path wait for each other.
  function open(path, ms) {
    if (typeof path !== "string" || path === "") {
      return Promise.reject("Could not open the document: no path was given");
    }
    var end = Date.now() + ms;
    var earlier = inFlight[path] || Promise.resolve();
    var attempt = earlier.catch(function () { return null; }).then(function () {
      return openNow(path, ms ? Math.max(1, end - Date.now()) : 0);
    });
    var settled = attempt.catch(function () { return null; });
    inFlight[path] = settled;
    settled.then(function () { if (inFlight[path] === settled) delete inFlight[path]; });
    return attempt;
  }

  function openNow(path, ms) {
    var name = baseName(path);
    var kind = extension(name);
    var end = Date.now() + (ms || 10000);
    var left = function () { return Math.max(1, end - Date.now()); };
    var uploaded = null;
    var held = null;  // the tab that another open made for the file, when the host says so
    return hold(bridge.invoke("find_native_tab", { path: path }).then(function (found) {
      if (found) return reuse(path, found.tab, left());
      return readable(path, ms ? end : 0).then(function (bytes) {
        return ofd && ofd.isOfd(path) ? ofd.upload(path, bytes, ms ? end : 0) : null;
      }).then(function (info) {
        uploaded = info;
        // Unique among this page's tabs even for two opens in one millisecond.
        var tabId = "file:" + path + "#" + bridge.label + "." + (++opened) + "." + Date.now();
        // The new tab's window draws the document before it says that it is open, until `end`.
        var payload = { tabId: tabId, path: path, stripItem: { label: name, kind: kind }, drawBy: end };
        if (info) payload.ofd = info;
        var done = bridge.invoke("open_native_tab", { payload: payload }).then(function (doc) {
          if (doc && doc.cancelled) {
            // The document goes back to the service: no window holds it.
            if (uploaded && ofd) hold(ofd.release(uploaded.id));
            throw CLOSED_WHILE_OPENING;
          }
          if (doc && doc.reused) {
            // Another open made its tab a moment before: this upload is not needed.
            held = doc.tab;
            if (uploaded && ofd) hold(ofd.release(uploaded.id));
            return reuse(path, doc.tab, left());
          }
          return { path: path, tab: doc && doc.tab };
        }, function (error) {
          // A window that ended its own open lets its document go itself.
          if (uploaded && ofd && plain(error) !== CLOSED_WHILE_OPENING) hold(ofd.release(uploaded.id));
          throw plain(error);
        });
        hold(done);
        if (!ms) return done;
        return new Promise(function (resolve, reject) {
          var timer = setTimeout(function () {
            timer = null;
            resolve(held ? { path: path, tab: held, reused: true } : { path: path, tab: tabId, opening: true });
            // A tab closed while it opened was closed on purpose: nothing to tell.
            done.catch(function (why) { if (why !== CLOSED_WHILE_OPENING) note("Could not open " + path + ": " + plain(why)); });
          }, left());
          done.then(function (result) { if (timer) { clearTimeout(timer); resolve(result); } },
                    function (why) { if (timer) { clearTimeout(timer); reject(why); } });
        });
      });
    }).catch(function (why) {
      throw "Could not open " + path + ": " + plain(why);
    }));
  }

  // A window opened as a new tab: what to open is waiting for it. Once its tab is closed
  // meanwhile (dropOpen), the open goes no further.
  function takeOpen() {
    var DROPPED = {};
    return bridge.invoke("take_native_tab_open").then(function (taken) {
      tookOpen();
      if (!taken || !taken.payload) return;
      var p = taken.payload;
      var item = p.stripItem || {};
      var doc = { tab: p.tabId, name: String(item.label || baseName(p.path || "")), path: p.path || "",
                  format: item.kind || "" };
      var here = openingHere = { tab: p.tabId, presented: false, dropped: false };
      var goOn = function () { if (here.dropped) throw DROPPED; };
      var ready = Promise.resolve();
      if (p.ofd && ofd) {
        doc.ofd = ofd.describe(p.ofd);
        ready = ofd.windowPolicy(p.ofd.id).then(function (policy) { doc.ofd.window = policy; },
                                                function (error) { doc.ofd.window = { error: plain(error) }; });
      }
      return ready.then(function () {
        goOn();
        show(doc);
        return bridge.invoke("native_tab_metadata", { document: doc });
      }).then(function () {
        goOn();
        // The window comes on screen (unless another tab was chosen meanwhile) and draws the
        // document before the opener hears that it is open.
        here.presented = true;
        return bridge.invoke("present_native_tab_open").then(function () {
          return bridge.invoke("plugin:window|is_visible");
        }).then(function (shown) {
          var wait = typeof p.drawBy === "number" ? Math.min(p.drawBy - Date.now(), DRAW_WAIT) : DRAW_WAIT;
          if (shown === true) return drawnHere(function () { return showing() === doc.tab; }, Math.max(1, wait), false);
        });
      }).then(function () {
        goOn();
        openingHere = null;
        return bridge.invoke("complete_native_tab_open", { document: doc });
      }, function (error) {
        if (error === DROPPED) throw error;
        // The opener learns why; the window goes unless it was already presented.
        if (openingHere === here) openingHere = null;
        var why = "the new tab could not show it (" + plain(error) + ")";
        return bridge.invoke("complete_native_tab_open", { error: why }).then(function () { throw error; });
      }).then(function () {
        if (p.ofd && ofd) {
          ofd.verify(p.ofd.id).then(function (signatures) { doc.ofd.signatures = signatures; },
                                    function (error) { doc.ofd.signatures = { error: plain(error) }; })
            .then(function () { if (mine === doc) { render(null); return report(); } });
        }
      }).catch(function (error) {
        if (error !== DROPPED) throw error;
      });
    });
  }

  // Ends this window's own open, when its tab is closed before the open has completed: the opener
  // hears at once that the tab was closed while it opened (and gives the document back to the
  // service). A presented window stays for its document's close to settle; the host removes one
  // not yet presented. Resolves once the host has it.
  function dropOpen() {
    var here = openingHere;
    if (!here) return Promise.resolve();
    here.dropped = true;
    openingHere = null;
    return bridge.invoke("complete_native_tab_open", { error: CLOSED_WHILE_OPENING }).catch(function () { return null; });
  }

  // The tab the group shows now, when it is another window's, comes on screen in this window's
  // place (unless another tab has been selected meanwhile). Resolves once it has, or after `ms`.
  function handOver(ms) {
    var next = state.activeId;
    var entry = entryOf(next);
    if (!visible() || !entry || entry.document.opening) return Promise.resolve();
    return bridge.invoke("native_tab_action", { tab: next, action: "show" }).then(function () {
      return until(function () { return !visible() || state.activeId !== next; }, ms);
    }).catch(function () { return null; });
  }

  // Drops this window's document: the service lets it go, the strip and the group learn that
  // the tab is gone (the group picks the next active tab), the window of that tab takes this
  // one's place, and this window, unless it is the last of its group, goes. `beforeLeaving`
  // runs before the window goes: with true once the tab has left the strip and the next window
  // is on screen (or the time left of `ms` has passed), with false when the tab is still in
  // the strip after `ms`.
  function closeDocument(beforeLeaving, ms) {
    var doc = mine;
    if (!doc) return Promise.resolve();
    closing = doc.tab;
    var end = Date.now() + (ms || 10000);
    var left = function () { return Math.max(1, end - Date.now()); };
    // An open of this window still under way ends first: the host keeps a tab that is opening.
    var ended = dropOpen();
    var release = doc.ofd && ofd ? ofd.release(doc.ofd.id) : Promise.resolve();
    show(null);
    var gone = Promise.all([ended, release]).then(function () {
      return bridge.invoke("native_tab_metadata", { document: null });
    }).then(function () {
      return until(function () { return !known(doc.tab); }, left()).then(function () { return true; },
                                                                         function () { return false; });
    }).then(function (out) {
      return out ? handOver(left()).then(function () { return true; }) : false;
    });
    var answered = gone.then(function (out) { return beforeLeaving ? beforeLeaving(out) : null; });
    answered.then(opensEnded).then(function () {
      return bridge.invoke("close_empty_native_tab");
    }).then(function () {
      // A window alone in its group stays, showing Home.
      closing = null;
      agree();
    }).catch(failed("Could not close the document"));
    return answered;
  }

  // Makes `tab` the active tab of this window's strip; resolves with true once this window shows
  // what the strip says (its own tab shown, or another window's tab shown in its place) and the
  // window on screen has drawn it, with false when that has not happened within `ms`.
  function select(tab, ms) {
    if (!known(tab)) return Promise.reject("No tab " + JSON.stringify(tab) + " is open in this window's strip");
    var end = Date.now() + (ms || 10000);
    var opening = function () { return tab !== "home" && (entryOf(tab) || { document: {} }).document.opening; };
    return bridge.invoke("native_tab_action", { tab: tab, action: "select" }).then(function () {
      return until(function () {
        if (state.activeId !== tab) return false;
        if (tab === "home" || opening()) return true;
        return mine && mine.tab === tab ? visible() : !visible();
      }, Math.max(1, end - Date.now())).then(function () {
        // A tab still opening is only marked active: its open shows it.
        return opening() || drawn(tab, Math.max(1, end - Date.now()));
      }, function () { return false; });
    }, function (error) { throw plain(error); });
  }

  // Closes `tab`, this window's own document or another of its strip, and calls `answer` with
  // true once the tab has left the strip and the window that shows the next tab is on screen
  // (as far as this window can tell), with false when the tab is still in the strip after `ms`.
  // When this window's own document closes, `answer` runs before the window goes.
  function close(tab, answer, ms) {
    if (tab === "home") return Promise.reject("Home is not a document and cannot be closed");
    return took.then(function () { return closeNow(tab, answer, ms); });
  }
  function closeNow(tab, answer, ms) {
    // This window's own tab is known to it before its strip has heard of it (its open under way).
    if (openingHere && openingHere.tab === tab && !openingHere.presented) {
      // This window is being made for the tab and has not been presented: closing the tab ends
      // its open, and the host removes the tab and this window at once. So it answers first.
      var here = openingHere;
      here.dropped = true;
      openingHere = null;
      show(null);
      return Promise.resolve(answer ? answer(true) : null).then(function () {
        return bridge.invoke("native_tab_action", { tab: tab, action: "close" });
      }).catch(function () { return null; });
    }
    if (mine && mine.tab === tab) return closeDocument(answer, ms);
    if (!known(tab)) return Promise.reject("No tab " + JSON.stringify(tab) + " is open in this window's strip");
    var end = Date.now() + (ms || 12000);
    var left = function () { return Math.max(1, end - Date.now()); };
    return bridge.invoke("native_tab_action", { tab: tab, action: "close" }).then(function () {
      return until(function () { return !known(tab); }, left()).then(function () {
        return until(function () { return onScreen(state.activeId); }, left()).then(function () { return true; },
                                                                                     function () { return true; });
      }, function () { return false; });
    }, function (error) { throw plain(error); }).then(answer);
  }

  function snapshot(request) {
    var documents = mine ? [{ name: mine.name, path: mine.path, dirty: false }] : [];
    return bridge.invoke("native_close_snapshot_reply", { id: request.id, snapshot: { busy: false, documents: documents } })
      .catch(failed("Could not answer the close request"));
  }

  // Resolves once what this page knows of its window being on screen agrees with the host, or
  // after `ms`: the host shows or hides the window at once, and the page hears of it a moment
  // later, when it may already have been asked what it shows.
  function inStep(ms) {
    return Promise.all([bridge.invoke("plugin:window|is_visible"), bridge.invoke("plugin:window|is_minimized")])
      .then(function (r) {
        var shown = r[0] === true && r[1] !== true;
        return until(function () { return visible() === shown; }, ms);
      }).catch(function () { return null; });
  }

  // What the window shows and where the strip's tabs lie (CSS pixels of the window's content).
  // The marks are brought in step with the strip first: after a scroll they follow only with
  // the "scroll" event, before the next frame, and a mark that comes or goes moves the tabs.
  function view() {
    markBeyond();
    var strip = byId("tabstrip");
    var box = strip.getBoundingClientRect();
    var home = strip.querySelector('button.tab[data-tab="home"]');
    var from = home ? home.getBoundingClientRect().right : box.left;
    var highlighted = strip.querySelector("button.tab.active");
    // What the marks at the strip's ends show: the tabs beyond either end.
    var marks = [byId("more-before"), byId("more-after")].map(function (mark) {
      return mark && !mark.hidden ? Number(mark.dataset.count) : 0;
    });
    return {
      showing: showing(),
      visible: visible(),
      strip: {
        highlighted: highlighted ? highlighted.dataset.tab : null,
        scrolls: strip.scrollWidth > strip.clientWidth + 1,
        beyond: { before: marks[0], after: marks[1] },
        tabs: Array.prototype.map.call(strip.querySelectorAll("button.tab"), function (button) {
          var r = button.getBoundingClientRect();
          var x = button.querySelector(".close");
          var c = x ? x.getBoundingClientRect() : null;
          var left = button === home ? box.left : from;
          return { tab: button.dataset.tab, label: button.querySelector(".label").textContent, tooltip: button.title,
                   inView: r.left >= left - 0.5 && r.right <= box.right + 0.5,
                   box: [r.left, r.top, r.width, r.height].map(Math.round),
                   close: c ? [Math.round(c.left + c.width / 2), Math.round(c.top + c.height / 2)] : null };
        }),
      },
    };
  }

  // A press on a tab is not the start of a window drag from the title bar; the wheel scrolls
  // the strip sideways, a tab for each notch (NOTCH pixels of wheel).
  var NOTCH = 40;
  var wheeled = 0;  // wheel movement not yet turned into whole tabs
  byId("tabstrip").addEventListener("mousedown", function (e) { if (e.target !== e.currentTarget) e.stopPropagation(); });
  byId("tabstrip").addEventListener("wheel", function (e) {
    if (e.deltaY === 0 || e.deltaX !== 0) return;
    e.preventDefault();
    var strip = e.currentTarget;
    var s = scrolling();
    if (!s) { strip.scrollLeft += e.deltaY; return; }
    wheeled += e.deltaY;
    var tabs = Math.round(wheeled / NOTCH);
    if (tabs === 0) return;
    wheeled = 0;
    scrollToTab(Math.round(strip.scrollLeft / s.step) + tabs);
  });
  // A scroll made otherwise (a tab that takes the focus) ends at a whole tab too.
  byId("tabstrip").addEventListener("scroll", function () {
    scrollToTab();
    markBeyond();
  });
  // A mark at an end of the strip scrolls it by the tabs the strip shows, that way.
  [["more-before", -1], ["more-after", 1]].forEach(function (m) {
    var mark = byId(m[0]);
    if (!mark) return;
    mark.addEventListener("click", function () {
      var strip = byId("tabstrip");
      var s = scrolling();
      if (s) scrollToTab(Math.round(strip.scrollLeft / s.step) + m[1] * s.whole);
      else strip.scrollLeft += m[1] * Math.max(strip.clientWidth - 160, 160);
    });
  });
  // A window coming on screen lays its strip out anew: the active tab is brought into view.
  document.addEventListener("visibilitychange", function () {
    if (visible()) {
      replacedBy = null;
      layOutStrip();
    } else {
      hostDrew = false;
    }
    agree();
    changed();
  });

  window.tarnwellTabs = {
    open: open,
    select: select,
    close: close,
    state: function () { return state; },
    view: view,
    inStep: inStep,
  };

  Promise.all([
    bridge.listen("desktop:native-tabs", function (e) { render(e.payload); }),
    bridge.listen("desktop:activate-native-document", function (e) {
      if (e.payload && typeof e.payload.ticket === "number") {
        // The host answers once this window is on screen with what it shows, painted.
        bridge.invoke("complete_native_tab_activation", { ticket: e.payload.ticket }).then(function () {
          if (visible()) {
            hostDrew = true;
            changed();
          }
        }).catch(failed("Could not activate"));
      }
    }),
    bridge.listen("desktop:close-native-document", function () { closeDocument(null, 0); }),
    bridge.listen("desktop:native-close-snapshot", function (e) { snapshot(e.payload); }),
    bridge.listen("desktop:native-close-release", function () { note("The windows were kept open."); }),
    bridge.listen("desktop:native-error", function (e) { note("The tab could not be dragged: " + e.payload); }),
    bridge.listen(DRAW_CHECK, function (e) { answerDrawCheck(e.payload); }),
    bridge.listen(DRAWN, function (e) { heardDrawn(e.payload); }),
  ]).then(function () {
    window.addEventListener("resize", function () {
      layOutStrip();
      reportZone();
    });
    return takeOpen();
  }).then(function () {
    return bridge.invoke("native_tabs_state").then(render);
  }).catch(failed("The tab strip is not available")).then(function () { tookOpen(); });
})();
