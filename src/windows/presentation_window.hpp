#pragma once
// Creating windows: "main" at start-up, further document windows as copies of the "main"
// window entry under a new label, and tab windows, which are hidden copies sized like the
// window that asked for them and which join the tab model at once. Every window built here
// answers its page's new-window requests with open_presentation_window: the slide-show
// audience window, "presentation-audience", opened by the page as about:blank with the
// fragment "vesk-office-presentation-audience".

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "framework/app.hpp"

namespace presentation_window {

inline constexpr std::string_view kAudienceLabel = "presentation-audience";
inline constexpr std::string_view kAudienceFragment = "vesk-office-presentation-audience";
inline constexpr const char* kAudienceTitle = "Slide Show";

// The text of the fatal error when the configuration has no "main" entry.
inline constexpr const char* kMissingMainWindowText =
    "the application configuration must declare the main window (a window entry labelled \"main\")";
inline constexpr const char* kMissingMainEntryText = "main window configuration";

// Creates "main" from its window entry. A missing entry is a fatal error (status 101); a
// window the framework cannot create is the framework's error.
base::Status create_main_window(const framework::AppHandle& app);
// A visible copy of the "main" entry under `label`.
base::Result<framework::Window> create_document_window(const framework::AppHandle& app, const std::string& label);
// A hidden copy of the "main" entry under `label`, with the inner size of `source` (its
// physical size over its scale factor, in logical units), registered in the tab model. A window
// built but not registered is destroyed again.
base::Result<framework::Window> create_tab_window(const framework::AppHandle& app, const std::string& label,
                                                  const framework::Window& source);
// Gives the window a tab group of its own unless it has one, and queues the set-up of the
// native tab drag for it on the main thread.
base::Status register_new_window(const framework::AppHandle& app, const framework::Window& window);

// The new-window request handler of document windows: the audience request builds (after
// destroying an earlier one) the window "presentation-audience", titled "Slide Show", on the
// requested URL in the opener's web process; every other request gets the default handling.
framework::NewWindowResponse open_presentation_window(const framework::AppHandle& app,
                                                      const framework::NewWindowRequest& request,
                                                      framework::NewWindowContext& context);
framework::NewWindowHandler presentation_handler();

}  // namespace presentation_window
