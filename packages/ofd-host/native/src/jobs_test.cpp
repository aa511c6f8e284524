// The job registry.
#include "packages/ofd-host/native/src/jobs.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "packages/ofd-host/native/src/job_registry_probe.hpp"

namespace ofd {
namespace {

using namespace std::chrono_literals;

// A registry on a clock the test moves.
struct ManualClock {
  // The registry's clock reads this member on each call, so moving it forward ages entries already
  // stored.
  JobRegistry::Clock::time_point now{};
  JobRegistry registry{[this] { return now; }};
};

// Gives the refusal's text, or a marker on success. The flag is dropped, but a started job stays
// active until finish_job.
std::string start_error(JobRegistry& r, std::string_view job, std::string_view session = "s") {
  auto started = r.start_job(job, session);
  return started ? "(started)" : started.error().message;
}

TEST(JobRegistry, JobIdLength) {
  JobRegistry r;
  EXPECT_EQ(start_error(r, ""), "Invalid job ID");
  EXPECT_EQ(start_error(r, std::string(101, 'j')), "Invalid job ID");
  EXPECT_EQ(start_error(r, std::string(100, 'j')), "(started)");
  std::string chinese;
  // Three bytes a character: 34 characters make 102 bytes, over the limit of 100, which counts
  // bytes and not characters.
  for (int i = 0; i < 34; ++i) chinese += "任";  // 102 bytes
  EXPECT_EQ(start_error(r, chinese), "Invalid job ID");
}

TEST(JobRegistry, EightActiveJobsAtMost) {
  JobRegistry r;
  for (int i = 0; i < 8; ++i) EXPECT_EQ(start_error(r, "j" + std::to_string(i)), "(started)");
  EXPECT_EQ(start_error(r, "j8"), "Too many active document jobs");
  r.cancel_job("j0");  // cancelled but not finished: still counts
  EXPECT_EQ(start_error(r, "j8"), "Too many active document jobs");
  r.finish_job("j0");
  EXPECT_EQ(start_error(r, "j8"), "(started)");
  r.finish_job("j1");
  // With j0 and j1 finished and j8 added, seven jobs are active, so there is room: only the
  // duplicate id causes this refusal, under the same text as a full table.
  EXPECT_EQ(start_error(r, "j2"), "Too many active document jobs");  // already active
  r.finish_job("unknown");
  EXPECT_EQ(r.active_count(), 7u);
}

TEST(JobRegistry, ARememberedCancellationIsUsedUpOnce) {
  JobRegistry r;
  r.cancel_job("early");
  EXPECT_EQ(start_error(r, "early"), "操作已取消");
  // The refusal above erased the note, so the same id may now start.
  EXPECT_EQ(start_error(r, "early"), "(started)");
  r.cancel_job(std::string(101, 'x'));  // too long: nothing at all
  EXPECT_EQ(start_error(r, std::string(100, 'y')), "(started)");
}

TEST(JobRegistry, CancellationsAgeOutAfterTenMinutes) {
  ManualClock clock;
  clock.registry.cancel_job("a");
  clock.registry.cancel_job("b");
  clock.now += 599s;
  // 599 s is still inside the 600 s lifetime.
  EXPECT_EQ(start_error(clock.registry, "a"), "操作已取消");
  clock.now += 1s;
  // Exactly 600 s after its cancellation the note for "b" is swept, since the comparison includes
  // the limit.
  EXPECT_EQ(start_error(clock.registry, "b"), "(started)");
}

TEST(JobRegistry, AFullCancellationTableForgetsNewIdsButStillStopsRunningJobs) {
  JobRegistry r;
  auto running = r.start_job("running", "s");
  ASSERT_TRUE(running);
  // Fills the table to its cap, so the two cancellations that follow leave no note; "running" is
  // reached through its flag alone.
  for (int i = 0; i < 2048; ++i) r.cancel_job("c" + std::to_string(i));
  r.cancel_job("later");
  r.cancel_job("running");
  EXPECT_TRUE(is_cancelled(*running));
  EXPECT_EQ(start_error(r, "later"), "(started)");
  // A full table turns newcomers away and drops none of its older entries, so the first id is
  // still remembered.
  EXPECT_EQ(start_error(r, "c0"), "操作已取消");
}

TEST(JobRegistry, ClosedSessions) {
  JobRegistry r;
  auto a = r.start_job("a", "s1");
  auto b = r.start_job("b", "s2");
  ASSERT_TRUE(a && b);
  r.cancel_job("x");
  r.close_session_jobs("s1");
  EXPECT_TRUE(is_cancelled(*a));
  EXPECT_FALSE(is_cancelled(*b));
  // A closed session gains no job; the remembered cancellation of "x" is not used up.
  EXPECT_EQ(start_error(r, "x", "s1"), "文档会话已关闭");
  EXPECT_EQ(start_error(r, "x", "s2"), "操作已取消");
  // Closing needs no earlier job: the name is recorded whether or not the registry has met it.
  r.close_session_jobs("never-opened");
  EXPECT_EQ(start_error(r, "y", "never-opened"), "文档会话已关闭");
}

TEST(JobRegistry, CancelAllDoesNotCloseSessions) {
  JobRegistry r;
  auto a = r.start_job("a", "s1");
  ASSERT_TRUE(a);
  r.cancel_all_jobs();
  EXPECT_TRUE(is_cancelled(*a));
  r.finish_job("a");
  // A new id is needed here: cancelling "a" also left a note that would refuse its next start.
  EXPECT_EQ(start_error(r, "b", "s1"), "(started)");
}

TEST(JobRegistry, CancelTerminatesTheJobsProcess) {
  JobRegistry r;
  ASSERT_TRUE(r.start_job("media", "s"));
  auto process = std::make_shared<JobProcess>();
  base::SpawnOptions options;
  // Sleeps longer than the 20 s wait below, so an end within that wait comes from the kill and not
  // from the program finishing.
  options.argv = {"/bin/sleep", "30"};
  auto child = base::spawn(options);
  ASSERT_TRUE(child) << child.error().message;
  process->child = std::move(*child);
  // The registry gets a share of the process, and the test keeps its own to wait on the child
  // afterwards.
  r.insert_process("media", process);
  EXPECT_TRUE(r.has_process("media"));

  r.cancel_job("media");
  std::lock_guard<std::mutex> hold(process->lock);
  auto status = process->child.wait_for(20s);
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->signal, 9);

