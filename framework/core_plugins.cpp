// The built-in plugins: event, window, app, path, webview, resources; image, menu and tray
// answer "not supported on this platform".
#include <unistd.h>

#include <filesystem>

#include "framework/args.hpp"
#include "framework/core.hpp"
#include "framework/plugin_table.hpp"

namespace framework::detail {

namespace fs = std::filesystem;
using base::Json;
using base::Result;

// Runs one command of a table-driven plugin: the bare command name selects a handler registered
// through on(), and whatever Result the handler returns is passed to the responder as the answer.
// Handlers therefore report failure by returning an unexpected error and do not touch the
// responder themselves. A name with no entry is answered with an error built from call.command,
// and the early return keeps the call from being answered twice.
void TablePlugin::invoke(std::string_view command, Invoke& call) {
  auto it = table_.find(command);
  if (it == table_.end()) {
    call.responder.error(unsupported_text(call.command));
    return;
  }
  call.responder.answer(it->second(call));
}

Json to_json(PhysicalSize size) { return {{"width", size.width}, {"height", size.height}}; }
Json to_json(PhysicalPosition p) { return {{"x", p.x}, {"y", p.y}}; }
// The work area is nested as its own object with the same position and size shapes as the full
// monitor, so a reader of the JSON can treat both rectangles alike.
Json to_json(const Monitor& m) {
  return {{"name", m.name},
          {"position", to_json(m.position)},
          {"size", to_json(m.size)},
          {"workArea", {{"position", to_json(m.work_position)}, {"size", to_json(m.work_size)}}},
          {"scaleFactor", m.scale_factor}};
}

// Picks the window a command acts on. Without a "label" argument it falls back to
// args::window(call); with one, the label must name an existing window. An unknown label is an
// error and does not fall back, so a command meant for one window cannot land on another.
Result<Window> target_window(const Invoke& call) {
  auto label = args::optional_text(call, "label");
  if (!label) return std::unexpected(label.error());
  // The outer Result holds the read error and the inner optional tells whether a label was given,
  // hence the two separate tests.
  if (!*label) return args::window(call);
  if (auto w = call.app().get_window(**label)) return *w;
  return base::fail("window not found: " + **label);
}

namespace {

// Turns a typed window result into a JSON result, passing an error through unchanged. It lets each
// getter below be a single expression.
template <class T>
Result<Json> json_of(Result<T> r) {
  if (!r) return std::unexpected(r.error());
  // Sizes and positions go through the to_json overloads above, while plain values such as bool,
  // numbers and strings construct Json directly. The constexpr test means only the branch that
  // fits T is compiled, so a new struct type needs its own case here.
  if constexpr (std::is_same_v<T, PhysicalSize> || std::is_same_v<T, PhysicalPosition>) {
    return to_json(*r);
  } else {
    return Json(*r);
  }
}

// Adapts an operation that yields no value: success becomes JSON null, and failure keeps its
// error. Handlers that only perform an action end with this.
Result<Json> null_of(base::Status st) {
  if (!st) return std::unexpected(st.error());
  return Json(nullptr);
}

// ---------------------------------------------------------------------------------------

class EventPlugin : public TablePlugin {
 public:
  EventPlugin() : TablePlugin("event") {
    // Both arguments are checked, then the caller's handler number is returned as the answer. No
    // listener is stored in this handler.
    on("listen", [](Invoke& call) -> Result<Json> {
      auto event = args::text(call, "event");
      if (!event) return std::unexpected(event.error());
      auto handler = args::u64(call, "handler");
      if (!handler) return std::unexpected(handler.error());
      if (!valid_label(*event)) return base::fail("invalid event name `" + *event + "`");
      return Json(*handler);
    });
    // Takes the same kind of number that "listen" answered with, here named "eventId". It checks
    // the arguments and answers null without changing any state.
    on("unlisten", [](Invoke& call) -> Result<Json> {
      auto event = args::text(call, "event");
      if (!event) return std::unexpected(event.error());
      auto id = args::u64(call, "eventId");
      if (!id) return std::unexpected(id.error());
      return Json(nullptr);
    });
    on("emit", [](Invoke& call) -> Result<Json> {
      auto event = args::text(call, "event");
      if (!event) return std::unexpected(event.error());
      auto payload = args::optional_value(call, "payload");
      if (!payload) return std::unexpected(payload.error());
      // A missing payload is emitted as JSON null, so the event goes out whether or not the caller
      // sent data.
      return null_of(call.app().emit(*event, payload->value_or(nullptr)));
    });
    // The target may be written as a plain label or as an object with a string "label": "main" and
    // {"label": "main"} both give the label main. Any other shape is rejected before the event
    // name and payload are read.
    on("emit_to", [](Invoke& call) -> Result<Json> {
      auto target = args::value(call, "target");
      if (!target) return std::unexpected(target.error());
      std::string label;
      if (target->is_string()) {
        label = target->get<std::string>();
      } else if (target->is_object() && target->contains("label") &&
                 (*target)["label"].is_string()) {
        label = (*target)["label"].get<std::string>();
      } else {
        return base::fail(args::invalid_args_text(
            call.command, "target", args::invalid_type_text(*target, "a window label")));
      }
      auto event = args::text(call, "event");
      if (!event) return std::unexpected(event.error());
      auto payload = args::optional_value(call, "payload");
      if (!payload) return std::unexpected(payload.error());
      return null_of(call.app().emit_to(label, *event, payload->value_or(nullptr)));
    });
  }
};

// ---------------------------------------------------------------------------------------

Result<Json> monitor_at(AppHandle app, double x, double y) {
  auto monitors = app.monitors();
  if (!monitors) return std::unexpected(monitors.error());
  for (const auto& m : *monitors) {
    // The left and top edges are inside, the right and bottom edges outside, so adjacent monitors
    // never both claim a point. With 1920-wide monitors at x = 0 and x = 1920, x = 1920 belongs to
    // the second. Converting the size to double lets a negative position be added without unsigned
    // wraparound: -1920 + 1920 gives 0.
    if (x >= m.position.x && y >= m.position.y && x < m.position.x + double(m.size.width) &&
        y < m.position.y + double(m.size.height)) {
      return to_json(m);
    }
  }
  return Json(nullptr);
}

// Window commands are mostly registered through the private helpers at the end of the class. Those
// resolve the target window first, so the lambdas given to them receive a window that was found.
// Commands with several arguments, or with no target window, call on() directly.
class WindowPlugin : public TablePlugin {
 public:
  WindowPlugin() : TablePlugin("window") {
    on("get_all_windows", [](Invoke& call) -> Result<Json> {
      // Starting from an explicit array makes the answer [] when there are no windows; a
      // default-constructed Json would be null.
      Json out = Json::array();
      for (const auto& [label, w] : call.app().windows()) out.push_back(label);
      return out;
    });
    getter("scale_factor", [](const Window& w) { return json_of(w.scale_factor()); });
    getter("inner_position", [](const Window& w) { return json_of(w.inner_position()); });
    getter("outer_position", [](const Window& w) { return json_of(w.outer_position()); });
    getter("inner_size", [](const Window& w) { return json_of(w.inner_size()); });
    getter("outer_size", [](const Window& w) { return json_of(w.outer_size()); });
    getter("is_fullscreen", [](const Window& w) { return json_of(w.is_fullscreen()); });
    getter("is_minimized", [](const Window& w) { return json_of(w.is_minimized()); });
    getter("is_maximized", [](const Window& w) { return json_of(w.is_maximized()); });
    getter("is_focused", [](const Window& w) { return json_of(w.is_focused()); });
    getter("is_decorated", [](const Window& w) { return json_of(w.is_decorated()); });
    getter("is_resizable", [](const Window& w) { return json_of(w.is_resizable()); });
    getter("is_visible", [](const Window& w) { return json_of(w.is_visible()); });
    getter("is_always_on_top", [](const Window& w) { return json_of(w.is_always_on_top()); });
    getter("title", [](const Window& w) { return json_of(w.title()); });
    // The answer is constant, but the getter helper still resolves the window, so an unknown label
    // is an error here too.
    getter("is_enabled", [](const Window&) -> Result<Json> { return Json(true); });
    // These three are read from the window's configuration through a member pointer, not queried
    // through the Window handle as the getters above are.
    config_flag("is_maximizable", &WindowConfig::maximizable);
    config_flag("is_minimizable", &WindowConfig::minimizable);
    config_flag("is_closable", &WindowConfig::closable);
    on("current_monitor", [](Invoke& call) -> Result<Json> {
      auto w = target_window(call);
      if (!w) return std::unexpected(w.error());
      auto pos = w->outer_position();
      if (!pos) return std::unexpected(pos.error());
      auto size = w->outer_size();
      if (!size) return std::unexpected(size.error());
      // The monitor is chosen by the centre of the outer rectangle, so a window straddling two
      // screens counts for the one holding its middle. A window at x = 1800 with width 400 has its
      // centre at 2000, which is on a second monitor starting at 1920. Dividing by 2.0 keeps the
      // half pixel of odd sizes.
      return monitor_at(call.app(), pos->x + size->width / 2.0, pos->y + size->height / 2.0);
    });
    on("primary_monitor", [](Invoke& call) -> Result<Json> {
      auto m = call.app().primary_monitor();
      if (!m) return std::unexpected(m.error());
      // Having no primary monitor is not an error: the inner optional is empty and the answer is
      // null.
      return *m ? to_json(**m) : Json(nullptr);
    });
    on("available_monitors", [](Invoke& call) -> Result<Json> {
      auto monitors = call.app().monitors();
      if (!monitors) return std::unexpected(monitors.error());
      Json out = Json::array();
      for (const auto& m : *monitors) out.push_back(to_json(m));
      return out;
    });
    on("monitor_from_point", [](Invoke& call) -> Result<Json> {
      auto x = args::number(call, "x");
      if (!x) return std::unexpected(x.error());
      auto y = args::number(call, "y");
      if (!y) return std::unexpected(y.error());
      return monitor_at(call.app(), *x, *y);
    });
    on("cursor_position", [](Invoke& call) -> Result<Json> {
      auto p = call.app().cursor_position();
      if (!p) return std::unexpected(p.error());
      return Json{{"x", p->x}, {"y", p->y}};
    });
    on("theme", [](Invoke& call) -> Result<Json> {
      return Json(call.core->backend->theme());
    });
    action("close", [](const Window& w) { return w.close(); });
    action("destroy", [](const Window& w) { return w.destroy(); });
    action("show", [](const Window& w) { return w.show(); });
    action("hide", [](const Window& w) { return w.hide(); });
    action("set_focus", [](const Window& w) { return w.set_focus(); });
    action("minimize", [](const Window& w) { return w.minimize(); });
    action("unminimize", [](const Window& w) { return w.unminimize(); });
    action("maximize", [](const Window& w) { return w.maximize(); });
    action("unmaximize", [](const Window& w) { return w.unmaximize(); });
    action("start_dragging", [](const Window& w) { return w.start_dragging(); });
    // Reads the current state first and returns an error if that fails, so neither maximize nor
    // unmaximize is called on a guess.
    auto toggle = [](const Window& w) -> base::Status {
      auto maximized = w.is_maximized();
      if (!maximized) return std::unexpected(maximized.error());
      return *maximized ? w.unmaximize() : w.maximize();
    };
    action("toggle_maximize", toggle);
    // Differs from "toggle_maximize" in that a window known not to be resizable is left alone and
    // the call still succeeds. Only a successful read of false stops it; if the read fails, the
    // toggle goes ahead. The toggle is captured by copy because the handler outlives this
    // constructor.
    action("internal_toggle_maximize", [toggle](const Window& w) -> base::Status {
      auto resizable = w.is_resizable();
      if (resizable && !*resizable) return {};
      return toggle(w);
    });
    flag_setter("set_fullscreen", [](const Window& w, bool v) { return w.set_fullscreen(v); });
    flag_setter("set_always_on_top",
                [](const Window& w, bool v) { return w.set_always_on_top(v); });
    flag_setter("set_decorations", [](const Window& w, bool v) { return w.set_decorations(v); });
    flag_setter("set_resizable", [](const Window& w, bool v) { return w.set_resizable(v); });
    flag_setter("set_content_protected",
                [](const Window& w, bool v) { return w.set_content_protected(v); });
    on("set_title", [](Invoke& call) -> Result<Json> {
      auto w = target_window(call);
      if (!w) return std::unexpected(w.error());
      auto value = args::text(call, "value");
      if (!value) return std::unexpected(value.error());
      return null_of(w->set_title(*value));
    });
    // All arguments are read and checked before the window is touched, so a bad unit or height
    // leaves its size unchanged.
    on("set_size", [](Invoke& call) -> Result<Json> {
      auto w = target_window(call);
      if (!w) return std::unexpected(w.error());
      auto width = args::number(call, "width");
      if (!width) return std::unexpected(width.error());
      auto height = args::number(call, "height");
      if (!height) return std::unexpected(height.error());
      auto unit = unit_of(call);
      if (!unit) return std::unexpected(unit.error());
      // Logical sizes are passed on as doubles, fractions included; only the physical path below
      // needs whole pixels.
      if (*unit) return null_of(w->set_size(LogicalSize{*width, *height}));
      // This must come before the casts, because converting a negative double such as -5 to an
      // unsigned integer is undefined in C++. Fractions are cut off by the cast, so 800.9 becomes
      // 800.
      if (*width < 0 || *height < 0) return base::fail("a size cannot be negative");
      return null_of(w->set_size(PhysicalSize{static_cast<std::uint32_t>(*width),
                                              static_cast<std::uint32_t>(*height)}));
    });
    // Follows the same steps as "set_size" but without a sign check, since a position left of or
    // above the origin is valid. The physical path truncates toward zero: -10.7 becomes -10.
    on("set_position", [](Invoke& call) -> Result<Json> {
      auto w = target_window(call);
      if (!w) return std::unexpected(w.error());
      auto x = args::number(call, "x");
      if (!x) return std::unexpected(x.error());
      auto y = args::number(call, "y");
      if (!y) return std::unexpected(y.error());
      auto unit = unit_of(call);
      if (!unit) return std::unexpected(unit.error());
      if (*unit) return null_of(w->set_position(LogicalPosition{*x, *y}));
      return null_of(w->set_position(
          PhysicalPosition{static_cast<std::int32_t>(*x), static_cast<std::int32_t>(*y)}));
    });
  }

