/*
 * Gives the revocation tests a certificate authority, OCSP answers and an HTTP server to work
 * against. TestCa drives the openssl command line around an index file: issuing adds a
 * certificate, revoking changes its entry, and CRLs and responder answers are read from it, so
 * changes must come before the answers meant to show them. build_ocsp_response ignores that index
 * and signs whatever status and times it is given. The HTTP server handles one connection at a
 * time on its own thread and shares its routes and request log with the test under a mutex.
 */
#include "packages/ofd-host/native/signatures/revocation_test_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <sstream>

#include "base/atomic_file.hpp"
#include "packages/ofd-host/native/signatures/trust.hpp"

namespace ofd::testing {

namespace fs = std::filesystem;

namespace {

// The id is hashed into each SM2 signature, so signing and verifying must use the same one.
const std::string kSm2Id = "distid:1234567812345678";

// UTC as 14 digits, so time 0 gives 19700101000000. The zone letter is left to the callers, which
// lets one of them put a fraction before it.
std::string ymd_hms(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return buf;
}

base::Result<std::string> der_of_crl_pem(const fs::path& pem) {
  // With no -out option the DER goes to standard output, which becomes the returned string.
  return run_openssl({"crl", "-in", pem.string(), "-outform", "DER"});
}

// Reads from `fd` until a line starting with `prefix` arrives, or the limit passes.
bool wait_for_line(int fd, const std::string& prefix, std::chrono::milliseconds limit) {
  // A fixed end point on the steady clock: output that trickles in can't extend the limit, nor can
  // a change of the system time.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string seen;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted wait both go back to the deadline check at the top.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // Zero means the writer closed its end, for example because the process exited, so waiting on
    // is pointless.
    if (n <= 0) return false;
    seen.append(buf, static_cast<std::size_t>(n));
    // Scans all the text again each time, because one line may arrive in pieces: "ACC" and then
    // "EPT" matches only once joined. The last line counts even before its line break has come.
    std::istringstream lines(seen);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.starts_with(prefix)) return true;
    }
  }
}

using OcspBasicPtr = OpensslPtr<OCSP_BASICRESP, OCSP_BASICRESP_free>;
using OcspResponsePtr = OpensslPtr<OCSP_RESPONSE, OCSP_RESPONSE_free>;
using Asn1TimePtr = OpensslPtr<ASN1_TIME, ASN1_TIME_free>;

base::Result<EvpPkeyPtr> load_key(const fs::path& file) {
  auto text = base::read_file(file);
  if (!text) return std::unexpected(text.error());
  // The BIO reads straight from the buffer of text without copying it, so text has to live until
  // the key is parsed.
  BioPtr bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
  EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return fail_openssl();
  return key;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a vanished client into an error return; otherwise SIGPIPE could end the
    // whole test process. A call may send only part of the data, hence the loop.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string lower(std::string text) {
  // Touches only A to Z, so the result does not depend on the locale.
  for (char& c : text) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return text;
}

base::Status write_text(const fs::path& file, const std::string& text) {
  return base::atomic_write_file(file, text);
}

}  // namespace

// Two OCSP URLs u1 and u2 give "authorityInfoAccess=OCSP;URI:u1,OCSP;URI:u2". An empty list gives
// no line, so the certificate lacks that extension. Commas separate entries, so a URL must not
// contain one.
std::vector<std::string> status_url_extensions(const std::vector<std::string>& ocsp, const std::vector<std::string>& crl) {
  std::vector<std::string> lines;
  if (!ocsp.empty()) {
    std::string line = "authorityInfoAccess=";
    for (std::size_t i = 0; i < ocsp.size(); ++i) line += (i ? "," : "") + std::string("OCSP;URI:") + ocsp[i];
    lines.push_back(line);
  }
  if (!crl.empty()) {
    std::string line = "crlDistributionPoints=";
    for (std::size_t i = 0; i < crl.size(); ++i) line += (i ? "," : "") + std::string("URI:") + crl[i];
    lines.push_back(line);
  }
  return lines;
}

