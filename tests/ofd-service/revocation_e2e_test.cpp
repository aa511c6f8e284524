// Revocation through "signature.verify": the test process moves into a private network namespace
// with no route out, where 198.52.0.1 (a public-looking address) sits on loopback, and starts the
// real service there. Documents are signed at test time by certificates that name a real
// `openssl ocsp` responder or a plain HTTP server serving CRLs at that address. Where namespaces
// are not permitted the tests say so and skip.
#include <gtest/gtest.h>

#include <memory>

#include "base/encoding.hpp"
#include "base/test_support.hpp"
#include "packages/ofd-host/native/signatures/revocation.hpp"
#include "packages/ofd-host/native/signatures/revocation_test_support.hpp"
#include "packages/ofd-host/native/signatures/test_signing.hpp"
#include "packages/ofd-host/native/signatures/verification.hpp"
#include "tests/ofd-service/service_client.hpp"
#include "tests/ofd-service/support/zip_writer.hpp"

namespace ofd::testing {
namespace {

using base::Json;
namespace fs = std::filesystem;

// SetUpTestSuite puts this address on loopback, and the certificates name it in their status URLs.
// The URL below and the CRL address in the time stamp test spell it out again, so a change here
// has to be made in all three places.
constexpr const char* kPublic = "198.52.0.1";
constexpr const char* kOcspUrl = "http://198.52.0.1/";

// The namespace, the key material and the CA are set up once and shared by the tests. The state
// and input folders sit in work_, which is new for each test, so a status cached by one test
// cannot answer in another.
class RevocationE2E : public ::testing::Test {
 protected:
  // Entering the namespace has three outcomes: an error, a text saying why to skip, or an empty
  // optional once inside. The first two are stored as strings, and SetUp turns them into a failure
  // or a skip for each test.
  static void SetUpTestSuite() {
    auto entered = enter_private_network("127.0.0.1 localhost\n", {std::string(kPublic) + "/32"});
    if (!entered) {
      setup_error_ = new std::string(entered.error().message);
      return;
    }
    if (*entered) {
      skip_reason_ = new std::string(**entered);
      return;
    }
    // The order matters: the Pki works in the folder of dir_, and the CA is created from the Pki.
    dir_ = new base::testing::TempDir();
    pki_ = new Pki(dir_->path());
    auto ca = TestCa::create(*pki_, "e2e", KeyKind::Ec, "/CN=Revocation E2E CA");
    if (!ca) {
      setup_error_ = new std::string(ca.error().message);
      return;
    }
    ca_ = new TestCa(std::move(*ca));
  }
  // Deletes in the reverse order of creation, so nothing outlives what it was built on. When the
  // setup ended early the pointers are still null, and deleting null does nothing.
  static void TearDownTestSuite() {
    delete ca_;
    delete pki_;
    delete dir_;
    ca_ = nullptr;
    pki_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (skip_reason_ != nullptr) GTEST_SKIP() << *skip_reason_;
    // The message after the assertion is evaluated only when it fails, so the null pointer of a
    // good setup is not dereferenced.
    ASSERT_EQ(setup_error_, nullptr) << *setup_error_;
  }

  // An ASSERT cannot be used in a function that returns a value. A failed issue is therefore
  // recorded with EXPECT, and the test goes on with an empty Issued.
  static Issued issue(const std::string& name, const std::vector<std::string>& extensions) {
    auto cert = ca_->issue(name, extensions);
    EXPECT_TRUE(cert) << cert.error().message;
    return cert ? *cert : Issued{};
  }

  // A one-document package whose signatures are CMS signatures by `signer`, each with a time
  // stamp by `tsa` when one is given.
  fs::path package(const std::string& name, const Issued& signer, std::size_t signatures = 1,
                   const Issued* tsa = nullptr) {
    std::vector<SignatureSpec> specs;
    for (std::size_t i = 0; i < signatures; ++i) {
      SignatureSpec spec;
      spec.id = "s" + std::to_string(i);
      // The signer is copied into the callback but the authority is held by pointer, so *tsa has
      // to stay alive until signing is over.
      spec.sign = [signer, tsa](std::string_view descriptor) -> base::Result<std::string> {
        auto value = cms_sign(*pki_, signer, descriptor);
        if (!value || tsa == nullptr) return value;
        // The time stamp covers the signature value, so the CMS signature is made first, then the
        // token over its value, and last the two are joined.
        auto token = timestamp_token(*pki_, *tsa, cms_signature_value(*value));
        if (!token) return token;
        return cms_with_timestamp(*value, *token);
      };
      specs.push_back(std::move(spec));
    }
    auto parts = signed_ofd_parts(specs);
    EXPECT_TRUE(parts) << parts.error().message;
    std::vector<ZipEntrySpec> entries;
    if (parts) {
      for (const auto& [part, bytes] : *parts) entries.push_back({.name = part, .data = bytes});
    }
    const fs::path file = dir_->path() / name;
    write_file(file, build_zip(entries));
    return file;
  }

