/*
 * Answers the control endpoint's questions about the running app by passing each one to the
 * framework's app handle, the document-window registry or the tab model. Those two models are
 * shared with their other owners, so an answer reflects their state at the time of the call.
 * Failures come back as values, never as a default answer.
 */
#include "src/host/control_host.hpp"

#include "src/host/pending_documents.hpp"

namespace host {

std::vector<std::string> FrameworkControlHost::open_window_labels() {
  std::vector<std::string> labels;
  for (const auto& [label, window] : app_.windows()) labels.push_back(label);
  return labels;
}

base::Result<bool> FrameworkControlHost::window_has_focus(const std::string& label) {
  auto window = app_.get_window(label);
  // An unknown label is an error, not false, so a caller can tell a missing window from an
  // unfocused one.
  if (!window) return base::fail("no window with the label " + label);
  return window->is_focused();
}

std::optional<std::string> FrameworkControlHost::focus_order_front() {
  return document_windows::focus_order_front(*windows_);
}

bool FrameworkControlHost::window_moving_tab(const std::string& label) {
  return document_windows::window_moving_tab(*windows_, label);
}

std::optional<std::string> FrameworkControlHost::find_tab_window(const std::string& tab_id) {
  return native_tabs::find_tab_window(*tabs_, tab_id);
}

base::Status FrameworkControlHost::emit_to_window(const std::string& label, std::string_view event,
                                                  std::string_view payload_json) {
  // Parsed before emitting, so text that is not JSON reaches no window.
  auto payload = base::json_read_strict(payload_json);
  if (!payload) return std::unexpected(payload.error());
  return app_.emit_to(label, event, *payload);
}

base::Result<std::string> FrameworkControlHost::allow_file(const std::string& path) {
  // A path whose file has a name that is not UTF-8 text could only be handed on as another name.
  pending_documents::HandedPath handed = pending_documents::hand_document_path(path);
  if (handed.refused) return base::fail(*handed.refused);
  // Granted only after the refusal check, so a refused path adds nothing to the scope.
  if (auto allowed = app_.fs_scope().allow_file(path); !allowed) return std::unexpected(allowed.error());
  return handed.path;
}

}  // namespace host