// The offset is in seconds from now and negative for the past; the form also suits the CRL date
// options of openssl.
std::string generalized_time(std::int64_t offset) { return ymd_hms(std::time(nullptr) + offset) + "Z"; }

// ---- TestCa ----

base::Result<TestCa> TestCa::create(Pki& pki, const std::string& name, KeyKind kind, const std::string& subject) {
  auto cert = pki.self_signed(name, {kind}, subject);
  if (!cert) return std::unexpected(cert.error());
  TestCa ca;
  // Only the address is kept, so the Pki must outlive the returned TestCa.
  ca.pki_ = &pki;
  ca.cert_ = *cert;
  ca.name_ = name;
  ca.dir_ = pki.dir() / ("ca-" + name);
  std::error_code ec;
  fs::create_directories(ca.dir_ / "new", ec);
  if (ec) return base::fail(ec.message());
  // The ca command expects its database file to exist already; an empty one means no certificates
  // yet. The CRL number is kept in hex and starts at 01.
  if (auto st = write_text(ca.dir_ / "index.txt", ""); !st) return std::unexpected(st.error());
  if (auto st = write_text(ca.dir_ / "crlnumber", "01\n"); !st) return std::unexpected(st.error());
  return ca;
}

std::vector<std::string> TestCa::signing_options() const {
  if (cert_.kind == KeyKind::Sm2) return {"-md", "sm3", "-sigopt", kSm2Id};
  return {"-md", "sha256"};
}

// All ca commands share this one file and it is written anew before each, as the signer and the
// CRL extensions vary. Commands of one TestCa must therefore not run at the same time.
base::Status TestCa::write_config(const Issued& signer, const std::vector<std::string>& crl_extensions) {
  // The certificate and key come from signer, which need not be the CA; this is how a CRL signed
  // by someone else is made. [crl_ext] has to stay last, because the lines appended below fall
  // into it.
  std::string text = "[ca]\ndefault_ca = d\n[d]\ndatabase = " + (dir_ / "index.txt").string() +
                     "\nnew_certs_dir = " + (dir_ / "new").string() + "\ncertificate = " + signer.cert.string() +
                     "\nprivate_key = " + signer.key.string() + "\ncrlnumber = " + (dir_ / "crlnumber").string() +
                     "\ndefault_md = sha256\ndefault_crl_days = 7\npolicy = p\nunique_subject = no\n"
                     "[p]\ncommonName = optional\n[crl_ext]\n";
  for (const auto& line : crl_extensions) text += line + "\n";
  return write_text(dir_ / "ca.cnf", text);
}

// Signs the certificate but leaves the index alone, so a responder reading that index does not
// know its serial.
base::Result<Issued> TestCa::issue_unregistered(const std::string& name, const std::vector<std::string>& extensions) {
  std::vector<std::string> lines = kSignerExtensions;
  // The caller's lines go last because they may open sections of their own, which would swallow
  // any fixed line placed after them.
  lines.insert(lines.end(), extensions.begin(), extensions.end());
  return pki_->issue(name_ + "-" + name, {cert_.kind}, "/CN=" + name, cert_, lines);
}

base::Result<Issued> TestCa::issue(const std::string& name, const std::vector<std::string>& extensions) {
  auto cert = issue_unregistered(name, extensions);
  if (!cert) return cert;
  if (auto st = write_config(cert_, {}); !st) return std::unexpected(st.error());
  // -valid enters the finished certificate in the index as valid; nothing is signed here.
  auto run = run_openssl({"ca", "-batch", "-config", (dir_ / "ca.cnf").string(), "-valid", cert->cert.string()});
  if (!run) return std::unexpected(run.error());
  return cert;
}

// With eku false the CA still signs the certificate, but it lacks the usage that marks a delegated
// OCSP responder. Either way it is not entered in the index.
base::Result<Issued> TestCa::issue_responder(const std::string& name, bool eku) {
  std::vector<std::string> lines{"basicConstraints=CA:FALSE", "keyUsage=critical,digitalSignature",
                                 "subjectKeyIdentifier=hash", "authorityKeyIdentifier=keyid"};
  if (eku) lines.push_back("extendedKeyUsage=OCSPSigning");
  return pki_->issue(name_ + "-" + name, {cert_.kind}, "/CN=" + name, cert_, lines);
}

