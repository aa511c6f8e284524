#pragma once
// The operating system's view of certificates, on Linux.
//
// System roots: the PEM certificates named by SSL_CERT_FILE and SSL_CERT_DIR (folders separated
// by ":"), or, when neither names anything, the OS bundle (the system OpenSSL's default
// certificate file), keeping the certificates that are within their validity period and whose
// extended key usage is unrestricted or includes server authentication.
//
// Platform chain check: a second opinion on a chain that the verification store accepted. A
// chain that ends in one of the application's anchors is accepted as it stands. Any other chain
// is accepted only when system roots are on and the OS chain engine builds and validates a path
// for the certificate under test. The engine here is a separate OpenSSL store holding only the
// OS bundle (SSL_CERT_FILE and SSL_CERT_DIR are not consulted, as the platform's own engine
// would not), with the chain's certificates as untrusted helpers, no revocation and no network.
// Its verdicts are reported as the platform's HRESULT codes.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/error.hpp"
#include "packages/ofd-host/native/signatures/crypto.hpp"
#include "packages/ofd-host/native/signatures/trust.hpp"

namespace ofd {

// Policy error codes the platform check reports.
inline constexpr std::uint32_t kCertEUntrustedRoot = 2148204809u;   // untrusted root, missing issuer
inline constexpr std::uint32_t kCertEExpired = 2148204801u;         // expired or not yet valid
inline constexpr std::uint32_t kTrustECertSignature = 2148098052u;  // bad certificate signature
inline constexpr std::uint32_t kCertEChaining = 2148204810u;        // any other failure

// The OS root bundle (the system OpenSSL's compiled-in default file, not the environment).
std::filesystem::path os_root_bundle_path();

// The system roots for the verification store (see above). Unreadable files and damaged
// certificates only mean fewer roots.
std::vector<Certificate> load_system_root_certificates();

// The certificates of the PEM blocks of a file; damaged blocks are skipped.
std::vector<Certificate> read_pem_certificates(const std::filesystem::path& file);

// The platform chain engine: which bundle holds its trusted roots.
struct PlatformChainEngine {
  std::filesystem::path root_bundle = os_root_bundle_path();
};

// The policy code for an OpenSSL verification error (0 for success).
std::uint32_t platform_policy_error(int x509_error);

// Nothing when the chain is accepted, else the refusal text. `chain` is in path order: the
// certificate under test first, the top last.
base::Status verify_chain_with_windows(const std::vector<Certificate>& chain, const TrustConfig& config);
base::Status verify_chain_with_windows(const std::vector<Certificate>& chain, const TrustConfig& config,
                                       const PlatformChainEngine& engine);

}  // namespace ofd
