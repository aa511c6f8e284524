// The stand-in page's tab strip against a layout of its title bar: what `status` says about the
// strip is where the tabs lie on screen, also right after the strip scrolled.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { loadPage, entry, settle } = require("./page.js");

// The title bar in CSS pixels: the strip lies between LEFT and RIGHT, less the room of each mark
// at its ends while the mark is shown, and no wider than its style's maxWidth; Home stays at its
// left end while the document tabs, TAB wide with GAP before each, scroll under it. The strip
// scrolls within its content, as a browser clamps it, also when a mark comes or goes and the
// strip's width changes.
const LEFT = 100, RIGHT = 1300, MARK = 40, HOME = 60, TAB = 140, GAP = 2;

function layOut(page, right = RIGHT) {
  const document = page.document;
  const strip = document.getElementById("tabstrip");
  const shown = (id) => !document.getElementById(id).hidden;
  const edges = () => {
    const from = LEFT + (shown("more-before") ? MARK : 0);
    const room = right - (shown("more-after") ? MARK : 0) - from;
    const most = strip.style.maxWidth ? parseFloat(strip.style.maxWidth) : Infinity;
    return { from, to: from + Math.min(room, most) };
  };
  const documentTabs = () => strip.querySelectorAll("button.tab").filter((b) => b.dataset.tab !== "home");
  const content = () => HOME + documentTabs().length * (GAP + TAB);
  const clamp = (x) => Math.min(Math.max(0, x), Math.max(0, content() - (edges().to - edges().from)));
  let scrolled = 0;
  Object.defineProperty(strip, "scrollLeft", { get: () => clamp(scrolled), set: (x) => { scrolled = clamp(x); } });
  Object.defineProperty(strip, "scrollWidth", { get: () => content() });
  Object.defineProperty(strip, "clientWidth", { get: () => edges().to - edges().from });
  const box = (left, width) => ({ left, right: left + width, top: 6, bottom: 36, width, height: 30 });
  document.layout = (element) => {
    const { from, to } = edges();
    if (element === strip) return box(from, to - from);
    if (!element.classList.contains("tab")) return null;
    if (element.dataset.tab === "home") return box(from, HOME);
    return box(from + HOME + GAP + documentTabs().indexOf(element) * (GAP + TAB) - strip.scrollLeft, TAB);
  };
  const proto = Object.getPrototypeOf(strip);
  if (!proto.laidOut) {
    const unlaid = proto.getBoundingClientRect;
    proto.getBoundingClientRect = function () {
      return (this.ownerDocument.layout && this.ownerDocument.layout(this)) || unlaid.call(this);
    };
    proto.laidOut = true;
  }
  return strip;
}

async function status(page) {
  const request = page.request("status");
  await settle();
  return request.answer().data.strip;
}

// The wheel moves the strip at once; the page hears of it with the browser's "scroll" event,
// which comes later, before the next frame is drawn. `status` asked in between tells where the
// tabs lie in that frame, and with which marks.
test("status tells where the strip's tabs lie right after the wheel scrolled it", async () => {
  const tabs = Array.from({ length: 16 }, (_, i) => entry("document-" + (i + 1), "T" + (i + 1)));
  // active tab, wheel, the tab at the end the wheel goes to, the mark that is left
  const cases = [["T1", 100000, "T16", "before"], ["T16", -100000, "T1", "after"]];
  for (const [active, wheel, reached, mark] of cases) {
    const page = await loadPage({ label: "document-1" });
    const strip = layOut(page);
    await page.publish({ activeId: active, tabs });
    strip.dispatchEvent({ type: "wheel", deltaY: wheel, deltaX: 0 });
    const early = await status(page);
    strip.dispatchEvent({ type: "scroll" });
    const late = await status(page);
    assert.deepEqual(early, late, "scrolled towards " + reached);
    assert.equal(late.tabs.find((t) => t.tab === reached).inView, true);
    // The mark that is left counts the tabs out of view.
    assert.equal(late.beyond[mark === "before" ? "after" : "before"], 0);
    assert.equal(late.beyond[mark], late.tabs.filter((t) => !t.inView).length);
    assert.ok(late.beyond[mark] > 0);
  }
});

// The strip's document tabs `tabs` of 16 after a status request: each tab's box, Home's right end
// and the strip's right end, as the page reports them and as the layout has them.
function sixteen(prefix = "T") {
  return Array.from({ length: 16 }, (_, i) => entry("document-" + (i + 1), prefix + (i + 1)));
}

