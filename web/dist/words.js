// What the stand-in page says, apart from the page so that it can be checked without a window:
// tab labels that keep the part of a name that tells tabs apart, the document service's own
// texts in plain words (the service's text stays beside them), notes on an OFD document's card,
// and signature verdicts that say which check failed. window.tarnwellWords holds them.
(function (root) {
  "use strict";

  var ELLIPSIS = "\u2026";

  function commonPrefix(a, b) {
    var n = 0;
    while (n < a.length && n < b.length && a[n] === b[n]) n++;
    return n;
  }
  function commonSuffix(a, b) {
    var n = 0;
    while (n < a.length && n < b.length && a[a.length - 1 - n] === b[b.length - 1 - n]) n++;
    return n;
  }

  // The label of a tab named `name` in at most `max` characters, beside tabs named `others`: the
  // name when it fits; else its start, an ellipsis and its end ("ofdrw-…v4signed.ofd"), or, when
  // what tells it from the others lies in the middle, its start, that middle and its extension,
  // each cut off by an ellipsis ("ofdrw-…-0042-signed…ofd").
  function tabLabel(name, others, max) {
    var chars = Array.from(name);
    var n = chars.length;
    if (n <= max) return name;
    if (max < 3) return chars.slice(0, Math.max(max - 1, 0)).join("") + ELLIPSIS;
    // [from, to): the characters in which it differs from the name most like it.
    var from = 0, to = n;
    (others || []).forEach(function (other) {
      if (other === name) return;
      var o = Array.from(other);
      from = Math.max(from, commonPrefix(chars, o));
      to = Math.min(to, n - commonSuffix(chars, o));
    });
    if (to <= from) to = Math.min(n, from + 1);
    var head = Math.min(6, Math.floor((max - 1) / 3));
    var tail = max - 1 - head;
    // The start and the end show it apart (or nothing tells it apart).
    if (from < head || n - tail < to || from === 0) {
      return chars.slice(0, head).join("") + ELLIPSIS + chars.slice(n - tail).join("");
    }
    var dot = name.lastIndexOf(".");
    var end = dot > 0 && name.length - dot <= 6 ? Array.from(name.slice(dot + 1)) : chars.slice(n - 3);
    var room = max - head - 2 - end.length;
    if (room < 3) return chars.slice(0, head).join("") + ELLIPSIS + chars.slice(from, from + max - head - 1).join("");
    var start = Math.max(head, Math.min(from - 1, to - room));
    return chars.slice(0, head).join("") + ELLIPSIS + chars.slice(start, start + room).join("") + ELLIPSIS +
           end.join("");
  }

  // The names the tabs of a strip go by, one per document {name, path}: its name, or, when
  // another document of the strip has that name too, the name behind the shortest end of its
  // folder that no other one shares ("left/report.docx" beside "right/report.docx"; the whole
  // folder when nothing shorter tells them apart).
  function tabNames(docs) {
    // A doubled separator or "." names no folder of its own; the root stays as an empty first part.
    var folders = docs.map(function (doc) {
      var parts = String(doc.path || "").split(/[\\/]/);
      parts.pop();
      return parts.filter(function (part, k) { return part === "" ? k === 0 : part !== "."; });
    });
    return docs.map(function (doc, i) {
      var name = String(doc.name);
      var rivals = [];
      docs.forEach(function (other, j) {
        if (j !== i && String(other.name) === name && String(other.path || "") !== String(doc.path || "")) {
          rivals.push(folders[j]);
        }
      });
      var mine = folders[i];
      if (rivals.length === 0 || mine.length === 0) return name;
      var end = function (parts, k) { return parts.slice(Math.max(0, parts.length - k)).join("/"); };
      for (var k = 1; k < mine.length; k++) {
        var part = end(mine, k);
        if (rivals.every(function (folder) { return end(folder, k) !== part; })) return part + "/" + name;
      }
      return mine.join("/") + "/" + name;
    });
  }

  // The document service's texts that a person meets, in plain words.
  var serviceWords = {
    "文档不在允许访问的有效期内":
      "the document may be opened only within its validity period, and that period is not now",
    "打开的 OFD 文档超过当前内存预算":
      "at most 16 OFD documents can be open at once, and together at most 512 MiB unpacked; " +
      "closing one of them helps",
    "文档服务繁忙，请稍后重试": "the document service stayed busy with other documents; try again in a moment",
  };
  function plainService(text) {
    for (var known in serviceWords) {
      if (String(text).indexOf(known) >= 0) return serviceWords[known];
    }
    return null;
  }
  function withService(words, text) { return words + " (document service: " + text + ")"; }

  // The notes on an OFD document's card, each {level: "warning" or "error", text}: a window the
  // service refused the document for, a signature list the file lacks, signatures that could not
  // be checked.
  function ofdNotes(o) {
    var notes = [];
    if (o.window && o.window.error) {
      var refused = String(o.window.error);
      var why = plainService(refused);
      notes.push({ level: "warning", text: withService("The document service refused this document for this window" +
                                                       (why ? ": " + why : ""), refused) + "." });
    }
    if (o.signatures && o.signatures.error) {
      var failed = String(o.signatures.error);
      // The only part whose absence fails the whole check is a signature list the package names.
      notes.push(/^Missing OFD part /.test(failed)
                   ? { level: "warning", text: withService("This document lists signatures that are not in the file",
                                                           failed) + "." }
                   : { level: "error", text: "The signatures could not be checked: " + failed });
    }
    return notes;
  }

  // A signature's verdict from its record of "signature.verify": whether it holds, what was
  // found of the signed parts and the signature value, and which trust check failed.
  var integrityWords = { valid: "the signed parts are unchanged",
                         invalid: "the document was changed after it was signed" };
  var cryptoWords = { valid: "the signature value matches the signer's key",
                      invalid: "the signature value does not match",
                      unsupported: "the signature value could not be checked" };
  var trustWords = { trusted: "the signer's certificate is trusted",
                     untrusted: "the signer's certificate is not trusted here",
                     unknown: "whether the signer's certificate can be trusted is unknown",
                     invalid: "the signature is not valid" };

  // What the service reports of a seal it could not read: its text after this beginning, which
  // names the part of the seal that failed.
  var SEAL_FAILED = "电子印章验证失败：";
  var sealParts = [[/validity/i, "its validity period"], [/signer list|authorized signer/i, "its list of signers"],
                   [/seal signature|BIT STRING|algorithm|certificate/i, "its maker's signature"]];

  // The seal's own checks: its validity period, its list of signers and its maker's signature.
  // The report names the one that failed only when it could not read the seal.
  function sealCheck(s) {
    var told = (s.issues || []).filter(function (issue) { return String(issue).indexOf(SEAL_FAILED) === 0; })[0];
    if (!told) {
      return "the seal did not pass its own checks, and the document service's report does not say which of them " +
             "failed (its validity period, its list of signers, or its maker's signature)";
    }
    var detail = String(told).slice(SEAL_FAILED.length);
    var part = sealParts.filter(function (p) { return p[0].test(detail); })[0];
    return withService("the seal did not pass its own checks: " + (part ? part[1] + " could not be checked"
                                                                        : "it could not be read"), told);
  }

  function failedChecks(s) {
    var found = [];
    function add(text) { if (found.indexOf(text) < 0) found.push(text); }
    if (s.sealValid === false) add(sealCheck(s));
    if (s.sealChainValid === false) add("the seal maker's certificate is not trusted");
    (s.signers || []).forEach(function (signer) {
      var detail = signer.detail ? " (" + signer.detail + ")" : "";
      if (signer.chainValid === false) add("the signer's certificate is not trusted" + detail);
      else if (signer.usageValid === false) add("the signer's certificate is not meant for signing" + detail);
      if ((signer.revocation || []).some(function (r) { return r && r.status === "revoked"; })) {
        add("a certificate of the signer was revoked");
      }
    });
    if (s.timestamp && s.timestamp.status === "invalid") {
      add("the time stamp is not valid" + (s.timestamp.detail ? " (" + s.timestamp.detail + ")" : ""));
    }
    return found;
  }

  function verdict(s) {
    var good = s.integrity === "valid" && s.cryptographicValidity === "valid" && s.trust === "trusted";
    var broken = s.integrity !== "valid" || s.cryptographicValidity === "invalid" || s.trust === "invalid";
    var parts = [integrityWords[s.integrity] || "integrity " + s.integrity,
                 cryptoWords[s.cryptographicValidity] || "signature value " + s.cryptographicValidity];
    var checks = good ? [] : failedChecks(s);
    if (checks.length) {
      parts = parts.concat(checks);
    } else if (!(s.trust === "invalid" && (s.integrity !== "valid" || s.cryptographicValidity !== "valid"))) {
      // A signature already broken by its parts or its value needs no "not valid" of its own.
      parts.push(trustWords[s.trust] || "trust " + s.trust);
    }
    return (good ? "Valid" : broken ? "Not valid" : "Unconfirmed") + ": " + parts.join("; ") + ".";
  }

  // A signing time as a signature states it ("20201010151120", "20201004072855.302Z",
  // "2020-10-10T15:11:20+08:00"), as a date and time: in UTC when the value names its zone or
  // offset, else as written, saying that it names none. Anything else stays as written.
  function signingTime(raw) {
    var text = String(raw).trim();
    var m = /^(\d{4})-?(\d{2})-?(\d{2})[T ]?(\d{2}):?(\d{2}):?(\d{2})(\.\d+)?(Z|[+-]\d{2}:?\d{2})?$/i.exec(text);
    if (!m) return text;
    var n = m.slice(1, 7).map(Number);
    var day = new Date(Date.UTC(n[0], n[1] - 1, n[2]));
    if (day.getUTCMonth() !== n[1] - 1 || day.getUTCDate() !== n[2] || n[3] > 23 || n[4] > 59 || n[5] > 60) return text;
    var fraction = m[7] || "";
    function two(v) { return (v < 10 ? "0" : "") + v; }
    function shown(y, mo, d, h, mi, se) {
      return String(y).padStart(4, "0") + "-" + two(mo) + "-" + two(d) + " " + two(h) + ":" + two(mi) + ":" + two(se) +
             fraction;
    }
    if (!m[8]) return shown(n[0], n[1], n[2], n[3], n[4], n[5]) + " (no time zone stated)";
    var offset = 0;
    if (m[8].toUpperCase() !== "Z") {
      var digits = m[8].replace(":", "");
      offset = (digits[0] === "-" ? -1 : 1) * (Number(digits.slice(1, 3)) * 60 + Number(digits.slice(3, 5)));
    }
    // A leap second stays as written; the rest of the time moves by the offset.
    var leap = n[5] === 60 ? 1 : 0;
    var t = new Date(Date.UTC(n[0], n[1] - 1, n[2], n[3], n[4] - offset, n[5] - leap));
    if (isNaN(t.getTime())) return text;
    return shown(t.getUTCFullYear(), t.getUTCMonth() + 1, t.getUTCDate(), t.getUTCHours(), t.getUTCMinutes(),
                 t.getUTCSeconds() + leap) + " UTC";
  }

  root.tarnwellWords = { tabLabel: tabLabel, tabNames: tabNames, plainService: plainService, withService: withService,
                         ofdNotes: ofdNotes, verdict: verdict, signingTime: signingTime };
})(window);
