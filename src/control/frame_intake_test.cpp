#include "src/control/frame_intake.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

namespace cli_control {
namespace {

using cli_protocol::FRAME_READ_LIMIT;
using cli_protocol::IoErrorKind;
using cli_protocol::Socket;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kStep = 64 * 1024;

// A connected pair: the reading end, and a thread that writes the bytes to the other end and
// then, when asked, ends the stream.
class Feed {
 public:
  Feed(std::string bytes, bool end_stream) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    reader = Socket(fds[0]);
    writer_ = fds[1];
    thread_ = std::thread([this, bytes = std::move(bytes), end_stream] {
      std::string_view rest = bytes;
      while (!rest.empty()) {
        const ssize_t n = ::send(writer_, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      if (end_stream) ::shutdown(writer_, SHUT_WR);
    });
  }
  ~Feed() { finish(); }
  // Waits until everything is written (or the reader is gone).
  void finish() {
    if (thread_.joinable()) thread_.join();
  }
  void send_more(std::string_view bytes) {
    finish();
    ASSERT_EQ(::send(writer_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  void close_writer() {
    finish();
    if (writer_ >= 0) ::close(writer_);
    writer_ = -1;
  }
  Socket reader;

 private:
  int writer_ = -1;
  std::thread thread_;
};

std::string outcome(const cli_protocol::IoResult<std::string>& r) {
  if (r) return "text " + std::to_string(r->size()) + ": " + r->substr(0, 80);
  return "error " + std::to_string(static_cast<int>(r.error().kind)) + ": " + r.error().text;
}

// Whatever the bytes, the frame taken in steps, or in one go, is the frame read_frame_text reads.
TEST(FrameIntake, TakesWhatTheFrameReaderTakes) {
  struct Case {
    const char* name;
    std::string bytes;
    bool end_stream;
  };
  const std::string valid = "{\"token\":\"x\",\"op\":\"status\"}";
  const std::string big(3 * kStep, 'a');
  std::string split_character(kStep - 1, 'b');
  split_character += "\xC3\xA9\n";  // a two-byte character across the first step's end
  const Case cases[] = {
      {"a frame", valid + "\n", false},
      {"carriage return before the line feed", valid + "\r\n", false},
      {"no line feed before the end", valid, true},
      {"bytes after the line feed", valid + "\n" + std::string(100000, 'x'), false},
      {"an empty line", "\n" + valid + "\n", false},
      {"nothing at all", "", true},
      {"not UTF-8", "\xFF\xFE\n", false},
      {"a large frame", big + "\n" + "after", false},
      {"a large frame without a line feed", big, true},
      {"a character across the step", split_character, false},
      {"exactly the read limit, then the line feed", std::string(FRAME_READ_LIMIT, 'c') + "\n", false},
      {"past the read limit", std::string(FRAME_READ_LIMIT + 5000, 'd') + "\n", false},
  };
  for (const auto& c : cases) {
    std::string expected;
    {
      Feed feed(c.bytes, c.end_stream);
      expected = outcome(cli_protocol::read_frame_text(std::move(feed.reader), Clock::now() + 60s));
      feed.close_writer();
    }
    for (const std::size_t first : {kStep, FRAME_READ_LIMIT}) {
      Feed feed(c.bytes, c.end_stream);
      FrameIntake intake(std::move(feed.reader));
      auto step = intake.take(first, Clock::now() + 60s);
      ASSERT_TRUE(step) << c.name << ": " << step.error().text;
      if (!*step) {
        EXPECT_GE(intake.held(), first) << c.name;
        EXPECT_LT(intake.held(), first + cli_protocol::READ_BUFFER_SIZE) << c.name;
        step = intake.take(FRAME_READ_LIMIT, Clock::now() + 60s);
        ASSERT_TRUE(step && *step) << c.name;
      }
      EXPECT_EQ(outcome(std::move(intake).text()), expected) << c.name << ", first step " << first;
      feed.close_writer();
    }
  }
}

// Bytes that have come are taken even after the deadline; waiting for more is not.
TEST(FrameIntake, DeadlinesBoundTheWaitNotTheBytesThatCame) {
  {
    Feed feed("{\"op\":\"status\"}\n", false);
    feed.finish();
    FrameIntake intake(std::move(feed.reader));
    auto step = intake.take(kStep, Clock::now() - 1s);
    ASSERT_TRUE(step) << step.error().text;
    EXPECT_TRUE(*step);
    EXPECT_EQ(std::move(intake).text().value_or(""), "{\"op\":\"status\"}\n");
  }
  for (const std::string sent : {"", "{\"op\":"}) {
    Feed feed(sent, false);
    feed.finish();
    FrameIntake intake(std::move(feed.reader));
    auto step = intake.take(kStep, Clock::now() + 200ms);
    ASSERT_FALSE(step) << sent;
    EXPECT_EQ(step.error().kind, IoErrorKind::WouldBlock) << sent;
    EXPECT_EQ(step.error().text, cli_protocol::io_error_from_errno(EAGAIN).text);
    EXPECT_EQ(intake.held(), sent.size());
    // Nothing is read after a failure, even what comes later.
    feed.send_more("\n");
    EXPECT_FALSE(intake.take(kStep, Clock::now() + 60s)) << sent;
  }
}

// A large frame stops at the first step, with the rest left in the connection for later.
TEST(FrameIntake, ALargeFrameStopsWithOnlyItsFirstBytesHeld) {
  const std::string frame = std::string(5 * kStep, 'h') + "tail\n";
  Feed feed(frame, false);
  FrameIntake intake(std::move(feed.reader));
  auto step = intake.take(kStep, Clock::now() + 60s);
  ASSERT_TRUE(step);
  EXPECT_FALSE(*step);
  EXPECT_LT(intake.held(), 2 * kStep);
  step = intake.take(FRAME_READ_LIMIT, Clock::now() + 60s);
  ASSERT_TRUE(step && *step);
  EXPECT_EQ(std::move(intake).text().value_or(""), frame);
}

}  // namespace
}  // namespace cli_control
