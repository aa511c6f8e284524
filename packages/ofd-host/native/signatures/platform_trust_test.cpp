#include "packages/ofd-host/native/signatures/platform_trust.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <atomic>
#include <functional>
#include <thread>

#include "base/atomic_file.hpp"
#include "base/encoding.hpp"
#include "base/test_support.hpp"
#include "packages/ofd-host/native/signatures/test_pki.hpp"

namespace ofd {
namespace {

namespace fs = std::filesystem;
using base::testing::ScopedEnv;
using base::testing::TempDir;
using testing::Issued;
using testing::KeyKind;
using testing::load;
using testing::Pki;
using testing::read_text;

std::string refusal(const base::Status& status) { return status ? std::string("<accepted>") : status.error().message; }

class PlatformTrust : public testing::Sm2ChainTest {
 protected:
  // The chain that the verification store builds with the root taken from SSL_CERT_FILE.
  static std::vector<Certificate> chain_through_cert_file(const Issued& leaf, const std::vector<Certificate>& supplied) {
    ScopedEnv file("SSL_CERT_FILE", root_->cert.string());
    ScopedEnv dir("SSL_CERT_DIR", std::nullopt);
    auto store = build_certificate_store(TrustConfig{});
    EXPECT_TRUE(store);
    auto verified = verify_certificate_chain(load(leaf).get(), supplied, store->get());
    EXPECT_TRUE(verified);
    EXPECT_TRUE(verified->valid) << verified->detail.value_or("");
    return verified->chain;
  }
};

TEST_F(PlatformTrust, RootOnlyInSslCertFileIsUntrustedByThePlatform) {
  const auto chain = chain_through_cert_file(*leaf_, {load(*intermediate_)});
  ASSERT_EQ(chain.size(), 3u);
  TrustConfig config;  // systemRoots on, no anchors
  EXPECT_EQ(refusal(verify_chain_with_windows(chain, config)), "Windows certificate policy error: 2148204809");
  // The environment does not reach the platform's engine either.
  ScopedEnv file("SSL_CERT_FILE", root_->cert.string());
  EXPECT_EQ(refusal(verify_chain_with_windows(chain, config)), "Windows certificate policy error: 2148204809");
}

TEST_F(PlatformTrust, AnchoredChainsAreAcceptedWithoutAskingThePlatform) {
  const auto chain = chain_through_cert_file(*leaf_, {load(*intermediate_)});
  auto top = certificate_fingerprint(chain.back().get());
  ASSERT_TRUE(top);
  TrustConfig config;
  config.systemRoots = false;
  EXPECT_EQ(refusal(verify_chain_with_windows(chain, config)), "No application trust anchor");
  config.anchors.push_back(Anchor{*top, "", "", 0});
  EXPECT_EQ(refusal(verify_chain_with_windows(chain, config)), "<accepted>");

  // A fingerprint changed by hand no longer matches: the chain goes to the platform.
  config.anchors[0].fingerprint[0] = config.anchors[0].fingerprint[0] == 'a' ? 'b' : 'a';
  EXPECT_EQ(refusal(verify_chain_with_windows(chain, config)), "No application trust anchor");
  config.systemRoots = true;
  EXPECT_EQ(refusal(verify_chain_with_windows(chain, config)), "Windows certificate policy error: 2148204809");

  EXPECT_EQ(refusal(verify_chain_with_windows({}, config)), "Certificate chain is empty");
}

TEST_F(PlatformTrust, EngineVerdictsMapToPolicyCodes) {
  // An engine whose OS bundle holds our root.
  PlatformChainEngine engine{root_->cert};
  TrustConfig config;
  const auto chain = chain_through_cert_file(*leaf_, {load(*intermediate_)});
  EXPECT_EQ(refusal(verify_chain_with_windows(chain, config, engine)), "<accepted>");
  // The chain's upper certificates serve only as helpers: the leaf and intermediate suffice.
  EXPECT_EQ(refusal(verify_chain_with_windows({chain[0], chain[1]}, config, engine)), "<accepted>");

  auto expired = pki_->issue("expired", {KeyKind::Sm2}, "/CN=Expired", *intermediate_, testing::kSignerExtensions, -1);
  ASSERT_TRUE(expired);
  EXPECT_EQ(refusal(verify_chain_with_windows({load(*expired), chain[1], chain[2]}, config, engine)),
            "Windows certificate policy error: 2148204801");

  // The leaf's signature damaged in its last byte.
  auto der = certificate_der(chain[0].get());
  ASSERT_TRUE(der);
  der->back() ^= 0x01;
  auto damaged = parse_certificate(*der);
  ASSERT_TRUE(damaged);
  EXPECT_EQ(refusal(verify_chain_with_windows({*damaged, chain[1], chain[2]}, config, engine)),
            "Windows certificate policy error: 2148098052");

  // A certificate that is its own top, unknown to the engine.
  auto lone = pki_->self_signed("lone", {KeyKind::Ec}, "/CN=Lone", testing::kSignerExtensions);
  ASSERT_TRUE(lone);
  EXPECT_EQ(refusal(verify_chain_with_windows({load(*lone)}, config, engine)),
            "Windows certificate policy error: 2148204809");
}

TEST(PlatformPolicyErrors, Mapping) {
  const std::pair<int, std::uint32_t> rows[] = {
      {X509_V_OK, 0},
      {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, kCertEUntrustedRoot},
      {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, kCertEUntrustedRoot},
      {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, kCertEUntrustedRoot},
      {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, kCertEUntrustedRoot},
      {X509_V_ERR_CERT_HAS_EXPIRED, kCertEExpired},
      {X509_V_ERR_CERT_NOT_YET_VALID, kCertEExpired},
      {X509_V_ERR_CERT_SIGNATURE_FAILURE, kTrustECertSignature},
      {X509_V_ERR_INVALID_CA, kCertEChaining},
      {X509_V_ERR_PATH_LENGTH_EXCEEDED, kCertEChaining},
  };
  for (auto [error, code] : rows) EXPECT_EQ(platform_policy_error(error), code) << error;
  EXPECT_EQ(kCertEUntrustedRoot, 0x800B0109u);
  EXPECT_EQ(kCertEExpired, 0x800B0101u);
  EXPECT_EQ(kTrustECertSignature, 0x80096004u);
  EXPECT_EQ(kCertEChaining, 0x800B010Au);
}

TEST_F(PlatformTrust, SystemRootSources) {
  TempDir a, b;
  ASSERT_TRUE(base::atomic_write_file(a / "one.pem", read_text(root_->cert) + "garbage\n-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n"));
  ASSERT_TRUE(base::atomic_write_file(b / "two.crt", read_text(intermediate_->cert) + read_text(leaf_->cert)));
  ASSERT_TRUE(base::atomic_write_file(b / "key.pem", read_text(leaf_->key)));
  {
    ScopedEnv file("SSL_CERT_FILE", std::nullopt);
    ScopedEnv dirs("SSL_CERT_DIR", a.path().string() + "::" + b.path().string());
    EXPECT_EQ(load_system_root_certificates().size(), 3u);
  }
  {
    ScopedEnv file("SSL_CERT_FILE", (b / "two.crt").string());
    ScopedEnv dirs("SSL_CERT_DIR", a.path().string());
    EXPECT_EQ(load_system_root_certificates().size(), 3u);
  }
  {
    // Set but naming nothing readable: no roots, and no fallback to the OS bundle.
    ScopedEnv file("SSL_CERT_FILE", (a / "missing.pem").string());
    ScopedEnv dirs("SSL_CERT_DIR", std::nullopt);
    EXPECT_TRUE(load_system_root_certificates().empty());
  }
  {
    // Neither: the OS bundle, every root within its validity period.
    ScopedEnv file("SSL_CERT_FILE", std::nullopt);
    ScopedEnv dirs("SSL_CERT_DIR", std::nullopt);
    if (!fs::exists(os_root_bundle_path())) GTEST_SKIP() << "no OS bundle at " << os_root_bundle_path();
    const auto roots = load_system_root_certificates();
    EXPECT_GT(roots.size(), 10u);
    for (const Certificate& root : roots) {
      EXPECT_EQ(X509_cmp_current_time(X509_get0_notBefore(root.get())), -1);
      EXPECT_EQ(X509_cmp_current_time(X509_get0_notAfter(root.get())), 1);
    }
  }
}

// A new document service asked to verify several documents at once: every verification reads an
// OS bundle before any has cached it, and each keeps the bundle it read while it uses it, whichever
// of them is cached last. Both readers of the bundle: the store of system roots, and the platform
// engine (with a copy of the bundle, a file no reader has cached yet).
TEST_F(PlatformTrust, FirstReadersOfTheOsBundleAtOnceEachKeepWhatTheyRead) {
  const auto chain = chain_through_cert_file(*leaf_, {load(*intermediate_)});
  ScopedEnv file("SSL_CERT_FILE", std::nullopt);
  ScopedEnv dirs("SSL_CERT_DIR", std::nullopt);
  if (!fs::exists(os_root_bundle_path())) GTEST_SKIP() << "no OS bundle at " << os_root_bundle_path();
  TempDir dir;
  fs::copy_file(os_root_bundle_path(), dir / "bundle.pem");
  const PlatformChainEngine engine{dir / "bundle.pem"};
  const std::function<std::string()> readers[] = {
      [] { return std::to_string(load_system_root_certificates().size()); },
      [&] { return refusal(verify_chain_with_windows(chain, TrustConfig{}, engine)); },
  };
  for (const auto& read : readers) {
    constexpr std::size_t kAtOnce = 8;
    std::vector<std::string> got(kAtOnce);
    std::atomic<std::size_t> waiting{kAtOnce};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < kAtOnce; ++i) {
      threads.emplace_back([&, i] {
        --waiting;
        while (waiting.load() > 0) std::this_thread::yield();
        got[i] = read();
      });
    }
    for (std::thread& t : threads) t.join();
    const std::string alone = read();
    for (const std::string& g : got) EXPECT_EQ(g, alone);
  }
  EXPECT_GT(load_system_root_certificates().size(), 10u);
}

}  // namespace
}  // namespace ofd
