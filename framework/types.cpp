/*
 * Converts window entries between JSON and WindowConfig, and checks window labels. Reading starts
 * from a default WindowConfig and overwrites a field only when its key holds a value of the right
 * type; a type error is kept until all the fields have been tried, and then fails the whole entry.
 * Writing uses the same keys, so a new field needs a line in both functions.
 */
#include "framework/types.hpp"

#include <string_view>

namespace framework {

namespace {

// Looks up typed values in one JSON object and remembers the first mismatch. It only borrows the
// object, which must outlive it.
struct Reader {
  const Json& object;
  std::string error;

  // Null counts as absent, so callers leave their target untouched for both. The pointer leads
  // into the borrowed object.
  const Json* member(const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void wrong(const char* key, const char* wanted) {
    // The first error wins, in the order of the calls and not of the JSON text: if "width" and
    // "title" are both wrong, "title" is named, because it is read earlier.
    if (error.empty()) {
      error = std::string("window entry: \"") + key + "\" must be " + wanted;
    }
  }
  void text(const char* key, std::string& out) {
    if (const Json* v = member(key)) {
      if (v->is_string()) out = v->get<std::string>(); else wrong(key, "a string");
    }
  }
  // An empty string still fills the optional, so it stays distinct from a missing key.
  void text(const char* key, std::optional<std::string>& out) {
    if (const Json* v = member(key)) {
      if (v->is_string()) out = v->get<std::string>(); else wrong(key, "a string");
    }
  }
  void flag(const char* key, bool& out) {
    if (const Json* v = member(key)) {
      if (v->is_boolean()) out = v->get<bool>(); else wrong(key, "a boolean");
    }
  }
  void number(const char* key, double& out) {
    if (const Json* v = member(key)) {
      // Integers pass as well as fractions: 800 is stored as 800.0, while "800" in quotes is an
      // error.
      if (v->is_number()) out = v->get<double>(); else wrong(key, "a number");
    }
  }
  void number(const char* key, std::optional<double>& out) {
    if (const Json* v = member(key)) {
      if (v->is_number()) out = v->get<double>(); else wrong(key, "a number");
    }
  }
};

}  // namespace

bool valid_label(std::string_view label) {
  if (label.empty()) return false;
  for (char c : label) {
    // Explicit ranges keep the check independent of the locale. The bytes of a non-ASCII UTF-8
    // character fall outside them, so such a label fails, as does "my window" at its space.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

base::Result<WindowConfig> window_config_from_json(const Json& value) {
  if (!value.is_object()) return base::fail("window entry: expected an object");
  WindowConfig c;
  Reader r{value, {}};
  r.text("label", c.label);
  r.text("url", c.url);
  r.text("title", c.title);
  r.text("userAgent", c.user_agent);
  r.flag("create", c.create);
  r.number("width", c.width);
  r.number("height", c.height);
  r.number("minWidth", c.min_width);
  r.number("minHeight", c.min_height);
  r.number("maxWidth", c.max_width);
  r.number("maxHeight", c.max_height);
  r.number("x", c.x);
  r.number("y", c.y);
  r.flag("center", c.center);
  r.flag("resizable", c.resizable);
  r.flag("maximizable", c.maximizable);
  r.flag("minimizable", c.minimizable);
  r.flag("closable", c.closable);
  r.flag("fullscreen", c.fullscreen);
  r.flag("focus", c.focus);
  r.flag("maximized", c.maximized);
  r.flag("visible", c.visible);
  r.flag("decorations", c.decorations);
  r.flag("alwaysOnTop", c.always_on_top);
  r.flag("alwaysOnBottom", c.always_on_bottom);
  r.flag("contentProtected", c.content_protected);
  r.flag("skipTaskbar", c.skip_taskbar);
  r.flag("transparent", c.transparent);
  r.flag("shadow", c.shadow);
  r.flag("dragDropEnabled", c.drag_drop_enabled);
  r.flag("incognito", c.incognito);
  r.flag("devtools", c.devtools);
  r.flag("javascriptDisabled", c.javascript_disabled);
  r.flag("zoomHotkeysEnabled", c.zoom_hotkeys_enabled);
  if (!r.error.empty()) return base::fail(r.error);
  // Checked after the type errors, so a label of the wrong type is reported as such. A missing
  // label keeps the default "main" and passes; an explicit "" is refused.
  if (!valid_label(c.label)) {
    return base::fail("window entry: invalid label \"" + c.label + "\"");
  }
  return c;
}

Json window_config_to_json(const WindowConfig& c) {
  Json j = Json::object();
  j["label"] = c.label;
  j["url"] = c.url;
  j["title"] = c.title;
  if (c.user_agent) j["userAgent"] = *c.user_agent;
  j["create"] = c.create;
  j["width"] = c.width;
  j["height"] = c.height;
  // An absent value leaves its key out instead of writing null.
  auto opt = [&](const char* key, const std::optional<double>& v) {
    if (v) j[key] = *v;
  };
  opt("minWidth", c.min_width);
  opt("minHeight", c.min_height);
  opt("maxWidth", c.max_width);
  opt("maxHeight", c.max_height);
  opt("x", c.x);
  opt("y", c.y);
  j["center"] = c.center;
  j["resizable"] = c.resizable;
  j["maximizable"] = c.maximizable;
  j["minimizable"] = c.minimizable;
  j["closable"] = c.closable;
  j["fullscreen"] = c.fullscreen;
  j["focus"] = c.focus;
  j["maximized"] = c.maximized;
  j["visible"] = c.visible;
  j["decorations"] = c.decorations;
  j["alwaysOnTop"] = c.always_on_top;
  j["alwaysOnBottom"] = c.always_on_bottom;
  j["contentProtected"] = c.content_protected;
  j["skipTaskbar"] = c.skip_taskbar;
  j["transparent"] = c.transparent;
  j["shadow"] = c.shadow;
  j["dragDropEnabled"] = c.drag_drop_enabled;
  j["incognito"] = c.incognito;
  j["devtools"] = c.devtools;
  j["javascriptDisabled"] = c.javascript_disabled;
  j["zoomHotkeysEnabled"] = c.zoom_hotkeys_enabled;
  return j;
}

}  // namespace framework
