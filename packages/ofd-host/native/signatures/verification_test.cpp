/*
 * Runs verify_signatures on small OFD packages assembled in memory and compares the verdicts,
 * texts and times in its report. A test fills the trust store with anchors and settings, describes
 * signatures as SignatureSpec values, has them turned into package parts and then into a
 * DocumentSession, and verifies that session. Revocation, digest and clocks come from one shared
 * environment, so a test swaps a callback there before it verifies. Trust changes also belong
 * before the call, because one committed while it runs discards the report. Several tests edit the
 * parts between signing and verifying, which is how damaged packages arise.
 */
#include "packages/ofd-host/native/signatures/verification.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include "base/test_support.hpp"
#include "packages/ofd-host/native/signatures/test_signing.hpp"

namespace ofd {
namespace {

using namespace testing;
using base::Json;

// Both the place where the signed packages keep their signature list and the default list of
// session_of. BaseLoc values in the list resolve against its folder, so Nowhere.xml becomes
// Doc_0/Signs/Nowhere.xml.
constexpr const char* kSignatureList = "Doc_0/Signs/Signatures.xml";

// Members are destroyed in reverse order of declaration, so the fixture lets go of trust_ before
// state_, the directory the store was loaded from. Keep that order when adding members.
class VerificationTest : public ::testing::Test {
 protected:
  // The OpenSSL error queue belongs to the thread and outlives a test, so it is emptied first;
  // otherwise TearDown would blame this test for an earlier one's errors. The configure call
  // counts as a trust commit: reports show trustRevision 2 after it and 3 after one further
  // anchor.
  void SetUp() override {
    ERR_clear_error();
    auto loaded = load_trust_store(state_.path());
    ASSERT_TRUE(loaded) << loaded.error().message;
    trust_ = *loaded;
    configure(false, false, false);
    // Reads now_ at call time rather than copying it, and holds the clock still, so that results
    // such as now_ + 300 can be compared exactly.
    env_.unix_now = [this] { return now_; };
  }
  // Peeking leaves the queue untouched. An entry left here means some call failed without its
  // error being consumed, and later code could take it for the reason of an unrelated failure.
  void TearDown() override { EXPECT_EQ(ERR_peek_error(), 0u) << "stale OpenSSL errors"; }

  // The arguments are system roots, online revocation and required revocation. An ASSERT in a void
  // helper leaves only the helper, so the calling test goes on after a failure here. Setting the
  // same values again still counts as a trust change.
  void configure(bool system_roots, bool online, bool require) {
    auto configured = configure_trust(*trust_, system_roots, online, require);
    ASSERT_TRUE(configured) << configured.error().message;
  }
  void anchor(const Issued& ca) {
    auto imported = import_trust_anchor(*trust_, byte_view(read_text(ca.cert)));
    ASSERT_TRUE(imported) << imported.error().message;
  }

  // Builds the session directly from name and content pairs, with no package file. A later pair
  // with the same name replaces the earlier one. The default argument declares a signature list
  // even when no parts are given, so a document without signatures has to pass an empty list
  // explicitly.
  static std::unique_ptr<DocumentSession> session_of(const std::vector<Part>& parts,
                                                     std::vector<SignatureListRef> lists = {{0, kSignatureList}}) {
    auto session = std::make_unique<DocumentSession>();
    session->id = "session";
    session->hash = "00ff";
    for (const auto& [name, bytes] : parts) session->parts[name] = std::make_shared<const std::string>(bytes);
    session->signature_lists = std::move(lists);
    return session;
  }
  // Signing happens in here, when signed_ofd_parts runs the sign callbacks of the specs. If that
  // fails, the failure is recorded and the session has no parts but still declares its list, so a
  // later verify ends with an error instead of an empty report.
  std::unique_ptr<DocumentSession> signed_session(const std::vector<SignatureSpec>& specs,
                                                  const std::vector<Part>& extra = {}) {
    auto parts = signed_ofd_parts(specs, extra);
    EXPECT_TRUE(parts) << parts.error().message;
    return session_of(parts ? *parts : std::vector<Part>{});
  }

