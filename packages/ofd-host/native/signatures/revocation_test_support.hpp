#pragma once
// Test helpers for revocation: a certification authority run by the real `openssl ca` and
// `openssl ocsp` (CRLs, offline OCSP answers, responder processes), OCSP answers with chosen
// times built through OpenSSL's API, a scripted plain HTTP server on a socket, and a private
// network namespace for the process.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/private_network_testing.hpp"
#include "base/process.hpp"
#include "packages/ofd-host/native/signatures/test_pki.hpp"

namespace ofd::testing {

// Extension lines that name OCSP responders and CRL distribution points.
std::vector<std::string> status_url_extensions(const std::vector<std::string>& ocsp,
                                               const std::vector<std::string>& crl);

// A time `offset` seconds from now as YYYYMMDDHHMMSSZ.
std::string generalized_time(std::int64_t offset);

class TestCa {
 public:
  // A self-signed CA in a folder of its own under the Pki's folder.
  static base::Result<TestCa> create(Pki& pki, const std::string& name, KeyKind kind, const std::string& subject);

  const Issued& cert() const { return cert_; }
  const std::filesystem::path& dir() const { return dir_; }

  // An end-entity certificate (the CA's key kind) with `extensions` added to the signer's
  // usual ones, registered as valid in the CA's database.
  base::Result<Issued> issue(const std::string& name, const std::vector<std::string>& extensions);
  // A certificate that is not in the database (the responder answers "unknown" for it).
  base::Result<Issued> issue_unregistered(const std::string& name, const std::vector<std::string>& extensions);
  // A delegated OCSP responder (with the OCSPSigning purpose unless `eku` is false).
  base::Result<Issued> issue_responder(const std::string& name, bool eku = true);
  base::Status revoke(const Issued& cert, const std::string& reason = "keyCompromise");
  // A self-signed certificate with the CA's own key under another name.
  base::Result<Issued> same_key_other_name(const std::string& name, const std::string& subject);

  struct CrlOptions {
    std::optional<std::string> last_update;  // YYYYMMDDHHMMSSZ; default now
    std::optional<std::string> next_update;  // default in 7 days
    std::vector<std::string> extensions;     // CRL extension lines
    bool pem = false;
  };
  base::Result<std::string> crl(const CrlOptions& options);
  // The same CRL signed by `signer` (a certificate and key standing in for this CA).
  base::Result<std::string> crl_signed_by(const Issued& signer, const CrlOptions& options);

  struct OcspOptions {
    const Issued* responder = nullptr;  // the CA itself when null
    std::optional<int> next_minutes = 60;
  };
  // The responder's DER answer to a request for `cert`.
  base::Result<std::string> ocsp_response(const Issued& cert, const OcspOptions& options);
  // An `openssl ocsp` responder listening on every address at `port`, ready when returned.
  base::Result<base::Child> start_responder(int port, const OcspOptions& options);

 private:
  base::Status write_config(const Issued& signer, const std::vector<std::string>& crl_extensions);
  std::vector<std::string> signing_options() const;
  std::vector<std::string> responder_args(const OcspOptions& options) const;
  base::Result<std::string> generate_crl(const Issued& signer, const CrlOptions& options);

  Pki* pki_ = nullptr;
  std::filesystem::path dir_;
  Issued cert_;
  std::string name_;
  int counter_ = 0;
};

// A basic OCSP answer for `cert` built with OpenSSL's API: status word, thisUpdate and
// nextUpdate (nullopt: none) as offsets from now in seconds, signed by `signer` (the CA or a
// delegate). `fraction_next_update` writes nextUpdate with a fraction of a second.
struct OcspAnswer {
  std::string status = "good";
  std::int64_t this_update = 0;
  std::optional<std::int64_t> next_update = 3600;
  bool fraction_next_update = false;
};
base::Result<std::string> build_ocsp_response(const Issued& cert, const Issued& issuer, const Issued& signer,
                                              const OcspAnswer& answer);
// A response with that unsuccessful status (e.g. OCSP_RESPONSE_STATUS_TRYLATER) and no body.
std::string unsuccessful_ocsp_response(int status);

// A plain HTTP/1.1 server on one socket, answering each path from a table and logging each
// request. One connection at a time; every answer closes its connection.
class ScriptedHttpServer {
 public:
  struct Route {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // Instead of the body's length: a declared Content-Length, or none (the body ends when the
    // connection closes).
    std::optional<std::string> content_length;
    bool no_content_length = false;
    // Hold the connection open without answering until the server stops.
    bool stall = false;
    // The whole answer exactly as written (heads and body), instead of the fields above.
    std::optional<std::string> raw;
  };
  struct Request {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };

  ScriptedHttpServer() = default;
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;
  ~ScriptedHttpServer();

  // Listens on address:port (port 0 picks one) and serves until stop().
  base::Status start(const std::string& address, int port);
  void stop();
  int port() const { return port_; }

  void route(const std::string& path, Route answer);
  std::vector<Request> requests() const;
  // Connections accepted, whether or not a request followed.
  int connections() const { return connections_.load(); }

 private:
  void serve();
  void answer(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::vector<Request> requests_;
};

// The private network of the revocation tests is base's.
using base::testing::enter_private_network;

}  // namespace ofd::testing
