#include "framework/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include "framework/thread.hpp"

namespace framework {
namespace {

TEST(Runtime, ManyWaitingTasksDoNotStarveEachOther) {
  // Each task waits for all the others to have started: a fixed small pool would hang here.
  Runtime runtime;
  constexpr int kTasks = 40;
  std::latch started(kTasks);
  std::latch finished(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(runtime.spawn([&] {
      started.arrive_and_wait();
      finished.count_down();
    }));
  }
  finished.wait();
}

TEST(Runtime, BlockOnGivesValuesAndFailures) {
  Runtime runtime;
  auto value = runtime.block_on([] { return 42; });
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 42);
  auto failed = runtime.block_on([]() -> int { throw std::runtime_error("disk on fire"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "disk on fire");
}

TEST(Runtime, CountsItsWorkUntilItEnds) {
  Runtime runtime;
  auto work = runtime.work();
  EXPECT_TRUE(work->wait_idle(std::chrono::steady_clock::now()));
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  std::latch inside(2);
  ASSERT_TRUE(runtime.spawn([&, gate] {
    inside.count_down();
    gate.wait();
  }));
  // A blocking job that nobody waits for counts too.
  (void)runtime.spawn_blocking([&, gate] {
    inside.count_down();
    gate.wait();
  });
  inside.wait();
  EXPECT_EQ(work->running(), 2u);
  EXPECT_FALSE(work->wait_idle(std::chrono::steady_clock::now()));
  go.set_value();
  EXPECT_TRUE(work->wait_idle(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
  EXPECT_EQ(work->running(), 0u);
}

TEST(Runtime, ACommandTaskAnswersOnceEvenWhenItThrows) {
  Runtime runtime;
  std::mutex m;
  std::condition_variable cv;
  std::vector<Reply> replies;
  auto sink = [&](Reply r) {
    std::lock_guard lock(m);
    replies.push_back(std::move(r));
    cv.notify_all();
  };
  runtime.spawn_command(Responder("ok", sink), [] { return Reply::value(7); });
  runtime.spawn_command(Responder("bad", sink), []() -> Reply { throw std::runtime_error("boom"); });
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return replies.size() == 2; }));
  int errors = 0;
  for (const auto& r : replies) {
    if (r.kind == Reply::Kind::Error) {
      ++errors;
      EXPECT_EQ(r.error, "boom");
    } else {
      EXPECT_EQ(r.json, 7);
    }
  }
  EXPECT_EQ(errors, 1);
}

TEST(Responder, FirstAnswerWinsAndASilentCallIsAnswered) {
  std::vector<Reply> replies;
  {
    Responder r("cmd", [&](Reply reply) { replies.push_back(std::move(reply)); });
    Responder copy = r;
    EXPECT_TRUE(copy.json(1));
    EXPECT_FALSE(r.error("late"));
    EXPECT_TRUE(r.answered());
  }
  {
    Responder silent("quiet", [&](Reply reply) { replies.push_back(std::move(reply)); });
  }
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].json, 1);
  EXPECT_EQ(replies[1].kind, Reply::Kind::Error);
  EXPECT_EQ(replies[1].error, "command quiet ended without an answer");
}

TEST(Responder, SerializedRepliesKeepTheirMemberOrder) {
  Reply r = Reply::serialized(R"({"z":1,"a":[true]})");
  ASSERT_EQ(r.kind, Reply::Kind::Json);
  EXPECT_EQ(r.json_text, R"({"z":1,"a":[true]})");
  EXPECT_EQ(r.json, base::Json({{"a", {true}}, {"z", 1}}));
  EXPECT_EQ(Reply::serialized("{not json").kind, Reply::Kind::Error);
}

TEST(Thread, NamedThreadWithALargeStack) {
  auto value = run_on_thread<std::string>({"context-builder", 8u << 20}, [] {
    // Uses more than the default 2 MiB... of a thread's usual stack budget, safely.
    volatile char big[4u << 20];
    big[0] = 'a';
    big[sizeof(big) - 1] = 'z';
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return std::string(name) + big[0] + big[sizeof(big) - 1];
  });
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, "context-builderaz");
}

}  // namespace
}  // namespace framework
