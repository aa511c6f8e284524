/*
 * Tests the capture policy against a fake window and scripted authorizations; only the last test
 * goes through a service process, the stub. The Policy fixture sends activations and releases
 * through apply_window_policy and compares the reply, the fake window's state and the registered
 * active document. The ordering tests run activations on other threads and hold their
 * authorizations on promises, so that each interleaving is forced and not left to timing.
 */
#include "src/service_host/window_policy.hpp"

#include <gtest/gtest.h>

#include <future>
#include <map>

#include "src/service_host/service_test_support.hpp"

namespace profile_service {
namespace {

using base::Json;

// Remembers the last values applied. Its two switches make calls fail: fullscreen_error fails both
// reading and setting full screen, and a failed call leaves the remembered values alone.
class FakeWindow : public PolicyWindow {
 public:
  base::Status set_content_protected(bool on) override {
    if (!protection_works) return base::fail("content protection is unavailable on this platform");
    protected_ = on;
    return {};
  }
  base::Status set_fullscreen(bool on) override {
    if (fullscreen_error) return base::fail(*fullscreen_error);
    fullscreen = on;
    return {};
  }
  base::Result<bool> is_fullscreen() override {
    if (fullscreen_error) return base::fail(*fullscreen_error);
    return fullscreen;
  }

  bool protection_works = true;
  bool protected_ = false;
  bool fullscreen = false;
  std::optional<std::string> fullscreen_error;
};

// Policies by document id; an id that is not listed is refused as the service refuses it.
AuthorizeRead policies(std::map<std::string, Json> table) {
  // The table is captured by value because the parameter is gone by the time the function is
  // called.
  return [table](const std::string& id, std::uint64_t) -> base::Result<Json> {
    auto it = table.find(id);
    if (it == table.end()) return base::fail("文档不在允许访问的有效期内");
    return it->second;
  };
}

const Json kNoCapture = {{"print", true}, {"printScreen", false}};
const Json kCapture = {{"print", true}, {"printScreen", true}};

class Policy : public ::testing::Test {
 protected:
  base::Result<Json> activate(const std::string& id, std::optional<bool> fullscreen = std::nullopt) {
    return apply_window_policy(service, window, {id, 0, fullscreen, false}, authorize);
  }
  base::Result<Json> release(const std::string& id) {
    return apply_window_policy(service, window, {id, 0, std::nullopt, true}, authorize);
  }
  static Json applied(const char* capture, bool fullscreen, bool requested) {
    return {{"captureProtection", capture}, {"fullscreen", fullscreen}, {"protectedRequested", requested}};
  }

  ProfileService service;
  FakeWindow window;
  // A and C forbid capture and B allows it; "odd" holds the number 0, which is not the boolean
  // false.
  AuthorizeRead authorize = policies({{"A", kNoCapture}, {"B", kCapture}, {"C", kNoCapture}, {"odd", {{"printScreen", 0}}}});
  const Json released = {{"released", true}};
  const Json ignored = {{"ignored", true}};
};

TEST_F(Policy, TheDocumentsScreenCapturePermissionProtectsTheWindow) {
  EXPECT_EQ(*activate("A"), applied("windowApi", false, true));
  EXPECT_TRUE(window.protected_);
  EXPECT_EQ(*activate("B"), applied("windowApi", false, false));
  EXPECT_FALSE(window.protected_) << "a document that allows capture turns protection off";
  EXPECT_EQ(*activate("odd"), applied("windowApi", false, false)) << "only false protects";
  // Failing protection does not fail the activation: the reply still says protection was
  // requested, but names it unavailable.
  window.protection_works = false;
  EXPECT_EQ(*activate("A"), applied("unavailable", false, true));
}

TEST_F(Policy, FullScreenIsSetAndRestoredOnRelease) {
  EXPECT_EQ(*activate("A", true), applied("windowApi", true, true));
  EXPECT_TRUE(window.fullscreen);
  EXPECT_EQ(*release("A"), released);
  EXPECT_FALSE(window.fullscreen);
  EXPECT_FALSE(window.protected_);
}

// The saved state is true from before A. A switches full screen off, C asks for nothing and saves
// nothing, and only the release of C, the active document, brings true back.
TEST_F(Policy, SwitchingDocumentsKeepsTheFirstSavedFullScreenState) {
  window.fullscreen = true;
  ASSERT_TRUE(activate("A", false));
  ASSERT_TRUE(activate("C"));
  EXPECT_EQ(*release("A"), released) << "A is no longer active";
  EXPECT_TRUE(window.protected_) << "C keeps its protection";
  EXPECT_FALSE(window.fullscreen);
  EXPECT_EQ(*release("C"), released);
  EXPECT_TRUE(window.fullscreen) << "restored to the state before A";
  EXPECT_FALSE(window.protected_);
}

TEST_F(Policy, AReleaseOfNothingChangesNothing) {
  ASSERT_TRUE(activate("A"));
  EXPECT_EQ(*release("Z"), released);
  EXPECT_TRUE(window.protected_);
  EXPECT_EQ((*service.window_policy.lock())->active_document, "A");
}

// The refusal returns before the policy state is locked a second time, so neither the window nor
// the active document is touched.
TEST_F(Policy, AFailedAuthorizationKeepsThePreviousProtection) {
  ASSERT_TRUE(activate("A"));
  EXPECT_EQ(activate("expired").error().message, "文档不在允许访问的有效期内");
  EXPECT_TRUE(window.protected_);
  EXPECT_EQ((*service.window_policy.lock())->active_document, "A");
}

TEST_F(Policy, WindowFailures) {
  window.fullscreen_error = "the window is gone";
  // With no document active the current state must be read first, and that read fails before
  // anything is applied.
  EXPECT_EQ(activate("A").error().message, "the window is gone") << "full screen unreadable as protection starts";
  EXPECT_FALSE((*service.window_policy.lock())->active_document);
  window.fullscreen_error.reset();
  ASSERT_TRUE(activate("A"));
  window.fullscreen_error = "the window is gone";
  // A is still active, so nothing is read for saving; C becomes active and protected before the
  // full-screen switch fails.
  EXPECT_EQ(activate("C", true).error().message, "the window is gone");
  EXPECT_EQ((*service.window_policy.lock())->active_document, "C") << "protection and active document stay";
  EXPECT_TRUE(window.protected_);
  EXPECT_EQ(release("C").error().message, "the window is gone");
  EXPECT_TRUE(window.protected_) << "a release that cannot restore full screen changes nothing";
  window.fullscreen_error.reset();
  EXPECT_EQ(*release("C"), released);
  EXPECT_FALSE(window.protected_);
}

// Authorizations held until the test lets them answer.
class HeldAuthorizations {
 public:
  // Each id can be asked for once per object, since a promise hands out its future a single time.
  // The wait happens outside the mutex, otherwise answer() could never get in.
  AuthorizeRead authorize() {
    return [this](const std::string& id, std::uint64_t) -> base::Result<Json> {
      std::shared_future<Json> answer;
      {
        std::lock_guard hold(mutex_);
        answer = gates_[id].get_future().share();
        asked_.notify_all();
      }
      return answer.get();
    };
  }
  // Once this returns, the activation has stored its pending pair, because apply_window_policy
  // does so before it asks. The predicate also covers a question that came before the wait.
  void wait_asked(const std::string& id) {
    std::unique_lock hold(mutex_);
    asked_.wait(hold, [&] { return gates_.count(id) > 0; });
  }
  void answer(const std::string& id, Json policy) {
    std::lock_guard hold(mutex_);
    gates_[id].set_value(std::move(policy));
  }

