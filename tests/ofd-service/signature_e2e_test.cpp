// "signature.verify" end to end: packages signed at test time (ZIP + XML + signatures made with
// the `openssl` command, seals assembled and signed with SM2), uploaded to the real service, and
// the verdicts compared with what `openssl` itself says about the same bytes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "base/encoding.hpp"
#include "base/process.hpp"
#include "base/test_support.hpp"
#include "packages/ofd-host/native/signatures/der.hpp"
#include "packages/ofd-host/native/signatures/test_signing.hpp"
#include "tests/ofd-service/service_client.hpp"
#include "tests/ofd-service/support/zip_writer.hpp"

namespace ofd::testing {
namespace {

using base::Json;
using namespace std::chrono_literals;

namespace fs = std::filesystem;

// Runs a command found on PATH; its exit status and output.
base::RunOutput run(std::vector<std::string> argv, const fs::path& cwd = {}) {
  // The search happens here so that argv[0] becomes the path of the file found. When no folder on
  // PATH has it, the bare name is passed on unchanged.
  std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";
  // With "/usr/bin:/bin" (13 characters) the first colon is at 8, so the folders tried are 0 to 8
  // and then 9 to 13; start becomes 14 and the loop ends. In the last folder find gives npos,
  // which min turns into the length of the string.
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find(':', start), path.size());
    const fs::path candidate = fs::path(path.substr(start, end - start)) / argv[0];
    // An empty entry, as a double or trailing colon leaves, is skipped rather than read as the
    // current folder.
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) {
      argv[0] = candidate.string();
      break;
    }
    start = end + 1;
  }
  base::SpawnOptions options{.argv = std::move(argv)};
  if (!cwd.empty()) options.cwd = cwd;
  auto out = base::run_capture(std::move(options), std::nullopt, 60s);
  // A run that gave no result fails the test here but does not stop it: the caller gets a default
  // RunOutput, so it still has to look at the status or the text.
  EXPECT_TRUE(out) << out.error().message;
  return out ? *out : base::RunOutput{};
}

// A test builds a package with package(), which signs and zips it, starts a ServiceProcess on
// folders(), sets its trust, and then uses open() for a session id and verify() for the report.
// The openssl helpers judge the same package file independently, which is why open() uploads a
// copy and leaves the original in place.
class SignatureE2E : public ::testing::Test {
 protected:
  std::vector<std::string> folders() const {
    return {"--state-dir", state_.string(), "--input-dir", input_.string(), "--resource-dir",
            (dir_ / "resources").string()};
  }

  // Writes the package as a ZIP file.
  fs::path write_package(const std::string& name, const std::vector<Part>& parts) {
    std::vector<ZipEntrySpec> entries;
    for (const auto& [part, bytes] : parts) entries.push_back({.name = part, .data = bytes});
    const fs::path file = dir_ / name;
    write_file(file, build_zip(entries));
    return file;
  }
  fs::path package(const std::string& name, const std::vector<SignatureSpec>& specs,
                   const std::vector<Part>& extra = {}) {
    // A signing failure is recorded and an empty package is written in its place, so the test runs
    // on to its later checks.
    auto parts = signed_ofd_parts(specs, extra);
    EXPECT_TRUE(parts) << parts.error().message;
    return write_package(name, parts ? *parts : std::vector<Part>{});
  }

  // Uploads the file as a document; the session id.
  std::string open(ServiceProcess& service, const fs::path& file) {
    // A fresh random name of 48 hex digits for each upload lets one test open several packages, or
    // one package twice, without a clash in the input folder.
    const std::string id = base::hex_lower(*base::random_bytes(24));
    fs::create_directories(input_);
    fs::copy_file(file, input_ / id);
    Json reply = service.call("upload.accept", {{"inputId", id}, {"meta", {{"kind", "document"}}}});
    EXPECT_TRUE(reply.contains("result")) << reply.dump();
    return reply.contains("result") ? reply["result"]["id"].get<std::string>() : std::string();
  }

