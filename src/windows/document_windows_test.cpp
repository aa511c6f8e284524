#include "src/windows/document_windows.hpp"

#include <gtest/gtest.h>

namespace document_windows {
namespace {

using base::Json;

TEST(DocumentWindows, FocusOrderKeepsTheMostRecentFirstAndEachLabelOnce) {
  DocumentWindows windows;
  EXPECT_EQ(focus_order_front(windows), std::nullopt);
  for (const char* label : {"main", "document-2", "main", "document-3", "document-2"}) note_window_focus(windows, label);
  auto registry = windows.registry.lock();
  ASSERT_TRUE(registry);
  EXPECT_EQ((*registry)->focus_order, (std::vector<std::string>{"document-2", "document-3", "main"}));
}

TEST(DocumentWindows, ForgettingAWindowDropsItsEntriesAndAbortsItsUnfinishedMoves) {
  DocumentWindows windows;
  {
    auto r = windows.registry.lock();
    ASSERT_TRUE(r);
    (*r)->focus_order = {"document-2", "main"};
    (*r)->close_approved = {"document-2", "main"};
    (*r)->drop_zones["document-2"] = DropZone{};
    (*r)->transfers["t1"] = {"t1", "document-2", "main", "staged", std::nullopt};
    (*r)->transfers["t2"] = {"t2", "main", "document-2", "committed", std::nullopt};
    (*r)->transfers["t3"] = {"t3", "main", "document-4", "staged", std::nullopt};
  }
  EXPECT_TRUE(window_close_approved(windows, "document-2"));
  EXPECT_TRUE(window_moving_tab(windows, "document-2"));

  forget_document_window(windows, "document-2");

  EXPECT_FALSE(window_close_approved(windows, "document-2"));
  EXPECT_TRUE(window_close_approved(windows, "main"));
  EXPECT_EQ(focus_order_front(windows), "main");
  auto r = windows.registry.lock();
  ASSERT_TRUE(r);
  EXPECT_FALSE((*r)->drop_zones.contains("document-2"));
  EXPECT_EQ((*r)->transfers["t1"].status, "aborted");
  EXPECT_EQ((*r)->transfers["t1"].error, "A document window closed during the move");
  EXPECT_EQ((*r)->transfers["t2"].status, "committed");
  EXPECT_EQ((*r)->transfers["t2"].error, std::nullopt);
  EXPECT_EQ((*r)->transfers["t3"].status, "staged");
}

TEST(DocumentWindows, APoisonedRegistryFallsBackSilently) {
  DocumentWindows windows;
  {
    auto r = windows.registry.lock();
    ASSERT_TRUE(r);
    (*r)->close_approved.insert("main");
    (*r)->focus_order = {"main"};
  }
  windows.registry.poison();
  note_window_focus(windows, "document-2");
  forget_document_window(windows, "main");
  EXPECT_FALSE(window_close_approved(windows, "main"));  // the close is not approved
  EXPECT_EQ(focus_order_front(windows), std::nullopt);
  EXPECT_TRUE(window_moving_tab(windows, "main"));  // moving counts as busy
  windows.registry.clear_poison();
  auto r = windows.registry.lock();
  EXPECT_EQ((*r)->focus_order, std::vector<std::string>{"main"});
  EXPECT_TRUE((*r)->close_approved.contains("main"));
}

TEST(DropZoneReader, ReadsTheRecordAndNamesTheFirstMismatch) {
  Json good = Json::parse(R"({"tabs":[{"id":"a","left":1,"width":2.5}],"left":0,"top":4,"width":300,"height":36})");
  auto zone = read_drop_zone(good);
  ASSERT_TRUE(zone) << zone.error().message;
  ASSERT_EQ(zone->tabs.size(), 1u);
  EXPECT_EQ(zone->tabs[0].id, "a");
  EXPECT_EQ(zone->tabs[0].width, 2.5);
  EXPECT_EQ(zone->top, 4);
  EXPECT_EQ(zone->height, 36);

  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"("zone")", "invalid type: string \"zone\", expected struct DropZone"},
      {R"({"left":0,"top":0,"width":0,"height":0})", "missing field `tabs`"},
      {R"({"tabs":{},"left":0,"top":0,"width":0,"height":0})", "invalid type: map, expected a sequence"},
      {R"({"tabs":[{"id":1,"left":0,"width":0}],"left":0,"top":0,"width":0,"height":0})",
       "invalid type: integer `1`, expected a string"},
      {R"({"tabs":[],"left":0,"top":"1","width":0,"height":0})", "invalid type: string \"1\", expected f64"},
      {R"({"tabs":[],"left":0,"top":0,"width":0})", "missing field `height`"},
  };
  for (const Case& c : cases) {
    auto r = read_drop_zone(Json::parse(c.json));
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message, c.error) << c.json;
  }
}

}  // namespace
}  // namespace document_windows
