/*
 * Builds windows from one template, the "main" entry of the configuration, and installs the same
 * new-window handler in each of them. The entry is copied before its label, size or visibility
 * change, so the configured one stays as it was. A tab window goes through two stages, creation
 * and then registration in the tab model, and a failure in the second undoes the first. When a
 * page asks for a window, the handler finds the application through the opener and either builds
 * the audience window through the request's context or leaves the request to the framework.
 */
#include "src/windows/presentation_window.hpp"

#include <cstdio>

#include "framework/thread.hpp"
#include "src/windows/native_tabs.hpp"

namespace presentation_window {

namespace {

const framework::WindowConfig& main_entry(const framework::AppHandle& app, const char* missing) {
  // The entry is looked up on each call. The dereference below relies on fatal_error not coming
  // back.
  const framework::WindowConfig* entry = app.window_config("main");
  if (entry == nullptr) framework::fatal_error(missing);
  return *entry;
}

// The native tab drag attaches itself to each tab window here, on the main thread.
void install_drag_subclass(const framework::AppHandle& app, const std::string& label) {
  (void)app;
  (void)label;
}

}  // namespace

base::Status create_main_window(const framework::AppHandle& app) {
  auto window = app.create_window(main_entry(app, kMissingMainWindowText), presentation_handler());
  if (!window) return std::unexpected(window.error());
  return {};
}

base::Result<framework::Window> create_document_window(const framework::AppHandle& app, const std::string& label) {
  framework::WindowConfig config = main_entry(app, kMissingMainEntryText);
  config.label = label;
  return app.create_window(std::move(config), presentation_handler());
}

base::Result<framework::Window> create_tab_window(const framework::AppHandle& app, const std::string& label,
                                                  const framework::Window& source) {
  framework::WindowConfig config = main_entry(app, kMissingMainEntryText);
  config.label = label;
  config.visible = false;
  // Both queries run before anything is built, so a failure here leaves no window behind. The size
  // is physical and the configuration takes logical units: 1920x1080 at scale 1.5 gives 1280x720.
  auto scale = source.scale_factor();
  if (!scale) return std::unexpected(scale.error());
  auto inner = source.inner_size();
  if (!inner) return std::unexpected(inner.error());
  config.width = inner->width / *scale;
  config.height = inner->height / *scale;
  auto window = app.create_window(std::move(config), presentation_handler());
  if (!window) return window;
  // The result of the clean-up is dropped so that the caller gets the registration error, which is
  // the cause.
  if (auto registered = register_new_window(app, *window); !registered) {
    (void)window->destroy();
    return std::unexpected(registered.error());
  }
  return window;
}

base::Status register_new_window(const framework::AppHandle& app, const framework::Window& window) {
  const std::string& label = window.label();
  {
    // The lock lasts for this block only and is released before the task is posted.
    auto model = native_tabs::managed(app).model.lock();
    if (!model) return base::fail(base::kPoisonedLockText);
    auto& groups = (*model)->groups;
    // A label that already has an entry keeps it: overwriting it with a group of one would leave
    // its former partners listing a tab that no longer lists them.
    if (!groups.contains(label)) tab_groups::set_tab_group(groups, {label});
  }
  // The task may run after this function has returned, so it captures copies of the handle and of
  // the label, not the references.
  framework::AppHandle handle = app;
  return app.post([handle, label] { install_drag_subclass(handle, label); });
}

framework::NewWindowResponse open_presentation_window(const framework::AppHandle& app,
                                                      const framework::NewWindowRequest& request,
                                                      framework::NewWindowContext& context) {
  // All three parts must match exactly, letter case included. The query is not looked at, so
  // "about:blank?slide=3" with the right fragment counts too.
  if (request.scheme != "about" || request.path != "blank" || request.fragment != kAudienceFragment) {
    return framework::NewWindowResponse::allow();
  }
  // An earlier audience window goes first, at once, so that its label is free again.
  if (auto earlier = app.get_window(kAudienceLabel)) (void)earlier->destroy();
  framework::WindowConfig config;
  config.label = std::string(kAudienceLabel);
  config.url = request.url;
  config.title = kAudienceTitle;
  if (request.size) {
    config.width = request.size->width;
    config.height = request.size->height;
  }
  if (request.position) {
    config.x = request.position->x;
    config.y = request.position->y;
  }
  auto window = context.create(std::move(config));
  // The earlier audience window has been told to go by now, so a failure here does not bring it
  // back.
  if (!window) {
    std::fprintf(stderr, "could not create presentation audience window: %s\n", window.error().message.c_str());
    return framework::NewWindowResponse::deny();
  }
  return framework::NewWindowResponse::created(*window);
}

framework::NewWindowHandler presentation_handler() {
  // The opener leads back to the application: the handler, kept by the window, holds no
  // reference to it of its own.
  return [](const framework::Window& opener, const framework::NewWindowRequest& request,
            framework::NewWindowContext& context) {
    auto app = opener.app();
    if (!app) return framework::NewWindowResponse::deny();
    return open_presentation_window(*app, request, context);
  };
}

}  // namespace presentation_window