  // Trusts the CA and turns revocation off.
  void trust(ServiceProcess& service, const std::vector<const Issued*>& cas) {
    // The assertions in here leave only this function when they fail; the calling test goes on
    // with incomplete trust settings.
    for (const Issued* ca : cas) {
      Json imported = service.call("trust.import", {{"certificate", base::base64_encode(read_text(ca->cert))}});
      ASSERT_TRUE(imported.contains("result")) << imported.dump();
    }
    // Without system roots the verdicts rest on the imported certificates and not on what the
    // machine running the test has installed.
    Json configured = service.call("trust.configure", {{"systemRoots", false}, {"onlineRevocation", false},
                                                       {"requireRevocation", false}});
    ASSERT_TRUE(configured.contains("result")) << configured.dump();
  }

  // The reply line of one "signature.verify" request.
  std::string verify_line(ServiceProcess& service, const Json& params) {
    // Sent as raw bytes and not through call, so that the test sees the reply exactly as written.
    // The next line is taken whatever its id, so no other request may be waiting for a reply at
    // this point.
    service.send(Json({{"id", "v"}, {"method", "signature.verify"}, {"params", params}}).dump() + "\n");
    return service.read_line().value_or("(no reply)");
  }
  Json verify(ServiceProcess& service, const std::string& document) {
    // The fixed job id can be used for one call after another because each call has ended before
    // the next begins.
    const std::string line = verify_line(service, {{"documentId", document}, {"jobId", "job-1"}});
    Json reply = Json::parse(line);
    EXPECT_TRUE(reply.contains("result")) << line;
    return reply.contains("result") ? reply["result"] : Json();
  }

  // One part of a package file, as `unzip` reads it.
  std::string unzip(const fs::path& file, const std::string& part) {
    auto out = run({"unzip", "-p", file.string(), part});
    EXPECT_TRUE(out.status.success()) << out.err;
    return out.out;
  }
  // Replaces one part of a package file with `zip -u`.
  void zip_update(const fs::path& file, const std::string& part, const std::string& bytes) {
    const fs::path tree = dir_ / "update";
    // Starting from an empty tree keeps parts of an earlier update out of this one.
    fs::remove_all(tree);
    fs::create_directories((tree / part).parent_path());
    write_file(tree / part, bytes);
    // Run inside the tree so that the relative path equals the entry's name in the archive. With
    // -u, zip replaces an entry only when the file on disk is newer than the time stored for it,
    // which is why the part is written just before.
    auto out = run({"zip", "-q", "-X", "-u", file.string(), part}, tree);
    ASSERT_TRUE(out.status.success()) << out.err;
  }

  // `openssl cms -verify` of a package's first signature: does OpenSSL accept it?
  bool openssl_cms_accepts(const fs::path& file, const Issued& ca) {
    const fs::path value = dir_ / "SignedValue.dat", descriptor = dir_ / "Signature.xml";
    write_file(value, unzip(file, "Doc_0/Signs/Sign_0/SignedValue.dat"));
    write_file(descriptor, unzip(file, "Doc_0/Signs/Sign_0/Signature.xml"));
    // The signature is detached: -content supplies the descriptor it covers, and -binary keeps
    // line endings as they are. This checks the signature over Signature.xml only; the digests of
    // the pages listed in it play no part, so a package with a changed page would still be
    // accepted here.
    auto out = run({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", value.string(), "-content",
                    descriptor.string(), "-CAfile", ca.cert.string(), "-purpose", "any", "-out", "/dev/null"});
    return out.status.success();
  }

  // An SM2 seal signature by the shared signer, with a seal made by the shared maker.
  SignatureSpec sm2_seal(std::string id, const SesSpec& spec = {}) {
    SignatureSpec out;
    out.id = std::move(id);
    out.check_method = "1.2.156.10197.1.401";
    // The callback runs after this function has returned, so it holds its own copy of spec; a
    // reference to the default argument would dangle.
    out.sign = [this, spec](std::string_view descriptor) {
      return ses_sign(a_.pki(), a_.sm2_signer(), a_.sm2_maker(), descriptor, spec);
    };
    return out;
  }