// Changes the index entry only. CRLs and OCSP answers made earlier stay as they were, so generate
// them after this call.
base::Status TestCa::revoke(const Issued& cert, const std::string& reason) {
  if (auto st = write_config(cert_, {}); !st) return st;
  auto run = run_openssl({"ca", "-batch", "-config", (dir_ / "ca.cnf").string(), "-revoke", cert.cert.string(),
                          "-crl_reason", reason});
  if (!run) return std::unexpected(run.error());
  return {};
}

// Makes a self-signed certificate with the CA's key under another subject. Signatures by that key
// verify with either certificate, so only the name tells the two apart.
base::Result<Issued> TestCa::same_key_other_name(const std::string& name, const std::string& subject) {
  Issued out{pki_->dir() / (name_ + "-" + name + ".pem"), cert_.key, cert_.kind};
  std::vector<std::string> args{"req", "-new", "-x509", "-key", cert_.key.string(), "-subj", subject,
                                "-days", "30", "-out", out.cert.string()};
  if (cert_.kind == KeyKind::Sm2) {
    args.insert(args.end(), {"-sm3", "-sigopt", kSm2Id});
  } else {
    args.push_back("-sha256");
  }
  if (auto run = run_openssl(args); !run) return std::unexpected(run.error());
  return out;
}

// The signer supplies key and issuer name, while the listed entries come from this CA's index.
// Unless next_update is set, the CRL runs for the 7 days given in the configuration.
base::Result<std::string> TestCa::generate_crl(const Issued& signer, const CrlOptions& options) {
  if (auto st = write_config(signer, options.extensions); !st) return std::unexpected(st.error());
  // The counter is shared with ocsp_response and gives each output its own file, so earlier
  // results are not overwritten.
  const fs::path out = dir_ / ("crl-" + std::to_string(++counter_) + ".pem");
  std::vector<std::string> args{"ca", "-batch", "-config", (dir_ / "ca.cnf").string(), "-gencrl", "-out", out.string()};
  if (!options.extensions.empty()) args.insert(args.end(), {"-crlexts", "crl_ext"});
  if (options.last_update) args.insert(args.end(), {"-crl_lastupdate", *options.last_update});
  if (options.next_update) args.insert(args.end(), {"-crl_nextupdate", *options.next_update});
  // Follows the signer's key kind, which may differ from the CA's.
  auto sign = signer.kind == KeyKind::Sm2 ? std::vector<std::string>{"-md", "sm3", "-sigopt", kSm2Id}
                                          : std::vector<std::string>{"-md", "sha256"};
  args.insert(args.end(), sign.begin(), sign.end());
  if (auto run = run_openssl(args); !run) return std::unexpected(run.error());
  if (options.pem) return base::read_file(out);
  return der_of_crl_pem(out);
}

base::Result<std::string> TestCa::crl(const CrlOptions& options) { return generate_crl(cert_, options); }

base::Result<std::string> TestCa::crl_signed_by(const Issued& signer, const CrlOptions& options) {
  return generate_crl(signer, options);
}

// These options serve both the one-shot answer and the listening responder. Without a responder in
// the options the CA signs its own answers; the pointer is only borrowed for the call.
std::vector<std::string> TestCa::responder_args(const OcspOptions& options) const {
  const Issued& signer = options.responder != nullptr ? *options.responder : cert_;
  std::vector<std::string> args{"-index", (dir_ / "index.txt").string(), "-CA", cert_.cert.string(), "-rsigner",
                                signer.cert.string(), "-rkey", signer.key.string()};
  // Without -nmin openssl leaves nextUpdate out of the answer.
  if (options.next_minutes) args.insert(args.end(), {"-nmin", std::to_string(*options.next_minutes)});
  if (signer.kind == KeyKind::Sm2) args.insert(args.end(), {"-rmd", "sm3", "-rsigopt", kSm2Id});
  return args;
}

