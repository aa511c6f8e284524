// The "dialog" and "process" plugins.
#include "framework/args.hpp"
#include "framework/core.hpp"
#include "framework/plugins.hpp"

namespace framework {

namespace {

using base::Json;
using detail::DialogAnswer;
using detail::DialogRequest;

// Reads the optional "filters" argument, for example [{"name": "Images", "extensions": ["png"]}].
// A missing argument gives an empty list, and "extensions" may be left out of an entry. One
// malformed entry rejects the whole list, so a dialog is not shown with only part of its filters.
base::Result<std::vector<DialogRequest::Filter>> read_filters(const Invoke& call) {
  auto v = args::optional_value(call, "filters");
  if (!v) return std::unexpected(v.error());
  std::vector<DialogRequest::Filter> out;
  if (!*v) return out;
  auto bad = [&] {
    return base::fail(args::invalid_args_text(
        call.command, "filters", "expected [{name: string, extensions: [string]}]"));
  };
  if (!(*v)->is_array()) return bad();
  for (const auto& f : **v) {
    // The order of these tests matters: the entry is const, and indexing a const JSON object with
    // a missing key is undefined, so contains() has to come first.
    if (!f.is_object() || !f.contains("name") || !f["name"].is_string()) return bad();
    DialogRequest::Filter filter{f["name"].get<std::string>(), {}};
    if (f.contains("extensions")) {
      if (!f["extensions"].is_array()) return bad();
      for (const auto& e : f["extensions"]) {
        if (!e.is_string()) return bad();
        filter.extensions.push_back(e.get<std::string>());
      }
    }
    out.push_back(std::move(filter));
  }
  return out;
}

// Builds the full request before a dialog is shown, so bad arguments fail without the user seeing
// anything. The bare command selects the fields to read, while call.command is used in error
// texts. Message requests return early and leave the path fields at their defaults.
base::Result<DialogRequest> read_request(std::string_view command, const Invoke& call) {
  DialogRequest r;
  auto title = args::optional_text(call, "title");
  if (!title) return std::unexpected(title.error());
  r.title = title->value_or("");
  if (command == "message") {
    r.kind = DialogRequest::Kind::Message;
    auto message = args::text(call, "message");
    if (!message) return std::unexpected(message.error());
    r.message = *message;
    auto kind = args::optional_text(call, "kind");
    if (!kind) return std::unexpected(kind.error());
    // The default is filled in before the check, so an absent "kind" passes as "info". The same
    // pattern gives "ok" for absent buttons.
    r.level = kind->value_or("info");
    if (r.level != "info" && r.level != "warning" && r.level != "error") {
      return base::fail(args::invalid_args_text(call.command, "kind",
                                                "expected \"info\", \"warning\" or \"error\""));
    }
    auto buttons = args::optional_text(call, "buttons");
    if (!buttons) return std::unexpected(buttons.error());
    r.buttons = buttons->value_or("ok");
    if (r.buttons != "ok" && r.buttons != "okCancel" && r.buttons != "yesNo" &&
        r.buttons != "yesNoCancel") {
      return base::fail(args::invalid_args_text(
          call.command, "buttons", "expected \"ok\", \"okCancel\", \"yesNo\" or \"yesNoCancel\""));
    }
    return r;
  }
  // Anything other than "open" counts as a save here, which relies on invoke() having turned away
  // all but the three known commands.
  r.kind = command == "open" ? DialogRequest::Kind::Open : DialogRequest::Kind::Save;
  auto default_path = args::optional_text(call, "defaultPath");
  if (!default_path) return std::unexpected(default_path.error());
  r.default_path = default_path->value_or("");
  auto filters = read_filters(call);
  if (!filters) return std::unexpected(filters.error());
  r.filters = std::move(*filters);
  if (command == "open") {
    auto multiple = args::optional_boolean(call, "multiple");
    if (!multiple) return std::unexpected(multiple.error());
    auto directory = args::optional_boolean(call, "directory");
    if (!directory) return std::unexpected(directory.error());
    r.multiple = multiple->value_or(false);
    r.directory = directory->value_or(false);
  }
  return r;
}

class DialogPlugin : public Plugin {
 public:
  std::string name() const override { return "dialog"; }

  // Validates the command and arguments, then hands the request to the backend. The answer is sent
  // from the callback, not from this function.
  void invoke(std::string_view command, Invoke& call) override {
    if (command != "message" && command != "open" && command != "save") {
      call.responder.error(unsupported_text(call.command));
      return;
    }
    auto request = read_request(command, call);
    if (!request) {
      call.responder.error(request.error().message);
      return;
    }
    // The lookup may find no window, in which case the backend receives a null parent.
    auto parent = call.core->find_window(call.window_label);
    Responder responder = call.responder;
    AppHandle app = call.app();
    DialogRequest r = *request;
    // The callback holds its own copies of the responder, app handle and request, so it does not
    // depend on locals of this function when it runs.
    call.core->backend->show_dialog(r, parent.get(), [responder, app, r](DialogAnswer a) {
      if (r.kind == DialogRequest::Kind::Message) {
        // An empty button name, meaning no button was reported, is answered as "Cancel".
        responder.json(a.button.empty() ? "Cancel" : a.button);
        return;
      }
      // Chosen paths are added to the file scope before the answer goes out, so the caller does
      // not learn a path ahead of that step. A failure is only logged, and the path is still
      // returned.
      for (const auto& p : a.paths) {
        auto st = r.directory ? app.fs_scope().allow_directory(p, true)
                              : app.fs_scope().allow_file(p);
        if (!st) std::fprintf(stderr, "dialog: could not allow %s: %s\n", p.c_str(),
                              st.error().message.c_str());
      }
      // The answer has three shapes: null when nothing was chosen, an array for an "open" with
      // multiple set, even if it holds one path, and a single string otherwise.
      if (a.paths.empty()) {
        responder.json(nullptr);
      } else if (r.kind == DialogRequest::Kind::Open && r.multiple) {
        responder.json(a.paths);
      } else {
        responder.json(a.paths.front());
      }
    });
  }
};

// Both commands answer before they act, because the process may be gone once exit or restart has
// begun. An unreadable exit code is reported as an error and the app keeps running.
class ProcessPlugin : public Plugin {
 public:
  std::string name() const override { return "process"; }
  void invoke(std::string_view command, Invoke& call) override {
    if (command == "exit") {
      auto code = args::i64(call, "code");
      if (!code) {
        call.responder.error(code.error().message);
        return;
      }
      call.responder.json(nullptr);
      call.app().exit(static_cast<int>(*code));
    } else if (command == "restart") {
      call.responder.json(nullptr);
      call.app().restart();
    } else {
      call.responder.error(unsupported_text(call.command));
    }
  }
};

}  // namespace

std::unique_ptr<Plugin> dialog_plugin() { return std::make_unique<DialogPlugin>(); }
std::unique_ptr<Plugin> process_plugin() { return std::make_unique<ProcessPlugin>(); }

}  // namespace framework
