#pragma once
// The document service's trust store and certificate helpers.
//
// The trust store is the service's own list of trusted certification authorities (anchors) and
// three switches, kept in "document-trust.json" in the state folder. It is loaded once at start
// and then lives in memory; the file is only ever rewritten from memory, whole and atomically.
// Changes are optimistic: each is computed on a copy and saved only while the configuration
// still has the copy's revision, and every save raises the revision by one.
//
// The certificate side turns one copy of the configuration into an OpenSSL verification store,
// verifies chains, checks whether a certificate may sign documents or time stamps, and describes
// certificates for replies.

#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/guarded.hpp"
#include "base/json.hpp"
#include "packages/ofd-host/native/signatures/crypto.hpp"

namespace ofd {

inline constexpr std::size_t MAX_TRUST_ANCHORS = 256;
inline constexpr std::size_t MAX_CERTIFICATE_SIZE = 262'144;
inline constexpr const char* kTrustStoreFileName = "document-trust.json";
// Name prefix of the save's temporary file (then 16 hexadecimal digits), beside the store.
inline constexpr const char* kTrustStoreTempPrefix = ".tmp";

inline constexpr const char* kTrustChangedText = "信任库已变化，请重试";
inline constexpr const char* kNotCaText = "只能将 CA 证书加入信任根；签名者证书不会自动成为信任根";
// A trust lock poisoned by a failed holder answers like any fault that escapes a request.
inline constexpr const char* kTrustLockPoisonedText = "Document service rejected malformed input";

struct Anchor {
  std::string fingerprint;  // SHA-256 of the DER, 64 lower-case hex digits
  std::string subject;      // certificate_subject_text at import
  std::string pem;          // PEM as OpenSSL writes it
  std::int64_t addedAt = 0; // seconds since 1970-01-01 UTC

  bool operator==(const Anchor&) const = default;
};

struct TrustConfig {
  std::uint64_t revision = 1;
  bool systemRoots = true;
  bool onlineRevocation = true;
  bool requireRevocation = true;
  std::vector<Anchor> anchors;

  bool operator==(const TrustConfig&) const = default;
};

class TrustStore {
 public:
  TrustStore(std::filesystem::path path, TrustConfig config)
      : path_(std::move(path)), config_(std::move(config)) {}

  const std::filesystem::path& path() const { return path_; }

 private:
  friend base::Result<TrustConfig> trust_snapshot(TrustStore& store);
  friend base::Result<TrustConfig> save_trust_store(TrustStore& store, TrustConfig changed);

  std::filesystem::path path_;
  base::Guarded<TrustConfig> config_;
};

// ---- the store ----

// Reads "document-trust.json" from the state folder, or the defaults (revision 1, every switch
// on, no anchors) when the file does not exist. Any other failure is an error.
base::Result<std::shared_ptr<TrustStore>> load_trust_store(const std::filesystem::path& state_dir);
// A copy of the current configuration.
base::Result<TrustConfig> trust_snapshot(TrustStore& store);
// Saves `changed` when its revision is still current; answers it with the raised revision.
base::Result<TrustConfig> save_trust_store(TrustStore& store, TrustConfig changed);

base::Result<TrustConfig> import_trust_anchor(TrustStore& store, ByteView certificate_bytes);
base::Result<TrustConfig> remove_trust_anchor(TrustStore& store, std::string_view fingerprint);
base::Result<TrustConfig> configure_trust(TrustStore& store, bool systemRoots, bool onlineRevocation,
                                          bool requireRevocation);

// The file form: pretty JSON in declaration order. And its strict reader (the error is the
// reader's description, without a prefix).
std::string trust_config_file_text(const TrustConfig& config);
base::Result<TrustConfig> read_trust_config(std::string_view text);
// The reply form: a JSON object with sorted keys.
base::Json write_trust_config(const TrustConfig& config);

// ---- certificates ----

// Standard Base64 after removing every Unicode White_Space character.
base::Result<Bytes> decode_base64(std::string_view text);
// The first PEM certificate block, else the first DER element. SM2-signed certificates get the
// SM2 signer identity attached.
base::Result<Certificate> parse_certificate(ByteView bytes);
base::Result<std::string> certificate_fingerprint(X509* certificate);
std::string certificate_subject_text(X509* certificate);
std::string name_entry_text(const X509_NAME_ENTRY* entry);
// The DER encoding (i2d_X509).
base::Result<Bytes> certificate_der(X509* certificate);
// The PEM text as OpenSSL writes it.
base::Result<std::string> certificate_pem(X509* certificate);
// The cA flag of basic constraints; nullopt when the extension is absent.
base::Result<std::optional<bool>> certificate_is_ca(X509* certificate);

struct ChainVerification {
  // The path as built: the certificate under test first, then its issuers.
  std::vector<Certificate> chain;
  bool valid = false;
  // OpenSSL's reason when `valid` is false.
  std::optional<std::string> detail;
};

struct CertificateView {
  std::string fingerprint;
  std::string subject;
  std::string issuer;
  std::int64_t validFrom = 0;
  std::int64_t validUntil = 0;
  std::string pem;
};

enum class CertificateRole { Signer, TimestampAuthority };

// The verification store of one run: system roots (when on) and every anchor.
base::Result<X509StorePtr> build_certificate_store(const TrustConfig& config);
// Builds and verifies the path of `certificate`, with `supplied` as untrusted intermediates.
// A path that does not verify is an answer (valid false), not an error.
base::Result<ChainVerification> verify_certificate_chain(X509* certificate,
                                                         const std::vector<Certificate>& supplied,
                                                         X509_STORE* store);
// Nothing when the certificate may sign in that role, else why not.
base::Status check_certificate_usage(X509* certificate, CertificateRole role);
bool has_document_signing_eku(const std::vector<std::string>& purposes);
base::Result<CertificateView> inspect_certificate(X509* certificate);
base::Json write_certificate_view(const CertificateView& view);

// ---- service methods (params -> result) ----

base::Result<base::Json> trust_list_method(TrustStore& store);
base::Result<base::Json> trust_import_method(TrustStore& store, const base::Json& params);
base::Result<base::Json> trust_remove_method(TrustStore& store, const base::Json& params);
base::Result<base::Json> trust_configure_method(TrustStore& store, const base::Json& params);
base::Result<base::Json> trust_inspect_method(const base::Json& params);

}  // namespace ofd
