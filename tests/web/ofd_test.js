// The stand-in page's OFD documents against a stand-in host: a document service whose four long
// requests are all taken (by other windows' signature checks, say) answers busy, and the page
// waits for a free one instead of failing the open or the check, within the time of the request
// that asked for the open; a file that is no ZIP archive is refused from its first bytes; while
// a document is read and opened the page says so; what "status" says of an open document.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { loadPage, settle } = require("./page.js");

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

// A promise and the functions that settle it.
function deferred() {
  let resolve, reject;
  const promise = new Promise((yes, no) => { resolve = yes; reject = no; });
  return { promise, resolve, reject };
}

test("an open whose upload outlasts the request's time fails in time, and a document opened after all is let go", async () => {
  const upload = deferred();
  const page = await ofdPage(0, 0, "main", { profile_service_upload: () => upload.promise });
  const open = page.request("open", { path: "/docs/a.ofd" }, 15000);
  // The answer must reach the host before the request expires (3 s are kept for that).
  await page.advance(11999);
  assert.equal(open.answer(), undefined);
  await page.advance(1);
  assert.deepEqual(open.answer().error, {
    code: "OpenFailed",
    message: "Could not open /docs/a.ofd: the document service had not opened it when the time of the request ran " +
             "out; no tab was made for it",
  });
  // The service opens it after all: the page lets it go and makes no tab.
  upload.resolve(OFD);
  await page.advance(60000);
  assert.deepEqual(page.invoked("open_native_tab"), []);
  assert.deepEqual(page.invoked("profile_service_window_policy"), [{ documentId: "doc-1", documentIndex: 0, release: true }]);
  assert.deepEqual(page.invoked("profile_service_call"), [{ method: "session.close", params: { documentId: "doc-1" } }]);
});

test("an open whose file takes longer to read than the request allows fails in time, and nothing is uploaded", async () => {
  const read = deferred();
  const page = await ofdPage(0, 0, "main", { "plugin:fs|read_file": () => read.promise });
  const open = page.request("open", { path: "/docs/a.ofd" }, 15000);
  await page.advance(11999);
  assert.equal(open.answer(), undefined);
  await page.advance(1);
  assert.deepEqual(open.answer().error, {
    code: "OpenFailed",
    message: "Could not open /docs/a.ofd: the file had not been read when the time of the request ran out; no tab " +
             "was made for it",
  });
  read.resolve(new Uint8Array([0x50, 0x4b, 3, 4]).buffer);
  await page.advance(60000);
  assert.deepEqual(page.invoked("profile_service_upload"), []);
  assert.deepEqual(page.invoked("open_native_tab"), []);
});

test("the ten seconds of waiting for a busy service count the attempts too", async () => {
  // Each attempt takes a second before the service answers busy.
  let attempts = 0;
  const page = await ofdPage(0, 0, "main", {
    profile_service_upload: (args, p) => new Promise((resolve, reject) => {
      attempts++;
      p.clock.setTimeout(() => reject(BUSY), 1000);
    }),
  });
  const open = page.request("open", { path: "/docs/a.ofd" }, 15000);
  await page.advance(9999);
  assert.equal(open.answer(), undefined);
  await page.advance(1000);
  assert.equal(open.answer().error.code, "OpenFailed");
  assert.match(open.answer().error.message, /stayed busy with other documents/);
  assert.ok(attempts <= 8, attempts + " attempts");
  assert.deepEqual(page.invoked("open_native_tab"), []);
});

