/*
 * Runs window creation against a headless application and checks the results from three sides: the
 * window's own properties, the shared tab model and the records the application emits. The fixture
 * starts the application with a "main" window, and the tests then call the creation functions
 * directly or let a page ask for a window.
 */
#include "src/windows/presentation_window.hpp"

#include <gtest/gtest.h>

#include "framework/headless_fixture.hpp"
#include "src/windows/native_tabs.hpp"

namespace presentation_window {
namespace {

using base::Json;

class Windows : public ::testing::Test {
 protected:
  // Everything is set on the builder and the context before start. The tab model has to be managed
  // by the application because register_new_window finds it through the handle.
  void SetUp() override {
    app.builder.manage(tabs);
    // The entry stays in the configuration as the template but is not created from there, which
    // leaves the label "main" to create_main_window.
    app.context.config.windows[0].create = false;
    app.builder.setup([](framework::AppHandle& handle) { return create_main_window(handle); });
    app.start();
  }

  // Asks `opener`'s page to open `url`; the new-window record that answers.
  Json window_open(const std::string& opener, const std::string& url, Json extra = Json::object()) {
    Json cmd = {{"op", "window_open"}, {"window", opener}, {"url", url}};
    // Extra keys are written last, so they can add a size or replace one of the standard keys.
    for (auto& [k, v] : extra.items()) cmd[k] = v;
    app.send(cmd);
    auto r = app.recorder.wait_type("new_window");
    EXPECT_TRUE(r) << url;
    // Without a record the caller gets an empty object, so its own comparisons fail instead of
    // reading an absent value.
    return r.value_or(Json::object());
  }

  // Shared with the application, so a test sees and changes the same groups as the code it calls.
  std::shared_ptr<native_tabs::NativeTabs> tabs = std::make_shared<native_tabs::NativeTabs>();
  framework::testing::HeadlessApp app;
};

TEST_F(Windows, ATabWindowIsAHiddenCopyOfMainSizedLikeItsSourceAndGrouped) {
  auto main = app.handle->get_window("main");
  ASSERT_TRUE(main);
  // A scale other than 1 tells physical from logical size: 1920 / 1.5 = 1280 and 1080 / 1.5 = 720.
  app.send({{"op", "scale"}, {"window", "main"}, {"factor", 1.5}});
  ASSERT_TRUE(main->set_size(framework::PhysicalSize{1920, 1080}));
  ASSERT_EQ(main->scale_factor().value(), 1.5);
  auto tab = create_tab_window(*app.handle, "document-1000000001", *main);
  ASSERT_TRUE(tab) << tab.error().message;
  EXPECT_EQ(tab->is_visible().value(), false);
  // The headless window holds the logical size it was created with at its own scale, 1.
  EXPECT_EQ(tab->inner_size().value(), (framework::PhysicalSize{1280, 720}));
  EXPECT_EQ(tab->is_decorated().value(), main->is_decorated().value());
  {
    // The block gives the lock back before register_new_window asks for it further down.
    auto m = tabs->model.lock();
    EXPECT_EQ(tab_groups::tab_group_of((*m)->groups, "document-1000000001"), tab_groups::Labels{"document-1000000001"});
    // Registering a label that has a group leaves the group alone.
    tab_groups::set_tab_group((*m)->groups, {"main", "document-5"});
  }
  // create_document_window does not register its window, so the test does that itself, with a
  // label already grouped with "main".
  auto other = create_document_window(*app.handle, "document-5");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->is_visible().value(), true);
  ASSERT_TRUE(register_new_window(*app.handle, *other));
  EXPECT_EQ(tab_groups::tab_group_of((*tabs->model.lock())->groups, "document-5"),
            (tab_groups::Labels{"main", "document-5"}));

  // A poisoned model: the window is built, refused, and destroyed again.
  tabs->model.poison();
  // The poisoned lock is met only in register_new_window, after the window exists, so this takes
  // the path that destroys it again.
  auto refused = create_tab_window(*app.handle, "document-1000000002", *main);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "poisoned lock: another task failed inside");
  EXPECT_FALSE(app.handle->window_exists("document-1000000002"));
  tabs->model.clear_poison();
}

TEST_F(Windows, TheAudienceRequestBuildsTheAudienceWindowAndReplacesAnEarlierOne) {
  const std::string audience = "about:blank#vesk-office-presentation-audience";
  Json r = window_open("main", audience, {{"width", 800}, {"height", 450}});
  EXPECT_EQ(r["response"], "create");
  EXPECT_EQ(r["label"], "presentation-audience");
  auto w = app.handle->get_window("presentation-audience");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->title().value(), "Slide Show");
  EXPECT_EQ(w->inner_size().value(), (framework::PhysicalSize{800, 450}));
  ASSERT_TRUE(app.wait_loaded("presentation-audience"));
  EXPECT_EQ(w->url().value(), audience);

  // A tab window opens it the same way; the earlier one goes first.
  auto main = app.handle->get_window("main");
  auto tab = create_tab_window(*app.handle, "document-1000000001", *main);
  ASSERT_TRUE(tab);
  ASSERT_TRUE(app.wait_loaded("document-1000000001"));
  r = window_open("document-1000000001", "about:blank?slide=3#vesk-office-presentation-audience");
  EXPECT_EQ(r["response"], "create");
  // Waiting for this record shows that the first window was really destroyed, not just hidden
  // behind a new one.
  auto gone = app.recorder.wait_for([](const Json& rec) {
    return rec.value("type", "") == "window_destroyed" && rec.value("label", "") == "presentation-audience";
  });
  EXPECT_TRUE(gone);
  auto second = app.handle->get_window("presentation-audience");
  ASSERT_TRUE(second);
  // Both handles have the same label, so only comparing them shows that the window is a new one.
  EXPECT_FALSE(*second == *w);

  // Anything else is left to the default handling, which is not the audience window.
  for (const char* other : {"about:blank", "about:blank#other", "about:blank#VESK-OFFICE-PRESENTATION-AUDIENCE",
                            "https://example.com/#vesk-office-presentation-audience"}) {
    r = window_open("main", other);
    EXPECT_NE(r.value("label", ""), "presentation-audience") << other;
    EXPECT_EQ(r["response"], "create") << other;
  }
  // Still the same window: the requests above neither destroyed nor replaced it.
  EXPECT_EQ(app.handle->get_window("presentation-audience"), second);
}

}  // namespace
}  // namespace presentation_window