// Runs openssl twice: first as a client that only writes its request, then as a responder that
// answers that file. No socket is involved, and the status is whatever the index says now.
base::Result<std::string> TestCa::ocsp_response(const Issued& cert, const OcspOptions& options) {
  const std::string n = std::to_string(++counter_);
  const fs::path request = dir_ / ("request-" + n + ".der");
  const fs::path response = dir_ / ("response-" + n + ".der");
  auto asked = run_openssl({"ocsp", "-issuer", cert_.cert.string(), "-cert", cert.cert.string(), "-no_nonce",
                            "-reqout", request.string()});
  if (!asked) return std::unexpected(asked.error());
  std::vector<std::string> args{"ocsp", "-reqin", request.string(), "-respout", response.string()};
  auto rest = responder_args(options);
  args.insert(args.end(), rest.begin(), rest.end());
  if (auto run = run_openssl(args); !run) return std::unexpected(run.error());
  return base::read_file(response);
}

base::Result<base::Child> TestCa::start_responder(int port, const OcspOptions& options) {
  base::SpawnOptions spawn;
  // -ignore_err keeps the responder running after a malformed request.
  spawn.argv = {openssl_program(), "ocsp", "-port", std::to_string(port), "-ignore_err"};
  auto rest = responder_args(options);
  spawn.argv.insert(spawn.argv.end(), rest.begin(), rest.end());
  // Standard output is piped so the start-up line can be awaited; error output is discarded.
  spawn.out = base::Stdio::pipe();
  spawn.err = base::Stdio::null();
  auto child = base::spawn(spawn);
  if (!child) return std::unexpected(child.error());
  // The responder prints "ACCEPT <address> PID=..." once it listens.
  if (!wait_for_line(child->stdout_fd(), "ACCEPT", std::chrono::seconds(20))) {
    return base::fail("the OCSP responder did not start listening on port " + std::to_string(port));
  }
  return std::move(*child);
}

// ---- OCSP answers built through the API ----