test("a file whose first bytes are no ZIP archive's is refused without being read whole or uploaded", async () => {
  const notZip = "the file is not an OFD package (an OFD document is a ZIP archive, and this file is not one) " +
                 "(document service: Not a zip archive)";
  // first bytes, size, what the open says (null: it opens), whether the file is read whole and
  // uploaded, what the service answers
  const cases = [
    [[0x13, 0x9f, 0x50, 0x4b, 0x03, 0x04], 60 * 1048576, notZip, false],
    [[0x50, 0x4b], 2, notZip, false],
    [[0x50, 0x4b, 0x03], 3, notZip, false],
    [Array.from("%PDF-1.7"), 1024, notZip, false],
    // An archive without entries begins with its end record: it holds no OFD package either.
    [[0x50, 0x4b, 0x05, 0x06, 0, 0], 22, notZip, false],
    // A ZIP archive goes to the service; so does an empty file, refused with its own reason.
    [[0x50, 0x4b, 0x03, 0x04, 0, 0], 40 * 1048576, null, true, OFD],
    // So does one marked as written to be split but in one piece: its first entry follows the mark.
    [[0x50, 0x4b, 0x07, 0x08, 0x50, 0x4b, 0x03, 0x04, 0], 1024, null, true, OFD],
    [[0x50, 0x4b, 0x30, 0x30, 0x50, 0x4b, 0x03, 0x04, 0], 1024, null, true, OFD],
    [[0x50, 0x4b, 0x07, 0x08, 0x13, 0x4b, 0x03, 0x04], 1024, notZip, false],
    [[0x50, 0x4b, 0x07, 0x08, 0x50, 0x4b, 0x03], 7, notZip, false],
    [[], 0, "the file is empty (document service: Zip archive inconsistent)", true, "Zip archive inconsistent"],
    // What only begins as one is refused by the service, in the same words.
    [[0x50, 0x4b, 0x03, 0x04, 0x13], 5, notZip, true, "Not a zip archive"],
  ];
  for (const [first, size, says, whole, answer] of cases) {
    const bytes = new Uint8Array(first.map((b) => (typeof b === "string" ? b.charCodeAt(0) : b)));
    const label = JSON.stringify(first);
    const page = await ofdPage(0, 0, "main", {
      "plugin:fs|stat": () => ({ isFile: true, isDirectory: false, size }),
      "plugin:fs|read_file": () => bytes.buffer,
      profile_service_upload: () => {
        if (typeof answer === "string") throw answer;
        return answer;
      },
    });
    const open = page.request("open", { path: "/docs/a.ofd" });
    await page.advance(100);
    if (says === null) {
      assert.equal(open.answer().ok, true, label + " " + JSON.stringify(open.answer()));
    } else {
      assert.deepEqual(open.answer().error, { code: "OpenFailed", message: "Could not open /docs/a.ofd: " + says }, label);
    }
    assert.equal(page.invoked("plugin:fs|read_file").length, whole ? 1 : 0, label);
    assert.equal(page.invoked("profile_service_upload").length, whole ? 1 : 0, label);
    // What was opened to look at the first bytes is closed again.
    assert.equal(page.invoked("plugin:resources|close").length, page.invoked("plugin:fs|open").length, label);
  }
});

test("while an OFD document is read and opened, its card says so and status says busy", async () => {
  const read = deferred();
  const upload = deferred();
  let busyAnswers = 1;
  const page = await ofdPage(0, 0, "main", {
    "plugin:fs|read_file": () => read.promise,
    profile_service_upload: () => {
      if (busyAnswers-- > 0) throw BUSY;
      return upload.promise;
    },
  });
  const card = page.document.getElementById("ofd-opening");
  const status = async () => {
    const s = page.request("status");
    await settle();
    return s.answer().data;
  };
  assert.equal(card.hidden, true);
  assert.equal((await status()).busy, false);

  const open = page.request("open", { path: "/docs/big report.ofd" });
  await settle();
  // What the card and status say, and what happens next: the file is read, the service answers
  // busy, its pause ends, the service opens the document.
  const steps = [
    ["Opening big report.ofd: reading the file…", "reading",
     () => read.resolve(new Uint8Array([0x50, 0x4b, 3, 4]).buffer)],
    ["Opening big report.ofd: the document service is busy with other documents; waiting for it…", "waiting",
     () => page.advance(100)],
    ["Opening big report.ofd: the document service is opening it…", "opening", () => upload.resolve(OFD)],
  ];
  for (const [says, state, next] of steps) {
    assert.equal(card.hidden, false, state);
    assert.equal(card.textContent, says, state);
    const s = await status();
    assert.equal(s.busy, true, state);
    assert.deepEqual(s.opening, [{ path: "/docs/big report.ofd", state }]);
    await next();
    await settle();
  }
  assert.equal(open.answer().ok, true, JSON.stringify(open.answer()));
  assert.equal(card.hidden, true);
  const after = await status();
  assert.equal(after.busy, false);
  assert.deepEqual(after.opening, []);
});