  // `openssl dgst -sm3 -verify` with the certificate's key and the SM2 identity: its output.
  std::string openssl_sm2_verify(const Issued& cert, const std::string& data, const std::string& bit_string) {
    // The argument is a whole DER element, a BIT STRING wrapping the signature, while openssl
    // wants only the signature inside. If either step fails the result is empty, which equals none
    // of the verdicts the tests expect.
    auto bits = read_der_whole(byte_view(bit_string));
    EXPECT_TRUE(bits);
    if (!bits) return {};
    auto signature = read_signature_bit_string(*bits);
    EXPECT_TRUE(signature);
    if (!signature) return {};
    write_file(dir_ / "signed.der", data);
    write_file(dir_ / "signature.der",
               std::string(reinterpret_cast<const char*>(signature->data()), signature->size()));
    // -noout leaves the certificate itself out, so the output is just the public key that dgst
    // reads.
    auto key = run({"openssl", "x509", "-in", cert.cert.string(), "-pubkey", "-noout"});
    write_file(dir_ / "key.pub", key.out);
    // SM2 hashes the signer's identity and public key ahead of the data, so the check holds only
    // with the identity used for signing.
    return run({"openssl", "dgst", "-sm3", "-verify", (dir_ / "key.pub").string(), "-sigopt",
                "distid:1234567812345678", "-signature", (dir_ / "signature.der").string(),
                (dir_ / "signed.der").string()})
        .out;
  }

  Authorities& a_ = Authorities::get();
  // Must stay ahead of state_ and input_: members are initialised in the order declared, and both
  // paths are built from it.
  base::testing::TempDir dir_;
  fs::path state_ = dir_ / "state";
  fs::path input_ = dir_ / "input";
};

// The callback keeps a reference to the authorities, so they must outlive the spec.
SignatureSpec rsa_cms(Authorities& a, std::string id = "s1") {
  SignatureSpec spec;
  spec.id = std::move(id);
  spec.sign = [&a](std::string_view descriptor) { return cms_sign(a.pki(), a.rsa_signer(), descriptor); };
  return spec;
}

// Shows that the report keeps two questions apart: integrity asks whether the signed parts still
// match their digests, cryptographicValidity whether the signed value fits the descriptor. Each
// alteration breaks one and leaves the other valid, and either is enough to make trust invalid.
TEST_F(SignatureE2E, AGenuineRsaCmsDocumentAndItsAlterations) {
  const fs::path file = package("rsa.ofd", {rsa_cms(a_)});
  ServiceProcess service(folders());
  trust(service, {&a_.root()});

  const std::string document = open(service, file);
  const std::string line = verify_line(service, {{"documentId", document}, {"jobId", "job-1"}});
  // One compact line, keys sorted at every depth, absent values written as null.
  EXPECT_EQ(line, base::json_compact(Json::parse(line)));
  const Json report = Json::parse(line)["result"];
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(report["documentHash"],
            base::sha256_hex(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>())));
  // The revision rises with each trust change: a fresh service is at 1, the import of the root
  // makes it 2 and the configure call 3. Another trust call before this point would change the
  // number.
  EXPECT_EQ(report["trustRevision"], 3);
  ASSERT_EQ(report["signatures"].size(), 1u) << line;
  const Json& s = report["signatures"][0];
  EXPECT_EQ(s["format"], "CMS/PKCS#7");
  EXPECT_EQ(s["integrity"], "valid");
  EXPECT_EQ(s["cryptographicValidity"], "valid");
  EXPECT_EQ(s["trust"], "trusted");
  // A CMS signature carries no seal, so both seal fields are null, which is different from false.
  EXPECT_TRUE(s["sealValid"].is_null());
  EXPECT_TRUE(s["sealChainValid"].is_null());
  EXPECT_TRUE(s["timestamp"]["time"].is_null());
  EXPECT_TRUE(s["references"][0]["error"].is_null());
  EXPECT_TRUE(s["signers"][0]["detail"].is_null());
  EXPECT_TRUE(openssl_cms_accepts(file, a_.root()));

  // The page changed after signing.
  const fs::path changed_page = dir_ / "changed-page.ofd";
  fs::copy_file(file, changed_page);
  // A trailing comment keeps the page well-formed XML while changing its bytes, so only the digest
  // comparison can fail.
  zip_update(changed_page, "Doc_0/Pages/Page_0/Content.xml",
             unzip(file, "Doc_0/Pages/Page_0/Content.xml") + "<!-- edited -->");
  const Json page = verify(service, open(service, changed_page))["signatures"][0];
  EXPECT_EQ(page["references"][0]["valid"], false);
  // A digest that differs is a plain false; error is for a reference that could not be checked,
  // such as one to a missing part.
  EXPECT_TRUE(page["references"][0]["error"].is_null());
  EXPECT_EQ(page["integrity"], "invalid");
  EXPECT_EQ(page["cryptographicValidity"], "valid");
  EXPECT_EQ(page["trust"], "invalid");

  // The signed value changed: its last byte is the signature's.
  const fs::path changed_value = dir_ / "changed-value.ofd";
  fs::copy_file(file, changed_value);
  std::string value = unzip(file, "Doc_0/Signs/Sign_0/SignedValue.dat");
  // Flipping one bit changes no DER length, so the value still parses and is refused by the
  // signature check itself.
  value.back() ^= 0x01;
  zip_update(changed_value, "Doc_0/Signs/Sign_0/SignedValue.dat", value);
  const Json forged = verify(service, open(service, changed_value))["signatures"][0];
  EXPECT_EQ(forged["integrity"], "valid");
  EXPECT_EQ(forged["cryptographicValidity"], "invalid");
  EXPECT_EQ(forged["trust"], "invalid");
  EXPECT_FALSE(openssl_cms_accepts(changed_value, a_.root()));

  EXPECT_EQ(service.finish().code, 0);
  // The text is collected by finish, so this check has to come after it.
  EXPECT_EQ(service.stderr_text(), "");
}

