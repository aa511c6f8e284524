/*
 * Checks with GoogleTest that an exception leaving a scope that holds a Guard poisons the value,
 * and that ordinary releases from several threads do not.
 */
#include "base/guarded.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace base {
namespace {

TEST(Guarded, ExceptionThroughGuardPoisons) {
  Guarded<std::vector<int>> list;
  (*list.lock())->push_back(1);
  // Unwinding g finds one uncaught exception against zero at its construction, which poisons the
  // list; the 2 already pushed stays in it.
  EXPECT_THROW(
      {
        auto g = list.lock();
        (*g)->push_back(2);
        throw std::runtime_error("failed inside");
      },
      std::runtime_error);
  EXPECT_TRUE(list.is_poisoned());
  EXPECT_FALSE(list.lock().has_value());

  bool was = false;
  auto g = list.lock_recover(&was);
  EXPECT_TRUE(was);
  EXPECT_EQ(g->size(), 2u);
}

TEST(Guarded, NormalReleaseDoesNotPoisonAndExcludes) {
  Guarded<int> counter;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) **counter.lock() += 1;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(counter.is_poisoned());
  EXPECT_EQ(**counter.lock(), 40000);
}

}  // namespace
}  // namespace base