test("status says where the signature check stands, why a window was refused, and the card shows signing times", async () => {
  const check = deferred();
  const signature = { id: "s1", format: "SES v4", provider: "maker", claimedTime: "20201004072855.302Z",
                      integrity: "valid", cryptographicValidity: "valid", trust: "trusted", signers: [], issues: [],
                      timestamp: null };
  const page = await ofdPage(0, 0, "document-1", {
    take_native_tab_open: () => ({ payload: { tabId: "T", path: "/docs/a.ofd", ofd: OFD,
                                              stripItem: { label: "a.ofd", kind: "ofd" } } }),
    complete_native_tab_open: () => null,
    profile_service_window_policy: () => { throw "文档不在允许访问的有效期内"; },
    profile_service_call: () => check.promise,
  });
  const told = () => page.invoked("native_tab_metadata").pop().document;
  await page.publish({ activeId: "T", tabs: [{ window: "document-1", document: told() }] });
  // The window draws its document on screen, completes its open and checks the signatures.
  await page.advance(100);
  assert.equal(page.invoked("complete_native_tab_open").length, 1);
  const status = async () => {
    const s = page.request("status");
    await settle();
    return s.answer().data.ofd[0];
  };
  let o = await status();
  assert.equal(o.signatureCheck, "running");
  assert.equal(o.signatures, null);
  assert.deepEqual(o.window, { error: "文档不在允许访问的有效期内",
                               reason: "the document may be opened only within its validity period, and that period " +
                                       "is not now" });

  check.resolve({ signatures: [signature] });
  await settle();
  await page.publish({ activeId: "T", tabs: [{ window: "document-1", document: told() }] });
  o = await status();
  assert.equal(o.signatureCheck, "done");
  assert.equal(o.signatures[0].claimedTime, "20201004072855.302Z", "status keeps the value as the signature states it");
  const card = page.document.getElementById("ofd");
  assert.match(card.textContent, /Signature s1 · SES v4 · maker · signed 2020-10-04 07:28:55\.302 UTC/);

  // A check that could not be made, and a document without signatures.
  for (const [signatures, state] of [[{ error: "trust store unreadable" }, "failed"], [[], "done"]]) {
    const doc = Object.assign({}, told(), { ofd: Object.assign({}, told().ofd, { signatures }) });
    await page.publish({ activeId: "T", tabs: [{ window: "document-1", document: doc }] });
    assert.equal((await status()).signatureCheck, state, JSON.stringify(signatures));
  }
});

test("an open that reaches the page with its request nearly expired makes no tab after the request has expired", async () => {
  // The host waited for the page to declare itself: 800 ms of the request are left.
  const upload = deferred();
  const page = await ofdPage(0, 0, "main", { profile_service_upload: () => upload.promise });
  const open = page.request("open", { path: "/docs/a.ofd" }, 800);
  await page.advance(799);
  assert.equal(open.answer() && open.answer().error.code, "OpenFailed", "answered before the request expired");
  // The service opens the document after the request has expired: no tab is made for it.
  await page.advance(100);
  upload.resolve(OFD);
  await page.advance(60000);
  assert.deepEqual(page.invoked("open_native_tab"), []);
  assert.deepEqual(page.invoked("profile_service_call"), [{ method: "session.close", params: { documentId: "doc-1" } }]);
});
