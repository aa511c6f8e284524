#pragma once
// Test helper: certificates, keys and signatures made with the real `openssl` command in a
// scratch folder. SM2 material is always signed and checked with the identity
// "1234567812345678".

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/test_support.hpp"
#include "packages/ofd-host/native/signatures/crypto.hpp"

namespace ofd::testing {

enum class KeyKind { Sm2, Ec, Rsa };

struct KeySpec {
  KeyKind kind = KeyKind::Sm2;
  // EC curve name (KeyKind::Ec) or RSA size in bits (KeyKind::Rsa).
  std::string curve = "prime256v1";
  int rsa_bits = 2048;
};

struct Issued {
  std::filesystem::path cert;  // PEM
  std::filesystem::path key;   // PEM private key
  KeyKind kind = KeyKind::Sm2;
};

// Extension lines for a CA and for an end-entity signer.
inline const std::vector<std::string> kCaExtensions{
    "basicConstraints=critical,CA:TRUE", "keyUsage=critical,keyCertSign,cRLSign",
    "subjectKeyIdentifier=hash"};
inline const std::vector<std::string> kSignerExtensions{
    "basicConstraints=CA:FALSE", "keyUsage=critical,digitalSignature,nonRepudiation",
    "subjectKeyIdentifier=hash", "authorityKeyIdentifier=keyid"};

// The `openssl` program on PATH (else /usr/bin/openssl).
std::string openssl_program();

// Runs `openssl` with the arguments (stdin from `input` when given); its stdout, or an error
// holding its stderr.
base::Result<std::string> run_openssl(const std::vector<std::string>& args,
                                      std::optional<std::string> input = std::nullopt);

class Pki {
 public:
  explicit Pki(std::filesystem::path dir) : dir_(std::move(dir)) {}

  const std::filesystem::path& dir() const { return dir_; }

  // Extra lines for the [req] section of the next certificates (e.g. "string_mask = default").
  std::vector<std::string> req_lines;

  base::Result<std::filesystem::path> make_key(const std::string& name, const KeySpec& spec);
  // A self-signed certificate (`days` may be negative for an expired one).
  base::Result<Issued> self_signed(const std::string& name, const KeySpec& spec,
                                   const std::string& subject,
                                   const std::vector<std::string>& extensions = kCaExtensions,
                                   int days = 3650);
  // A certificate for a new key, signed by `issuer`.
  base::Result<Issued> issue(const std::string& name, const KeySpec& spec, const std::string& subject,
                             const Issued& issuer,
                             const std::vector<std::string>& extensions = kSignerExtensions,
                             int days = 365);
  // The signature of `data` made with `openssl dgst` (DER form for SM2 and ECDSA).
  base::Result<std::string> sign(const Issued& signer, const std::string& digest, const std::string& data);

  static base::Result<std::string> pem(const Issued& cert);
  static base::Result<std::string> der(const Issued& cert);

 private:
  base::Result<std::filesystem::path> make_request(const std::string& name, KeyKind kind,
                                                   const std::filesystem::path& key,
                                                   const std::filesystem::path& config,
                                                   const std::string& subject);
  base::Result<std::filesystem::path> write_extensions(const std::string& name,
                                                       const std::vector<std::string>& lines);
  std::filesystem::path dir_;
  int serial_ = 1000;
};

// The whole file as text (a test failure when it cannot be read).
std::string read_text(const std::filesystem::path& file);
// The issued certificate, parsed as the service parses certificates.
Certificate load(const Issued& issued);

// A suite with one SM2 chain made once: root, intermediate CA and signer. Every test starts and
// must end with an empty OpenSSL error queue.
class Sm2ChainTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  static base::testing::TempDir* dir_;
  static Pki* pki_;
  static Issued* root_;          // "C=CN, O=测试机构, CN=测试根证书"
  static Issued* intermediate_;  // "C=CN, O=测试机构, CN=中级证书"
  static Issued* leaf_;          // "C=CN, CN=签名者, emailAddress=signer@example.cn"
};

}  // namespace ofd::testing
