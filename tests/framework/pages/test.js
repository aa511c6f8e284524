// Runs the bridge checks of the end-to-end test and reports each result to the host.
const bridge = window.__BRIDGE__;
const report = (name, value) => bridge.invoke("report", { name, value });

function loadsImage(url) {
  return new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve(true);
    img.onerror = () => resolve(false);
    img.src = url;
  });
}

async function failureOf(promise) {
  try {
    await promise;
    return null;
  } catch (e) {
    return e;
  }
}

(async () => {
  // The first load reloads the page, so that the host sees a second page-load start.
  if ((await bridge.invoke("load_count")) === 1) {
    location.reload();
    return;
  }
  try {
    await report("label", bridge.label);
    await report("hashed", window.hashedRan === true);
    await report("unhashed", window.unhashedRan === true);
    let evalRan = false;
    try {
      eval("evalRan = true");
    } catch (_) {
      // refused by the policy
    }
    await report("eval", evalRan);
    await report("echo", await bridge.invoke("echo", { a: [1, "x"], b: null }));
    const reply = await bridge.invoke("echo_bytes", new Uint8Array([0, 1, 2, 250]), {
      headers: { "x-office-print-title": "T%C3%BCtle" },
    });
    await report("bytes", Array.from(new Uint8Array(reply)));
    await report("cut", await bridge.invoke("body_size", new Uint8Array(100)));
    const large = new Uint8Array(3 * 1048576 + 5);
    for (let i = 0; i < large.length; i++) large[i] = (i * 7 + 3) & 255;
    await report("large", await bridge.invoke("body_pattern", large));
    await report("failed", await failureOf(bridge.invoke("fail")));
    await report("unknown", await failureOf(bridge.invoke("no_such_command")));
    await report("acl", await failureOf(bridge.invoke("plugin:fs|remove", { path: "/" })));
    await report("version", await bridge.invoke("plugin:app|version"));
    let gotPing;
    const pinged = new Promise((resolve) => (gotPing = resolve));
    await bridge.listen("ping", (e) => gotPing(e.payload));
    await bridge.invoke("ping_me");
    await report("event", await pinged);
    const paths = await bridge.invoke("paths");
    await report("asset_inside", await loadsImage(bridge.convertFileSrc(paths.inside)));
    await report("asset_outside", await loadsImage(bridge.convertFileSrc(paths.outside)));
    await report("done", true);
  } catch (e) {
    await report("error", String(e));
  }
})();
