// The media process runner, with small shell scripts standing in for the engines.
#include "packages/ofd-host/native/src/media_runner.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>

#include "base/encoding.hpp"
#include "base/test_support.hpp"
#include "packages/ofd-host/native/src/media.hpp"

namespace ofd {
namespace {

using namespace std::chrono_literals;

// The scripts and the input lie outside work_, so an empty work_ after a run proves that the
// captures left no name behind.
class MediaRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(work_);
    std::ofstream(input_) << "input bytes";
  }

  // Numbers the scripts so that each gets its own file. The descriptor of -1 makes the path itself
  // run, and the argument with a space shows that arguments reach the engine unsplit.
  EngineCommand script(const std::string& body) {
    const auto path = dir_ / ("engine" + std::to_string(++scripts_));
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return EngineCommand{path, -1, {"-x", "two words"}};
  }

  // The default limit of 20 seconds is far above what the short scripts need, so a timeout appears
  // just where a test sets its own.
  base::Result<std::string> run(const EngineCommand& command, std::chrono::milliseconds limit = 20s,
                                std::optional<std::filesystem::path> output = std::nullopt,
                                MediaRunLimits limits = {}) {
    return run_media_process(registry_, "job", command, input_, work_, flag_, limit, output, limits);
  }

  static std::string text(const base::Result<std::string>& r) { return r ? "(ok) " + *r : r.error().message; }

  bool work_is_empty() { return std::filesystem::is_empty(work_); }

  base::testing::TempDir dir_;
  std::filesystem::path work_ = dir_ / "session";
  std::filesystem::path input_ = dir_ / "input.bin";
  JobRegistry registry_;
  CancelFlag flag_ = std::make_shared<std::atomic<bool>>(false);
  int scripts_ = 0;
};

TEST_F(MediaRunner, AnswersStandardOutputOfASuccessfulRun) {
  ::setenv("LC_ALL", "de_DE.UTF-8", 1);
  // The script echoes its arguments and locale, then copies its standard input. The German locale
  // set above must arrive as "C", and the noise on standard error must stay out of the answer.
  auto out = run(script("printf '%s|%s|%s|' \"$1\" \"$2\" \"$LC_ALL\"; cat; echo noise >&2"));
  ::unsetenv("LC_ALL");
  EXPECT_EQ(text(out), "(ok) -x|two words|C|input bytes");
  // Nothing of the captures is left, and the run has left the registry.
  EXPECT_TRUE(work_is_empty());
  EXPECT_FALSE(registry_.has_process("job"));
}

// In the last case the three bytes of 错 and 4,094 letters make 4,097 bytes, one more than the
// window. The window starts at the character's second byte, the two leftover bytes are dropped,
// and exactly the 4,094 letters remain. The 5,000 bytes before them never appear.
TEST_F(MediaRunner, FailuresCarryTheEndOfStandardError) {
  EXPECT_EQ(text(run(script("exit 1"))), "本地处理失败：");
  EXPECT_EQ(text(run(script("printf '  \\n 解码失败 \\n' >&2; exit 3"))), "本地处理失败：解码失败");
  // Only the last 4,096 bytes count, and a character that the window cuts is dropped.
  EXPECT_EQ(text(run(script("head -c 5000 /dev/zero | tr '\\0' x >&2; printf '错%04094d' 0 | tr 0 y >&2; exit 1"))),
            "本地处理失败：" + std::string(4094, 'y'));
  EXPECT_TRUE(work_is_empty());
}

TEST(MediaFailureText, Tails) {
  // The three bytes are U+2003, an em space, so trimming covers Unicode white space and not just
  // ASCII.
  EXPECT_EQ(*failure_text(" \xe2\x80\x83 bad \n"), "本地处理失败：bad");
  EXPECT_EQ(*failure_text("\x8c\x99 end"), "本地处理失败：end");  // the rest of a cut character
  // 0xff occurs nowhere in valid UTF-8 and stands in the middle, so dropping a cut start cannot
  // rescue this text.
  EXPECT_FALSE(failure_text("ok \xff ok"));
}

