#include "src/windows/native_tabs.hpp"

namespace native_tabs {

std::optional<std::string> find_tab_window(NativeTabs& tabs, std::string_view tab_id) {
  auto model = tabs.model.lock();
  if (!model) return std::nullopt;
  for (const auto& [label, metadata] : (*model)->metadata) {
    if (!metadata.is_object()) continue;
    auto tab = metadata.find("tab");
    if (tab != metadata.end() && tab->is_string() && tab->get_ref<const std::string&>() == tab_id) return label;
  }
  return std::nullopt;
}

void forget_native_window(NativeTabs& tabs, std::string_view label) {
  auto model = tabs.model.lock();
  if (!model) return;
  (*model)->metadata.erase(std::string(label));
}

}  // namespace native_tabs
