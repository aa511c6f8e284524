// ofd-revocation-probe: the document service's revocation check for one certificate, from the
// command line, for tests and the benchmark.
//
//   ofd-revocation-probe --cert FILE --issuer FILE --anchor FILE [--anchor FILE ...] --cache DIR
//                        [--offline] [--repeat N [--cold]]
//   ofd-revocation-probe --start-only
//
// Prints the status as the verification report writes it, one JSON line. With --repeat, the
// check runs N times in this process and the mean time of one check goes to stderr; --cold
// empties the cache folder before every check, so each one goes to the network. --start-only ends
// at once: the cost of starting the program, for the benchmark.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "packages/ofd-host/native/signatures/revocation.hpp"
#include "packages/ofd-host/native/signatures/trust.hpp"

namespace {

int usage(const std::string& why) {
  std::fprintf(stderr,
               "ofd-revocation-probe: %s\nusage: ofd-revocation-probe --cert FILE --issuer FILE --anchor FILE "
               "[--anchor FILE ...] --cache DIR [--offline] [--repeat N [--cold]]\n",
               why.c_str());
  return 2;
}

ofd::Certificate read_certificate(const std::string& file) {
  auto bytes = base::read_file(file, ofd::MAX_CERTIFICATE_SIZE);
  if (!bytes) {
    std::fprintf(stderr, "ofd-revocation-probe: %s: %s\n", file.c_str(), bytes.error().message.c_str());
    return {};
  }
  auto cert = ofd::parse_certificate(ofd::byte_view(*bytes));
  if (!cert) {
    std::fprintf(stderr, "ofd-revocation-probe: %s: %s\n", file.c_str(), cert.error().message.c_str());
    return {};
  }
  return *cert;
}

}  // namespace

int main(int argc, char** argv) {
  base::ignore_sigpipe();
  if (argc == 2 && std::string(argv[1]) == "--start-only") return 0;
  std::string cert_file, issuer_file, cache;
  std::vector<std::string> anchors;
  bool online = true;
  bool cold = false;
  long repeat = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (arg == "--offline") {
      online = false;
    } else if (arg == "--cold") {
      cold = true;
    } else if (arg == "--cert" && (v = value())) {
      cert_file = v;
    } else if (arg == "--issuer" && (v = value())) {
      issuer_file = v;
    } else if (arg == "--anchor" && (v = value())) {
      anchors.push_back(v);
    } else if (arg == "--cache" && (v = value())) {
      cache = v;
    } else if (arg == "--repeat" && (v = value())) {
      repeat = std::strtol(v, nullptr, 10);
    } else {
      return usage("unexpected argument " + arg);
    }
  }
  if (cert_file.empty() || issuer_file.empty() || anchors.empty() || cache.empty() || repeat < 1) {
    return usage("--cert, --issuer, --anchor and --cache are required");
  }

  ofd::TrustConfig config;
  config.systemRoots = false;
  config.onlineRevocation = online;
  for (const std::string& file : anchors) {
    auto pem = base::read_file(file, ofd::MAX_CERTIFICATE_SIZE);
    if (!pem) return usage(file + ": " + pem.error().message);
    config.anchors.push_back(ofd::Anchor{"", "", *pem, 0});
  }
  auto store = ofd::build_certificate_store(config);
  if (!store) return usage(store.error().message);
  ofd::Certificate cert = read_certificate(cert_file);
  ofd::Certificate issuer = read_certificate(issuer_file);
  if (!cert || !issuer) return 1;

  const std::atomic<bool> cancel{false};
  ofd::RevocationStatus status;
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < repeat; ++i) {
    if (cold) {
      std::error_code ec;
      std::filesystem::remove_all(cache, ec);
    }
    status = ofd::check_revocation(cert.get(), issuer.get(), store->get(), config, cache, cancel);
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (repeat > 1) {
    const double micros = std::chrono::duration<double, std::micro>(elapsed).count() / static_cast<double>(repeat);
    std::fprintf(stderr, "ofd-revocation-probe: %ld checks, %.1f us each\n", repeat, micros);
  }
  std::printf("%s\n", base::json_compact(ofd::write_revocation_status(status)).c_str());
  return 0;
}