  std::vector<std::string> folders() const {
    return {"--state-dir", state_.string(), "--input-dir", input_.string(), "--resource-dir",
            (work_.path() / "resources").string()};
  }

  // Trusts the test CA, without system roots, with the given revocation switches.
  void configure(ServiceProcess& service, bool online, bool require) {
    // The CA is imported once per test. Later calls change only the switches, which lets a test go
    // from online to offline on the same service. The flag belongs to the fixture and not to the
    // service, so a second service with a state folder of its own would not get the CA.
    if (!imported_) {
      Json imported = service.call("trust.import", {{"certificate", base::base64_encode(read_text(ca_->cert().cert))}});
      ASSERT_TRUE(imported.contains("result")) << imported.dump();
      imported_ = true;
    }
    Json configured = service.call(
        "trust.configure", {{"systemRoots", false}, {"onlineRevocation", online}, {"requireRevocation", require}});
    ASSERT_TRUE(configured.contains("result")) << configured.dump();
  }

  // Uploads the file as a document; the session id.
  std::string open(ServiceProcess& service, const fs::path& file) {
    // The upload is named by 24 random bytes, written as 48 hex digits. The file must be in the
    // input folder before the call that refers to it.
    const std::string id = base::hex_lower(*base::random_bytes(24));
    fs::create_directories(input_);
    fs::copy_file(file, input_ / id);
    Json reply = service.call("upload.accept", {{"inputId", id}, {"meta", {{"kind", "document"}}}});
    EXPECT_TRUE(reply.contains("result")) << reply.dump();
    return reply.contains("result") ? reply["result"]["id"].get<std::string>() : std::string();
  }

  // The report of one "signature.verify" call.
  Json verify(ServiceProcess& service, const std::string& document) {
    // The counter goes up before it is used, so the jobs of a test are job-1, job-2 and so on, and
    // no id is used twice.
    Json reply = service.call("signature.verify", {{"documentId", document}, {"jobId", "job-" + std::to_string(++jobs_)}});
    EXPECT_TRUE(reply.contains("result")) << reply.dump();
    return reply.contains("result") ? reply["result"] : Json();
  }

  static std::string* skip_reason_;
  static std::string* setup_error_;
  static base::testing::TempDir* dir_;
  static Pki* pki_;
  static TestCa* ca_;

