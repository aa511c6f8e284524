/*
 * Drives the `openssl` command to make keys, certificates and signatures as files in one folder.
 * self_signed and issue share a path: make_key, write_extensions, then the certificate command,
 * with make_request in between when `x509 -req` does the signing. File names come from the
 * caller's `name`, so using a name twice overwrites the earlier files. A failed step ends the path
 * and its error is passed up. Sm2ChainTest uses this to build one chain that its tests share.
 */
#include "packages/ofd-host/native/signatures/test_pki.hpp"

#include <openssl/err.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "base/atomic_file.hpp"
#include "base/process.hpp"
#include "packages/ofd-host/native/signatures/trust.hpp"

namespace ofd::testing {

namespace fs = std::filesystem;

// Takes the first executable `openssl` in PATH order. Empty PATH entries are skipped, not read as
// the current folder.
std::string openssl_program() {
  if (const char* path = ::getenv("PATH")) {
    std::stringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
      if (dir.empty()) continue;
      fs::path candidate = fs::path(dir) / "openssl";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
  }
  return "/usr/bin/openssl";
}

namespace {

// SM2 hashes this identity together with the public key ahead of the message, so a signature
// verifies only if signing and checking name the same one.
const std::string kSm2Id = "distid:1234567812345678";

// Options that make `openssl` sign with the key kind's digest.
std::vector<std::string> signing_options(KeyKind kind) {
  // Chosen by the key that signs, which for an issued certificate is the issuer's and not the
  // subject's.
  if (kind == KeyKind::Sm2) return {"-sm3", "-sigopt", kSm2Id};
  return {"-sha256"};
}

}  // namespace

base::Result<std::string> run_openssl(const std::vector<std::string>& args, std::optional<std::string> input) {
  base::SpawnOptions options;
  options.argv.push_back(openssl_program());
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  auto run = base::run_capture(std::move(options), std::move(input), std::chrono::seconds(60));
  if (!run) return std::unexpected(run.error());
  if (!run->status.success()) {
    // The arguments go into the error text so that the failing command can be repeated by hand.
    std::string line;
    for (const auto& a : args) line += " " + a;
    return base::fail("openssl" + line + " failed: " + run->err);
  }
  return std::move(run->out);
}

base::Result<fs::path> Pki::make_key(const std::string& name, const KeySpec& spec) {
  fs::path key = dir_ / (name + ".key");
  std::vector<std::string> args{"genpkey", "-out", key.string()};
  switch (spec.kind) {
    case KeyKind::Sm2:
      // SM2 keys are made as EC keys on a fixed curve, so spec.curve counts for Ec alone and
      // spec.rsa_bits for Rsa alone.
      args.insert(args.end(), {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:SM2"});
      break;
    case KeyKind::Ec:
      args.insert(args.end(), {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:" + spec.curve});
      break;
    case KeyKind::Rsa:
      args.insert(args.end(), {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:" + std::to_string(spec.rsa_bits)});
      break;
  }
  if (auto run = run_openssl(args); !run) return std::unexpected(run.error());
  return key;
}

base::Result<fs::path> Pki::write_extensions(const std::string& name, const std::vector<std::string>& lines) {
  // `req -x509` finds the extensions through x509_extensions; the `x509 -req` commands name the
  // section `ext` themselves. req_lines must be added before "[dn]", or they would land in another
  // section. [dn] stays empty because the subject comes from -subj.
  std::string text = "[req]\ndistinguished_name = dn\nx509_extensions = ext\n";
  for (const auto& line : req_lines) text += line + "\n";
  text += "[dn]\n[ext]\n";
  for (const auto& line : lines) text += line + "\n";
  // Keeps `ext` from being empty when the caller gives no lines.
  if (lines.empty()) text += "subjectKeyIdentifier=hash\n";
  fs::path file = dir_ / (name + ".cnf");
  if (auto st = base::atomic_write_file(file, text); !st) return std::unexpected(st.error());
  return file;
}

base::Result<fs::path> Pki::make_request(const std::string& name, KeyKind kind, const fs::path& key,
                                         const fs::path& config, const std::string& subject) {
  fs::path csr = dir_ / (name + ".csr");
  // -utf8 makes openssl read the subject as UTF-8, which the Chinese names need. The request is
  // signed with `key` itself, so `kind` must be that key's kind.
  std::vector<std::string> req{"req", "-new", "-utf8", "-multivalue-rdn", "-config", config.string(), "-key",
                               key.string(), "-subj", subject, "-out", csr.string()};
  auto opts = signing_options(kind);
  req.insert(req.end(), opts.begin(), opts.end());
  if (auto run = run_openssl(req); !run) return std::unexpected(run.error());
  return csr;
}

base::Result<Issued> Pki::self_signed(const std::string& name, const KeySpec& spec, const std::string& subject,
                                      const std::vector<std::string>& extensions, int days) {
  auto key = make_key(name, spec);
  if (!key) return std::unexpected(key.error());
  auto config = write_extensions(name, extensions);
  if (!config) return std::unexpected(config.error());
  Issued out{dir_ / (name + ".pem"), *key, spec.kind};
  if (days >= 0) {
    // The serial is incremented before use and shared by self_signed and issue: a new Pki starts
    // at 1001 and gives each certificate another number.
    std::vector<std::string> args{"req", "-new", "-x509", "-utf8", "-multivalue-rdn", "-config", config->string(),
                                  "-key", key->string(), "-subj", subject, "-days", std::to_string(days),
                                  "-set_serial", std::to_string(++serial_), "-out", out.cert.string()};
    auto opts = signing_options(spec.kind);
    args.insert(args.end(), opts.begin(), opts.end());
    if (auto run = run_openssl(args); !run) return std::unexpected(run.error());
    return out;
  }
  // `req -x509` refuses a negative lifetime: sign the request with its own key instead.
  auto csr = make_request(name, spec.kind, *key, *config, subject);
  if (!csr) return std::unexpected(csr.error());
  auto opts = signing_options(spec.kind);
  std::vector<std::string> x509{"x509", "-req", "-in", csr->string(), "-signkey", key->string(),
                                "-extfile", config->string(), "-extensions", "ext", "-days",
                                std::to_string(days), "-set_serial", std::to_string(++serial_), "-out",
                                out.cert.string()};
  x509.insert(x509.end(), opts.begin(), opts.end());
  // `x509 -req` checks the request's own signature before it issues. For an SM2 request that check
  // needs the identity too, separately from the -sigopt used for signing.
  if (spec.kind == KeyKind::Sm2) x509.insert(x509.end(), {"-vfyopt", kSm2Id});
  if (auto run = run_openssl(x509); !run) return std::unexpected(run.error());
  return out;
}

base::Result<Issued> Pki::issue(const std::string& name, const KeySpec& spec, const std::string& subject,
                                const Issued& issuer, const std::vector<std::string>& extensions, int days) {
  auto key = make_key(name, spec);
  if (!key) return std::unexpected(key.error());
  auto config = write_extensions(name, extensions);
  if (!config) return std::unexpected(config.error());
  auto csr = make_request(name, spec.kind, *key, *config, subject);
  if (!csr) return std::unexpected(csr.error());

  Issued out{dir_ / (name + ".pem"), *key, spec.kind};
  // The request carries no extensions, so they are read from the config file with -extfile.
  std::vector<std::string> x509{"x509", "-req", "-in", csr->string(), "-CA", issuer.cert.string(), "-CAkey",
                                issuer.key.string(), "-extfile", config->string(), "-extensions", "ext",
                                "-days", std::to_string(days), "-set_serial", std::to_string(++serial_),
                                "-out", out.cert.string()};
  // The digest follows the issuer's key, while -vfyopt below follows the subject's. An SM2
  // certificate under an EC issuer is thus signed with -sha256 and still needs -vfyopt.
  auto by_issuer = signing_options(issuer.kind);
  x509.insert(x509.end(), by_issuer.begin(), by_issuer.end());
  if (spec.kind == KeyKind::Sm2) x509.insert(x509.end(), {"-vfyopt", kSm2Id});
  if (auto run = run_openssl(x509); !run) return std::unexpected(run.error());
  return out;
}

base::Result<std::string> Pki::sign(const Issued& signer, const std::string& digest, const std::string& data) {
  // Both file names are the same for every call, so calls on one Pki must not overlap. The
  // signature is read into memory before returning, so a later call cannot change it.
  fs::path message = dir_ / "message.bin";
  fs::path signature = dir_ / "signature.bin";
  if (auto st = base::atomic_write_file(message, data); !st) return std::unexpected(st.error());
  std::vector<std::string> args{"dgst", "-" + digest, "-sign", signer.key.string(), "-out", signature.string()};
  if (signer.kind == KeyKind::Sm2) args.insert(args.end(), {"-sigopt", kSm2Id});
  // The message file goes last because dgst expects its options before the file names.
  args.push_back(message.string());
  if (auto run = run_openssl(args); !run) return std::unexpected(run.error());
  return base::read_file(signature);
}

base::Result<std::string> Pki::pem(const Issued& cert) { return base::read_file(cert.cert); }

base::Result<std::string> Pki::der(const Issued& cert) {
  return run_openssl({"x509", "-in", cert.cert.string(), "-outform", "DER"});
}

std::string read_text(const fs::path& file) {
  auto text = base::read_file(file);
  EXPECT_TRUE(text) << file;
  // EXPECT_TRUE does not end the test, so the caller goes on with an empty string.
  return text ? *text : std::string();
}

Certificate load(const Issued& issued) {
  auto cert = parse_certificate(byte_view(read_text(issued.cert)));
  // The streamed text is evaluated only on failure, when there is an error to read.
  EXPECT_TRUE(cert) << cert.error().message;
  return cert ? *cert : Certificate();
}

base::testing::TempDir* Sm2ChainTest::dir_ = nullptr;
Pki* Sm2ChainTest::pki_ = nullptr;
Issued* Sm2ChainTest::root_ = nullptr;
Issued* Sm2ChainTest::intermediate_ = nullptr;
Issued* Sm2ChainTest::leaf_ = nullptr;

void Sm2ChainTest::SetUpTestSuite() {
  dir_ = new base::testing::TempDir();
  pki_ = new Pki(dir_->path());
  // A failed certificate is recorded as a test failure and replaced by an empty Issued, so root_
  // and intermediate_ can still be dereferenced by the steps below.
  auto made = [](base::Result<Issued> r) {
    if (!r) ADD_FAILURE() << r.error().message;
    return new Issued(r ? *r : Issued{});
  };
  // The chain is made from the top down, since each issue call reads the certificate and key files
  // of its issuer.
  root_ = made(pki_->self_signed("root", {KeyKind::Sm2}, "/C=CN/O=测试机构/CN=测试根证书"));
  intermediate_ = made(pki_->issue("intermediate", {KeyKind::Sm2}, "/C=CN/O=测试机构/CN=中级证书", *root_, kCaExtensions));
  leaf_ = made(pki_->issue("leaf", {KeyKind::Sm2}, "/C=CN/CN=签名者/emailAddress=signer@example.cn", *intermediate_));
}

void Sm2ChainTest::TearDownTestSuite() {
  // Deletes in reverse order of creation, the folder last, since the Pki and the certificates
  // refer to files in it.
  delete leaf_;
  delete intermediate_;
  delete root_;
  delete pki_;
  delete dir_;
}

// Entries left by suite setup or an earlier test would otherwise be blamed on this test in
// TearDown.
void Sm2ChainTest::SetUp() { ERR_clear_error(); }
void Sm2ChainTest::TearDown() { EXPECT_EQ(ERR_peek_error(), 0u) << "stale OpenSSL errors"; }

}  // namespace ofd::testing