// One package holds three seal signatures that differ in layout and certificate list kind, and all
// must reach the same trusted verdict.
TEST_F(SignatureE2E, Sm2SealsInEachLayoutAndListKind) {
  SesSpec digests;
  digests.cert_list_type = 2;
  SesSpec earlier;
  earlier.v4 = false;
  earlier.version = 1;
  const fs::path file =
      package("sealed.ofd", {sm2_seal("v4"), sm2_seal("v4-digests", digests), sm2_seal("earlier", earlier)});
  ServiceProcess service(folders());
  trust(service, {&a_.sm2_root()});
  const Json report = verify(service, open(service, file));
  ASSERT_EQ(report["signatures"].size(), 3u) << report.dump();
  // In the order the specs were given to package(); the report keeps that order.
  const char* formats[] = {"SES v4", "SES v4", "SES v1"};
  for (std::size_t i = 0; i < 3; ++i) {
    const Json& s = report["signatures"][i];
    SCOPED_TRACE(s["id"].get<std::string>());
    EXPECT_EQ(s["format"], formats[i]);
    EXPECT_EQ(s["integrity"], "valid");
    EXPECT_EQ(s["cryptographicValidity"], "valid");
    EXPECT_EQ(s["sealValid"], true);
    EXPECT_EQ(s["sealChainValid"], true);
    EXPECT_EQ(s["trust"], "trusted");
    EXPECT_EQ(s["issues"], Json::array());
  }

  // `openssl dgst` agrees that the v4 seal signature holds, with the SM2 identity.
  const auto root = der_children(unzip(file, "Doc_0/Signs/Sign_0/SignedValue.dat"));
  // In this layout child 0 of the outer sequence is the data that was signed and child 3 is the
  // signature's bit string.
  EXPECT_EQ(openssl_sm2_verify(a_.sm2_signer(), root[0], root[3]), "Verified OK\n");
  EXPECT_EQ(service.finish().code, 0);
}

