#pragma once
// The control endpoint's view of the running app (ControlHost) over the framework: open
// windows, focus, the document-window registry and tab model, events and the file scope.

#include <memory>

#include "framework/app.hpp"
#include "src/control/cli_control.hpp"
#include "src/windows/document_windows.hpp"
#include "src/windows/native_tabs.hpp"

namespace host {

class FrameworkControlHost : public cli_control::ControlHost {
 public:
  FrameworkControlHost(framework::AppHandle app, std::shared_ptr<document_windows::DocumentWindows> windows,
                       std::shared_ptr<native_tabs::NativeTabs> tabs)
      : app_(std::move(app)), windows_(std::move(windows)), tabs_(std::move(tabs)) {}

  std::vector<std::string> open_window_labels() override;
  base::Result<bool> window_has_focus(const std::string& label) override;
  std::optional<std::string> focus_order_front() override;
  bool window_moving_tab(const std::string& label) override;
  std::optional<std::string> find_tab_window(const std::string& tab_id) override;
  base::Status emit_to_window(const std::string& label, std::string_view event, std::string_view payload_json) override;
  base::Result<std::string> allow_file(const std::string& path) override;

 private:
  framework::AppHandle app_;
  std::shared_ptr<document_windows::DocumentWindows> windows_;
  std::shared_ptr<native_tabs::NativeTabs> tabs_;
};

}  // namespace host
