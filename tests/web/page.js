// A stand-in for what surrounds the stand-in page, so that its own logic (web/dist/*.js) runs
// under plain node: a tiny DOM built from index.html, a bridge whose commands the test answers,
// and a clock that moves only when the test moves it. Each page runs in a context of its own;
// pages made with one clock share its time.
//
//   const page = loadPage({ label: "main", host: { find_native_tab: () => null, ... } });
//   page.request("open", { path: "/docs/a.txt" }) -> the response the page gives
//   page.publish({ activeId, tabs }), page.setVisible(false), await page.advance(ms)
//   page.drawn(tab): the window of `tab` says that it has drawn it on screen
"use strict";
const fs = require("node:fs");
const path = require("node:path");
const vm = require("node:vm");

const DIST = path.join(__dirname, "..", "..", "web", "dist");

// ---- A tiny DOM ------------------------------------------------------------------------------

class Element {
  constructor(document, tag) {
    this.ownerDocument = document;
    this.tagName = tag.toUpperCase();
    this.children = [];
    this.parentNode = null;
    this.id = "";
    this.className = "";
    this.dataset = {};
    this.hidden = false;
    this.title = "";
    this.type = "";
    this.style = {};
    this.scrollLeft = 0;
    this.scrollWidth = 0;
    this.clientWidth = 0;
    this.text = "";
    this.listeners = {};
  }
  get textContent() { return this.text + this.children.map((c) => c.textContent).join(""); }
  set textContent(value) {
    for (const child of this.children) child.parentNode = null;
    this.children = [];
    this.text = String(value);
  }
  appendChild(child) {
    if (child.parentNode) child.parentNode.children.splice(child.parentNode.children.indexOf(child), 1);
    child.parentNode = this;
    this.children.push(child);
    return child;
  }
  get classList() {
    const names = () => this.className.split(/\s+/).filter(Boolean);
    return {
      contains: (name) => names().includes(name),
      add: (name) => { if (!names().includes(name)) this.className = names().concat(name).join(" "); },
      remove: (name) => { this.className = names().filter((n) => n !== name).join(" "); },
      toggle: (name, on) => {
        const has = names().includes(name);
        const want = on === undefined ? !has : Boolean(on);
        if (want && !has) this.className = names().concat(name).join(" ");
        if (!want && has) this.className = names().filter((n) => n !== name).join(" ");
        return want;
      },
    };
  }
  addEventListener(type, listener) { (this.listeners[type] = this.listeners[type] || []).push(listener); }
  removeEventListener(type, listener) {
    this.listeners[type] = (this.listeners[type] || []).filter((l) => l !== listener);
  }
  // Delivers the event here and to every ancestor, until one stops it.
  dispatchEvent(event) {
    let stopped = false;
    const e = Object.assign({ target: this, button: 0, buttons: 0, preventDefault() {},
                              stopPropagation() { stopped = true; } }, event);
    for (let at = this; at && !stopped; at = at.parentNode) {
      e.currentTarget = at;
      for (const listener of (at.listeners[e.type] || []).slice()) listener(e);
    }
  }
  click() { this.dispatchEvent({ type: "click" }); }
  getBoundingClientRect() { return { left: 0, top: 0, right: 0, bottom: 0, width: 0, height: 0 }; }
  matches(selector) {
    // Simple selectors only: tag, #id, .class and [attribute="value"] (data-* through dataset).
    const parts = selector.match(/^[a-zA-Z0-9]+|#[\w-]+|\.[\w-]+|\[[\w-]+(?:="[^"]*")?\]/g) || [];
    if (parts.join("") !== selector) throw new Error("the stand-in DOM does not read the selector " + selector);
    return parts.every((part) => {
      if (part[0] === "#") return this.id === part.slice(1);
      if (part[0] === ".") return this.classList.contains(part.slice(1));
      if (part[0] === "[") {
        const [, name, value] = part.match(/^\[([\w-]+)(?:="([^"]*)")?\]$/);
        const actual = name.startsWith("data-")
          ? this.dataset[name.slice(5).replace(/-([a-z])/g, (_, c) => c.toUpperCase())]
          : this[name];
        return value === undefined ? actual !== undefined : String(actual) === value;
      }
      return this.tagName === part.toUpperCase();
    });
  }
  querySelectorAll(selector) {
    const found = [];
    const walk = (element) => {
      for (const child of element.children) {
        if (child.matches(selector)) found.push(child);
        walk(child);
      }
    };
    walk(this);
    return found;
  }
  querySelector(selector) { return this.querySelectorAll(selector)[0] || null; }
}

class Document extends Element {
  constructor() {
    super(null, "#document");
    this.ownerDocument = this;
    this.visibilityState = "visible";
    this.body = null;
  }
  createElement(tag) { return new Element(this, tag); }
  getElementById(id) { return this.querySelector("#" + id); }
  // A range over an element's contents: its box is the one that `layout({ contents: element })`
  // gives, when the test lays the page out.
  createRange() {
    const document = this;
    let contents = null;
    return {
      selectNodeContents(element) { contents = element; },
      getBoundingClientRect() {
        return (document.layout && document.layout({ contents })) || { left: 0, top: 0, right: 0, bottom: 0, width: 0, height: 0 };
      },
    };
  }
}

const VOID = new Set(["meta", "link", "br", "img", "input", "hr"]);

// The body of index.html as elements: ids, classes, hidden, type, title and data-* attributes.
function parseBody(document, html) {
  const body = html.slice(html.indexOf("<body"), html.lastIndexOf("</body>"));
  document.body = document.createElement("body");
  document.appendChild(document.body);
  const stack = [document.body];
  const tokens = /<(\/?)([a-zA-Z0-9]+)([^>]*)>|([^<]+)/g;
  let token;
  tokens.exec(body);  // the <body> tag itself
  while ((token = tokens.exec(body)) !== null) {
    const [, closing, tag, attributes, text] = token;
    const top = stack[stack.length - 1];
    if (text !== undefined) {
      top.text += text.replace(/&#x([0-9a-f]+);/gi, (_, hex) => String.fromCodePoint(parseInt(hex, 16)));
    } else if (closing) {
      if (stack.length > 1) stack.pop();
    } else {
      const element = top.appendChild(document.createElement(tag));
      for (const [, name, value = ""] of attributes.matchAll(/([a-zA-Z-]+)(?:="([^"]*)")?/g)) {
        if (name === "class") element.className = value;
        else if (name === "hidden") element.hidden = true;
        else if (name.startsWith("data-")) element.dataset[name.slice(5)] = value;
        else element[name] = value;
      }
      if (!VOID.has(tag.toLowerCase())) stack.push(element);
    }
  }
}

// ---- Time --------------------------------------------------------------------------------------

// Lets every promise reaction that is ready run, and what they start in turn.
async function settle() {
  for (let i = 0; i < 10; i++) await new Promise((resolve) => setImmediate(resolve));
}

class Clock {
  constructor(start = 1700000000000) {
    this.now = start;
    this.timers = [];
    this.count = 0;
  }
  setTimeout(fn, ms) {
    const id = ++this.count;
    this.timers.push({ id, at: this.now + Math.max(0, Number(ms) || 0), fn });
    return id;
  }
  clearTimeout(id) { this.timers = this.timers.filter((t) => t.id !== id); }
  // Moves the time on by `ms`, running each timer that falls due at its own time.
  async advance(ms) {
    const end = this.now + ms;
    for (;;) {
      await settle();
      const due = this.timers.filter((t) => t.at <= end).sort((a, b) => a.at - b.at || a.id - b.id)[0];
      if (!due) break;
      this.timers.splice(this.timers.indexOf(due), 1);
      this.now = due.at;
      due.fn();
    }
    this.now = end;
    await settle();
  }
}

// ---- The host ----------------------------------------------------------------------------------

// A copy made in this realm of a value the page made in its own, so that node's assertions
// compare it by value.
function plain(value) {
  try {
    return structuredClone(value);
  } catch (error) {
    return value;
  }
}

// What a host answers when the test says nothing else: no pending documents, no strip, no
// window open as a tab, every report taken, and the window on screen when its page says so.
function defaultHost() {
  return {
    current_os_actor: () => ({ name: "tester", id: "1000" }),
    system_memory_bytes: () => 8 * 1073741824,
    take_pending_documents: () => [],
    cli_control_status: () => ({ listening: false }),
    native_tabs_state: (args, page) => page.strip,
    native_tab_drop_zone: () => null,
    native_tab_metadata: () => null,
    take_native_tab_open: () => null,
    // As the host shows a window that opened as a tab: its document, as its page last told it,
    // becomes the strip's active tab.
    present_native_tab_open: (args, page) => {
      const told = page.invoked("native_tab_metadata").pop();
      const doc = told && told.document;
      if (!doc) return null;
      const held = page.strip.tabs.some((t) => t.document && t.document.tab === doc.tab);
      page.publish({ activeId: doc.tab,
                     tabs: held ? page.strip.tabs : page.strip.tabs.concat([{ window: page.label, document: doc }]) });
      return null;
    },
    find_native_tab: () => null,
    close_empty_native_tab: () => null,
    native_tab_action: () => null,
    // A file that the page opens reads as the test's "plugin:fs|read_file" answers for its path.
    "plugin:fs|open": (args, page) => {
      page.opened.push(args.path);
      return page.opened.length;
    },
    "plugin:fs|read": async (args, page) => {
      const whole = await page.host["plugin:fs|read_file"]({ path: page.opened[args.rid - 1] }, page);
      return new Uint8Array(whole).slice(0, args.len).buffer;
    },
    "plugin:resources|close": () => null,
    // The host's own view of the window, which the page's own follows.
    "plugin:window|is_visible": (args, page) => page.document.visibilityState === "visible",
    "plugin:window|is_minimized": () => false,
  };
}

// Loads the page as the window `label` would: `host` answers the bridge's commands by name,
// (args, page, options) => value, a promise, or a throw for a failure.
async function loadPage({ label = "main", host = {}, clock = new Clock(), visible = true } = {}) {
  const document = new Document();
  parseBody(document, fs.readFileSync(path.join(DIST, "index.html"), "utf8"));
  document.visibilityState = visible ? "visible" : "hidden";
  const page = {
    label,
    clock,
    document,
    host: Object.assign(defaultHost(), host),
    calls: [],            // every command the page invoked: {command, args}
    listeners: {},        // event name -> the page's listeners
    responses: {},        // control request id -> the response the page gave
    opened: [],           // the path of each file the page opened, its rid less one
    strip: { revision: 0, activeId: "home", tabs: [] },
  };
  page.bridge = {
    label,
    invoke(command, args, options) {
      args = plain(args);
      page.calls.push({ command, args });
      const handler = page.host[command];
      if (!handler) return Promise.reject("the stand-in host has no " + command);
      try {
        return Promise.resolve(handler(args, page, plain(options)));
      } catch (error) {
        return Promise.reject(error);
      }
    },
    listen(event, listener) {
      (page.listeners[event] = page.listeners[event] || []).push(listener);
      return Promise.resolve(() => {});
    },
    // An event for every window: here, this page's own listeners hear it.
    emit(event, payload) {
      page.calls.push({ command: "emit", args: plain({ event, payload }) });
      for (const listener of page.listeners[event] || []) listener({ event, payload });
      if (event === "page:draw-check" && page.drawnTabs && page.drawnTabs.has(payload.tab)) {
        Promise.resolve().then(() => page.emit("page:drawn", { id: payload.id }));
      }
      return Promise.resolve();
    },
  };
  const RealDate = Date;
  class PageDate extends RealDate {
    constructor(...args) { super(...(args.length ? args : [clock.now])); }
    static now() { return clock.now; }
  }
  // Frames are drawn every 16 ms of the clock while the page is on screen; a hidden page draws
  // none, so its animation frames wait until it is on screen again.
  const frame = (fn) => clock.setTimeout(() => {
    if (document.visibilityState === "visible") fn(clock.now);
    else frame(fn);
  }, 16);
  const context = vm.createContext({
    document,
    Date: PageDate,
    setTimeout: (fn, ms) => clock.setTimeout(fn, ms),
    clearTimeout: (id) => clock.clearTimeout(id),
    requestAnimationFrame: frame,
    console,
  });
  context.window = context;
  context.__BRIDGE__ = page.bridge;
  context.tarnwellBoot = { startedAt: clock.now };
  context.addEventListener = () => {};
  page.window = context;

  // The scripts in the order index.html names them (all deferred).
  const html = fs.readFileSync(path.join(DIST, "index.html"), "utf8");
  for (const [, src] of html.matchAll(/<script src="([^"]+)"/g)) {
    vm.runInContext(fs.readFileSync(path.join(DIST, src), "utf8"), context, { filename: src });
  }

  // Sends the page an event as the host emits it.
  page.emit = async (event, payload) => {
    for (const listener of page.listeners[event] || []) listener({ event, payload });
    await settle();
  };
  // Publishes `strip` ({activeId, tabs: [{window, document}]}) with the next revision.
  page.publish = (strip) => {
    page.strip = Object.assign({}, strip, { revision: page.strip.revision + 1 });
    return page.emit("desktop:native-tabs", page.strip);
  };
  page.setVisible = async (on) => {
    document.visibilityState = on ? "visible" : "hidden";
    document.dispatchEvent({ type: "visibilitychange" });
    await settle();
  };
  page.advance = (ms) => clock.advance(ms);
  // The arguments of every call of `command` so far.
  page.invoked = (command) => page.calls.filter((c) => c.command === command).map((c) => c.args);
  // The payloads of the events the page has emitted to every window under the name `event`.
  page.emitted = (event) => page.invoked("emit").filter((e) => e.event === event).map((e) => e.payload);
  // Plays the window that shows `tab` from now on: it says that it has drawn it, to every check
  // asked of it so far and later.
  page.drawnTabs = new Set();
  page.drawn = (tab) => {
    page.drawnTabs.add(tab);
    return Promise.all(page.emitted("page:draw-check").filter((c) => c.tab === tab)
      .map((c) => page.emit("page:drawn", { id: c.id })));
  };

  // Control requests: the page answers through cli_control_respond.
  let requests = 0;
  const waiting = {};
  page.host.cli_control_respond = page.host.cli_control_respond || ((args) => {
    page.responses[args.id] = args.response;
    if (waiting[args.id]) waiting[args.id](args.response);
    return null;
  });
  // Forwards a control request with `ms` left before it expires; resolves with the response.
  page.request = (op, params = {}, ms = 15000) => {
    const id = "req-" + ++requests;
    const answered = new Promise((resolve) => { waiting[id] = resolve; });
    page.emit("cli-control:request", { id, op, params, expiresAt: clock.now + ms });
    return { id, answered, answer: () => page.responses[id] };
  };

  await settle();
  return page;
}

// A strip entry for the tab `tab` held by the window `window`.
function entry(window, tab, extra = {}) {
  return { window, document: Object.assign({ tab, name: tab, path: "/docs/" + tab }, extra) };
}

module.exports = { loadPage, Clock, entry, settle };
