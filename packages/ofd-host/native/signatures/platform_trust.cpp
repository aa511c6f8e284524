/*
 * Loads trusted root certificates from PEM files and gives a second verdict on a chain by
 * rebuilding it in a separate OpenSSL store. The root loader reads either the places the
 * environment names or the OS bundle, while the chain check reads only its engine's bundle. Both
 * reach a bundle through one process-wide cache, guarded by a mutex, that hands out shared,
 * read-only lists. A chain whose top matches a configured anchor returns before the engine is set
 * up.
 */
#include "packages/ofd-host/native/signatures/platform_trust.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

namespace ofd {

namespace fs = std::filesystem;

namespace {

// Parsed bundles, kept while the file stays the same (device, inode, size, change time).
struct BundleIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const BundleIdentity&) const = default;
};

// The shared pointer lets a caller finish with its list after a newer parse has replaced this
// entry.
struct CachedBundle {
  BundleIdentity identity;
  std::shared_ptr<const std::vector<Certificate>> certificates;
};

bool identify(const fs::path& file, BundleIdentity& out) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  // Seconds and nanoseconds are folded into one number: 2 s and 5 ns become 2000000005. Rewrites
  // within one second thus still differ where the file system records finer times.
  out = {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec * 1'000'000'000 + st.st_mtim.tv_nsec,
         st.st_ctim.tv_sec * 1'000'000'000 + st.st_ctim.tv_nsec};
  return true;
}

// The identity is taken before the file is parsed. If the file is replaced in between, the new
// content is stored under the old identity, so the next call sees a mismatch and reads again. A
// file that cannot be examined gives an empty list, which is not cached.
std::shared_ptr<const std::vector<Certificate>> cached_bundle(const fs::path& file) {
  static std::mutex mutex;
  static std::map<fs::path, CachedBundle> cache;
  BundleIdentity identity;
  if (!identify(file, identity)) return std::make_shared<const std::vector<Certificate>>();
  {
    std::lock_guard<std::mutex> hold(mutex);
    auto it = cache.find(file);
    if (it != cache.end() && it->second.identity == identity) return it->second.certificates;
  }
  // Parsed without the mutex, so a slow read does not hold up callers for other bundles. Two
  // threads may parse the same file; the later one replaces the entry, and each returns its own
  // list.
  auto certificates = std::make_shared<const std::vector<Certificate>>(read_pem_certificates(file));
  std::lock_guard<std::mutex> hold(mutex);
  cache[file] = CachedBundle{identity, certificates};
  return certificates;
}

// X509_cmp_current_time gives -1 for a past time, 1 for a future one and 0 for a date it cannot
// read, so an unreadable date fails either comparison.
bool within_validity_now(X509* cert) {
  return X509_cmp_current_time(X509_get0_notBefore(cert)) < 0 && X509_cmp_current_time(X509_get0_notAfter(cert)) > 0;
}

// Extended key usage absent (unrestricted) or including server authentication.
bool usable_for_server_auth(X509* cert) {
  int critical = 0;
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, &critical, nullptr));
  if (eku == nullptr) {
    ERR_clear_error();
    // OpenSSL sets critical to -1 only when the extension is absent. A repeated extension gives -2
    // and an undecodable one 0 or 1, and those certificates are refused instead of passing as
    // unrestricted.
    return critical == -1;
  }
  bool ok = false;
  for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i) {
    if (OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, i)) == NID_server_auth) ok = true;
  }
  sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
  return ok;
}

// SSL_CERT_DIR's folders (":"-separated, empty entries skipped).
std::vector<fs::path> cert_dirs_from_env() {
  std::vector<fs::path> dirs;
  const char* value = std::getenv("SSL_CERT_DIR");
  if (value == nullptr) return dirs;
  std::stringstream parts(value);
  std::string part;
  while (std::getline(parts, part, ':')) {
    if (!part.empty()) dirs.emplace_back(part);
  }
  return dirs;
}

void append_folder(const fs::path& dir, std::vector<Certificate>& out) {
  std::error_code ec;
  // A folder that cannot be opened leaves ec set and the loop does not run; an error part way
  // keeps what was gathered so far. Subfolders are not entered, but links to regular files are
  // followed.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    for (Certificate& cert : read_pem_certificates(it->path())) out.push_back(std::move(cert));
  }
}

std::string policy_error_text(std::uint32_t code) {
  return "Windows certificate policy error: " + std::to_string(code);
}

}  // namespace

fs::path os_root_bundle_path() { return X509_get_default_cert_file(); }

std::vector<Certificate> read_pem_certificates(const fs::path& file) {
  std::vector<Certificate> out;
  BioPtr bio(BIO_new_file(file.c_str(), "r"));
  if (!bio) {
    ERR_clear_error();
    return out;
  }
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Remembered so that a failed read can be shown to have consumed something; without that check
    // a reader stuck at one place would loop forever.
    const long position = BIO_tell(bio.get());
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      // The last error must be read before the queue is cleared. "No start line" means that no
      // further block follows, the normal end of the file.
      const unsigned long err = ERR_peek_last_error();
      ERR_clear_error();
      if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) break;
      // A damaged block: go on with the next one, as long as the reader moves forward.
      if (BIO_eof(bio.get()) || BIO_tell(bio.get()) <= position) break;
      continue;
    }
    const std::string block_name = name;
    if (block_name == "CERTIFICATE" || block_name == "X509 CERTIFICATE") {
      // d2i_X509 advances the pointer it is given, so it gets a copy and data still points at the
      // start of the buffer when it is freed.
      const unsigned char* p = data;
      if (X509* cert = d2i_X509(nullptr, &p, len)) {
        attach_sm2_signer_id(cert);
        out.push_back(adopt_certificate(cert));
      } else {
        ERR_clear_error();
      }
    }
    // Reached for blocks of other types too, such as private keys, which are read and dropped.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  return out;
}

