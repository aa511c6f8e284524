#pragma once
// A print server of the test's own: Debian's cupsd started as a child of the test process, with
// its own configuration, spool, cache and log folders in a scratch folder and a listening Unix
// socket there. It needs no system service and runs as root (CI) or as any other user.
//
// The server has one raw queue whose backend captures every job as a file in the capture folder
// ("job-000001", "job-000002", ... in job order), written whole before it appears. While the
// server lives, CUPS_SERVER names its socket and CUPS_SERVERROOT an empty folder of its own, and
// LPDEST and PRINTER are unset, so every CUPS client started by the test (and this thread's own
// libcups calls) reaches it and finds its queue as the default. Other threads of the test that
// already asked libcups for its server keep their answer: start the server first.
//
// Use:
//   if (auto why = tests_support::PrivateCupsd::unavailable(); !why.empty()) GTEST_SKIP() << why;
//   auto cupsd = tests_support::PrivateCupsd::start();
//   ASSERT_TRUE(cupsd) << cupsd.error().message;
//   ... print to the default destination ...
//   auto jobs = (*cupsd)->wait_for_jobs(1, std::chrono::seconds(30));
//   ASSERT_EQ(jobs.size(), 1u);  // jobs[0] holds the document exactly as the queue received it
// The destructor stops the server, puts the environment back and removes the scratch folder.
//
// A test that must point its CUPS clients at the server before it starts (a toolkit that reads
// CUPS_SERVER once, or a check that nothing answers there yet) names the folder itself and sets
// CUPS_SERVER to socket_in(folder) first.
//
// The server has a TLS certificate of its own (made with the openssl command when it starts) and
// takes TLS on its socket and its port alike, from a connection's first byte or after an upgrade.
// It may also listen on a TCP port (`listen_host`), and may demand encryption of every request
// (`encryption_required`), which the scheduler does only of clients that are not on this machine's
// loopback: it answers their requests in the clear "426 Upgrade Required".

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/process.hpp"

namespace tests_support {

class PrivateCupsd {
 public:
  struct Options {
    // The queue's name.
    std::string queue = "capture";
    // Whether the queue is the server's default destination.
    bool default_queue = true;
    // How long start() waits for the server to answer.
    std::chrono::milliseconds start_limit = std::chrono::seconds(30);
    // The folder that holds everything of the server (created, removed when it stops). Empty: a
    // fresh folder in the system's temporary folder.
    std::filesystem::path folder;
    // An address the server also listens on, at a free port of its own (tcp_address()); the
    // queue is then shared, so that clients of other addresses may print. Empty: none.
    std::string listen_host;
    // Whether every request must come encrypted.
    bool encryption_required = false;
    // Whether making, feeding and cancelling a job demands a user the server has authenticated:
    // by the peer's credentials over the socket, by a password (which nobody gives) otherwise.
    bool users_named = false;
    // The server's log level ("debug" logs every connection that turns encrypted).
    std::string log_level = "warn";
    // The name the server gives itself, and for which it has its certificate (as for
    // "localhost"): on a TLS connection to `listen_host` it looks for the certificate of the name
    // that address has.
    std::string server_name = "localhost";
  };

  // Where the socket of a server started in `folder` will be.
  static std::filesystem::path socket_in(const std::filesystem::path& folder) { return folder / "run" / "cups.sock"; }

  // Why no private server can print here, or "" when it can: cupsd is not installed, or this is
  // root in a user namespace that maps no other user (the server runs its jobs' programs under
  // its own group, and they fail).
  static std::string unavailable();

  // Starts the server and waits until it lists its queue. Fails when cupsd is not installed or
  // does not come up (the error says why; the server's log is in the message).
  static base::Result<std::unique_ptr<PrivateCupsd>> start(Options options);
  static base::Result<std::unique_ptr<PrivateCupsd>> start() { return start(Options{}); }

  PrivateCupsd(const PrivateCupsd&) = delete;
  PrivateCupsd& operator=(const PrivateCupsd&) = delete;
  ~PrivateCupsd();

  // The server's address as CUPS_SERVER takes it: the path of its socket.
  const std::string& server() const { return server_; }
  // Its address on `listen_host` as CUPS_SERVER takes it ("host:port"), or "".
  const std::string& tcp_address() const { return tcp_address_; }
  // How many of its connections have turned encrypted so far, and how many requests it has
  // answered "426 Upgrade Required" (at log level "debug").
  std::size_t encrypted_connections() const;
  std::size_t upgrades_demanded() const;
  const std::string& queue() const { return queue_; }
  // Where the queue's backend leaves each job's document.
  const std::filesystem::path& capture_folder() const { return capture_; }
  // The scratch folder holding everything of the server (its log is log/error_log).
  const std::filesystem::path& folder() const { return root_; }

  // The server's own output and its error log, for failure messages.
  std::string log() const;

  // The captured job files, in job order.
  std::vector<std::filesystem::path> jobs() const;
  // Waits until at least `count` jobs were captured or the limit passed; answers the captured
  // job files in job order (fewer than `count` when the limit passed).
  std::vector<std::filesystem::path> wait_for_jobs(std::size_t count,
                                                   std::chrono::milliseconds limit) const;

  // Stops the server (SIGTERM, then SIGKILL after a few seconds), restores the environment and
  // removes the scratch folder. Called by the destructor; safe to call twice.
  void stop();

 private:
  PrivateCupsd() = default;

  std::filesystem::path root_;
  std::filesystem::path capture_;
  std::string server_;
  std::string tcp_address_;
  std::string queue_;
  base::Child child_;
  // The environment as it was before start: name and value (nullopt: it was unset).
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
  bool stopped_ = false;
};

}  // namespace tests_support