  // A nullopt ID selects all signatures, while an empty string is a real filter that has to equal
  // the ID. The cancel flag and the environment are the fixture's own, so what a test sets in them
  // applies to its later calls too.
  base::Result<VerificationReport> verify(const DocumentSession& session,
                                          const std::optional<std::string>& signature_id = std::nullopt) {
    return verify_signatures(session, *trust_, state_.path() / "revocation-cache", cancel_, signature_id, env_);
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failure
  // the caller gets an empty report, so tests check the number of signatures before they index
  // into it.
  VerificationReport report_of(const DocumentSession& session) {
    auto report = verify(session);
    EXPECT_TRUE(report) << report.error().message;
    return report ? std::move(*report) : VerificationReport{};
  }
  // With no signature the result is a default one rather than a read of an empty vector. Callers
  // that go on to use signers[0] still have to assert that there is a signer.
  SignatureResult only_signature(const DocumentSession& session) {
    VerificationReport report = report_of(session);
    EXPECT_EQ(report.signatures.size(), 1u);
    return report.signatures.empty() ? SignatureResult{} : std::move(report.signatures.front());
  }

  // The callback does not sign yet: it receives the descriptor text once the package is built.
  // Tests change the returned spec first, and those changes end up under the signature.
  SignatureSpec rsa_signature(std::string id = "s1") {
    SignatureSpec spec;
    spec.id = std::move(id);
    spec.sign = [this](std::string_view descriptor) { return cms_sign(a_.pki(), a_.rsa_signer(), descriptor); };
    return spec;
  }
  // The callback keeps a reference to maker, so the certificate has to outlive the building of the
  // session. Passing the spec straight to signed_session satisfies this, since signing is over
  // when that call returns.
  SignatureSpec ses_signature(const Issued& maker) {
    SignatureSpec spec;
    spec.id = "seal";
    spec.check_method = "1.2.156.10197.1.401";
    spec.sign = [this, &maker](std::string_view descriptor) {
      return ses_sign(a_.pki(), a_.sm2_signer(), maker, descriptor);
    };
    return spec;
  }

  Authorities& a_ = Authorities::get();
  base::testing::TempDir state_;
  std::shared_ptr<TrustStore> trust_;
  // Nothing resets this flag between calls of one test. A test that sets it has to clear it before
  // it expects another verification to succeed.
  std::atomic<bool> cancel_{false};
  std::int64_t now_ = ofd::testing::now_seconds();
  // Starts with the real revocation check, digest and monotonic clock. Tests store lambdas here
  // that refer to local variables, so each has to be replaced before a further verify once those
  // variables are gone; the loops do so by assigning a new one in every round.
  VerificationEnvironment env_;
};

// Having nothing to verify is a success. With no certificate, status or time stamp to expire, the
// recheck time is the plain interval of 300 seconds after the check.
TEST_F(VerificationTest, AnOfdWithoutSignatureListsHasAnEmptyReport) {
  auto session = session_of({}, {});
  auto report = verify(*session);
  ASSERT_TRUE(report) << report.error().message;
  const std::string now = std::to_string(now_), later = std::to_string(now_ + 300);
  EXPECT_EQ(base::json_compact(write_verification_report(std::move(*report))),
            R"({"checkedAt":)" + now + R"(,"documentHash":"00ff","recheckAfter":)" + later +
                R"(,"signatures":[],"trustRevision":2})");
}

// The default settings are offline and do not require revocation, so an unknown status still
// allows a trusted verdict. The last step turns the requirement on and verifies the same session
// again: only the setting differs, and the verdict drops to unknown.
TEST_F(VerificationTest, AGenuineRsaSignatureIsTrustedAndWrittenWithEveryField) {
  anchor(a_.root());
  SignatureSpec spec = rsa_signature();
  spec.provider = "测试 Provider";
  auto session = signed_session({spec});
  VerificationReport report = report_of(*session);
  EXPECT_EQ(report.trustRevision, 3u);
  EXPECT_EQ(report.documentHash, "00ff");
  EXPECT_EQ(report.recheckAfter, now_ + 300);
  ASSERT_EQ(report.signatures.size(), 1u);
  const SignatureResult& s = report.signatures[0];
  EXPECT_EQ(s.format, "CMS/PKCS#7");
  EXPECT_EQ(s.integrity, "valid");
  EXPECT_EQ(s.cryptographicValidity, "valid");
  EXPECT_EQ(s.trust, "trusted");
  ASSERT_EQ(s.signers.size(), 1u);
  EXPECT_EQ(s.signers[0].certificate.subject, "C=CN, CN=RSA Signer");
  // The chain runs from the signer up to the root. The root issued this signer directly, which
  // makes two entries and therefore one revocation status.
  ASSERT_EQ(s.signers[0].chain.size(), 2u);
  EXPECT_EQ(s.signers[0].chain[1].subject, "C=CN, O=Tarnwell Test, CN=Test Root");
  // One status per chain certificate but the top; offline without a cached answer.
  ASSERT_EQ(s.signers[0].revocation.size(), 1u);
  EXPECT_EQ(s.signers[0].revocation[0].detail, "离线模式，缺少有效的缓存吊销信息");

  Json written = write_signature_result(s);
  std::vector<std::string> keys;
  for (auto it = written.begin(); it != written.end(); ++it) keys.push_back(it.key());
  // The JSON object yields its keys in sorted order, so a new field of the record has to be added
  // here at its alphabetical place.
  EXPECT_EQ(keys, (std::vector<std::string>{"claimedTime", "cryptographicValidity", "documentIndex", "format", "id",
                                            "integrity", "issues", "provider", "references", "sealChainValid",
                                            "sealValid", "signers", "timestamp", "trust"}));
  EXPECT_EQ(written["id"], "s1");
  EXPECT_EQ(written["documentIndex"], 0);
  EXPECT_EQ(written["provider"], "测试 Provider");
  EXPECT_EQ(written["claimedTime"], "20240102030405Z");
  EXPECT_EQ(base::json_compact(written["references"]),
            R"([{"error":null,"path":"/Doc_0/Pages/Page_0/Content.xml","valid":true}])");
  EXPECT_TRUE(written["sealValid"].is_null());
  EXPECT_TRUE(written["sealChainValid"].is_null());
  // A signature that was examined to the end without finding a time stamp gets this object. The
  // field is null only when the signature ended before that step, as the records with failures
  // inside a signature show.
  EXPECT_EQ(base::json_compact(written["timestamp"]),
            R"({"detail":"没有可信时间戳；声明的签名时间不作为证书信任依据","status":"notPresent","time":null,"validUntil":null})");
  EXPECT_EQ(written["issues"], Json::array());
  const Json& signer = written["signers"][0];
  EXPECT_EQ(signer["chainValid"], true);
  EXPECT_EQ(signer["usageValid"], true);
  EXPECT_TRUE(signer["detail"].is_null());
  EXPECT_EQ(base::json_compact(signer["revocation"]),
            R"([{"detail":"离线模式，缺少有效的缓存吊销信息","source":null,"status":"unknown","validUntil":null}])");

  // A revocation status that stays unknown keeps the signature from being trusted when required.
  configure(false, false, true);
  EXPECT_EQ(only_signature(*session).trust, "unknown");
}

// Separates a digest that does not match, which gives valid false with a null error, from a
// reference that could not be checked, which carries a text. Results keep the order of the list,
// so indices 0 to 3 are changed, relative, missing and none.
TEST_F(VerificationTest, ReferenceFailuresAreRecordedPerReference) {
  anchor(a_.root());
  SignatureSpec changed = rsa_signature("changed");
  SignatureSpec relative = rsa_signature("relative");
  relative.references = {"Doc_0/Pages/Page_0/Content.xml", "Doc_0/Document.xml"};
  // Replaces the written FileRef of the first reference only. The second keeps its absolute path
  // and still verifies, which shows that one bad reference does not stop the others from being
  // checked.
  relative.file_refs = {"Doc_0/Pages/Page_0/Content.xml"};
  SignatureSpec missing = rsa_signature("missing");
  missing.references = {"Doc_0/Document.xml", "Doc_0/Nope.xml"};
  SignatureSpec method = rsa_signature("method");
  method.check_method = "SHA-999";
  method.references = {};
  SignatureSpec none = rsa_signature("none");
  none.references = {};
  auto parts = signed_ofd_parts({changed, relative, missing, none});
  ASSERT_TRUE(parts);
  // The page changes after signing.
  for (auto& [name, bytes] : *parts) {
    // Alters the signed page but not the descriptor that holds its digest. The signed value covers
    // the descriptor, so cryptographic validity stays valid while integrity, and with it trust,
    // becomes invalid.
    if (name == "Doc_0/Pages/Page_0/Content.xml") bytes += "<!-- changed -->";
  }
  VerificationReport report = report_of(*session_of(*parts));
  ASSERT_EQ(report.signatures.size(), 4u);

  const SignatureResult& c = report.signatures[0];
  EXPECT_EQ(base::json_compact(write_reference_result(c.references.at(0))),
            R"({"error":null,"path":"/Doc_0/Pages/Page_0/Content.xml","valid":false})");
  EXPECT_EQ(c.integrity, "invalid");
  EXPECT_EQ(c.cryptographicValidity, "valid");
  EXPECT_EQ(c.trust, "invalid");

  const SignatureResult& r = report.signatures[1];
  ASSERT_EQ(r.references.size(), 2u);
  EXPECT_EQ(r.references[0].path, "Doc_0/Pages/Page_0/Content.xml");
  EXPECT_EQ(r.references[0].error, std::optional<std::string>("Signature FileRef must be absolute"));
  EXPECT_FALSE(r.references[0].valid);
  EXPECT_TRUE(r.references[1].valid);
  EXPECT_EQ(r.trust, "invalid");

  const SignatureResult& m = report.signatures[2];
  ASSERT_EQ(m.references.size(), 2u);
  EXPECT_TRUE(m.references[0].valid);
  EXPECT_EQ(m.references[1].error, std::optional<std::string>("Missing OFD part Doc_0/Nope.xml"));
  EXPECT_EQ(m.integrity, "invalid");

  const SignatureResult& n = report.signatures[3];
  EXPECT_TRUE(n.references.empty());
  // A signature that covers no part counts as invalid. Without this rule, checking that all
  // references are valid would succeed on an empty list.
  EXPECT_EQ(n.integrity, "invalid");
  EXPECT_EQ(n.trust, "invalid");

  // A digest that nobody knows, and a CheckValue that is not Base64.
  method.references = {"Doc_0/Document.xml"};
  auto odd = signed_ofd_parts({method});
  ASSERT_TRUE(odd);
  for (auto& [name, bytes] : *odd) {
    // The 16 is the length of the opening tag, so the star lands at offset 0 of the value, and 42
    // is its character code. The unknown method SHA-999 is in place as well, yet the Base64 text
    // is reported: the CheckValue is decoded before the digest is computed.
    if (name.ends_with("Signature.xml")) bytes.replace(bytes.find("<ofd:CheckValue>") + 16, 0, "*");
  }
  const SignatureResult o = only_signature(*session_of(*odd));
  EXPECT_EQ(o.references.at(0).error, std::optional<std::string>("Invalid symbol 42, offset 0."));
  method.file_refs = {};
  EXPECT_EQ(only_signature(*signed_session({method})).references.at(0).error,
            std::optional<std::string>("Unsupported digest SHA-999"));
}

TEST_F(VerificationTest, CheckValuesAreTheFirstTextOfTheFirstCheckValueWithinTheReference) {
  SignatureSpec wrapped = rsa_signature("wrapped");
  // The descriptors are rewritten below, which would break any signature over them. Integrity is
  // settled before the signed value is looked at, so unsigned specs are enough here.
  wrapped.sign = nullptr;
  SignatureSpec split = rsa_signature("split");
  split.sign = nullptr;
  auto parts = signed_ofd_parts({wrapped, split});
  ASSERT_TRUE(parts);
  for (auto& [name, bytes] : *parts) {
    const std::size_t open = bytes.find("<ofd:CheckValue>");
    const std::size_t close = bytes.find("</ofd:CheckValue>");
    // Passes over the parts without a CheckValue, such as the page and the signature list.
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string value = bytes.substr(open + 16, close - open - 16);
    ASSERT_GT(value.size(), 4u);
    // The first signature gets its CheckValue nested one level deeper, the second gets it split
    // after four characters. Those four decode cleanly to three bytes, so the outcome is a
    // mismatch without an error text, not a decoding failure.
    const std::string element =
        name == "Doc_0/Signs/Sign_0/Signature.xml"
            ? "<ofd:Wrap><ofd:CheckValue>" + value + "</ofd:CheckValue></ofd:Wrap>"
            : "<ofd:CheckValue>" + value.substr(0, 4) + "<![CDATA[" + value.substr(4) + "]]></ofd:CheckValue>";
    bytes.replace(open, close + 17 - open, element);
  }
  VerificationReport report = report_of(*session_of(*parts));
  ASSERT_EQ(report.signatures.size(), 2u);
  // Found below the Reference.
  const SignatureResult& w = report.signatures[0];
  ASSERT_EQ(w.references.size(), 1u);
  EXPECT_TRUE(w.references[0].valid);
  EXPECT_EQ(w.integrity, "valid");
  // Only the text before the CDATA section counts: four Base64 characters, a digest too short.
  const SignatureResult& c = report.signatures[1];
  ASSERT_EQ(c.references.size(), 1u);
  EXPECT_FALSE(c.references[0].valid);
  EXPECT_EQ(c.references[0].error, std::nullopt);
  EXPECT_EQ(c.integrity, "invalid");
}

TEST_F(VerificationTest, ACancellationSeenBetweenReferencesEndsTheSignatureThere) {
  // The anchor gives the last expectation its meaning: for a signer without a valid chain
  // revocation would not be asked anyway, cancelled or not.
  anchor(a_.root());
  SignatureSpec spec = rsa_signature();
  spec.references = {"Doc_0/Pages/Page_0/Content.xml", "Doc_0/Document.xml"};
  auto session = signed_session({spec});
  int digests = 0;
  env_.digest = [&](std::string_view method, ByteView data) {
    ++digests;
    // The digest itself still succeeds, so the call can only end through the check of the flag
    // that follows. The result is an error for the whole call, not a report with a partial
    // signature.
    cancel_ = true;  // the job is cancelled while its first part is digested
    return compute_digest(method, data);
  };
  bool revocation_asked = false;
  env_.revocation = [&](X509*, X509*, X509_STORE*, const TrustConfig&, const std::filesystem::path&,
                        const std::atomic<bool>&, RevocationFetchMemo*) {
    revocation_asked = true;
    return RevocationStatus{"good", std::nullopt, "", std::nullopt};
  };
  auto report = verify(*session);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message, "验证已取消");
  // The second part is never digested, and neither the signed value nor the signer is looked at.
  EXPECT_EQ(digests, 1);
  EXPECT_FALSE(revocation_asked);
}

// Places a good signature after two failing ones and before a missing one, so that a failure
// leaking into its neighbours would show. The first still reports valid integrity, because its
// references were checked before its signed value was needed.
TEST_F(VerificationTest, AFailureInsideASignatureEndsOnlyThatSignature) {
  anchor(a_.root());
  SignatureSpec unsigned_spec = rsa_signature("no-value");
  unsigned_spec.sign = nullptr;
  SignatureSpec broken = rsa_signature("broken");
  // Well-formed DER holding just an integer inside two sequences. It parses, but matches no
  // envelope that the verifier knows.
  broken.sign = [](std::string_view) -> base::Result<std::string> { return der_seq({der_seq({der_int(4)})}); };
  SignatureSpec good = rsa_signature("good");
  auto parts = signed_ofd_parts({unsigned_spec, broken, good});
  ASSERT_TRUE(parts);
  // A fourth entry names a Signature.xml that the package lacks.
  for (auto& [name, bytes] : *parts) {
    if (name == kSignatureList) {
      bytes.replace(bytes.find("</ofd:Signatures>"), 0, "<ofd:Signature ID=\"gone\" BaseLoc=\"Sign_9/Signature.xml\"/>");
    }
  }
  VerificationReport report = report_of(*session_of(*parts));
  ASSERT_EQ(report.signatures.size(), 4u);

  const SignatureResult& v = report.signatures[0];
  EXPECT_EQ(v.integrity, "valid");
  EXPECT_EQ(v.cryptographicValidity, "unsupported");
  EXPECT_EQ(v.format, "unknown");
  EXPECT_EQ(v.trust, "unknown");
  EXPECT_EQ(v.issues, std::vector<std::string>{"Invalid package resource path"});
  EXPECT_FALSE(v.timestamp);

  const SignatureResult& b = report.signatures[1];
  EXPECT_EQ(b.cryptographicValidity, "unsupported");
  EXPECT_EQ(b.issues, std::vector<std::string>{"Unsupported SignedValue envelope"});

  EXPECT_EQ(report.signatures[2].trust, "trusted");

  const SignatureResult& g = report.signatures[3];
  EXPECT_EQ(g.id, "gone");
  EXPECT_EQ(g.trust, "invalid");
  EXPECT_EQ(g.issues, std::vector<std::string>{"Missing OFD part Doc_0/Signs/Sign_9/Signature.xml"});
  Json written = write_signature_result(g);
  for (const char* key : {"sealValid", "sealChainValid", "timestamp"}) EXPECT_TRUE(written[key].is_null()) << key;
  EXPECT_EQ(written["format"], "unknown");
  EXPECT_EQ(written["cryptographicValidity"], "unsupported");
}

TEST_F(VerificationTest, LegacyDigestsAndTheClaimedTime) {
  anchor(a_.root());
  SignatureSpec legacy = rsa_signature();
  legacy.check_method = "sha-1";
  // Spaces are trimmed before the text is cut to 128 characters. Of the 204 characters here, 200
  // remain after trimming and 128 after the cut; cutting first would leave only 126. The text is
  // kept although it is no date.
  legacy.date_time = "  " + std::string(200, 'x') + "  ";
  const SignatureResult s = only_signature(*signed_session({legacy}));
  EXPECT_EQ(s.integrity, "valid");
  EXPECT_EQ(s.trust, "unknown");
  EXPECT_EQ(s.issues, std::vector<std::string>{"签名或文件摘要使用旧算法，不能视为完整的当前信任证明"});
  EXPECT_EQ(s.claimedTime, std::string(128, 'x'));

  // A current CheckMethod in an envelope whose own digest is SHA-1.
  SignatureSpec old_envelope = rsa_signature();
  // The second way to be legacy: the references use a current digest and only the envelope uses
  // SHA-1. Either one alone adds the issue and holds trust at unknown, although the mathematics is
  // valid.
  old_envelope.sign = [this](std::string_view descriptor) {
    return cms_sign(a_.pki(), a_.rsa_signer(), descriptor, "sha1");
  };
  const SignatureResult e = only_signature(*signed_session({old_envelope}));
  EXPECT_EQ(e.integrity, "valid");
  EXPECT_EQ(e.cryptographicValidity, "valid");
  EXPECT_EQ(e.issues, std::vector<std::string>{"签名或文件摘要使用旧算法，不能视为完整的当前信任证明"});
  EXPECT_EQ(e.trust, "unknown");
}

// Contrasts what ends the whole call with what merely selects less. A filter that matches nothing
// gives an empty report, whereas a missing signature list, a cancellation or a trust change gives
// no report at all.
TEST_F(VerificationTest, CallLevelFailuresAndTheSignatureFilter) {
  anchor(a_.root());
  auto session = signed_session({rsa_signature("a"), rsa_signature("b")});

  auto only_b = verify(*session, "b");
  ASSERT_TRUE(only_b);
  ASSERT_EQ(only_b->signatures.size(), 1u);
  EXPECT_EQ(only_b->signatures[0].id, "b");
  auto nothing = verify(*session, "");
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->signatures.empty());

