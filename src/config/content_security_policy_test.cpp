/*
 * Pins the policy text byte for byte, the placing of hash sources, the form of a SHA-256 source
 * and the defaults of the security section. The cases are independent and build what they need
 * from `kMakerServiceOrigin`, whose value is also spelled out in the exact text.
 */
#include "src/config/content_security_policy.hpp"

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "src/config/maker_service.hpp"

namespace config {
namespace {

TEST(ContentSecurityPolicy, ExactText) {
  EXPECT_EQ(content_security_policy(kMakerServiceOrigin),
            "default-src 'self'; connect-src 'self' ipc: ipc://localhost blob: https://service.tarnwell.example; "
            "img-src 'self' asset: asset://localhost blob: data:; font-src 'self' blob: data:; "
            "style-src 'self' 'unsafe-inline'; script-src 'self' 'wasm-unsafe-eval'; "
            "media-src 'self' asset: asset://localhost blob: data:; worker-src 'self' blob:");
  EXPECT_EQ(kMakerServiceOrigin.find('/', 8), std::string_view::npos) << "the origin carries no path";
}

// A style hash stands between two script hashes, so the case shows both the sorting by kind and
// the kept order. The searched texts include the neighbouring directives, which pins where each
// list of sources ends.
TEST(ContentSecurityPolicy, HashesGoToTheirDirectivesInOrder) {
  std::string policy = content_security_policy(kMakerServiceOrigin);
  CspHash hashes[] = {{CspHashKind::Script, "'sha256-A'"}, {CspHashKind::Style, "'sha256-S'"},
                      {CspHashKind::Script, "'sha256-B'"}};
  std::string out = policy_with_hashes(policy, hashes);
  EXPECT_NE(out.find("; script-src 'self' 'wasm-unsafe-eval' 'sha256-A' 'sha256-B'; media-src"), std::string::npos)
      << out;
  EXPECT_NE(out.find("; style-src 'self' 'unsafe-inline' 'sha256-S'; script-src"), std::string::npos) << out;
  // With no hashes, splitting and joining must give back the same text, which holds because the
  // policy already uses "; " as its separator.
  EXPECT_EQ(policy_with_hashes(policy, {}), policy);
  // A policy without the directive gets it at the end; "script-src-elem" is another directive.
  EXPECT_EQ(policy_with_hashes("default-src 'self'; script-src-elem 'none'", {hashes, 1}),
            "default-src 'self'; script-src-elem 'none'; script-src 'sha256-A'");
}

TEST(ContentSecurityPolicy, Sha256SourceForm) {
  std::string_view text = "abc";
  EXPECT_EQ(csp_sha256_source(base::as_bytes(text)), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  // Empty content still has a 32-byte digest: 8 characters of "'sha256-", 44 of padded Base64 and
  // the closing quote make 53.
  EXPECT_EQ(csp_sha256_source({}).size(), 53u);
}

TEST(ContentSecurityPolicy, SecuritySwitches) {
  auto s = security_settings(kMakerServiceOrigin);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->dev_csp);
  EXPECT_FALSE(s->freeze_prototype);
  EXPECT_EQ(std::get<bool>(s->forbid_policy_modification), false);
  EXPECT_TRUE(s->asset_protocol.scope.empty());
  EXPECT_FALSE(s->asset_protocol.enable);
  EXPECT_EQ(s->pattern, SecurityPattern::Brownfield);
  EXPECT_FALSE(s->headers);
  // The size is asserted before the list is indexed; `std::get` throws if an entry holds the other
  // alternative.
  ASSERT_EQ(s->capabilities.size(), 2u);
  EXPECT_EQ(std::get<CapabilityReference>(s->capabilities[0]).identifier, "desktop");
  const auto& inline_cap = std::get<Capability>(s->capabilities[1]);
  EXPECT_EQ(inline_cap.identifier, "tarnwell-large-text-ranges");
  EXPECT_EQ(inline_cap.description,
            "Read bounded ranges from user-selected text files; existing file scope still applies.");
  EXPECT_TRUE(inline_cap.local);
  EXPECT_TRUE(inline_cap.remote_urls.empty());
  EXPECT_EQ(inline_cap.windows, std::vector<std::string>{"main"});
  EXPECT_TRUE(inline_cap.webviews.empty());
  EXPECT_TRUE(inline_cap.platforms.empty());
  std::vector<std::string> ids;
  for (const auto& p : inline_cap.permissions) ids.push_back(p.text());
  EXPECT_EQ(ids, (std::vector<std::string>{"fs:allow-open", "fs:allow-fstat", "fs:allow-read", "fs:allow-seek"}));
}

}  // namespace
}  // namespace config
