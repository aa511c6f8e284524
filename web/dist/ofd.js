// Open OFD: a document whose name ends in ".ofd" is handed to the document service
// (profile_service_upload, which opens it with "upload.accept") before its tab is made, so that
// one the service cannot open makes no tab and its opener learns why in plain words, with the
// service's own text beside them. Its tab shows the title, page count, what the service refused
// (the document for this window, a signature list the file lacks), permissions, the window's
// capture protection and each signature's verdict from "signature.verify"; closing the tab
// releases the window policy and sends "session.close". The words are words.js's.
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

  // Why the service could not open the bytes, in plain words.
  function why(bytes, refusal) {
    var plainWords = words.plainService(refusal);
    if (plainWords) return plainWords;
    var b = new Uint8Array(bytes);
    if (b.length === 0) return "the file is empty";
    if (b.length < 4 || b[0] !== 0x50 || b[1] !== 0x4b || b[2] !== 0x03 || b[3] !== 0x04) {
      return "the file is not an OFD package (an OFD document is a ZIP archive, and this file is not one)";
    }
    return "the document service could not open it";
  }

  // The service takes four long requests at a time (uploads and signature checks, which every
  // window with a signed document makes) and answers the next one that it is busy. That answer
  // passes once one of them ends: the request is made again, shortly and with growing pauses,
  // until `ms` have been spent waiting.
  var BUSY = "文档服务繁忙，请稍后重试";
  function whileBusy(call, ms) {
    var waited = 0, pause = 100;
    function attempt() {
      return call().catch(function (error) {
        if (plain(error).indexOf(BUSY) < 0 || waited >= ms) throw error;
        var wait = Math.min(pause, ms - waited);
        waited += wait;
        pause = Math.min(pause * 2, 1000);
        return new Promise(function (resolve) { setTimeout(resolve, wait); }).then(attempt);
      });
    }
    return attempt();
  }

  function upload(path, bytes) {
    var meta = encodeURIComponent(JSON.stringify({ kind: "document", name: basename(path) }));
    return whileBusy(function () {
      return bridge.invoke("profile_service_upload", bytes, { headers: { "x-profile-upload": meta } });
    }, 10000).catch(function (error) { throw words.withService(why(bytes, plain(error)), plain(error)); });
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
    }, 60000).then(signatures, function (error) { throw plain(error); });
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
                                        (s.claimedTime ? " · signed " + s.claimedTime : "")));
        item.appendChild(text("p", s.verdict));
        s.issues.forEach(function (issue) { item.appendChild(text("p", issue, "issue")); });
        list.appendChild(item);
      });
      card.appendChild(list);
    }
  }

  window.tarnwellOfd = {
    isOfd: function (path) { return /\.ofd$/i.test(path); },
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
                 permissions: o.permissions, window: o.window, signatures: o.signatures, notes: words.ofdNotes(o) };
      });
    },
  };
})();
