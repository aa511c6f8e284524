// The private print server: its queue is the default destination of every CUPS client the test
// starts, and each job's document arrives whole in the capture folder.
#include "tests/support/private_cupsd.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "base/process.hpp"

namespace tests_support {
namespace {

using namespace std::chrono_literals;

base::RunOutput run(std::vector<std::string> argv, std::optional<std::string> input = std::nullopt) {
  auto out = base::run_capture(base::SpawnOptions{.argv = std::move(argv)}, std::move(input), 60s);
  EXPECT_TRUE(out) << (out ? "" : out.error().message);
  return out ? *out : base::RunOutput{};
}

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(PrivateCupsd, JobsOfTheDefaultQueueAreCapturedInOrder) {
  const char* before = ::getenv("CUPS_SERVER");
  const std::string saved = before != nullptr ? before : "(unset)";
  std::filesystem::path folder;
  {
    if (auto why = PrivateCupsd::unavailable(); !why.empty()) GTEST_SKIP() << why;
    auto cupsd = PrivateCupsd::start();
    ASSERT_TRUE(cupsd) << cupsd.error().message;
    folder = (*cupsd)->folder();
    EXPECT_EQ(::getenv("CUPS_SERVER"), (*cupsd)->server());

    auto dest = run({"/usr/bin/lpstat", "-d"});
    EXPECT_EQ(dest.out, "system default destination: capture\n");
    run({"/usr/bin/lp", "-t", "first"}, std::string("one\n"));
    run({"/usr/bin/lp", "-t", "second"}, std::string("two\x00\xff", 5));
    const auto jobs = (*cupsd)->wait_for_jobs(2, 30s);
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(slurp(jobs[0]), "one\n");
    EXPECT_EQ(slurp(jobs[1]), std::string("two\x00\xff", 5));
  }
  // Stopped: the environment is back and the scratch folder gone.
  const char* after = ::getenv("CUPS_SERVER");
  EXPECT_EQ(after != nullptr ? after : "(unset)", saved);
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(PrivateCupsd, AQueueThatIsNotTheDefault) {
  if (auto why = PrivateCupsd::unavailable(); !why.empty()) GTEST_SKIP() << why;
  auto cupsd = PrivateCupsd::start({.queue = "other", .default_queue = false});
  ASSERT_TRUE(cupsd) << cupsd.error().message;
  EXPECT_EQ(run({"/usr/bin/lpstat", "-d"}).out, "no system default destination\n");
  run({"/usr/bin/lp", "-d", "other"}, std::string("x"));
  EXPECT_EQ((*cupsd)->wait_for_jobs(1, 30s).size(), 1u);
}

// The server speaks TLS with a certificate of its own, on its socket and on its port, to a client
// that starts it at once; its log counts the connections that did.
TEST(PrivateCupsd, TlsOnTheSocketAndThePort) {
  if (auto why = PrivateCupsd::unavailable(); !why.empty()) GTEST_SKIP() << why;
  auto cupsd = PrivateCupsd::start({.listen_host = "127.0.0.1", .log_level = "debug"});
  ASSERT_TRUE(cupsd) << cupsd.error().message;
  ASSERT_FALSE((*cupsd)->tcp_address().empty());
  std::size_t printed = 0;
  for (const std::string& server : {(*cupsd)->server(), (*cupsd)->tcp_address()}) {
    SCOPED_TRACE(server);
    const std::size_t before = (*cupsd)->encrypted_connections();
    run({"/usr/bin/env", "CUPS_SERVER=" + server, "CUPS_ENCRYPTION=Always", "/usr/bin/lp", "-t", "tls"},
        std::string("over TLS\n"));
    EXPECT_EQ((*cupsd)->wait_for_jobs(++printed, 30s).size(), printed);
    EXPECT_GT((*cupsd)->encrypted_connections(), before);
  }
  const std::string certificate = run({"/usr/bin/openssl", "x509", "-noout", "-subject", "-in",
                                       ((*cupsd)->folder() / "ssl" / "localhost.crt").string()})
                                      .out;
  EXPECT_NE(certificate.find("CN = localhost"), std::string::npos) << certificate;
}

}  // namespace
}  // namespace tests_support