 private:
  std::mutex mutex_;
  std::condition_variable asked_;
  std::map<std::string, std::promise<Json>> gates_;
};

TEST_F(Policy, OnlyTheLatestActivationIsApplied) {
  // Both answer orders must end the same way, with B active, because the order of activation
  // decides and not the order of the answers.
  for (bool a_answers_first : {true, false}) {
    ProfileService fresh;
    FakeWindow w;
    HeldAuthorizations held;
    auto run = [&](const std::string& id) {
      // The async policy is needed: a deferred task would not start until get(), and wait_asked
      // would block for good. The id is copied since run's parameter ends with the call.
      return std::async(std::launch::async, [&, id] { return apply_window_policy(fresh, w, {id, 0, std::nullopt, false}, held.authorize()); });
    };
    auto a = run("A");
    // A must be pending before B starts, or B would not surely be the latest.
    held.wait_asked("A");
    auto b = run("B");
    held.wait_asked("B");
    if (a_answers_first) {
      held.answer("A", kNoCapture);
      EXPECT_EQ(*a.get(), ignored);
      held.answer("B", kCapture);
      EXPECT_EQ(*b.get(), applied("windowApi", false, false));
    } else {
      held.answer("B", kCapture);
      EXPECT_EQ(*b.get(), applied("windowApi", false, false));
      held.answer("A", kNoCapture);
      EXPECT_EQ(*a.get(), ignored);
    }
    EXPECT_FALSE(w.protected_) << "A's policy never reached the window";
    EXPECT_EQ((*fresh.window_policy.lock())->active_document, "B");
  }
}

TEST_F(Policy, AReleaseBeforeTheAnswerMakesTheActivationIgnored) {
  HeldAuthorizations held;
  auto a = std::async(std::launch::async,
                      [&] { return apply_window_policy(service, window, {"A", 0, true, false}, held.authorize()); });
  held.wait_asked("A");
  // No document is active yet, so this release only clears the pending pair and makes no window
  // call.
  EXPECT_EQ(*release("A"), released);
  held.answer("A", kNoCapture);
  EXPECT_EQ(*a.get(), ignored);
  EXPECT_FALSE(window.protected_);
  EXPECT_FALSE(window.fullscreen);
  EXPECT_FALSE((*service.window_policy.lock())->active_document);
}

TEST_F(Policy, APoisonedLockAnswersWithItsText) {
  // The activation fails at its first lock, before it asks for an authorization.
  service.window_policy.poison();
  EXPECT_EQ(activate("A").error().message, kWindowPolicyPoisonedText);
  EXPECT_EQ(release("A").error().message, kWindowPolicyPoisonedText);
}

TEST(PolicyAuthorization, AsksTheServiceForReadAccess) {
  testing::ServiceHome home;
  ProfileService service;
  // Declared after the service and the home, so it is destroyed first and shuts the service down
  // while both still exist.
  testing::StopAtEnd stop{service};
  auto r = authorize_document_read(service, home.env(), "doc", 3);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["method"], "session.authorize");
  EXPECT_EQ((*r)["params"], (Json{{"documentId", "doc"}, {"documentIndex", 3}, {"operation", "read"}}));
}

}  // namespace
}  // namespace profile_service
