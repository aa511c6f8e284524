// Open OFD: a document whose name ends in ".ofd" is handed to the document service
// (profile_service_upload, which opens it with "upload.accept") before its tab is made, so that
// one the service cannot open makes no tab and its opener learns why in plain words, with the
// service's own text beside them. A file whose first bytes show that it is no ZIP archive is
// refused before it is read whole. While a document is read and opened, a card on the opener's
// page says so (and "status" says busy). Its tab shows the title, page count, what the service
// refused (the document for this window, a signature list the file lacks), permissions, the
// window's capture protection and each signature's verdict from "signature.verify"; closing the
// tab releases the window policy and sends "session.close". The words are words.js's.
(function () {
  "use strict";
  var bridge = window.__BRIDGE__;
  var words = window.tarnwellWords;
  if (!bridge || !words) return;

  function text(tag, content, className) {
    var element = document.createElement(tag);
    element.textContent = content;
    if (className) element.className = className;
    return element;
  }
  function plain(error) {
    return typeof error === "string" ? error : (error && error.message) || JSON.stringify(error);
  }
  function basename(path) { return path.split(/[\\/]/).pop(); }
  function yesNo(value) { return value ? "yes" : "no"; }
  function day(seconds) { return new Date(seconds * 1000).toISOString().slice(0, 10); }

  function permissions(policy) {
    var parts = ["edit " + yesNo(policy.edit), "export " + yesNo(policy.export), "sign " + yesNo(policy.sign),
                 "annotate " + yesNo(policy.annotate),
                 "print " + (policy.print ? (policy.copies === null ? "yes" : policy.copies + " copies") : "no"),
                 "screen capture " + yesNo(policy.printScreen)];
    if (policy.validFrom !== null || policy.validUntil !== null) {
      parts.push("valid " + (policy.validFrom === null ? "…" : day(policy.validFrom)) + " to " +
                 (policy.validUntil === null ? "…" : day(policy.validUntil)));
    }
    return parts.join(", ");
  }

  // An OFD package is a ZIP archive that begins with its first entry ("PK\3\4"), or with the four
  // bytes that mark an archive written to be split that fits in one piece ("PK\7\8" or "PK00")
  // and its first entry after them: the service opens both. The page refuses anything else from
  // its first bytes; of that, the service would open only an archive with other bytes in front
  // (a program that unpacks it), which no OFD document is.
  function zipStart(b) {
    function entryAt(at) {
      return b.length >= at + 4 && b[at] === 0x50 && b[at + 1] === 0x4b && b[at + 2] === 0x03 && b[at + 3] === 0x04;
    }
    var marked = b.length >= 4 && b[0] === 0x50 && b[1] === 0x4b &&
                 ((b[2] === 0x07 && b[3] === 0x08) || (b[2] === 0x30 && b[3] === 0x30));
    return entryAt(0) || (marked && entryAt(4));
  }
  var NOT_ZIP = "the file is not an OFD package (an OFD document is a ZIP archive, and this file is not one)";
  // What the document service answers for bytes that are not a ZIP archive.
  var SERVICE_NOT_ZIP = "Not a zip archive";

  // Why the service could not open the bytes, in plain words.
  function why(bytes, refusal) {
    var plainWords = words.plainService(refusal);
    if (plainWords) return plainWords;
    var b = new Uint8Array(bytes);
    if (b.length === 0) return "the file is empty";
    if (!zipStart(b) || refusal === SERVICE_NOT_ZIP) return NOT_ZIP;
    return "the document service could not open it";
  }

  // The OFD documents this page is reading or handing to the service, before their tabs exist:
  // {path, state}, state "reading" (the page reads the file), "waiting" (the service is busy)
  // or "opening" (the service opens it). A card for each shows on the page.
  var pending = [];
  var stateWords = { reading: "reading the file…",
                     waiting: "the document service is busy with other documents; waiting for it…",
                     opening: "the document service is opening it…" };
  function drawPending() {
    var cards = document.getElementById("ofd-opening");
    if (!cards) return;
    cards.textContent = "";
    cards.hidden = pending.length === 0;
    pending.forEach(function (p) {
      cards.appendChild(text("p", "Opening " + basename(p.path) + ": " + stateWords[p.state]));
    });
  }
  function begin(path, state) {
    var entry = { path: path, state: state };
    pending.push(entry);
    drawPending();
    return {
      set: function (next) { if (entry.state !== next) { entry.state = next; drawPending(); } },
      end: function () {
        var at = pending.indexOf(entry);
        if (at >= 0) { pending.splice(at, 1); drawPending(); }
      },
    };
  }

  // The first `count` bytes of the file at `path` (fewer when it is shorter).
  function firstBytes(path, count) {
    return bridge.invoke("plugin:fs|open", { path: path, read: true }).then(function (rid) {
      var shut = function () {
        return bridge.invoke("plugin:resources|close", { rid: rid }).catch(function () { return null; });
      };
      return bridge.invoke("plugin:fs|read", { rid: rid, len: count }).then(function (bytes) {
        return shut().then(function () { return new Uint8Array(bytes); });
      }, function (error) {
        return shut().then(function () { throw error; });
      });
    });
  }

  // Work that went on after its request's time ran out, until what it brings has been dealt with.
  var late = [];

  // `work`, or, when it has not settled by the time `until` (as Date.now() counts; 0 for none),
  // a rejection with `lateWhy`; `abandoned` gets what the work brings after that.
  function within(work, until, lateWhy, abandoned) {
    if (!until) return work;
    return new Promise(function (resolve, reject) {
      var timer = setTimeout(function () {
        timer = null;
        reject(lateWhy);
        var ended = work.then(abandoned, function () { return null; }).then(ignore, ignore);
        late.push(ended);
        ended.then(function () { late.splice(late.indexOf(ended), 1); });
      }, until - Date.now());
      work.then(function (value) {
        if (timer === null) return;
        clearTimeout(timer);
        resolve(value);
      }, function (error) {
        if (timer === null) return;
        clearTimeout(timer);
        reject(error);
      });
    });
  }
  function ignore() { return null; }

  var READ_LATE = "the file had not been read when the time of the request ran out; no tab was made for it";

  // Resolves with the bytes of the OFD document at `path`, or rejects with why it cannot be
  // opened, in plain words; by the time `until` (0 for none) at the latest. A file whose first
  // bytes are no ZIP archive's is refused as the service refuses it, without being read whole.
  function read(path, until) {
    if (until && Date.now() >= until) return Promise.reject(READ_LATE);
    var card = begin(path, "reading");
    var bytes = firstBytes(path, 8).then(function (b) {
      if (b.length > 0 && !zipStart(b)) throw { refused: words.withService(NOT_ZIP, SERVICE_NOT_ZIP) };
      return bridge.invoke("plugin:fs|read_file", { path: path });
    }).catch(function (error) {
      throw error && error.refused ? error.refused : "the file could not be read (" + plain(error) + ")";
    });
    var answered = within(bytes, until, READ_LATE, ignore);
    answered.then(card.end, card.end);
    return answered;
  }

  function sleep(ms) { return new Promise(function (resolve) { setTimeout(resolve, ms); }); }

  // The service takes four long requests at a time (uploads and signature checks, which every
  // window with a signed document makes) and answers the next one that it is busy. That answer
  // passes once one of them ends: the request is made again, shortly and with growing pauses,
  // until the time `until` (as Date.now() counts), attempts included. `waiting(on)` hears when
  // the pauses begin and end.
  var BUSY = "文档服务繁忙，请稍后重试";
  function whileBusy(call, until, waiting) {
    var pause = 100;
    function attempt() {
      return call().catch(function (error) {
        var left = until - Date.now();
        if (plain(error).indexOf(BUSY) < 0 || left <= 0) throw error;
        var wait = Math.min(pause, left);
        pause = Math.min(pause * 2, 1000);
        if (waiting) waiting(true);
        return sleep(wait).then(function () {
          if (waiting) waiting(false);
          return attempt();
        });
      });
    }
    return attempt();
  }

  // How long an open waits for a busy service.
  var WAIT_MS = 10000;
  // What the last attempt to open a document is given before the request's time runs out.
  var LAST_ATTEMPT_MS = 1000;
  var LATE = "the document service had not opened it when the time of the request ran out; no tab was made for it";

  // Hands the bytes of the document at `path` to the service; resolves with what the service
  // answered, or rejects with why it cannot be opened. An open of a request that must be
  // answered by `until` (as Date.now() counts; 0 for none) rejects then at the latest: a
  // document that the service opens after that time is let go, and no tab is made for it.
  function upload(path, bytes, until) {
    var meta = encodeURIComponent(JSON.stringify({ kind: "document", name: basename(path) }));
    if (until && Date.now() >= until) return Promise.reject(LATE);
    var card = begin(path, "opening");
    var waitUntil = Date.now() + WAIT_MS;
    if (until) waitUntil = Math.min(waitUntil, until - LAST_ATTEMPT_MS);
    var attempts = whileBusy(function () {
      return bridge.invoke("profile_service_upload", bytes, { headers: { "x-profile-upload": meta } });
    }, waitUntil, function (on) { card.set(on ? "waiting" : "opening"); });
    var opened = attempts.catch(function (error) { throw words.withService(why(bytes, plain(error)), plain(error)); });
    var answered = within(opened, until, LATE, function (info) { return release(info.id); });
    answered.then(card.end, card.end);
    return answered;
  }

  // The report of "signature.verify", kept as what a person and an agent need of it.
  function signatures(report) {
    return (report.signatures || []).map(function (s) {
      return { id: s.id, format: s.format, provider: s.provider, claimedTime: s.claimedTime, integrity: s.integrity,
               cryptographicValidity: s.cryptographicValidity, trust: s.trust,
               timestamp: s.timestamp ? s.timestamp.status : null, issues: s.issues || [],
               verdict: words.verdict(s) };
    });
  }

  var verifications = 0;
  function verify(id) {
    var job = "verify-" + bridge.label + "-" + (++verifications) + "-" + Date.now();
    return whileBusy(function () {
      return bridge.invoke("profile_service_call", { method: "signature.verify", params: { documentId: id, jobId: job } });
    }, Date.now() + 60000).then(signatures, function (error) { throw plain(error); });
  }

  function windowPolicy(id) {
    return bridge.invoke("profile_service_window_policy", { documentId: id, documentIndex: 0, release: false });
  }

  // Lets the document go; never fails.
  function release(id) {
    return bridge.invoke("profile_service_window_policy", { documentId: id, documentIndex: 0, release: true })
      .catch(function () { return null; })
      .then(function () {
        return bridge.invoke("profile_service_call", { method: "session.close", params: { documentId: id } });
      })
      .catch(function () { return null; });
  }

  // What the tab keeps of the service's answer to the upload.
  function describe(info) {
    var doc = info.documents && info.documents[0];
    return { id: info.id, title: doc ? doc.title || info.name : info.name, pages: doc ? doc.pageIds.length : 0,
             documents: (info.documents || []).length, permissions: doc ? doc.policy : null, window: null,
             signatures: null };
  }

  // Draws the card of `doc` (this window's document) into the document view; null clears it.
  function show(doc) {
    var card = document.getElementById("ofd");
    card.textContent = "";
    var o = doc && doc.ofd;
    card.hidden = !o;
    if (!o) return;
    card.appendChild(text("h3", o.title));
    card.appendChild(text("p", o.pages + (o.pages === 1 ? " page" : " pages") + " · " + o.documents +
                               " document(s) in " + basename(doc.path)));
    words.ofdNotes(o).forEach(function (n) { card.appendChild(text("p", n.text, "ofd-" + n.level)); });
    if (o.permissions) card.appendChild(text("p", "Permissions: " + permissions(o.permissions)));
    if (o.window && o.window.captureProtection) {
      card.appendChild(text("p", "Screen-capture protection: " + o.window.captureProtection +
                                 (o.window.protectedRequested ? " (the document asks for it)" : " (not asked for)")));
    }
    // Signatures that could not be checked are said among the notes above.
    if (o.signatures === null) {
      card.appendChild(text("p", "Checking signatures…"));
    } else if (o.signatures.error) {
      return;
    } else if (o.signatures.length === 0) {
      card.appendChild(text("p", "Not signed."));
    } else {
      var list = document.createElement("ul");
      list.className = "signatures";
      o.signatures.forEach(function (s) {
        var item = document.createElement("li");
        item.className = /^Valid/.test(s.verdict) ? "good" : /^Not valid/.test(s.verdict) ? "bad" : "doubtful";
        item.appendChild(text("strong", "Signature " + (s.id || "(no id)") + " · " + s.format +
                                        (s.provider ? " · " + s.provider : "") +
                                        (s.claimedTime ? " · signed " + words.signingTime(s.claimedTime) : "")));
        item.appendChild(text("p", s.verdict));
        s.issues.forEach(function (issue) { item.appendChild(text("p", issue, "issue")); });
        list.appendChild(item);
      });
      card.appendChild(list);
    }
  }

  // What "status" says of the signature check: "running" until the service has answered (the
  // signatures are null meanwhile), "done" with the verdicts (an empty list for a document
  // without signatures), "failed" when the check could not be made (its error among the notes).
  function signatureCheck(list) {
    return list === null || list === undefined ? "running" : Array.isArray(list) ? "done" : "failed";
  }

  // The window's answer for "status": a refusal carries its plain words beside the service's text.
  function windowState(w) {
    if (!w || !w.error) return w;
    var told = {};
    for (var key in w) told[key] = w[key];
    told.reason = words.plainService(w.error) || "the document service refused this document for this window";
    return told;
  }

  window.tarnwellOfd = {
    isOfd: function (path) { return /\.ofd$/i.test(path); },
    read: read,
    upload: upload,
    describe: describe,
    windowPolicy: windowPolicy,
    verify: verify,
    release: release,
    show: show,
    // What the page shows of the OFD documents of the strip, for its answer to "status".
    summary: function (tabs) {
      return tabs.filter(function (t) { return t.document && t.document.ofd; }).map(function (t) {
        var o = t.document.ofd;
        return { tab: t.document.tab, path: t.document.path, error: null, title: o.title, pages: o.pages,
                 permissions: o.permissions, window: windowState(o.window),
                 signatureCheck: signatureCheck(o.signatures), signatures: o.signatures, notes: words.ofdNotes(o) };
      });
    },
    // Resolves once the documents that the service opened after their request's time ran out have
    // been let go: a window waits for it before it goes.
    settled: function settled() {
      return late.length > 0 ? Promise.all(late.slice()).then(settled) : Promise.resolve();
    },
    // Whether OFD documents are being read or opened, and which: {path, state} each.
    busy: function () { return pending.length > 0; },
    opening: function () { return pending.map(function (p) { return { path: p.path, state: p.state }; }); },
  };
})();
