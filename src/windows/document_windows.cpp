#include "src/windows/document_windows.hpp"

#include <algorithm>

#include "framework/args.hpp"

namespace document_windows {

using base::Json;

namespace {

base::Result<double> number_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return base::fail(std::string("missing field `") + key + "`");
  if (!it->is_number()) return base::fail(framework::args::invalid_type_text(*it, "f64"));
  return it->get<double>();
}

base::Result<TabRect> read_tab_rect(const Json& value) {
  if (!value.is_object()) return base::fail(framework::args::invalid_type_text(value, "struct TabRect"));
  TabRect rect;
  auto id = value.find("id");
  if (id == value.end()) return base::fail("missing field `id`");
  if (!id->is_string()) return base::fail(framework::args::invalid_type_text(*id, "a string"));
  rect.id = id->get<std::string>();
  auto left = number_member(value, "left");
  if (!left) return std::unexpected(left.error());
  auto width = number_member(value, "width");
  if (!width) return std::unexpected(width.error());
  rect.left = *left;
  rect.width = *width;
  return rect;
}

}  // namespace

base::Result<DropZone> read_drop_zone(const Json& value) {
  if (!value.is_object()) return base::fail(framework::args::invalid_type_text(value, "struct DropZone"));
  DropZone zone;
  auto tabs = value.find("tabs");
  if (tabs == value.end()) return base::fail("missing field `tabs`");
  if (!tabs->is_array()) return base::fail(framework::args::invalid_type_text(*tabs, "a sequence"));
  for (const Json& tab : *tabs) {
    auto rect = read_tab_rect(tab);
    if (!rect) return std::unexpected(rect.error());
    zone.tabs.push_back(std::move(*rect));
  }
  double* fields[] = {&zone.left, &zone.top, &zone.width, &zone.height};
  const char* keys[] = {"left", "top", "width", "height"};
  for (std::size_t i = 0; i < 4; ++i) {
    auto n = number_member(value, keys[i]);
    if (!n) return std::unexpected(n.error());
    *fields[i] = *n;
  }
  return zone;
}

void note_window_focus(DocumentWindows& windows, std::string_view label) {
  auto registry = windows.registry.lock();
  if (!registry) return;
  auto& order = (*registry)->focus_order;
  std::erase(order, label);
  order.insert(order.begin(), std::string(label));
}

bool window_close_approved(DocumentWindows& windows, std::string_view label) {
  auto registry = windows.registry.lock();
  if (!registry) return false;
  return (*registry)->close_approved.contains(std::string(label));
}

void forget_document_window(DocumentWindows& windows, std::string_view label) {
  auto registry = windows.registry.lock();
  if (!registry) return;
  Registry& r = **registry;
  const std::string key(label);
  r.drop_zones.erase(key);
  std::erase(r.focus_order, key);
  r.close_approved.erase(key);
  for (auto& [id, transfer] : r.transfers) {
    if ((transfer.source == key || transfer.target == key) && transfer.status != kTransferCommitted) {
      transfer.status = kTransferAborted;
      transfer.error = std::string(kWindowClosedDuringMove);
    }
  }
}

std::optional<std::string> focus_order_front(DocumentWindows& windows) {
  auto registry = windows.registry.lock();
  if (!registry || (*registry)->focus_order.empty()) return std::nullopt;
  return (*registry)->focus_order.front();
}

bool window_moving_tab(DocumentWindows& windows, std::string_view label) {
  auto registry = windows.registry.lock();
  if (!registry) return true;
  return std::ranges::any_of((*registry)->transfers, [&](const auto& entry) {
    const TabTransfer& t = entry.second;
    return (t.source == label || t.target == label) && t.status != kTransferAborted;
  });
}

}  // namespace document_windows