  base::testing::TempDir work_;
  // Members are initialized in the order of their declaration, so work_ has to stay above the two
  // paths that read it.
  fs::path state_ = work_.path() / "state";
  fs::path input_ = work_.path() / "input";
  bool imported_ = false;
  int jobs_ = 0;
};

std::string* RevocationE2E::skip_reason_ = nullptr;
std::string* RevocationE2E::setup_error_ = nullptr;
base::testing::TempDir* RevocationE2E::dir_ = nullptr;
Pki* RevocationE2E::pki_ = nullptr;
TestCa* RevocationE2E::ca_ = nullptr;

TEST_F(RevocationE2E, SignerStatusFromAResponderThenFromTheCache) {
  const Issued good = issue("signer-good", status_url_extensions({kOcspUrl}, {}));
  const Issued revoked = issue("signer-revoked", status_url_extensions({kOcspUrl}, {}));
  // The revocation is entered at the CA before the responder starts. Both certificates name the
  // same URL, so only the CA's record tells them apart.
  ASSERT_TRUE(ca_->revoke(revoked));
  const fs::path good_file = package("good.ofd", good), revoked_file = package("revoked.ofd", revoked);

  ServiceProcess service(folders());
  configure(service, true, true);
  const std::string good_doc = open(service, good_file), revoked_doc = open(service, revoked_file);

  // The signer's status as the report gives it (the chain is the signer and the CA: one status).
  auto signer_status = [](const Json& report) {
    EXPECT_EQ(report["signatures"].size(), 1u) << report.dump();
    const Json& revocation = report["signatures"][0]["signers"][0]["revocation"];
    EXPECT_EQ(revocation.size(), 1u) << report.dump();
    return revocation[0];
  };
  struct Expected {
    const std::string* document;
    const char* status;
    const char* trust;
  };
  const Expected cases[] = {{&good_doc, kRevocationGood, "trusted"}, {&revoked_doc, kRevocationRevoked, "invalid"}};
  {
    // The responder lives only to the end of this block. The second half of the test depends on
    // that: moved out of the block, it could still answer there.
    auto responder = ca_->start_responder(80, {});
    ASSERT_TRUE(responder) << responder.error().message;
    for (const Expected& c : cases) {
      const Json report = verify(service, *c.document);
      const Json status = signer_status(report);
      EXPECT_EQ(status["status"], c.status) << report.dump();
      EXPECT_EQ(status["source"], kOcspUrl);
      EXPECT_EQ(status["detail"], kRevocationOnlineText);
      // Checked first because the get below throws on a value that is not a number.
      ASSERT_TRUE(status["validUntil"].is_number_integer());
      // The report must be checked again no later than its status runs out: with validUntil at
      // 1000, a recheckAfter of 1000 passes and 1001 fails.
      EXPECT_LE(report["recheckAfter"].get<std::int64_t>(), status["validUntil"].get<std::int64_t>());
      EXPECT_EQ(report["signatures"][0]["trust"], c.trust);
    }
  }
  std::size_t entries = 0;
  // Two certificates were checked, so the cache holds two files. Anything else left in the folder
  // would raise the count to three.
  for (const auto& entry : fs::directory_iterator(state_ / kRevocationCacheFolderName)) {
    EXPECT_EQ(entry.path().filename().string().size(), 64u);
    ++entries;
  }
  EXPECT_EQ(entries, 2u);

  // The responder is gone: the cache in the state folder answers, online or offline.
  for (bool online : {true, false}) {
    SCOPED_TRACE(online);
    configure(service, online, true);
    for (const Expected& c : cases) {
      const Json report = verify(service, *c.document);
      const Json status = signer_status(report);
      EXPECT_EQ(status["status"], c.status) << report.dump();
      EXPECT_EQ(status["detail"], kRevocationFromCacheText);
      EXPECT_EQ(report["signatures"][0]["trust"], c.trust);
    }
  }
  service.close_stdin();
  EXPECT_TRUE(service.finish().success());
}

TEST_F(RevocationE2E, TimeStampAuthorityAddressesAreFetchedOncePerCall) {
  const std::string crl_url = "http://198.52.0.1/tsa.crl";
  // A time stamping certificate has to carry this extended key usage, marked critical, and no
  // other.
  std::vector<std::string> tsa_extensions{"extendedKeyUsage=critical,timeStamping"};
  for (const std::string& line : status_url_extensions({}, {crl_url})) tsa_extensions.push_back(line);
  const Issued tsa = issue("tsa", tsa_extensions);
  // The signer names no status address, so the requests counted below can come only from the
  // authority's certificate.
  const Issued signer = issue("stamped-signer", {});
  const fs::path file = package("stamped.ofd", signer, 3, &tsa);

  ScriptedHttpServer server;
  ASSERT_TRUE(server.start(kPublic, 80));
  ScriptedHttpServer::Route junk;
  junk.body = "not a CRL";
  server.route("/tsa.crl", junk);

  ServiceProcess service(folders());
  configure(service, true, true);
  const std::string document = open(service, file);

  // An answer that decides nothing is not asked for again within the call: three time stamps,
  // one request.
  Json report = verify(service, document);
  // The loop below would pass on an empty list without checking anything, so the count is asserted
  // first.
  ASSERT_EQ(report["signatures"].size(), 3u) << report.dump();
  for (const Json& signature : report["signatures"]) {
    EXPECT_EQ(signature["timestamp"]["status"], "unknown") << signature.dump();
    EXPECT_EQ(signature["timestamp"]["detail"], kTsaRevocationUnknownText);
  }
  EXPECT_EQ(server.requests().size(), 1u);

  // A new call asks again; the authority is now revoked on a genuine CRL.
  ASSERT_TRUE(ca_->revoke(tsa));
  ScriptedHttpServer::Route crl;
  auto listed = ca_->crl({});
  ASSERT_TRUE(listed) << listed.error().message;
  crl.body = *listed;
  server.route("/tsa.crl", crl);
  report = verify(service, document);
  ASSERT_EQ(report["signatures"].size(), 3u) << report.dump();
  for (const Json& signature : report["signatures"]) {
    EXPECT_EQ(signature["timestamp"]["status"], "invalid") << signature.dump();
    EXPECT_EQ(signature["timestamp"]["detail"], kTsaRevokedText);
    EXPECT_EQ(signature["trust"], "invalid");
  }
  // The server counts over the whole test: one request from the first call and one from the
  // second. The second call thus asked again, and once more a single answer served three time
  // stamps.
  EXPECT_EQ(server.requests().size(), 2u);
  for (const auto& request : server.requests()) EXPECT_EQ(request.method, "GET");
  service.close_stdin();
  EXPECT_TRUE(service.finish().success());
}

}  // namespace
}  // namespace ofd::testing