TEST_F(SignatureE2E, ExpiredAndForgedSealsMakeTheSignatureInvalid) {
  SesSpec expired;
  // The seal was valid from 30 days ago until one day ago (86400 seconds to a day), so the period
  // is wholly in the past when the test runs.
  expired.valid_from = now_seconds() - 86400 * 30;
  expired.valid_to = now_seconds() - 86400;
  SesSpec forged;
  forged.seal_signed_by = &a_.sm2_signer();  // not the maker's key
  const fs::path file = package("bad-seals.ofd", {sm2_seal("expired", expired), sm2_seal("forged", forged)});
  ServiceProcess service(folders());
  trust(service, {&a_.sm2_root()});
  const Json report = verify(service, open(service, file));
  ASSERT_EQ(report["signatures"].size(), 2u) << report.dump();
  // Both faults must look alike in the report: sealValid alone is false, no issue is listed, and
  // that is enough to make trust invalid.
  for (const Json& s : report["signatures"]) {
    SCOPED_TRACE(s["id"].get<std::string>());
    // Everything holds but the seal itself.
    EXPECT_EQ(s["integrity"], "valid");
    EXPECT_EQ(s["cryptographicValidity"], "valid");
    EXPECT_EQ(s["signers"][0]["chainValid"], true);
    EXPECT_EQ(s["sealChainValid"], true);
    EXPECT_EQ(s["sealValid"], false);
    EXPECT_EQ(s["issues"], Json::array());
    EXPECT_EQ(s["trust"], "invalid");
  }

  // `openssl dgst` with the maker's key: the expired seal's maker signature holds, the forged one's
  // does not.
  for (const auto& [sign, verdict] :
       {std::pair{"Sign_0", "Verified OK\n"}, std::pair{"Sign_1", "Verification failure\n"}}) {
    // The folders are numbered by position, not by signature id: Sign_0 is "expired" and Sign_1 is
    // "forged".
    const auto root = der_children(unzip(file, std::string("Doc_0/Signs/") + sign + "/SignedValue.dat"));
    // The seal is child 1 of the signed data, and is itself laid out with its signed content at 0
    // and the maker's signature at 3.
    const auto seal = der_children(der_children(root[0])[1]);
    // Success for the expired seal shows that its dates alone make the service refuse it.
    EXPECT_EQ(openssl_sm2_verify(a_.sm2_maker(), seal[0], seal[3]), verdict) << sign;
  }
  EXPECT_EQ(service.finish().code, 0);
}

TEST_F(SignatureE2E, TimeStampTokensFromOpensslTs) {
  // Builds an RSA signature with a time stamp that covers either its own signature value or, when
  // over_signature is false, the unrelated text "other".
  auto stamped = [this](std::string id, bool over_signature) {
    SignatureSpec spec = rsa_cms(a_, std::move(id));
    spec.sign = [this, over_signature](std::string_view descriptor) -> base::Result<std::string> {
      auto value = cms_sign(a_.pki(), a_.rsa_signer(), descriptor);
      if (!value) return value;
      // The token covers the finished signature value, so signing comes first and the token is
      // added afterwards.
      auto token = timestamp_token(a_.pki(), a_.tsa(), over_signature ? cms_signature_value(*value) : "other");
      if (!token) return token;
      return cms_with_timestamp(*value, *token);
    };
    return spec;
  };
  const std::int64_t before = now_seconds();
  const fs::path file = package("stamped.ofd", {stamped("good", true), stamped("wrong", false)});
  ServiceProcess service(folders());
  trust(service, {&a_.root()});
  const Json report = verify(service, open(service, file));
  ASSERT_EQ(report["signatures"].size(), 2u) << report.dump();

  const Json& good = report["signatures"][0];
  EXPECT_EQ(good["timestamp"]["status"], "verified") << good.dump();
  ASSERT_TRUE(good["timestamp"]["time"].is_number_integer());
  // Allows the token's time to be up to two seconds earlier than the clock reading taken before
  // signing.
  EXPECT_GE(good["timestamp"]["time"].get<std::int64_t>(), before - 2);
  EXPECT_LE(good["timestamp"]["time"].get<std::int64_t>(), now_seconds());
  EXPECT_TRUE(good["timestamp"]["validUntil"].is_number_integer());
  EXPECT_EQ(good["trust"], "trusted");

  const Json& wrong = report["signatures"][1];
  EXPECT_EQ(wrong["timestamp"], Json::parse(R"({"detail":"Timestamp does not bind the signature value",
                                               "status":"invalid","time":null,"validUntil":null})"));
  // The token was added after signing, so a bad one leaves the signature itself valid and only
  // takes trust away.
  EXPECT_EQ(wrong["cryptographicValidity"], "valid");
  EXPECT_EQ(wrong["trust"], "invalid");
  EXPECT_EQ(service.finish().code, 0);
}