base::Result<std::string> build_ocsp_response(const Issued& cert, const Issued& issuer, const Issued& signer,
                                              const OcspAnswer& answer) {
  auto subject = parse_certificate(byte_view(read_text(cert.cert)));
  auto ca = parse_certificate(byte_view(read_text(issuer.cert)));
  auto signer_cert = parse_certificate(byte_view(read_text(signer.cert)));
  if (!subject || !ca || !signer_cert) return base::fail("cannot read the test certificates");
  auto key = load_key(signer.key);
  if (!key) return std::unexpected(key.error());

  OcspBasicPtr basic(OCSP_BASICRESP_new());
  // The id ties the answer to one certificate through SHA-1 hashes of the issuer's name and key
  // plus the serial. Passing another issuer gives an answer about a different id.
  OCSP_CERTID* id = OCSP_cert_to_id(EVP_sha1(), subject->get(), ca->get());
  if (!basic || id == nullptr) return fail_openssl();
  // OCSP_basic_add1_status stores a duplicate, so this id remains ours to free.
  OpensslPtr<OCSP_CERTID, OCSP_CERTID_free> owned_id(id);

  Asn1TimePtr this_update(ASN1_GENERALIZEDTIME_new());
  const std::string this_text = ymd_hms(std::time(nullptr) + answer.this_update);
  if (!this_update || ASN1_GENERALIZEDTIME_set_string(this_update.get(), (this_text + "Z").c_str()) != 1) {
    return fail_openssl();
  }
  // Stays null when no next_update is given, and the field is then left out of the answer.
  Asn1TimePtr next_update;
  if (answer.next_update) {
    next_update.reset(ASN1_GENERALIZEDTIME_new());
    const std::string next_text = ymd_hms(std::time(nullptr) + *answer.next_update) + "Z";
    if (!next_update || ASN1_GENERALIZEDTIME_set_string(next_update.get(), next_text.c_str()) != 1) {
      return fail_openssl();
    }
  }
  // Any text other than "good" or "revoked" selects unknown.
  const int status = answer.status == "good"      ? V_OCSP_CERTSTATUS_GOOD
                     : answer.status == "revoked" ? V_OCSP_CERTSTATUS_REVOKED
                                                  : V_OCSP_CERTSTATUS_UNKNOWN;
  // One day ago in seconds; passed on only for a revoked status, as is the reason taken into
  // account only then.
  Asn1TimePtr revoked_at(X509_gmtime_adj(nullptr, -86'400));
  // The returned pointer refers to an entry inside basic and must not be freed.
  OCSP_SINGLERESP* single =
      OCSP_basic_add1_status(basic.get(), id, status, OCSP_REVOKED_STATUS_KEYCOMPROMISE,
                             status == V_OCSP_CERTSTATUS_REVOKED ? revoked_at.get() : nullptr, this_update.get(),
                             next_update.get());
  if (single == nullptr) return fail_openssl();
  if (answer.fraction_next_update && answer.next_update) {
    // Adding the status drops fractions of a second: put one into the stored time afterwards.
    ASN1_GENERALIZEDTIME* stored = nullptr;
    // Returns the time held inside the answer, not a copy, so setting it edits the answer itself:
    // 20300101120000Z would become 20300101120000.5Z. This has to precede signing, because the
    // signature covers the field.
    OCSP_single_get0_status(single, nullptr, nullptr, nullptr, &stored);
    const std::string next_text = ymd_hms(std::time(nullptr) + *answer.next_update) + ".5Z";
    if (stored == nullptr || ASN1_GENERALIZEDTIME_set_string(stored, next_text.c_str()) != 1) return fail_openssl();
  }

  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* key_ctx = nullptr;
  const bool sm2 = signer.kind == KeyKind::Sm2;
  // key_ctx is set to a context owned by ctx, so it is not freed separately.
  if (!ctx || EVP_DigestSignInit(ctx.get(), &key_ctx, sm2 ? EVP_sm3() : EVP_sha256(), nullptr, key->get()) != 1) {
    return fail_openssl();
  }
  // SM2 hashes the id ahead of the message, so it must be set after the init call and before any
  // data is signed.
  if (sm2 && EVP_PKEY_CTX_set1_id(key_ctx, kSm2SignerId.data(), static_cast<int>(kSm2SignerId.size())) <= 0) {
    return fail_openssl();
  }
  // With no flags the signer's certificate is embedded in the answer and the responder is
  // identified by name.
  if (OCSP_basic_sign_ctx(basic.get(), signer_cert->get(), ctx.get(), nullptr, 0) != 1) return fail_openssl();
  OcspResponsePtr response(OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, basic.get()));
  if (!response) return fail_openssl();
  auto der = der_encode(i2d_OCSP_RESPONSE, response.get());
  if (!der) return std::unexpected(der.error());
  return std::string(der->begin(), der->end());
}

// Such an answer holds only the status and no signed part. An encoding failure gives an empty
// string.
std::string unsuccessful_ocsp_response(int status) {
  OcspResponsePtr response(OCSP_response_create(status, nullptr));
  auto der = der_encode(i2d_OCSP_RESPONSE, response.get());
  return der ? std::string(der->begin(), der->end()) : std::string();
}

// ---- ScriptedHttpServer ----

ScriptedHttpServer::~ScriptedHttpServer() { stop(); }

// A colon in the address selects IPv6. Port 0 lets the system choose a free port, and port_ then
// holds the real number. On a failure after the socket is made, listen_fd_ stays set and stop()
// closes it.
base::Status ScriptedHttpServer::start(const std::string& address, int port) {
  auto ip = address.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  listen_fd_ = ::socket(ip, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return base::fail_errno("socket");
  // Lets a fixed port be bound again while old connections on it are still in TIME_WAIT.
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Large enough for either address family; length tells bind which part is used.
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (ip == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &in->sin_addr);
    length = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr);
    length = sizeof(sockaddr_in6);
  }
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    return base::fail_errno("bind " + address + ":" + std::to_string(port));
  }
  if (::listen(listen_fd_, 16) != 0) return base::fail_errno("listen");
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&storage), &length);
  port_ = ntohs(ip == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                              : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
  // Started last, so the thread finds the socket listening. A client that connects before the
  // first accept waits in the backlog.
  thread_ = std::thread([this] { serve(); });
  return {};
}