TEST_F(MediaRunner, AlreadyCancelledStartsNothing) {
  flag_->store(true);
  // The script would create this file, so its absence proves that no process was started.
  const auto marker = dir_ / "ran";
  EXPECT_EQ(text(run(script("touch " + marker.string()))), "操作已取消");
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_TRUE(work_is_empty());
}

TEST_F(MediaRunner, StopsAtTheTimeLimit) {
  const auto start = std::chrono::steady_clock::now();
  // exec puts sleep in the shell's place, so the kill reaches it directly and no child stays
  // behind.
  EXPECT_EQ(text(run(script("exec sleep 30"), 150ms)), "媒体处理超时");
  // Twenty seconds is less than the script's sleep of 30, so passing means that the engine was
  // stopped and not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_FALSE(registry_.has_process("job"));
  // A run that ends in time is not stopped.
  EXPECT_EQ(text(run(script("echo done"), 20s)), "(ok) done\n");
}

TEST_F(MediaRunner, StopsOutputPastItsCaps) {
  MediaRunLimits small;
  small.capture_limit = 1000;
  small.output_limit = 5000;
  // One byte over the cap is enough. The sleep keeps the engine alive until a poll sees the size,
  // and standard error, standard output and the output file are tried in turn.
  EXPECT_EQ(text(run(script("head -c 1001 /dev/zero >&2; exec sleep 30"), 20s, std::nullopt, small)),
            "媒体输出超过容量限制");
  EXPECT_EQ(text(run(script("head -c 1001 /dev/zero; exec sleep 30"), 20s, std::nullopt, small)),
            "媒体输出超过容量限制");
  const auto output = work_ / "out.mp4";
  EXPECT_EQ(text(run(script("head -c 5001 /dev/zero > " + output.string() + "; exec sleep 30"), 20s, output, small)),
            "媒体输出超过容量限制");
  // Exactly at the cap is allowed.
  std::filesystem::remove(output);
  EXPECT_EQ(text(run(script("head -c 5000 /dev/zero > " + output.string()), 20s, output, small)), "(ok) ");
}

TEST_F(MediaRunner, JobCancelStopsTheRunningEngine) {
  const auto pid_file = dir_ / "pid";
  auto started = registry_.start_job("job", "s");  // the request's job, as the service starts it
  ASSERT_TRUE(started);
  // The runner has to watch the flag that the registry gave out, because cancel_job works on the
  // job and not on the fixture's own flag.
  flag_ = *started;
  // The run blocks until the engine ends, so it needs its own thread while this one cancels it.
  auto running = std::async(std::launch::async, [&] {
    return text(run(script("echo $$ > " + pid_file.string() + "; exec sleep 30")));
  });
  while (!registry_.has_process("job")) std::this_thread::sleep_for(5ms);
  // By now the engine is registered. A cancel sent before that would test the early refusal and
  // not the stopping of a running process.
  registry_.cancel_job("job");
  EXPECT_EQ(running.get(), "操作已取消");
  EXPECT_FALSE(registry_.has_process("job"));
}

// An engine is run from the descriptor its digest was taken from: a file put under its name
// after the check is never run.
TEST_F(MediaRunner, TheVerifiedEngineRunsNotWhatItsNameHoldsLater) {
  const auto bin = dir_ / "bin";
  std::filesystem::create_directories(bin);
  const std::string engine = "#!/bin/sh\necho verified\n";
  std::ofstream(bin / "ffprobe") << engine;
  ::chmod((bin / "ffprobe").c_str(), 0755);
  auto verified = verify_engine_file(bin, EngineFile{"ffprobe", base::sha256_hex(engine), std::nullopt});
  ASSERT_TRUE(verified) << verified.error().message;

  std::ofstream(bin / "swap") << "#!/bin/sh\necho swapped\n";
  ::chmod((bin / "swap").c_str(), 0755);
  // Renaming puts another file under the name and leaves the verified one to the open descriptor.
  // Writing into the existing file would have changed the very content that the descriptor refers
  // to.
  std::filesystem::rename(bin / "swap", bin / "ffprobe");
  EXPECT_EQ(text(run(EngineCommand{verified->path, verified->fd.get(), {}})), "(ok) verified\n");
}

}  // namespace
}  // namespace ofd
