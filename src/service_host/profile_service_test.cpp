#include "src/service_host/profile_service.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace profile_service {
namespace {

using namespace std::chrono_literals;

base::Child start(std::vector<std::string> argv) {
  base::SpawnOptions o;
  o.argv = std::move(argv);
  o.in = base::Stdio::pipe();
  o.out = base::Stdio::null();
  auto child = base::spawn(o);
  EXPECT_TRUE(child) << (child ? "" : child.error().message);
  return child ? std::move(*child) : base::Child();
}

TEST(DocumentServiceShutdown, NothingRunningIsNothingToDo) {
  ProfileService service;
  shutdown_document_service(service);
  EXPECT_EQ(service.next_request_id.load(), 1u);
  EXPECT_EQ(service.window_policy_generation.load(), 1u);
  auto policy = service.window_policy.lock();
  ASSERT_TRUE(policy);
  EXPECT_FALSE((*policy)->active_document || (*policy)->pending_authorization || (*policy)->saved_fullscreen);
}

TEST(DocumentServiceShutdown, AServiceThatEndsWithItsInputIsNotKilled) {
  ProfileService service;
  base::Child cat = start({"/bin/cat"});
  const pid_t pid = cat.pid();
  {
    auto slot = service.process.lock();
    ASSERT_TRUE(slot);
    (*slot)->emplace(DocumentServiceProcess{std::move(cat)});
  }
  shutdown_document_service(service);
  EXPECT_FALSE((*service.process.lock())->has_value()) << "the slot is empty afterwards";
  EXPECT_NE(::kill(pid, 0), 0) << "the service ended and was reaped";
}

TEST(DocumentServiceShutdown, AServiceThatKeepsRunningIsKilledAfterTwentyChecks) {
  ProfileService service;
  // Ignores its input and would run for a minute.
  base::Child sleeper = start({"/bin/sleep", "60"});
  const pid_t pid = sleeper.pid();
  (*service.process.lock())->emplace(DocumentServiceProcess{std::move(sleeper)});
  const auto started = std::chrono::steady_clock::now();
  shutdown_document_service(service);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 19 * kShutdownInterval);
  EXPECT_LT(took, 30s);
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(DocumentServiceShutdownDeathTest, APoisonedSlotIsFatal) {
  ProfileService service;
  service.process.poison();
  EXPECT_EXIT(shutdown_document_service(service), ::testing::ExitedWithCode(101),
              "the document service process lock is poisoned");
}

}  // namespace
}  // namespace profile_service
