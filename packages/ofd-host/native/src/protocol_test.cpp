// The line protocol: request reading, reply writing and the line reader's limit.
#include "packages/ofd-host/native/src/protocol.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "base/process.hpp"

namespace ofd {
namespace {

// Feeds `input` through a pipe (from another thread, so large inputs cannot block) and returns
// the reader's outcomes until the end or a failure.
std::vector<LineReader::Outcome> read_all(std::string input, std::size_t limit) {
  base::ignore_sigpipe();  // the reader may stop before the writer is done
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread writer([fd = fds[1], input = std::move(input)] {
    std::string_view rest = input;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
  });
  LineReader reader(fds[0], limit);
  std::vector<LineReader::Outcome> out;
  for (;;) {
    out.push_back(reader.next());
    if (out.back().status != LineReader::Status::Line) break;
  }
  ::close(fds[0]);
  writer.join();
  return out;
}

TEST(Protocol, LinesUpToTheLimit) {
  auto lines = read_all("{\"a\":1}\n\nlast", 100);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].line, "{\"a\":1}\n");
  EXPECT_EQ(lines[1].line, "\n");
  EXPECT_EQ(lines[2].line, "last");  // no line feed before the end: served the same
  EXPECT_EQ(lines[3].status, LineReader::Status::End);

  // The limit counts the line feed; lines longer than the buffer are assembled.
  const std::string at_limit = std::string(kRequestLineLimit - 1, ' ') + "\n";
  auto exact = read_all(at_limit + at_limit, kRequestLineLimit);
  ASSERT_EQ(exact.size(), 3u);
  EXPECT_EQ(exact[0].line.size(), kRequestLineLimit);
  EXPECT_EQ(exact[1].line.size(), kRequestLineLimit);

  auto over = read_all(std::string(kRequestLineLimit, ' ') + "\n", kRequestLineLimit);
  ASSERT_EQ(over.size(), 1u);
  EXPECT_EQ(over[0].status, LineReader::Status::TooLarge);
  auto endless = read_all(std::string(3 * kRequestLineLimit, 'x'), kRequestLineLimit);
  EXPECT_EQ(endless.back().status, LineReader::Status::TooLarge);
}

TEST(Protocol, RequestMembers) {
  auto r = read_service_request(base::Json::parse(R"({"id":{"k":1},"method":"x","params":[1]})"));
  EXPECT_EQ(r.id, base::Json::parse(R"({"k":1})"));
  EXPECT_EQ(r.method, "x");
  EXPECT_EQ(r.params, base::Json::parse("[1]"));
  auto numeric = read_service_request(base::Json::parse(R"({"id":"a","method":5})"));
  EXPECT_EQ(numeric.method, "");
  EXPECT_TRUE(numeric.params.is_null());
  auto array = read_service_request(base::Json::parse(R"([{"id":1,"method":"capabilities"}])"));
  EXPECT_TRUE(array.id.is_null());
  EXPECT_EQ(array.method, "");
}

TEST(Protocol, RepliesAreCompactAndSorted) {
  base::Json result = base::Json::object();
  result["issuer"] = "发行者";
  result["isCa"] = true;
  EXPECT_EQ(write_service_reply(7, result),
            "{\"id\":7,\"result\":{\"isCa\":true,\"issuer\":\"发行者\"}}\n");
  EXPECT_EQ(write_service_reply(nullptr, base::fail("文档服务繁忙，请稍后重试")),
            "{\"error\":\"文档服务繁忙，请稍后重试\",\"id\":null}\n");
}

TEST(Protocol, LongRequests) {
  for (const char* m : {"upload.accept", "signature.verify", "media.prepare", "print.submit"}) {
    EXPECT_TRUE(is_long_request(m)) << m;
  }
  for (const char* m : {"capabilities", "", "Upload.accept", "trust.list", "job.cancel"}) {
    EXPECT_FALSE(is_long_request(m)) << m;
  }
}

}  // namespace
}  // namespace ofd
