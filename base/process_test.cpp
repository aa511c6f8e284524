#include "base/process.hpp"

#include <fcntl.h>
#include <csignal>
#include <signal.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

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
  // Both ways of starting: posix_spawn, and fork for a child that dies with its parent.
  for (bool forked : {false, true}) {
    SpawnOptions o;
    o.argv = {"/bin/sh", "-c", "ls /proc/self/fd"};
    o.die_with_parent = forked;
    auto r = run_capture(o, std::nullopt, 10s);
    ASSERT_TRUE(r);
    // 0, 1, 2 and the folder handle ls itself opens.
    EXPECT_EQ(r->out.find(std::to_string(leaked) + "\n"), std::string::npos) << r->out;
  }
  ::close(leaked);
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

// The file is opened once and what that descriptor holds runs, also when the name is given to
// another file before the start: a binary, and a script whose interpreter reads it through fd 3.
TEST(Process, ADescriptorRunsWhatWasOpenedNotWhatTheNameHoldsLater) {
  testing::TempDir dir;
  auto write_script = [&](const char* name, const std::string& text) {
    std::ofstream(dir / name) << text;
    ::chmod((dir / name).c_str(), 0755);
  };
  write_script("engine", "#!/bin/sh\necho checked \"$0\" \"$1\"\n");
  write_script("swapped", "#!/bin/sh\necho swapped\n");
  const int held = ::open((dir / "engine").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  std::filesystem::rename(dir / "swapped", dir / "engine");

  SpawnOptions o;
  o.argv = {(dir / "engine").string(), "arg"};
  o.program_fd = held;
  auto script = run_capture(o, std::nullopt, 20s);
  ASSERT_TRUE(script) << script.error().message;
  EXPECT_TRUE(script->status.success()) << script->err;
  // The interpreter was handed the script as /dev/fd/3.
  EXPECT_EQ(script->out, "checked /dev/fd/3 arg\n");
  ::close(held);

  std::filesystem::copy_file("/bin/echo", dir / "binary");
  const int binary = ::open((dir / "binary").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(binary, 0);
  std::filesystem::remove(dir / "binary");
  write_script("binary", "#!/bin/sh\necho swapped\n");
  o.argv = {(dir / "binary").string(), "from", "echo"};
  o.program_fd = binary;
  auto run = run_capture(o, std::nullopt, 20s);
  ::close(binary);
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->out, "from echo\n");

  // A descriptor that cannot be run fails the start with the OS's reason.
  const int text = ::open((dir / "nothing").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  o.program_fd = text;
  auto refused = spawn(o);
  ::close(text);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().os_error, EACCES);
}

// The child of a thread that has ended is killed with it: a dying service takes its children
// along however it dies.
TEST(Process, AChildThatDiesWithItsParentThread) {
  pid_t pid = -1;
  std::thread starter([&] {
    SpawnOptions o;
    o.argv = {"/bin/sleep", "30"};
    o.die_with_parent = true;
    auto child = spawn(o);
    ASSERT_TRUE(child) << child.error().message;
    pid = child->detach();
  });
  starter.join();
  ASSERT_GT(pid, 0);
  int raw = 0;
  ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(raw));
  EXPECT_EQ(WTERMSIG(raw), SIGKILL);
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