 private:
  // True for logical pixels (the default), false for "physical".
  static Result<bool> unit_of(const Invoke& call) {
    auto unit = args::optional_text(call, "unit");
    if (!unit) return std::unexpected(unit.error());
    if (!*unit || **unit == "logical") return true;
    if (**unit == "physical") return false;
    return base::fail("unknown unit `" + **unit + "`: use \"logical\" or \"physical\"");
  }

  // Registers a read-only query. The callable is captured by copy because the handler runs long
  // after this function has returned; the other helpers below do the same.
  void getter(std::string name, std::function<Result<Json>(const Window&)> get) {
    on(std::move(name), [get](Invoke& call) -> Result<Json> {
      auto w = target_window(call);
      if (!w) return std::unexpected(w.error());
      return get(*w);
    });
  }
  // Registers a query for one boolean of WindowConfig, chosen by member pointer so that one
  // handler body serves several flags.
  void config_flag(std::string name, bool WindowConfig::*member) {
    on(std::move(name), [member](Invoke& call) -> Result<Json> {
      auto w = target_window(call);
      if (!w) return std::unexpected(w.error());
      // The configuration belongs to the core's window object, so the handle is traded for it by
      // label. The result is tested because this is a second lookup, and it must not be
      // dereferenced when empty.
      auto impl = call.core->find_window(w->label());
      if (!impl) return base::fail("window not found: " + w->label());
      return Json(impl->config().*member);
    });
  }
  // Registers a command without further arguments that acts on the target window and answers null,
  // or the error from the action.
  void action(std::string name, std::function<base::Status(const Window&)> act) {
    on(std::move(name), [act](Invoke& call) -> Result<Json> {
      auto w = target_window(call);
      if (!w) return std::unexpected(w.error());
      return null_of(act(*w));
    });
  }
  // Like action(), but it also reads a boolean "value". The window is resolved first, so an
  // unknown label is reported ahead of a bad value.
  void flag_setter(std::string name, std::function<base::Status(const Window&, bool)> set) {
    on(std::move(name), [set](Invoke& call) -> Result<Json> {
      auto w = target_window(call);
      if (!w) return std::unexpected(w.error());
      auto value = args::boolean(call, "value");
      if (!value) return std::unexpected(value.error());
      return null_of(set(*w, *value));
    });
  }
};

// ---------------------------------------------------------------------------------------

class AppPlugin : public TablePlugin {
 public:
  // Name, version and identifier are read from the app at call time. The remaining answers are
  // fixed, with null as the bundle type, and none of these commands looks at its arguments or at a
  // window.
  AppPlugin() : TablePlugin("app") {
    on("version", [](Invoke& call) -> Result<Json> { return Json(call.app().package_info().version); });
    on("name", [](Invoke& call) -> Result<Json> { return Json(call.app().package_info().name); });
    on("identifier", [](Invoke& call) -> Result<Json> { return Json(call.app().config().identifier); });
    on("framework_version", [](Invoke&) -> Result<Json> { return Json(kFrameworkVersion); });
    on("bundle_type", [](Invoke&) -> Result<Json> { return Json(nullptr); });
    on("supports_multiple_windows", [](Invoke&) -> Result<Json> { return Json(true); });
  }
};

// ---------------------------------------------------------------------------------------

Result<std::vector<std::string>> path_list(Invoke& call) { return args::text_list(call, "paths"); }

// Path commands work on the text of the path through std::filesystem. Normalising is purely
// lexical: it does not follow symbolic links, and the path need not exist.
class PathPlugin : public TablePlugin {
 public:
  PathPlugin() : TablePlugin("path") {
    on("resolve_directory", [](Invoke& call) -> Result<Json> {
      auto dir = args::text(call, "directory");
      if (!dir) return std::unexpected(dir.error());
      auto sub = args::optional_text(call, "path");
      if (!sub) return std::unexpected(sub.error());
      // The named directory is looked up only after both arguments were read, and an unknown name
      // returns the error from by_name.
      auto base_dir = call.app().path().by_name(*dir);
      if (!base_dir) return std::unexpected(base_dir.error());
      fs::path out = *base_dir;
      if (*sub && !(*sub)->empty()) {
        fs::path rel(**sub);
        // Appending an absolute path with /= replaces the left side, so without this test a "path"
        // of /x would discard the base directory altogether.
        if (rel.is_absolute()) return base::fail("the path must be relative: " + **sub);
        out /= rel;
      }
      return Json(out.lexically_normal().string());
    });
    // Joins the entries onto the current folder from left to right. An absolute entry restarts the
    // path, so ["a", "/b", "c"] gives /b/c, and an empty list gives the current folder itself.
    on("resolve", [](Invoke& call) -> Result<Json> {
      auto paths = path_list(call);
      if (!paths) return std::unexpected(paths.error());
      std::error_code ec;
      // The error_code overload reports failure without throwing, so a deleted working directory
      // turns into an ordinary error answer.
      fs::path out = fs::current_path(ec);
      if (ec) return base::fail("could not read the current folder: " + ec.message());
      for (const auto& p : *paths) out /= p;
      return Json(out.lexically_normal().string());
    });
    on("normalize", [](Invoke& call) -> Result<Json> {
      auto p = args::text(call, "path");
      if (!p) return std::unexpected(p.error());
      if (p->empty()) return Json(".");
      std::string out = fs::path(*p).lexically_normal().string();
      // Lexical normalising can leave a trailing slash the caller did not write: "a/b/.." becomes
      // "a/", which is shortened to "a". A slash present in the input is kept, and the size test
      // keeps the root "/" from becoming empty.
      if (out.size() > 1 && out.ends_with('/') && !p->ends_with('/')) out.pop_back();
      return Json(out.empty() ? "." : out);
    });
    // Unlike "resolve", this does not start from the current folder, so relative input stays
    // relative: ["a", "..", "b"] gives "b". An empty list gives ".".
    on("join", [](Invoke& call) -> Result<Json> {
      auto paths = path_list(call);
      if (!paths) return std::unexpected(paths.error());
      fs::path out;
      for (const auto& p : *paths) out /= p;
      std::string text = out.lexically_normal().string();
      return Json(text.empty() ? "." : text);
    });
    on("dirname", [](Invoke& call) -> Result<Json> {
      auto p = args::text(call, "path");
      if (!p) return std::unexpected(p.error());
      fs::path path(*p);
      // Two cases have no parent: a bare name such as "file.txt", whose parent path is empty, and
      // the root "/", whose parent path is itself.
      if (!path.has_parent_path() || path.parent_path() == path) {
        return base::fail("could not get the parent folder of " + *p);
      }
      return Json(path.parent_path().string());
    });
    on("extname", [](Invoke& call) -> Result<Json> {
      auto p = args::text(call, "path");
      if (!p) return std::unexpected(p.error());
      std::string ext = fs::path(*p).extension().string();
      // The extension includes its dot, so fewer than two characters means there is nothing after
      // it. This covers "file", "file." and dot files such as ".profile", while "a.tar.gz" gives
      // "gz".
      if (ext.size() < 2) return base::fail("could not get the extension of " + *p);
      return Json(ext.substr(1));
    });
    on("basename", [](Invoke& call) -> Result<Json> {
      auto p = args::text(call, "path");
      if (!p) return std::unexpected(p.error());
      auto ext = args::optional_text(call, "ext");
      if (!ext) return std::unexpected(ext.error());
      fs::path path(*p);
      // A trailing slash leaves the path without a file name, so one step up finds the last
      // folder: "a/b/" becomes "a/b" and gives "b". The root still has no name after this and
      // fails below.
      if (!path.has_filename()) path = path.parent_path();
      std::string name = path.filename().string();
      if (name.empty()) return base::fail("could not get the file name of " + *p);
      // The suffix is compared as plain text, dot included: "photo.png" with ".png" gives "photo",
      // with "png" it gives "photo.". A name equal to the suffix is kept whole, so the answer is
      // never empty.
      if (*ext && !(*ext)->empty() && name.ends_with(**ext) && name != **ext) {
        name.resize(name.size() - (*ext)->size());
      }
      return Json(name);
    });
    on("is_absolute", [](Invoke& call) -> Result<Json> {
      auto p = args::text(call, "path");
      if (!p) return std::unexpected(p.error());
      return Json(fs::path(*p).is_absolute());
    });
  }
};

// ---------------------------------------------------------------------------------------

class WebviewPlugin : public TablePlugin {
 public:
  WebviewPlugin() : TablePlugin("webview") {
    on("get_all_webviews", [](Invoke& call) -> Result<Json> {
      Json out = Json::array();
      for (const auto& [label, w] : call.app().windows()) {
        out.push_back({{"label", label}, {"windowLabel", label}});
      }
      return out;
    });
    on("webview_position", [](Invoke& call) -> Result<Json> {
      auto w = target_window(call);
      if (!w) return std::unexpected(w.error());
      // The position is reported as the fixed origin, and the size below is the window's inner
      // size, so the webview is described as filling that area. The window lookup above still
      // makes an unknown label fail.
      return to_json(PhysicalPosition{0, 0});
    });
    on("webview_size", [](Invoke& call) -> Result<Json> {
      auto w = target_window(call);
      if (!w) return std::unexpected(w.error());
      return json_of(w->inner_size());
    });
    on("internal_toggle_devtools", [](Invoke& call) -> Result<Json> {
      auto w = target_window(call);
      if (!w) return std::unexpected(w.error());
      auto impl = call.core->find_window(w->label());
      if (!impl) return base::fail("window not found: " + w->label());
      return null_of(impl->toggle_devtools());
    });
  }
};

class ResourcesPlugin : public TablePlugin {
 public:
  ResourcesPlugin() : TablePlugin("resources") {
    on("close", [](Invoke& call) -> Result<Json> {
      auto rid = args::u32(call, "rid");
      if (!rid) return std::unexpected(rid.error());
      // The id is looked up together with the calling window's instance, and a close that reports
      // false becomes an error naming the id.
      if (!call.core->resources.close(call.window_instance, *rid)) return base::fail("invalid resource id " + std::to_string(*rid));
      return Json(nullptr);
    });
  }
};

}  // namespace

// Builds the plugins and hands ownership to the caller. The last three are bare tables with no
// commands registered here, so each lookup in TablePlugin::invoke ends in the unsupported answer.
std::vector<std::unique_ptr<Plugin>> core_plugins() {
  std::vector<std::unique_ptr<Plugin>> out;
  out.push_back(std::make_unique<EventPlugin>());
  out.push_back(std::make_unique<WindowPlugin>());
  out.push_back(std::make_unique<AppPlugin>());
  out.push_back(std::make_unique<PathPlugin>());
  out.push_back(std::make_unique<WebviewPlugin>());
  out.push_back(std::make_unique<ResourcesPlugin>());
  out.push_back(std::make_unique<TablePlugin>("image"));
  out.push_back(std::make_unique<TablePlugin>("menu"));
  out.push_back(std::make_unique<TablePlugin>("tray"));
  return out;
}

}  // namespace framework::detail
