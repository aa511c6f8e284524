// How soon a print job of the document service's CUPS device ends when its print server
// misbehaves, against a loopback print server of the benchmark's own: cancelled while the server
// is silent at one of the job's requests (time from the cancel to the job's end), and failed by
// a server that is busy when the printer is opened (time of the whole job).
#include <cups/cups.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "base/test_support.hpp"
#include "packages/ofd-host/native/src/fake_print_device.hpp"
#include "packages/ofd-host/native/src/print_device_cups.hpp"
#include "tests/support/fake_print_server.hpp"

namespace {

using namespace std::chrono_literals;
using tests_support::FakePrintServer;
using Seconds = std::chrono::duration<double>;

constexpr int kRuns = 7;

struct Job {
  double seconds = 0;  // from the cancel (or the start, without one) to the end of the job
  std::string outcome;
};

// One job against a server that answers by `rule`; cancelled once the server has read a request
// with the operation `cancel_at` (0: never).
Job run(const FakePrintServer::Rule& rule, int cancel_at, const std::vector<ofd::PrintPage>& pages) {
  FakePrintServer server(rule);
  cupsSetServer(server.address().c_str());
  auto device = ofd::make_cups_print_device({.lookup_life = 0ms});
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto start = std::chrono::steady_clock::now();
  std::thread canceller;
  if (cancel_at != 0) {
    canceller = std::thread([&] {
      if (server.wait_for([&](const auto& r) { return r.operation == cancel_at; }, 60s)) {
        start = std::chrono::steady_clock::now();
        cancel->store(true);
      }
    });
  }
  auto printed = ofd::print_pages(*device, "bench", pages, 1, cancel);
  const auto end = std::chrono::steady_clock::now();
  if (canceller.joinable()) canceller.join();
  cupsSetServer(nullptr);
  return {Seconds(end - start).count(), printed ? "submitted" : printed.error().message};
}

void report(const char* what, const FakePrintServer::Rule& rule, int cancel_at,
            const std::vector<ofd::PrintPage>& pages) {
  std::vector<double> times;
  std::string outcome;
  for (int i = 0; i < kRuns; ++i) {
    const Job job = run(rule, cancel_at, pages);
    times.push_back(job.seconds);
    outcome = job.outcome;
  }
  std::sort(times.begin(), times.end());
  std::printf("ofd_print_cancel: %s: median %.3f s, slowest %.3f s of %d (%s)\n", what, times[times.size() / 2],
              times.back(), kRuns, outcome.c_str());
}

FakePrintServer::Rule silent_at(int operation) {
  return [operation](const FakePrintServer::Request& r) {
    return r.operation == operation ? FakePrintServer::silent() : FakePrintServer::normal();
  };
}

}  // namespace

int main() {
  base::testing::TempDir dir;
  base::testing::ScopedEnv root("CUPS_SERVERROOT", dir.path().string());
  base::testing::ScopedEnv lpdest("LPDEST", std::nullopt);
  base::testing::ScopedEnv printer("PRINTER", std::nullopt);
  const auto page = dir / "page.png";
  if (!ofd::write_png(page, 200, 100)) return 1;
  const std::vector<ofd::PrintPage> pages{{page}};

  report("cancel while silent at the printer's attributes", silent_at(IPP_OP_GET_PRINTER_ATTRIBUTES),
         IPP_OP_GET_PRINTER_ATTRIBUTES, pages);
  report("cancel while silent at job creation", silent_at(IPP_OP_CREATE_JOB), IPP_OP_CREATE_JOB, pages);
  report("cancel while silent at the document's answer", silent_at(IPP_OP_SEND_DOCUMENT), IPP_OP_SEND_DOCUMENT,
         pages);
  report("busy at the printer's attributes, whole job",
         [](const FakePrintServer::Request& r) {
           return r.operation == IPP_OP_GET_PRINTER_ATTRIBUTES ? FakePrintServer::busy() : FakePrintServer::normal();
         },
         0, pages);
  return 0;
}