// Home stays in place while the tabs scroll under it: a tab half under it would read as part of
// Home ("Home" and "quar…v15.docx ×" as one tab), and a mark counting it would count a tab whose
// label can still be read. The strip shows whole tabs only, however far the wheel turns and
// however wide the window is.
test("the strip scrolls by whole tabs: none lies half under Home, and the marks count the tabs out of sight", async () => {
  // the title bar's right end, the wheel turns in a row, the tabs out of sight before after each
  const cases = [
    [1280, [40], [1]], [1280, [40, 40, 40], [1, 2, 3]], [1280, [53, 120], [1, 4]], [1280, [7, 7, 7], [0, 0, 1]],
    [1300, [100000, -40], [null, null]], [1111, [40, 100000], [1, null]],
  ];
  for (const [right, turns, expected] of cases) {
    const label = JSON.stringify([right, turns]);
    const page = await loadPage({ label: "document-1" });
    const strip = layOut(page, right);
    await page.publish({ activeId: "T1", tabs: sixteen() });
    for (let i = 0; i < turns.length; i++) {
      strip.dispatchEvent({ type: "wheel", deltaY: turns[i], deltaX: 0 });
      strip.dispatchEvent({ type: "scroll" });
      const s = await status(page);
      const home = s.tabs.find((t) => t.tab === "home").box;
      const homeRight = home[0] + home[2];
      const stripRight = strip.getBoundingClientRect().right;
      const documents = s.tabs.filter((t) => t.tab !== "home");
      const before = documents.filter((t) => t.box[0] + t.box[2] <= homeRight);
      const after = documents.filter((t) => t.box[0] >= stripRight);
      for (const t of documents) {
        assert.ok(t.inView || before.includes(t) || after.includes(t), label + ": " + t.tab + " lies half in view at " + t.box);
      }
      assert.equal(before.length + after.length, documents.filter((t) => !t.inView).length, label);
      assert.deepEqual(s.beyond, { before: before.length, after: after.length }, label);
      if (expected[i] !== null) assert.equal(s.beyond.before, expected[i], label + " after turn " + i);
      // The first tab in view lies right beside Home.
      const first = documents.find((t) => t.inView);
      assert.ok(first.box[0] - homeRight >= 0 && first.box[0] - homeRight <= GAP + 1, label + ": " + first.box);
    }
    // At the end of the strip, too, the last tab is whole beside the strip's end.
    const last = (await status(page)).tabs.find((t) => t.tab === "T16");
    if (turns[turns.length - 1] === 100000) assert.equal(last.inView, true, label);
  }
});

// Two documents of one name in two folders read apart: each label adds the shortest end of its
// folder that no other one shares; the tooltip stays the full path.
test("documents of one name in two folders go by the part of their folder that tells them apart", async () => {
  const paths = ["/home/ann/left/report.docx", "/home/bob/left/report.docx", "/home/ann/right/report.docx",
                 "/home/ann/notes.txt"];
  const page = await loadPage({ label: "document-1" });
  await page.publish({
    activeId: "T1",
    tabs: paths.map((path, i) => entry("document-" + (i + 1), "T" + (i + 1), { path, name: path.split("/").pop() })),
  });
  const s = await status(page);
  const labels = s.tabs.filter((t) => t.tab !== "home").map((t) => [t.label, t.tooltip]);
  assert.deepEqual(labels, [["ann/left/report.docx", paths[0]], ["bob/left/report.docx", paths[1]],
                            ["right/report.docx", paths[2]], ["notes.txt", paths[3]]]);
});

// A text a fraction of a pixel too wide for its tab is cut a second time by the browser
// ("ofdr…c1File.…"), while the element's whole-pixel widths say that it fits. Each label `status`
// reports is drawn whole: its width as laid out fits its tab.
test("status reports each label as it is drawn: whole, to the fraction of a pixel", async () => {
  // The label's room in a tab and the width of one character, in fractional CSS pixels; the
  // element's own widths are whole pixels, as a browser gives them.
  const ROOM = 100.6;
  for (const CH of [7.2, 7.18, 6.71, 8.4]) {
    const page = await loadPage({ label: "document-1" });
    const strip = layOut(page);
    const document = page.document;
    const laid = document.layout;
    const width = (element) => Array.from(element.textContent).length * CH;
    document.layout = (element) => {
      if (element.contents) return { left: 0, top: 0, right: width(element.contents), bottom: 0, width: width(element.contents), height: 18 };
      if (element.className === "label") return { left: 0, top: 0, right: ROOM, bottom: 0, width: ROOM, height: 18 };
      return laid(element);
    };
    const created = document.createElement.bind(document);
    document.createElement = (tag) => {
      const element = created(tag);
      if (tag === "span") {
        Object.defineProperty(element, "clientWidth", { get: () => (element.className === "label" ? Math.round(ROOM) : 0) });
        Object.defineProperty(element, "scrollWidth", {
          get: () => (element.className === "label" ? Math.max(Math.round(ROOM), Math.round(width(element))) : 0),
        });
      }
      return element;
    };
    const names = Array.from({ length: 16 }, (_, i) => `ofdrw-helloworld-${String(i + 1).padStart(2, "0")}-c1File.ofd`);
    await page.publish({
      activeId: "T16",
      tabs: names.map((name, i) => entry("document-" + (i + 1), "T" + (i + 1), { name, path: "/docs/" + name })),
    });
    const s = await status(page);
    for (const t of s.tabs.filter((tab) => tab.tab !== "home")) {
      const drawn = Array.from(t.label).length * CH;
      assert.ok(drawn <= ROOM, `${CH}: "${t.label}" is ${drawn} wide in ${ROOM}: the browser cuts it again`);
      assert.match(t.label, /…/, `${CH}: ${t.label}`);
    }
    assert.equal(new Set(s.tabs.map((t) => t.label)).size, 17, CH + ": " + s.tabs.map((t) => t.label).join(" | "));
  }
});