  // Cancelling kills the process but leaves its table entry; finishing the job removes it.
  r.finish_job("media");
  EXPECT_FALSE(r.has_process("media"));
}

TEST(JobRegistry, ExitCancelsThroughPoisonedTables) {
  JobRegistry r;
  auto flag = r.start_job("media", "s");
  ASSERT_TRUE(flag);
  auto process = std::make_shared<JobProcess>();
  base::SpawnOptions options;
  options.argv = {"/bin/sleep", "30"};
  auto child = base::spawn(options);
  ASSERT_TRUE(child) << child.error().message;
  process->child = std::move(*child);
  r.insert_process("media", process);

  JobRegistryProbe::poison(r);
  // This throws at its first lock, before any flag is raised or process killed, so the effects
  // checked below come from the exit path.
  EXPECT_THROW(r.cancel_all_jobs(), InternalFault);
  EXPECT_NO_THROW(r.cancel_all_at_exit());
  EXPECT_TRUE(is_cancelled(*flag));
  std::lock_guard<std::mutex> hold(process->lock);
  auto status = process->child.wait_for(20s);
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->signal, 9);
}

TEST(JobRegistry, ConcurrentStartsNeverExceedTheLimit) {
  JobRegistry r;
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  // Sixteen different ids in one open session leave the limit as the only ground for refusal. Size
  // check and insertion share one hold of the active table's lock, so two threads cannot both take
  // the last slot.
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      if (r.start_job("job" + std::to_string(t), "s")) started.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  // No job finishes during the test, so exactly eight starts succeed, however the threads
  // interleave.
  EXPECT_EQ(started.load(), 8);
  EXPECT_EQ(r.active_count(), 8u);
}

}  // namespace
}  // namespace ofd