  // The declared signature list is missing: the whole call fails.
  auto listless = session_of({}, {{0, kSignatureList}});
  EXPECT_EQ(verify(*listless).error().message, "Missing OFD part Doc_0/Signs/Signatures.xml");

  cancel_ = true;
  EXPECT_EQ(verify(*session).error().message, "验证已取消");
  cancel_ = false;

  // A trust change committed while the call runs.
  env_.revocation = [&](X509*, X509*, X509_STORE*, const TrustConfig& config, const std::filesystem::path&,
                        const std::atomic<bool>&, RevocationFetchMemo*) {
    (void)configure_trust(*trust_, config.systemRoots, config.onlineRevocation, config.requireRevocation);
    return RevocationStatus{"good", std::nullopt, "", std::nullopt};
  };
  EXPECT_EQ(verify(*session).error().message, "信任设置已变化，请重新验证");
}

// The limit is inclusive: 256 entries give a report and 257 an error. The entries share one ID and
// name a part that does not exist, so repeated IDs are neither merged nor refused, and each entry
// costs little.
TEST_F(VerificationTest, AtMost256SignaturesPerCall) {
  for (std::size_t count : {256u, 257u}) {
    std::string list = "<Signatures>";
    for (std::size_t i = 0; i < count; ++i) list += "<Signature ID=\"x\" BaseLoc=\"Nowhere.xml\"/>";
    list += "</Signatures>";
    auto session = session_of({{kSignatureList, list}});
    auto report = verify(*session);
    if (count == 256) {
      ASSERT_TRUE(report) << report.error().message;
      EXPECT_EQ(report->signatures.size(), 256u);
      EXPECT_EQ(report->signatures[0].issues, std::vector<std::string>{"Missing OFD part Doc_0/Signs/Nowhere.xml"});
    } else {
      ASSERT_FALSE(report);
      EXPECT_EQ(report.error().message, "Too many signatures for one verification request");
    }
  }
}

TEST_F(VerificationTest, RevocationDecidesTrustAndTheRecheckTime) {
  anchor(a_.root());
  // Revocation is required here, otherwise the unknown case would come out as trusted.
  configure(false, true, true);
  auto session = signed_session({rsa_signature()});
  struct Case {
    RevocationStatus status;
    std::string trust;
  };
  const Case cases[] = {
      {{"good", "http://ocsp.example/", "已验证在线吊销信息", now_ + 120}, "trusted"},
      {{"revoked", "http://ocsp.example/", "已验证在线吊销信息", now_ + 120}, "invalid"},
      {{"unknown", std::nullopt, "no answer", std::nullopt}, "unknown"},
  };
  for (const Case& c : cases) {
    env_.revocation = [&](X509*, X509*, X509_STORE*, const TrustConfig&, const std::filesystem::path&,
                          const std::atomic<bool>&, RevocationFetchMemo* memo) {
      EXPECT_EQ(memo, nullptr);  // signers' lookups are bounded by the call's budget instead
      return c.status;
    };
    VerificationReport report = report_of(*session);
    ASSERT_EQ(report.signatures.size(), 1u);
    EXPECT_EQ(report.signatures[0].trust, c.trust) << c.status.status;
    EXPECT_EQ(report.signatures[0].signers[0].revocation.at(0), c.status);
    // A status that ends after 120 seconds brings the recheck forward from 300 to 120. One without
    // an end leaves the interval as it is.
    EXPECT_EQ(report.recheckAfter, c.status.validUntil.value_or(now_ + 300));
  }

  // Signer lookups go offline once the call has run longer than 45 whole seconds.
  for (int elapsed : {45, 46}) {
    auto start = std::chrono::steady_clock::now();
    bool first = true;
    // The first reading is taken as the start of the call and later ones lie far ahead. They give
    // 45.999 and 46.999 seconds, which count as 45 and 46 whole seconds: the first is still within
    // the budget, the second is past it.
    env_.monotonic_now = [&] {
      auto t = first ? start : start + std::chrono::milliseconds(elapsed * 1000 + 999);
      first = false;
      return t;
    };
    bool online = false;
    env_.revocation = [&](X509*, X509*, X509_STORE*, const TrustConfig& config, const std::filesystem::path&,
                          const std::atomic<bool>&, RevocationFetchMemo*) {
      online = config.onlineRevocation;
      return RevocationStatus{"good", std::nullopt, "", std::nullopt};
    };
    (void)report_of(*session);
    EXPECT_EQ(online, elapsed == 45) << elapsed;
  }
}

TEST_F(VerificationTest, TimeStampAuthorityChecks) {
  anchor(a_.sm2_root());
  anchor(a_.root());
  SignatureSpec spec;
  spec.id = "stamped";
  // The stamp covers the signature value, so the order is fixed: sign, request a token over the
  // resulting value, then embed the token in the envelope.
  spec.sign = [this](std::string_view descriptor) -> base::Result<std::string> {
    auto value = sm2_cms_sign(a_.pki(), a_.sm2_signer(), descriptor);
    if (!value) return value;
    auto token = timestamp_token(a_.pki(), a_.tsa(), cms_signature_value(*value));
    if (!token) return token;
    return cms_with_timestamp(*value, *token);
  };
  auto session = signed_session({spec});
  // The certificate's own end also limits the time stamp's validity. It is read from the
  // certificate so that the expected minimum holds however long the authority was issued for.
  const std::int64_t tsa_until = [&] {
    auto view = inspect_certificate(load(a_.tsa()).get());
    return view ? view->validUntil : 0;
  }();

  struct Case {
    bool require;
    RevocationStatus tsa;
    std::string status, detail, trust;
    std::int64_t valid_until;
  };
  // The last two cases feed in the same unknown status and differ only in whether revocation is
  // required: required gives unknown, not required gives verified and trusted.
  const Case cases[] = {
      {true, {"good", "http://crl.example/", "已验证缓存的吊销信息", now_ + 100}, "verified",
       "时间戳签名、消息印记和 TSA 当前证书链已验证；历史有效性仍需要归档吊销证据", "trusted", now_ + 100},
      {true, {"revoked", "http://crl.example/", "已验证缓存的吊销信息", now_ + 100}, "invalid", "TSA 证书已吊销",
       "invalid", now_ + 100},
      {true, {"unknown", std::nullopt, "no answer", std::nullopt}, "unknown",
       "时间戳数学验证通过，但 TSA 吊销状态尚未确认", "unknown", now_ + 300},
      {false, {"unknown", std::nullopt, "no answer", std::nullopt}, "verified",
       "时间戳签名、消息印记和 TSA 当前证书链已验证；历史有效性仍需要归档吊销证据", "trusted", now_ + 300},
  };
  for (const Case& c : cases) {
    configure(false, true, c.require);
    int tsa_checks = 0;
    env_.revocation = [&](X509* certificate, X509*, X509_STORE*, const TrustConfig&, const std::filesystem::path&,
                          const std::atomic<bool>&, RevocationFetchMemo* memo) {
      // Tells the authority from the signer by its subject and answers good for the signer, so
      // that the authority's status alone decides the verdict.
      if (certificate_subject_text(certificate).find("Time Stamping") == std::string::npos) {
        return RevocationStatus{"good", std::nullopt, "", std::nullopt};
      }
      ++tsa_checks;
      EXPECT_NE(memo, nullptr);
      return c.tsa;
    };
    VerificationReport report = report_of(*session);
    ASSERT_EQ(report.signatures.size(), 1u);
    const SignatureResult& s = report.signatures[0];
    EXPECT_EQ(s.cryptographicValidity, "valid");
    ASSERT_TRUE(s.timestamp);
    EXPECT_EQ(s.timestamp->status, c.status);
    EXPECT_EQ(s.timestamp->detail, c.detail);
    EXPECT_TRUE(s.timestamp->time);
    // Without an end in the status the time stamp is still good for at most 300 seconds. With one,
    // the earliest of the limits wins, here now_ + 100 unless the certificate ends sooner.
    EXPECT_EQ(s.timestamp->validUntil, std::optional<std::int64_t>(std::min(c.valid_until, tsa_until)));
    EXPECT_EQ(s.trust, c.trust) << c.status;
    EXPECT_EQ(tsa_checks, 1);
    EXPECT_EQ(report.recheckAfter, std::min(c.valid_until, tsa_until));
  }
}

TEST_F(VerificationTest, TimeStampAuthorityRefusedByThePlatformMakesTheTimeStampUntrusted) {
  // The signer chains to an application anchor; the authority only to a root the platform does
  // not hold (taken from SSL_CERT_FILE).
  anchor(a_.sm2_root());
  configure(true, false, false);
  // Set after configure and before the call, because the roots are read during verification.
  // SSL_CERT_DIR is unset so that the file is the only source these variables name.
  base::testing::ScopedEnv file("SSL_CERT_FILE", a_.root().cert.string());
  base::testing::ScopedEnv dir("SSL_CERT_DIR", std::nullopt);
  SignatureSpec spec;
  spec.sign = [this](std::string_view descriptor) -> base::Result<std::string> {
    auto value = sm2_cms_sign(a_.pki(), a_.sm2_signer(), descriptor);
    if (!value) return value;
    auto token = timestamp_token(a_.pki(), a_.tsa(), cms_signature_value(*value));
    if (!token) return token;
    return cms_with_timestamp(*value, *token);
  };
  const SignatureResult s = only_signature(*signed_session({spec}));
  ASSERT_TRUE(s.timestamp);
  EXPECT_EQ(s.timestamp->status, "untrusted");
  EXPECT_EQ(s.timestamp->detail, "Windows certificate policy error: 2148204809");
  EXPECT_EQ(s.timestamp->validUntil, std::optional<std::int64_t>(now_ + 300));
  EXPECT_TRUE(s.signers.at(0).chainValid);
  // An untrusted time stamp withholds full trust but does not condemn the signature: the signer's
  // chain is valid, so the verdict is unknown and not untrusted.
  EXPECT_EQ(s.trust, "unknown");
}

// Keeps two questions about a seal apart: sealValid concerns the seal's own signature,
// sealChainValid whether its maker is trusted. A sound seal from an unknown maker is enough to
// make the whole signature untrusted.
TEST_F(VerificationTest, SealedSignaturesAndTheirMakers) {
  anchor(a_.sm2_root());
  const SignatureResult sealed = only_signature(*signed_session({ses_signature(a_.sm2_maker())}));
  EXPECT_EQ(sealed.format, "SES v4");
  EXPECT_EQ(sealed.integrity, "valid");
  EXPECT_EQ(sealed.cryptographicValidity, "valid");
  EXPECT_EQ(sealed.sealValid, std::optional<bool>(true));
  EXPECT_EQ(sealed.sealChainValid, std::optional<bool>(true));
  EXPECT_EQ(sealed.trust, "trusted");
  EXPECT_TRUE(sealed.issues.empty());

  // A seal maker under a root nobody trusts.
  auto other_root = a_.pki().self_signed("other-root", {KeyKind::Sm2}, "/C=CN/CN=Other Root");
  ASSERT_TRUE(other_root) << other_root.error().message;
  auto stranger = a_.pki().issue("stranger", {KeyKind::Sm2}, "/C=CN/CN=Stranger", *other_root);
  ASSERT_TRUE(stranger) << stranger.error().message;
  const SignatureResult foreign = only_signature(*signed_session({ses_signature(*stranger)}));
  EXPECT_EQ(foreign.sealValid, std::optional<bool>(true));
  EXPECT_EQ(foreign.sealChainValid, std::optional<bool>(false));
  EXPECT_EQ(foreign.issues, std::vector<std::string>{"制章证书链不受信任"});
  EXPECT_EQ(foreign.trust, "untrusted");

  // The same maker with its root in SSL_CERT_FILE and system roots on: the verification store
  // accepts the maker's chain, the platform (whose roots do not hold it) refuses it.
  configure(true, false, false);
  base::testing::ScopedEnv file("SSL_CERT_FILE", other_root->cert.string());
  base::testing::ScopedEnv dir("SSL_CERT_DIR", std::nullopt);
  const SignatureResult refused = only_signature(*signed_session({ses_signature(*stranger)}));
  EXPECT_EQ(refused.sealValid, std::optional<bool>(true));
  EXPECT_EQ(refused.sealChainValid, std::optional<bool>(false));
  ASSERT_EQ(refused.signers.size(), 1u);
  // The signer hangs from the imported anchor and passes, so the refusal is about the maker's
  // chain alone.
  EXPECT_TRUE(refused.signers[0].chainValid);
  EXPECT_EQ(refused.issues, std::vector<std::string>{"制章证书链不受信任"});
  EXPECT_EQ(refused.trust, "untrusted");
}

TEST_F(VerificationTest, ASignerChainingOnlyToARootFromSslCertFileIsRefusedByThePlatform) {
  // System roots on: the verification store takes the root from SSL_CERT_FILE and accepts the
  // chain; the platform's own roots do not hold it, and its refusal decides.
  configure(true, false, false);
  base::testing::ScopedEnv file("SSL_CERT_FILE", a_.root().cert.string());
  base::testing::ScopedEnv dir("SSL_CERT_DIR", std::nullopt);
  const SignatureResult s = only_signature(*signed_session({rsa_signature()}));
  ASSERT_EQ(s.signers.size(), 1u);
  EXPECT_EQ(s.signers[0].chain.size(), 2u);
  EXPECT_FALSE(s.signers[0].chainValid);
  EXPECT_EQ(s.signers[0].detail, std::optional<std::string>("Windows certificate policy error: 2148204809"));
  // Revocation is looked up only for an accepted chain. The refused chain is still listed with
  // both certificates, so a reader can see what was rejected.
  EXPECT_TRUE(s.signers[0].revocation.empty());
  EXPECT_EQ(s.cryptographicValidity, "valid");
  EXPECT_EQ(s.trust, "untrusted");
}

TEST_F(VerificationTest, SignerChainAndUsage) {
  // No anchor: the chain does not verify, no revocation is asked, and OpenSSL says why.
  const SignatureResult alone = only_signature(*signed_session({rsa_signature()}));
  ASSERT_EQ(alone.signers.size(), 1u);
  EXPECT_FALSE(alone.signers[0].chainValid);
  EXPECT_TRUE(alone.signers[0].revocation.empty());
  EXPECT_EQ(alone.signers[0].detail, std::optional<std::string>("unable to get local issuer certificate"));
  EXPECT_EQ(alone.trust, "untrusted");

  anchor(a_.root());
  // Issued under the trusted root but meant for TLS servers only, so the chain passes and the key
  // usage fails. Either failure alone makes the signature untrusted, and the detail names the one
  // that occurred.
  auto server = a_.pki().issue("server", {KeyKind::Ec}, "/CN=Server", a_.root(),
                               {"basicConstraints=CA:FALSE", "keyUsage=critical,digitalSignature",
                                "extendedKeyUsage=serverAuth"});
  ASSERT_TRUE(server) << server.error().message;
  SignatureSpec spec = rsa_signature();
  spec.sign = [&](std::string_view descriptor) { return cms_sign(a_.pki(), *server, descriptor); };
  const SignatureResult misused = only_signature(*signed_session({spec}));
  ASSERT_EQ(misused.signers.size(), 1u);
  EXPECT_TRUE(misused.signers[0].chainValid);
  EXPECT_FALSE(misused.signers[0].usageValid);
  EXPECT_EQ(misused.signers[0].detail,
            std::optional<std::string>("Certificate extended key usage does not permit this signature purpose"));
  EXPECT_EQ(misused.trust, "untrusted");
}

}  // namespace
}  // namespace ofd