// The thread is joined before the socket is closed, since serve() still polls it. A second call
// does nothing more, as the thread is no longer joinable and the descriptor is -1. A client that
// falls silent in mid-request can hold up the join for the 5000 ms read limit.
void ScriptedHttpServer::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

// Can be called while the server runs; it replaces an earlier answer for the same path and applies
// from the next request on.
void ScriptedHttpServer::route(const std::string& path, Route answer) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(answer);
}

// Returns a copy, so the caller can read it while the server adds more.
std::vector<ScriptedHttpServer::Request> ScriptedHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void ScriptedHttpServer::serve() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit is what lets an idle server notice stopping_.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counted before anything is read, so a connection that sends no complete head still counts
    // here though requests_ gets no entry.
    ++connections_;
    // Runs on this same thread: a stalled answer keeps later clients waiting until stop().
    answer(fd);
    ::close(fd);
  }
}

void ScriptedHttpServer::answer(int fd) {
  // Reads what has arrived within a few seconds; false when the client went away.
  auto read_more = [&](std::string& into) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    into.append(buf, static_cast<std::size_t>(n));
    return true;
  };
  std::string data;
  std::size_t head_end = std::string::npos;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (!read_more(data)) return;
    // read_more succeeds only after adding at least one byte, so front() is valid here.
    if (data.front() == '\x16') {
      // A TLS handshake: answered in plain HTTP, as a plain server does.
      send_all(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
  }
  Request request;
  std::istringstream head(data.substr(0, head_end));
  std::string line;
  // The line still ends in a carriage return, which sticks to the HTTP version and is not read:
  // "GET /a HTTP/1.1" gives GET and /a.
  std::getline(head, line);
  std::istringstream first(line);
  first >> request.method >> request.path;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(value.begin());
    // Names are stored in lower case so the lookup of content-length works however the client
    // spells it. A repeated header keeps its last value.
    request.headers[lower(line.substr(0, colon))] = value;
  }
  // The last read may have gone past the head; those bytes start the body. The 4 skips the blank
  // line's "\r\n\r\n".
  request.body = data.substr(head_end + 4);
  if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
    const std::size_t want = std::stoul(it->second);
    while (request.body.size() < want) {
      // A body cut short is still recorded, with the bytes that did arrive.
      if (!read_more(request.body)) break;
    }
  }
  Route route;
  {
    // The route is copied so the lock is free again while sending, and slow answers don't block
    // route() or requests(). Logging comes before the reply, so a client that has its answer also
    // finds its request in the log.
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    auto it = routes_.find(request.path);
    if (it == routes_.end()) {
      route.status = 404;
      route.body = "not found";
    } else {
      route = it->second;
    }
  }
  // Keeps the connection open without sending a byte, which lets a client run into its own
  // timeout.
  if (route.stall) {
    while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return;
  }
  // Sent exactly as given, with no status line or headers added, so malformed replies can be
  // scripted.
  if (route.raw) {
    send_all(fd, *route.raw);
    ::shutdown(fd, SHUT_WR);
    return;
  }
  std::string out = "HTTP/1.1 " + std::to_string(route.status) + (route.status < 400 ? " OK" : " Error") + "\r\n";
  for (const auto& [name, value] : route.headers) out += name + ": " + value + "\r\n";
  // A scripted value may disagree with the body, which is still sent in full. With no length at
  // all, the end of the body is marked by closing the connection.
  if (route.content_length) {
    out += "Content-Length: " + *route.content_length + "\r\n";
  } else if (!route.no_content_length) {
    out += "Content-Length: " + std::to_string(route.body.size()) + "\r\n";
  }
  out += "Connection: close\r\n\r\n";
  if (send_all(fd, out)) send_all(fd, route.body);
  ::shutdown(fd, SHUT_WR);
}

}  // namespace ofd::testing
