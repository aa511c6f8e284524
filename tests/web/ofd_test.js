// The stand-in page's OFD documents against a stand-in host: a document service whose four long
// requests are all taken (by other windows' signature checks, say) answers busy, and the page
// waits for a free one instead of failing the open or the check.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { loadPage } = require("./page.js");

const BUSY = "文档服务繁忙，请稍后重试";

// A page whose host opens `/docs/*.ofd`, and whose service answers busy to the first
// `busyUploads` uploads and the first `busyChecks` signature checks. `more` adds to the host.
async function ofdPage(busyUploads, busyChecks, label = "main", more = {}) {
  return loadPage({
    label,
    host: Object.assign({
      "plugin:fs|stat": () => ({ isFile: true, isDirectory: false, size: 4 }),
      "plugin:fs|read_file": () => new Uint8Array([0x50, 0x4b, 3, 4]).buffer,
      profile_service_upload: () => {
        if (busyUploads-- > 0) throw BUSY;
        return OFD;
      },
      profile_service_window_policy: () => null,
      profile_service_call: (args) => {
        if (args.method === "signature.verify" && busyChecks-- > 0) throw BUSY;
        return { signatures: [] };
      },
      open_native_tab: (args) => ({ tab: args.payload.tabId }),
    }, more),
  });
}
const OFD = { id: "doc-1", name: "a.ofd", documents: [{ title: "A", pageIds: ["p"], policy: null }] };

test("an upload answered busy is made again once the service has room, and the open succeeds", async () => {
  const page = await ofdPage(3, 0);
  const open = page.request("open", { path: "/docs/a.ofd" });
  await page.advance(100);
  assert.equal(open.answer(), undefined, "answered while the service was still busy");
  await page.advance(2000);
  assert.equal(open.answer().ok, true, JSON.stringify(open.answer()));
  assert.equal(page.invoked("profile_service_upload").length, 4);
});

test("a service that stays busy fails the open in plain words after ten seconds of waiting", async () => {
  const page = await ofdPage(1000, 0);
  const open = page.request("open", { path: "/docs/a.ofd" });
  await page.advance(9000);
  assert.equal(open.answer(), undefined);
  await page.advance(1500);
  assert.deepEqual(open.answer().error, {
    code: "OpenFailed",
    message: "Could not open /docs/a.ofd: the document service stayed busy with other documents; try again in a " +
             "moment (document service: " + BUSY + ")",
  });
  assert.equal(page.invoked("open_native_tab").length, 0);
});

test("a signature check answered busy is made again, so the card gets its verdicts", async () => {
  // The window opened as the document's tab checks its signatures once it has shown it.
  const page = await ofdPage(0, 5, "document-1", {
    take_native_tab_open: () => ({ payload: { tabId: "T", path: "/docs/a.ofd", ofd: OFD,
                                              stripItem: { label: "a.ofd", kind: "ofd" } } }),
    complete_native_tab_open: () => null,
  });
  await page.advance(5000);
  const checks = page.invoked("profile_service_call").filter((c) => c.method === "signature.verify");
  assert.equal(checks.length, 6);
  // What the window last told the host of its document carries the verdicts, not the busy answer.
  const told = page.invoked("native_tab_metadata").pop();
  assert.deepEqual(told.document.ofd.signatures, []);
});