std::vector<Certificate> load_system_root_certificates() {
  const char* file = std::getenv("SSL_CERT_FILE");
  const std::vector<fs::path> dirs = cert_dirs_from_env();
  // Once the environment names a source, the OS bundle is not a fallback: a missing SSL_CERT_FILE
  // with no folders yields no roots. Roots from here also skip the validity and key usage filter
  // below.
  if (file != nullptr || !dirs.empty()) {
    std::vector<Certificate> out;
    if (file != nullptr) out = read_pem_certificates(file);
    for (const fs::path& dir : dirs) append_folder(dir, out);
    return out;
  }
  // Held while its roots are picked: another reader may cache a bundle of its own meanwhile.
  const std::shared_ptr<const std::vector<Certificate>> bundle = cached_bundle(os_root_bundle_path());
  std::vector<Certificate> out;
  for (const Certificate& cert : *bundle) {
    if (within_validity_now(cert.get()) && usable_for_server_auth(cert.get())) out.push_back(cert);
  }
  return out;
}

std::uint32_t platform_policy_error(int x509_error) {
  switch (x509_error) {
    case X509_V_OK:
      return 0;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED:
      return kCertEUntrustedRoot;
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return kCertEExpired;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
      return kTrustECertSignature;
    default:
      // Also takes errors without a case of their own, for example X509_V_ERR_INVALID_CA, which
      // becomes 2148204810.
      return kCertEChaining;
  }
}

base::Status verify_chain_with_windows(const std::vector<Certificate>& chain, const TrustConfig& config) {
  return verify_chain_with_windows(chain, config, PlatformChainEngine{});
}

base::Status verify_chain_with_windows(const std::vector<Certificate>& chain, const TrustConfig& config,
                                       const PlatformChainEngine& engine) {
  // Must come first: back() here and front() further down need at least one certificate.
  if (chain.empty()) return base::fail("Certificate chain is empty");
  auto top = certificate_fingerprint(chain.back().get());
  if (!top) return std::unexpected(top.error());
  // Only the top is compared with the anchors, so an anchor lower in the chain does not count. A
  // match ends the check even with system roots off.
  for (const Anchor& anchor : config.anchors) {
    if (anchor.fingerprint == *top) return {};
  }
  if (!config.systemRoots) return base::fail("No application trust anchor");

  // The engine's own store: the OS roots only.
  X509StorePtr roots(X509_STORE_new());
  // Frees the stack together with the one reference it owns on each certificate.
  auto free_stack = [](STACK_OF(X509)* s) { sk_X509_pop_free(s, X509_free); };
  std::unique_ptr<STACK_OF(X509), decltype(free_stack)> helpers(sk_X509_new_null(), free_stack);
  if (!roots || !helpers) {
    ERR_clear_error();
    return base::fail("Cannot create certificate chain store");
  }
  const std::shared_ptr<const std::vector<Certificate>> bundle = cached_bundle(engine.root_bundle);
  for (const Certificate& root : *bundle) {
    // A root the store refuses is left out and the others still count.
    if (X509_STORE_add_cert(roots.get(), root.get()) != 1) ERR_clear_error();
  }

  // Every certificate of the chain enters as a fresh copy decoded from its DER.
  std::vector<Certificate> copies;
  for (const Certificate& cert : chain) {
    auto der = certificate_der(cert.get());
    if (!der) return std::unexpected(der.error());
    const unsigned char* p = der->data();
    X509* copy = d2i_X509(nullptr, &p, static_cast<long>(der->size()));
    if (copy == nullptr) {
      ERR_clear_error();
      return base::fail("Windows cannot decode this certificate");
    }
    attach_sm2_signer_id(copy);
    copies.push_back(adopt_certificate(copy));
    // The stack takes over a reference without adding one, while copies keeps its own. Without
    // this extra count the same certificate would be released twice.
    if (X509_up_ref(copy) != 1) {
      ERR_clear_error();
      return base::fail("Cannot prepare certificate chain");
    }
    if (sk_X509_push(helpers.get(), copy) <= 0) {
      // The push failed, so the reference meant for the stack has to be dropped here.
      X509_free(copy);
      ERR_clear_error();
      return base::fail("Cannot prepare certificate chain");
    }
  }

  // The context borrows the store, the leaf and the helpers. Being declared last it is destroyed
  // first, before anything it points to.
  X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), roots.get(), copies.front().get(), helpers.get()) != 1) {
    ERR_clear_error();
    return base::fail("Windows certificate chain validation failed");
  }
  const int rc = X509_verify_cert(ctx.get());
  const int error = X509_STORE_CTX_get_error(ctx.get());
  ERR_clear_error();
  if (rc == 1) return {};
  // A negative result means the check itself could not run, so the text carries code 0 instead of
  // a verdict.
  if (rc < 0) return base::fail(policy_error_text(0));
  return base::fail(policy_error_text(platform_policy_error(error)));
}

}  // namespace ofd
