#include "src/cli/cli_client.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace cli {
namespace {

using namespace std::chrono_literals;

TEST(CliClient, AnExportMayTakeFiveMinutesEverythingElseSixteenSeconds) {
  EXPECT_EQ(answer_deadline("export"), 301s);
  for (const char* op : {"status", "open", "save-as", "Export", "export ", ""}) {
    EXPECT_EQ(answer_deadline(op), 16s) << op;
  }
}

// The app takes the request and never answers: the client gives the Timeout answer, with the
// advice to look before retrying, instead of waiting on.
TEST(CliClient, NoAnswerWithinTheDeadlineIsATimeoutAnswer) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  std::string received;
  std::thread app([&] {
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(pair[1], buf, sizeof buf)) > 0) {
      received.append(buf, static_cast<std::size_t>(n));
      if (received.find('\n') != std::string::npos) break;
    }
  });
  Handshake handshake;
  handshake.token = std::string(64, 'a');
  auto answer = send_request(handshake, Socket(pair[0]), "export", base::Json{{"path", "/tmp/x.pdf"}}, std::nullopt, 150ms);
  app.join();
  ::close(pair[1]);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_FALSE(answer->ok);
  ASSERT_TRUE(answer->error);
  EXPECT_EQ(answer->error->code, "Timeout");
  EXPECT_EQ(answer->error->message, kClientTimeoutText);
  EXPECT_NE(received.find("\"op\":\"export\""), std::string::npos) << received;
}

}  // namespace
}  // namespace cli
