/*
 * Builds the settings of the main window and turns any window's settings into JSON.
 * main_window_config starts from the struct's defaults and overrides a few; window_config_json
 * then writes every setting under its configuration key, whether set or not. Two small helpers
 * keep the values uniform: one writes whole numbers without a fraction, the other turns an empty
 * optional into null.
 */
#include "src/config/window_config.hpp"

#include <cstdint>
#include <type_traits>

namespace config {
namespace {

// Logical pixels: whole numbers are written as integers.
base::OrderedJson num(double value) {
  // 1440.0 survives the round trip and is written as 1440; 0.5 becomes 0, differs, and stays 0.5.
  // The value must fit a 64-bit integer, as converting NaN or anything larger is undefined.
  auto whole = static_cast<std::int64_t>(value);
  if (static_cast<double>(whole) == value) return base::OrderedJson(whole);
  return base::OrderedJson(value);
}

template <class T>
base::OrderedJson opt(const std::optional<T>& value) {
  if (!value) return base::OrderedJson(nullptr);
  // Doubles go through num so that an optional 900.0 reads 900 like the plain sizes. The choice
  // must be made at compile time, since num would not compile for a string.
  if constexpr (std::is_same_v<T, double>) {
    return num(*value);
  } else {
    return base::OrderedJson(*value);
  }
}

}  // namespace

WindowConfig main_window_config(const std::string& title) {
  // Every other setting keeps its default, which is the entry's value (the tests pin all 61).
  WindowConfig w;
  w.label = "main";
  // Overrides the default of true: the entry only describes the window, and the setup hook does
  // the creating.
  w.create = false;
  w.url = "index.html";
  w.title = title;
  w.width = 1440;
  w.height = 940;
  // The smallest size the user can reach; keep it at or below the 1440 by 940 starting size.
  w.min_width = 900;
  w.min_height = 620;
  w.decorations = false;
  return w;
}

base::OrderedJson window_config_json(const WindowConfig& w) {
  // The order of these assignments is the order of the keys in the output, so a new setting
  // belongs at its place in the framework's list, not at the end.
  base::OrderedJson j = base::OrderedJson::object();
  j["label"] = w.label;
  j["create"] = w.create;
  j["url"] = w.url;
  j["userAgent"] = opt(w.user_agent);
  j["dragDropEnabled"] = w.drag_drop_enabled;
  j["center"] = w.center;
  j["x"] = opt(w.x);
  j["y"] = opt(w.y);
  j["width"] = num(w.width);
  j["height"] = num(w.height);
  j["minWidth"] = opt(w.min_width);
  j["minHeight"] = opt(w.min_height);
  j["maxWidth"] = opt(w.max_width);
  j["maxHeight"] = opt(w.max_height);
  j["preventOverflow"] = opt(w.prevent_overflow);
  j["resizable"] = w.resizable;
  j["maximizable"] = w.maximizable;
  j["minimizable"] = w.minimizable;
  j["closable"] = w.closable;
  j["title"] = w.title;
  j["fullscreen"] = w.fullscreen;
  j["focus"] = w.focus;
  j["focusable"] = w.focusable;
  j["transparent"] = w.transparent;
  j["maximized"] = w.maximized;
  j["visible"] = w.visible;
  j["decorations"] = w.decorations;
  j["alwaysOnBottom"] = w.always_on_bottom;
  j["alwaysOnTop"] = w.always_on_top;
  j["visibleOnAllWorkspaces"] = w.visible_on_all_workspaces;
  j["contentProtected"] = w.content_protected;
  j["skipTaskbar"] = w.skip_taskbar;
  j["windowClassname"] = opt(w.window_classname);
  j["theme"] = opt(w.theme);
  j["titleBarStyle"] = w.title_bar_style;
  // The pair holds x first and y second. The null is wrapped explicitly because both branches of
  // the conditional must have the same type.
  j["trafficLightPosition"] =
      w.traffic_light_position
          ? base::OrderedJson{{"x", num(w.traffic_light_position->first)}, {"y", num(w.traffic_light_position->second)}}
          : base::OrderedJson(nullptr);
  j["hiddenTitle"] = w.hidden_title;
  j["acceptFirstMouse"] = w.accept_first_mouse;
  j["tabbingIdentifier"] = opt(w.tabbing_identifier);
  j["additionalBrowserArgs"] = opt(w.additional_browser_args);
  j["shadow"] = w.shadow;
  // The effects are held as a base::Json, so they are carried over by writing them as text and
  // parsing that text into the ordered type.
  j["windowEffects"] = w.window_effects ? base::OrderedJson::parse(w.window_effects->dump()) : base::OrderedJson(nullptr);
  j["incognito"] = w.incognito;
  j["parent"] = opt(w.parent);
  j["proxyUrl"] = opt(w.proxy_url);
  j["zoomHotkeysEnabled"] = w.zoom_hotkeys_enabled;
  j["browserExtensionsEnabled"] = w.browser_extensions_enabled;
  j["useHttpsScheme"] = w.use_https_scheme;
  j["devtools"] = opt(w.devtools);
  j["backgroundColor"] = opt(w.background_color);
  j["backgroundThrottling"] = opt(w.background_throttling);
  j["javascriptDisabled"] = w.javascript_disabled;
  j["allowLinkPreview"] = w.allow_link_preview;
  j["disableInputAccessoryView"] = w.disable_input_accessory_view;
  j["dataDirectory"] = opt(w.data_directory);
  j["dataStoreIdentifier"] = opt(w.data_store_identifier);
  j["scrollBarStyle"] = w.scroll_bar_style;
  j["activityName"] = opt(w.activity_name);
  j["createdByActivityName"] = opt(w.created_by_activity_name);
  j["requestedBySceneIdentifier"] = opt(w.requested_by_scene_identifier);
  j["generalAutofillEnabled"] = w.general_autofill_enabled;
  return j;
}

}  // namespace config
