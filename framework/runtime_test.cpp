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

// A pool thread's end as a library sees it: a thread-local object, made in a job, whose
// destructor runs while the thread ends (where libraries free their per-thread state). It
// takes its time, as a thread that the scheduler keeps waiting would.
std::atomic<int> g_threads_watched{0};
std::atomic<int> g_threads_ended{0};

struct ThreadEndWatch {
  ThreadEndWatch() { g_threads_watched.fetch_add(1); }
  ~ThreadEndWatch() {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    g_threads_ended.fetch_add(1);
  }
  void touch() {}
};
thread_local ThreadEndWatch t_end_watch;

void watch_this_thread() { t_end_watch.touch(); }

// Threads watched and not yet ended.
int threads_still_ending() { return g_threads_watched.load() - g_threads_ended.load(); }

TEST(Runtime, ItsEndWaitsForTheThreadsDoneWithTheirWork) {
  // What a caller does before it drops the runtime and the program exits; a thread still ending
  // then would run its libraries' per-thread clean-up against their exit handlers.
  const struct {
    const char* name;
    std::function<void(Runtime&)> use;
  } cases[] = {
      {"block_on",
       [](Runtime& r) {
         for (int i = 0; i < 12; ++i) {
           auto v = r.block_on([i] {
             watch_this_thread();
             return i;
           });
           ASSERT_TRUE(v);
           EXPECT_EQ(*v, i);
         }
       }},
      {"spawn_blocking",
       [](Runtime& r) {
         std::vector<std::future<void>> all;
         for (int i = 0; i < 4; ++i) all.push_back(r.spawn_blocking([] { watch_this_thread(); }));
         for (auto& f : all) f.get();
       }},
      {"spawn",
       [](Runtime& r) {
         for (int i = 0; i < 4; ++i) ASSERT_TRUE(r.spawn([] { watch_this_thread(); }));
         ASSERT_TRUE(r.work()->wait_idle(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
       }},
  };
  for (const auto& c : cases) {
    {
      Runtime runtime;
      c.use(runtime);
    }
    EXPECT_EQ(threads_still_ending(), 0) << c.name;
    // A failed case leaves the next with threads that are still ending.
    while (threads_still_ending() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(Runtime, ABlockingResultComesOnceTheWorkAndWhatItHeldAreGone) {
  // What the work captured is released (slowly here) on the pool thread before its result or
  // failure is handed over, so the caller never runs ahead of the work's own end.
  struct Held {
    explicit Held(std::shared_ptr<std::atomic<bool>> flag) : gone(std::move(flag)) {}
    ~Held() {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      gone->store(true);
    }
    std::shared_ptr<std::atomic<bool>> gone;
  };
  Runtime runtime;
  auto gone = std::make_shared<std::atomic<bool>>(false);
  auto value = runtime.spawn_blocking([held = std::make_shared<Held>(gone)] { return 7; });
  value.wait();
  EXPECT_TRUE(gone->load()) << "the result came before the work's captures were released";
  EXPECT_EQ(value.get(), 7);

  auto failed_gone = std::make_shared<std::atomic<bool>>(false);
  auto failed = runtime.spawn_blocking([held = std::make_shared<Held>(failed_gone)]() -> int {
    throw std::runtime_error("no disk");
  });
  failed.wait();
  EXPECT_TRUE(failed_gone->load()) << "the failure came before the work's captures were released";
  EXPECT_THROW(failed.get(), std::runtime_error);
}

TEST(ThreadPool, AThreadThatEndedAfterItsIdleTimeIsJoined) {
  ThreadPool pool("idle-test", 4, std::chrono::milliseconds(1));
  std::promise<void> ran;
  ASSERT_TRUE(pool.submit([&ran] {
    watch_this_thread();
    ran.set_value();
  }));
  ran.get_future().get();
  // The thread leaves the pool after its idle time and ends by itself.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (pool.threads() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(pool.threads(), 0u);
  // The next submit joins it before it returns.
  std::promise<void> second;
  ASSERT_TRUE(pool.submit([&second] { second.set_value(); }));
  EXPECT_EQ(threads_still_ending(), 0);
  second.get_future().get();
  while (threads_still_ending() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