TEST_F(SignatureE2E, RequestFaultsAndHostileLists) {
  SignatureSpec missing = rsa_cms(a_);
  missing.references = {"Doc_0/Document.xml"};
  // Names a part the package does not have. The leading slash counts from the package root, and
  // the error expected below gives the path without it.
  missing.file_refs = {"/Doc_0/Missing.xml"};
  const fs::path file = package("faults.ofd", {missing});
  ServiceProcess service(folders());
  trust(service, {&a_.root()});
  const std::string document = open(service, file);

  // An unexpected success comes back as "(ok) " and the whole reply, so the failed comparison
  // shows what the service answered.
  auto error_of = [&](const Json& params) {
    Json reply = Json::parse(verify_line(service, params));
    return reply.contains("error") ? reply["error"].get<std::string>() : "(ok) " + reply.dump();
  };
  EXPECT_EQ(error_of({{"jobId", "j"}}), "Missing documentId");
  EXPECT_EQ(error_of({{"documentId", "nope"}, {"jobId", "j"}}), "文档会话已关闭或不存在");
  EXPECT_EQ(error_of({{"documentId", document}, {"documentHash", "00"}, {"jobId", "j"}}), "文档已变化，请重新打开会话");
  EXPECT_EQ(error_of({{"documentId", document}}), "Missing jobId");
  EXPECT_EQ(error_of({{"documentId", document}, {"jobId", std::string(101, 'j')}}), "Invalid job ID");
  // The cancel arrives before any job has this id. The service remembers it, and the request that
  // later brings the id is refused.
  ASSERT_TRUE(service.call("job.cancel", {{"jobId", "early"}}).contains("result"));
  EXPECT_EQ(error_of({{"documentId", document}, {"jobId", "early"}}), "操作已取消");

  // A reference to a part the package lacks; a signatureId that is not a string counts as absent.
  // The same job id serves again once a call has ended.
  for (int round = 0; round < 2; ++round) {
    // With signatureId counted as absent, the call covers the document's whole signature list.
    Json reply = Json::parse(verify_line(service, {{"documentId", document}, {"jobId", "j"}, {"signatureId", nullptr}}));
    ASSERT_TRUE(reply.contains("result")) << reply.dump();
    const Json& s = reply["result"]["signatures"][0];
    EXPECT_EQ(s["references"][0]["error"], "Missing OFD part Doc_0/Missing.xml");
    EXPECT_EQ(s["integrity"], "invalid");
    EXPECT_EQ(s["trust"], "invalid");
  }

  // A signature list of 10,000 entries: the 257th ends the call with its text.
  std::string list = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Signatures>";
  for (int i = 0; i < 10000; ++i) list += "<Signature ID=\"" + std::to_string(i) + "\" BaseLoc=\"none.xml\"/>";
  list += "</Signatures>";
  auto parts = signed_ofd_parts({});
  ASSERT_TRUE(parts);
  // Bound by reference so that the assignment changes the part inside the vector that is zipped
  // next.
  for (auto& [name, bytes] : *parts) {
    if (name == "Doc_0/Signs/Signatures.xml") bytes = list;
  }
  const std::string crowded = open(service, write_package("crowded.ofd", *parts));
  EXPECT_EQ(error_of({{"documentId", crowded}, {"jobId", "j"}}), "Too many signatures for one verification request");
  // Naming one signature keeps the call under the limit of 256, even though the list is just as
  // long.
  Json one = Json::parse(verify_line(service, {{"documentId", crowded}, {"jobId", "j"}, {"signatureId", "9999"}}));
  ASSERT_EQ(one["result"]["signatures"].size(), 1u) << one.dump();
  // The relative BaseLoc is resolved against the folder of the signature list, so "none.xml"
  // becomes Doc_0/Signs/none.xml. The missing descriptor is reported as an issue of that
  // signature, and the call as a whole still succeeds.
  EXPECT_EQ(one["result"]["signatures"][0]["issues"], Json::parse(R"(["Missing OFD part Doc_0/Signs/none.xml"])"));

  EXPECT_EQ(service.finish().code, 0);
  // Refused requests are answered on standard output only and leave the service running, so
  // nothing may appear here.
  EXPECT_EQ(service.stderr_text(), "");
}

}  // namespace
}  // namespace ofd::testing
