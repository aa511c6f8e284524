// The stand-in page's tab strip against a layout of its title bar: what `status` says about the
// strip is where the tabs lie on screen, also right after the strip scrolled.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { loadPage, entry, settle } = require("./page.js");

// The title bar in CSS pixels: the strip lies between LEFT and RIGHT, less the room of each mark
// at its ends while the mark is shown; Home stays at its left end while the document tabs,
// TAB wide with GAP before each, scroll under it. The strip scrolls within its content, as a
// browser clamps it, also when a mark comes or goes and the strip's width changes.
const LEFT = 100, RIGHT = 1300, MARK = 40, HOME = 60, TAB = 140, GAP = 2;

function layOut(page) {
  const document = page.document;
  const strip = document.getElementById("tabstrip");
  const shown = (id) => !document.getElementById(id).hidden;
  const edges = () => ({ from: LEFT + (shown("more-before") ? MARK : 0), to: RIGHT - (shown("more-after") ? MARK : 0) });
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
