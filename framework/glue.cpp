// The page glue: window.__BRIDGE__, injected into every page at document start.
#include "framework/core.hpp"

namespace framework::detail {

namespace {

// Gives the page its side of the bridge: a script whose one placeholder is filled with the
// window's label. A command becomes a POST to the ipc scheme, as JSON or raw bytes, and an error
// status makes the promise reject with the message. Listeners stay in the page under ids it counts
// itself, and the native side is told of them. Events come back through the internal dispatch,
// which walks a copy of the handlers, so one may remove itself while it runs.
constexpr const char* kGlue = R"JS(
(function () {
  "use strict";
  if (window.__BRIDGE__) return;
  const LABEL = @LABEL@;
  const IPC = "ipc://localhost/";
  const listeners = new Map();
  let nextId = 1;

  function isBinary(value) {
    return value instanceof ArrayBuffer || ArrayBuffer.isView(value) || value instanceof Blob;
  }

  async function invoke(command, args, options) {
    const headers = Object.assign({}, options && options.headers);
    let body;
    if (isBinary(args)) {
      body = args;
      headers["Content-Type"] = "application/octet-stream";
    } else {
      body = JSON.stringify(args === undefined ? {} : args);
      headers["Content-Type"] = "application/json";
    }
    const response = await fetch(IPC + encodeURIComponent(command), {
      method: "POST", body, headers, cache: "no-store",
    });
    if (!response.ok) {
      const text = await response.text();
      let message = text;
      try { message = JSON.parse(text); } catch (_) { /* plain text */ }
      throw message;
    }
    const type = response.headers.get("Content-Type") || "";
    if (type.startsWith("application/json")) return response.json();
    return response.arrayBuffer();
  }

  async function listen(event, handler) {
    const id = nextId++;
    await invoke("plugin:event|listen", { event, handler: id });
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return () => unlisten(event, id);
  }

  function unlisten(event, id) {
    const handlers = listeners.get(event);
    if (handlers) handlers.delete(id);
    return invoke("plugin:event|unlisten", { event, eventId: id }).catch(() => null);
  }

  async function once(event, handler) {
    let stop = null;
    let done = false;
    stop = await listen(event, (e) => {
      if (done) return;
      done = true;
      stop();
      handler(e);
    });
    return stop;
  }

  function dispatch(event, payload) {
    const handlers = listeners.get(event);
    if (!handlers) return;
    for (const [id, handler] of Array.from(handlers)) {
      try {
        handler({ event, id, payload });
      } catch (e) {
        console.error(e);
      }
    }
  }

  Object.defineProperty(window, "__BRIDGE_INTERNALS__", {
    value: Object.freeze({ dispatch }),
  });
  Object.defineProperty(window, "__BRIDGE__", {
    value: Object.freeze({
      label: LABEL,
      invoke,
      listen,
      once,
      emit: (event, payload) => invoke("plugin:event|emit", { event, payload }),
      emitTo: (target, event, payload) =>
        invoke("plugin:event|emit_to", { target, event, payload }),
      convertFileSrc: (path) => "asset://localhost/" + encodeURIComponent(path),
    }),
  });
})();
)JS";

}  // namespace

// The label goes in as JSON, which JavaScript reads as a string literal with its quotes and
// escapes: for the label main the line becomes const LABEL = "main".
std::string glue_script(std::string_view label) {
  std::string script = kGlue;
  std::string quoted = base::Json(std::string(label)).dump();
  auto at = script.find("@LABEL@");
  // 7 is the length of @LABEL@. The placeholder has to be in the script, and only its first
  // occurrence is replaced.
  script.replace(at, 7, quoted);
  return script;
}

}  // namespace framework::detail
