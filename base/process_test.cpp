#include "base/process.hpp"

#include <fcntl.h>
#include <csignal>
#include <signal.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/test_support.hpp"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Process, RunCaptureFeedsInputAndCollectsBothStreams) {
  SpawnOptions o;
  o.argv = {"/bin/sh", "-c", "cat; echo oops >&2; exit 3"};
  std::string big(1 << 20, 'x');  // larger than a pipe buffer: must not deadlock
  auto r = run_capture(o, big, 20s);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status.code, 3);
  EXPECT_EQ(r->out.size(), big.size());
  EXPECT_EQ(r->err, "oops\n");
  EXPECT_FALSE(r->timed_out);
}

TEST(Process, InputToAChildThatLeftEarlyDoesNotKillTheCaller) {
  // This test program has not ignored SIGPIPE: the write must fail quietly instead.
  ASSERT_NE(::signal(SIGPIPE, SIG_DFL), SIG_ERR);
  SpawnOptions o;
  o.argv = {"/bin/true"};
  auto r = run_capture(o, std::string(4 << 20, 'x'), 20s);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->status.success());
}

TEST(Process, TimeLimitKillsAHungChild) {
  SpawnOptions o;
  o.argv = {"/bin/sleep", "30"};
  auto r = run_capture(o, std::nullopt, 200ms);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->status.signal, 9);
}

TEST(Process, TimeLimitAlsoHoldsAfterTheChildClosesItsOutput) {
  SpawnOptions o;
  o.argv = {"/bin/sh", "-c", "exec >/dev/null 2>&1; exec /bin/sleep 30"};
  const auto start = std::chrono::steady_clock::now();
  auto r = run_capture(o, std::nullopt, 300ms);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->status.signal, 9);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(Process, OnlyStandardStreamsCrossIntoTheChild) {
  // A descriptor of ours without close-on-exec still must not reach the child.
  // A high number, so it cannot be mistaken for a descriptor ls opens for itself.
  int opened = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 0);
  int leaked = ::fcntl(opened, F_DUPFD, 100);
  ::close(opened);
  ASSERT_GE(leaked, 100);
  SpawnOptions o;
  o.argv = {"/bin/sh", "-c", "ls /proc/self/fd"};
  auto r = run_capture(o, std::nullopt, 10s);
  ::close(leaked);
  ASSERT_TRUE(r);
  // 0, 1, 2 and the folder handle ls itself opens.
  EXPECT_EQ(r->out.find(std::to_string(leaked) + "\n"), std::string::npos) << r->out;
}

TEST(Process, WaitForKillAndMissingProgram) {
  SpawnOptions o;
  o.argv = {"/bin/sleep", "30"};
  auto child = spawn(o);
  ASSERT_TRUE(child);
  auto early = child->wait_for(20ms);
  ASSERT_TRUE(early);
  EXPECT_FALSE(early->has_value());
  ASSERT_TRUE(child->kill());
  auto st = child->wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, 9);

  o.argv = {"/nonexistent/program"};
  auto missing = spawn(o);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_error, ENOENT);
}

TEST(Process, FileStreamsWorkingFolderAndEnvironment) {
  testing::TempDir dir;
  SpawnOptions o;
  o.argv = {"/bin/sh", "-c", "pwd; echo \"$ONLY\""};
  o.cwd = dir.path();
  o.env = std::vector<std::string>{"ONLY=yes"};
  o.out = Stdio::file(dir / "out.txt", O_WRONLY | O_CREAT | O_TRUNC);
  auto child = spawn(o);
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->wait()->success());
  char buf[512] = {};
  int fd = ::open((dir / "out.txt").c_str(), O_RDONLY);
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf), dir.path().string() + "\nyes\n");
}

TEST(Process, DetachedChildOutlivesItsHandleInASessionOfItsOwn) {
  SpawnOptions o;
  o.argv = {"/bin/sleep", "30"};
  o.new_session = true;
  o.out = Stdio::pipe();
  pid_t pid = -1;
  {
    auto child = spawn(o);
    ASSERT_TRUE(child);
    pid = child->detach();
    EXPECT_EQ(child->pid(), -1);
    EXPECT_EQ(child->stdout_fd(), -1);
  }
  // The handle is gone and the child still runs, leading its own session.
  EXPECT_EQ(::kill(pid, 0), 0);
  EXPECT_EQ(::getsid(pid), pid);
  ::kill(pid, SIGKILL);
  int raw = 0;
  EXPECT_EQ(::waitpid(pid, &raw, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(raw));
}

// An empty or given-up handle must never turn into kill(-1) (every process of the user) or
// waitpid(-1) (any child). Signal 0 shows it without harm: kill(-1, 0) succeeds.
TEST(Process, AHandleWithoutAChildSignalsAndReapsNothing) {
  Child empty;
  EXPECT_FALSE(empty.kill(0));
  EXPECT_FALSE(empty.wait());
  EXPECT_FALSE(empty.wait_for(1ms));

  SpawnOptions o;
  o.argv = {"/bin/sleep", "30"};
  auto child = spawn(o);
  ASSERT_TRUE(child);
  const pid_t pid = child->detach();
  auto released = std::move(*child);
  EXPECT_FALSE(released.kill(0));
  EXPECT_FALSE(released.wait_for(1ms));
  ::kill(pid, SIGKILL);
  int raw = 0;
  EXPECT_EQ(::waitpid(pid, &raw, 0), pid);
}

}  // namespace
}  // namespace base
