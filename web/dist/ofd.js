// Open OFD: a document whose name ends in ".ofd" is read, handed to the document service
// (profile_service_upload, which opens it with "upload.accept"), and shown with its title, page
// count and permissions; showing it asks for its window policy, and closing it releases the
// policy and sends "session.close". app.js hands every listed path to open().
(function () {
  "use strict";
  var bridge = window.__BRIDGE__;
  var entries = [];
  var list = null;

  function text(tag, content, className) {
    var element = document.createElement(tag);
    element.textContent = content;
    if (className) element.className = className;
    return element;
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

  function render() {
    if (!list) {
      var section = document.createElement("section");
      section.appendChild(text("h2", "OFD documents"));
      list = document.createElement("ul");
      list.id = "ofd-documents";
      section.appendChild(list);
      document.querySelector("main").appendChild(section);
    }
    list.textContent = "";
    if (entries.length === 0) list.appendChild(text("li", "No OFD document is open."));
    entries.forEach(function (entry) {
      var item = document.createElement("li");
      var doc = entry.info && entry.info.documents[0];
      item.appendChild(text("strong", doc ? (doc.title || entry.info.name) : basename(entry.path)));
      if (entry.error) {
        item.appendChild(text("p", "Could not open " + entry.path + ": " + entry.error, "ofd-error"));
      } else if (!doc) {
        item.appendChild(text("p", "Opening " + entry.path + "…"));
      } else {
        item.appendChild(text("p", doc.pageIds.length + (doc.pageIds.length === 1 ? " page" : " pages") + " · " +
                                   entry.info.documents.length + " document(s) in " + entry.info.name));
        item.appendChild(text("p", "Permissions: " + permissions(doc.policy)));
        // An activation that a later one overtook answers {ignored: true}: nothing to show.
        if (entry.window && entry.window.captureProtection) {
          item.appendChild(text("p", "Screen-capture protection: " + entry.window.captureProtection +
                                     (entry.window.protectedRequested ? " (the document asks for it)" : " (not asked for)")));
        }
        var close = text("button", "Close");
        close.type = "button";
        close.addEventListener("click", function () { closeDocument(entry); });
        item.appendChild(close);
      }
      list.appendChild(item);
    });
  }

  function openDocument(path) {
    var entry = { path: path };
    entries.push(entry);
    render();
    bridge.invoke("plugin:fs|read_file", { path: path }).then(function (bytes) {
      var meta = encodeURIComponent(JSON.stringify({ kind: "document", name: basename(path) }));
      return bridge.invoke("profile_service_upload", bytes, { headers: { "x-profile-upload": meta } });
    }).then(function (info) {
      entry.info = info;
      render();
      return bridge.invoke("profile_service_window_policy", { documentId: info.id, documentIndex: 0, release: false });
    }).then(function (policy) {
      entry.window = policy;
      render();
    }, function (error) {
      entry.error = String(error);
      render();
    });
  }

  function closeDocument(entry) {
    var id = entry.info.id;
    bridge.invoke("profile_service_window_policy", { documentId: id, documentIndex: 0, release: true })
      .then(function () { return bridge.invoke("profile_service_call", { method: "session.close", params: { documentId: id } }); })
      .then(function () {
        entries.splice(entries.indexOf(entry), 1);
        render();
      }, function (error) {
        entry.error = String(error);
        render();
      });
  }

  window.tarnwellOfd = {
    isOfd: function (path) { return /\.ofd$/i.test(path); },
    open: function (path) { if (bridge) openDocument(path); },
    // What the page shows, for its answer to a forwarded "status".
    summary: function () {
      return entries.map(function (entry) {
        var doc = entry.info && entry.info.documents[0];
        return { path: entry.path, error: entry.error || null, title: doc ? doc.title : null,
                 pages: doc ? doc.pageIds.length : null, permissions: doc ? doc.policy : null,
                 window: entry.window || null };
      });
    },
  };
})();
