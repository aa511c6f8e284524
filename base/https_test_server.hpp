#pragma once
// Loopback HTTPS servers for tests, with a test CA made by the openssl command: either the
// scripted responder (base/https_test_responder.py: files, routes with statuses, redirects,
// declared lengths, stalls, echo; every request logged) or `openssl s_server -WWW`, which serves
// the files of a folder. Clients trust the test CA through its file, never by switching
// verification off. Link the target `base_http_testing` to use it.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/test_support.hpp"

#ifndef TARNWELL_HTTPS_RESPONDER
#error "link base_http_testing, which names the responder script"
#endif

namespace base::testing {

// A test CA and a server certificate that it signed, made once per process. The certificate
// names "localhost" and 127.0.0.1, and for tests in a private network namespace of their own
// (base/private_network_testing.hpp) the public-looking 198.52.0.1 and the names under
// "tarnwell.test".
struct TestPki {
  std::filesystem::path ca_cert;
  std::filesystem::path server_cert;
  std::filesystem::path server_key;
  std::string error;  // why they could not be made, empty when they were
};

inline const TestPki& test_pki() {
  static TempDir dir;
  static TestPki pki = [] {
    TestPki p;
    p.ca_cert = dir / "ca.pem";
    p.server_cert = dir / "server.pem";
    p.server_key = dir / "server.key";
    const std::string ca_key = (dir / "ca.key").string();
    const std::string csr = (dir / "server.csr").string();
    const std::string ext = (dir / "server.ext").string();
    std::ofstream(ext) << "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:198.52.0.1,DNS:*.tarnwell.test\n"
                          "basicConstraints=CA:FALSE\n"
                          "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n";
    const std::vector<std::vector<std::string>> steps = {
        {"/usr/bin/openssl", "req", "-x509", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", ca_key, "-out", p.ca_cert.string(), "-subj", "/CN=Tarnwell Test CA", "-days", "30", "-addext",
         "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
        {"/usr/bin/openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         p.server_key.string(), "-out", csr, "-subj", "/CN=localhost"},
        {"/usr/bin/openssl", "x509", "-req", "-in", csr, "-CA", p.ca_cert.string(), "-CAkey", ca_key, "-set_serial", "2",
         "-days", "30", "-out", p.server_cert.string(), "-extfile", ext},
    };
    for (const auto& argv : steps) {
      SpawnOptions options;
      options.argv = argv;
      auto out = run_capture(std::move(options), std::nullopt, std::chrono::seconds(60));
      if (!out || !out->status.success()) {
        p.error = "openssl " + argv[1] + " failed: " + (out ? out->err : out.error().message);
        break;
      }
    }
    return p;
  }();
  return pki;
}

class HttpsTestServer {
 public:
  enum class Kind { Responder, OpensslWww };

  // Serves `root` on `address` (an IPv4 address of this machine) until stopped; error() tells
  // why it did not start.
  explicit HttpsTestServer(std::filesystem::path root, Kind kind = Kind::Responder, std::string address = "127.0.0.1")
      : root_(std::filesystem::absolute(std::move(root))), kind_(kind), address_(std::move(address)) {
    start();
  }
  ~HttpsTestServer() { stop(); }
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  static const std::filesystem::path& ca_file() { return test_pki().ca_cert; }

  const std::string& error() const { return error_; }
  int port() const { return port_; }
  // "https://127.0.0.1:<port>" (the address it listens on)
  std::string origin() const { return "https://" + address_ + ":" + std::to_string(port_); }
  std::string url(std::string_view path) const { return origin() + std::string(path); }
  const std::filesystem::path& root() const { return root_; }

  // The responder's routes (see https_test_responder.py), replacing the earlier ones.
  void set_routes(const Json& routes) const {
    (void)atomic_write_file(root_ / ".routes.json", routes.dump());
  }
  // The requests the responder has seen, as "METHOD PATH", oldest first.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    std::ifstream in(root_ / ".requests");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The same requests in full, oldest first: {"method", "path", "headers", "body"}, header
  // names in lower case.
  std::vector<Json> request_details() const {
    std::vector<Json> out;
    std::ifstream in(root_ / ".request-details");
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }

  void stop() {
    if (child_.pid() > 0 && !child_.exited()) {
      (void)child_.kill(9);
      (void)child_.wait();
    }
  }

 private:
  void start() {
    const TestPki& pki = test_pki();
    if (!pki.error.empty()) {
      error_ = pki.error;
      return;
    }
    std::filesystem::create_directories(root_);
    const std::filesystem::path log = logs_ / "server.out";
    SpawnOptions options;
    if (kind_ == Kind::Responder) {
      options.argv = {"/usr/bin/python3", TARNWELL_HTTPS_RESPONDER, pki.server_cert.string(), pki.server_key.string(),
                      root_.string(), address_};
      options.in = Stdio::pipe();  // the responder ends when this closes
    } else {
      options.argv = {"/usr/bin/openssl", "s_server", "-WWW", "-accept", address_ + ":0",
                      "-cert",            pki.server_cert.string(), "-key", pki.server_key.string()};
      options.cwd = root_;
      options.in = Stdio::null();
    }
    options.out = Stdio::file(log, O_WRONLY | O_CREAT | O_TRUNC);
    options.err = Stdio::file(logs_ / "server.err", O_WRONLY | O_CREAT | O_TRUNC);
    auto child = spawn(options);
    if (!child) {
      error_ = child.error().message;
      return;
    }
    child_ = std::move(*child);
    const std::string marker = kind_ == Kind::Responder ? "PORT " : "ACCEPT " + address_ + ":";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(log);
      for (std::string line; std::getline(in, line);) {
        if (line.starts_with(marker)) {
          port_ = std::stoi(line.substr(marker.size()));
          return;
        }
      }
      if (auto ended = child_.wait_for(std::chrono::milliseconds(10)); ended && *ended) {
        std::ifstream err(logs_ / "server.err");
        std::stringstream text;
        text << err.rdbuf();
        error_ = "the test server ended: " + text.str();
        return;
      }
    }
    error_ = "the test server did not start";
  }

  std::filesystem::path root_;
  Kind kind_;
  std::string address_;
  TempDir logs_;
  Child child_;
  int port_ = 0;
  std::string error_;
};

}  // namespace base::testing
