/*
 * Turns the application's own context into the one the framework takes, once, before the app is
 * built. Plain settings are copied field by field, while the asset provider and the access
 * authority are moved out and wrapped in adapters that the framework calls later. Both adapters
 * translate results and errors between the two sides and make no decisions of their own.
 */
#include "src/host/framework_context.hpp"

#include <memory>

#include "framework/access.hpp"
#include "src/config/context.hpp"

namespace host {

namespace {

// Copies by name, so a setting added to the configuration has no effect until it gets a line here.
framework::WindowConfig window_entry(const config::WindowConfig& w) {
  framework::WindowConfig f;
  f.label = w.label;
  f.url = w.url;
  f.title = w.title;
  f.user_agent = w.user_agent;
  f.create = w.create;
  f.width = w.width;
  f.height = w.height;
  f.min_width = w.min_width;
  f.min_height = w.min_height;
  f.max_width = w.max_width;
  f.max_height = w.max_height;
  f.x = w.x;
  f.y = w.y;
  f.center = w.center;
  f.resizable = w.resizable;
  f.maximizable = w.maximizable;
  f.minimizable = w.minimizable;
  f.closable = w.closable;
  f.fullscreen = w.fullscreen;
  f.focus = w.focus;
  f.maximized = w.maximized;
  f.visible = w.visible;
  f.decorations = w.decorations;
  f.always_on_top = w.always_on_top;
  f.always_on_bottom = w.always_on_bottom;
  f.content_protected = w.content_protected;
  f.skip_taskbar = w.skip_taskbar;
  f.transparent = w.transparent;
  f.shadow = w.shadow;
  f.drag_drop_enabled = w.drag_drop_enabled;
  f.incognito = w.incognito;
  // The configuration may leave this unset; unset counts as off.
  f.devtools = w.devtools.value_or(false);
  f.javascript_disabled = w.javascript_disabled;
  f.zoom_hotkeys_enabled = w.zoom_hotkeys_enabled;
  return f;
}

// The embedded web application, served by exact path; the framework applies the fallback
// chain to the entry page and adds each page's script hashes to the policy.
class EmbeddedAssets : public framework::AssetProvider {
 public:
  explicit EmbeddedAssets(std::unique_ptr<config::AssetProvider> assets) : assets_(std::move(assets)) {}

  // Has three outcomes: the bytes, an error for a damaged asset, or a successful empty value for
  // any other failure. The last lets the framework try its next fallback path.
  base::Result<std::optional<std::string>> get(std::string_view path) const override {
    auto bytes = assets_->get(path);
    // Built from the iterator range, so zero bytes inside binary assets are kept.
    if (bytes) return std::string(bytes->begin(), bytes->end());
    if (bytes.error() == config::AssetError::Damaged) {
      // The provider has already written its line to standard error.
      return base::fail("stored asset " + std::string(path) + " is damaged");
    }
    return std::optional<std::string>();
  }

  // The source text is copied into each entry, so the result does not depend on the provider's
  // storage.
  std::vector<framework::CspHash> csp_hashes(std::string_view path) const override {
    std::vector<framework::CspHash> out;
    for (const config::CspHash& h : assets_->hashes_for_page(path)) {
      out.push_back({h.kind == config::CspHashKind::Script ? framework::CspHash::Kind::Script
                                                            : framework::CspHash::Kind::Style,
                     std::string(h.source)});
    }
    return out;
  }

 private:
  std::unique_ptr<config::AssetProvider> assets_;
};

}  // namespace

framework::Context framework_context(config::AppContext context) {
  framework::Context out;
  // A reference into the parameter; it stays valid because only the assets and the authority are
  // moved out below.
  const config::AppDescription& d = context.description;
  out.config.product_name = d.product_name;
  out.config.identifier = d.identifier;
  out.config.version = d.version;
  out.config.scheme = kOwnScheme;
  for (const config::WindowConfig& w : d.app.windows) out.config.windows.push_back(window_entry(w));
  out.config.csp = d.app.security.csp;
  out.config.plugins = base::Json(d.plugins);
  out.package = framework::PackageInfo{context.package.name, context.package.version.to_string(),
                                       std::string(context.package.authors),
                                       std::string(context.package.description),
                                       std::string(context.package.package_name)};
  out.assets = std::make_shared<EmbeddedAssets>(std::move(context.assets));
  const config::Icon& icon = context.default_icon;
  out.default_icon = framework::Icon{icon.width, icon.height, {icon.rgba.begin(), icon.rgba.end()}};
  // Shared and captured by value in the check below, so the authority lives as long as the check
  // does, after this function's context is gone.
  std::shared_ptr<const config::AccessAuthority> authority = std::move(context.authority);
  out.access = [authority](const framework::AccessRequest& request) -> base::Status {
    config::CommandCaller caller{request.window_label, request.webview_label, request.own_content, request.origin};
    auto admitted = authority->check(request.key, caller);
    // The authority's own reason is passed on as the error; success carries no value.
    if (!admitted) return base::fail(admitted.error());
    return {};
  };
  return out;
}

}  // namespace host
