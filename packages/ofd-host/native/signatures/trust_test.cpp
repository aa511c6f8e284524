/*
 * Exercises the trust store and the certificate helpers against real files in temporary folders
 * and certificates generated for the run. The store tests load a configuration, change it through
 * the library calls or the service methods, and then compare three views: the answer, the snapshot
 * in memory and the text on disk. Revision numbers carry much of the proof, because every save
 * raises the revision by one and a refused or unneeded change must leave it alone. The certificate
 * tests build a verification store from a hand-made configuration and check the path, the usage
 * answer or the description that comes back. Two tests need a child process, since they change the
 * user or the mounts.
 */
#include "packages/ofd-host/native/signatures/trust.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <thread>

#include "base/atomic_file.hpp"
#include "base/encoding.hpp"
#include "base/process.hpp"
#include "base/test_support.hpp"
#include "packages/ofd-host/native/signatures/test_pki.hpp"

namespace ofd {
namespace {

namespace fs = std::filesystem;
using base::testing::ScopedEnv;
using base::testing::TempDir;
using testing::Issued;
using testing::KeyKind;
using testing::KeySpec;
using testing::load;
using testing::Pki;
using testing::read_text;

const std::string kCertificate = "certificate";

std::string b64(const std::string& bytes) { return base::base64_encode(bytes); }

// Joins the certificates of the base fixture (`root_`, `intermediate_`, `leaf_`) with a state
// folder. The tests write changes to that folder, so revision numbers in the assertions count from
// the 1 of a store loaded with no file present.
class TrustTest : public testing::Sm2ChainTest {
 protected:
  // Loads from the same folder on each call, so a second call in one test reads whatever an
  // earlier store saved there. The defaults at revision 1 come back only while nothing has been
  // saved.
  std::shared_ptr<TrustStore> fresh_store() {
    auto store = load_trust_store(state_.path());
    EXPECT_TRUE(store) << store.error().message;
    return *store;
  }

  // The chain check of the signer, with the intermediate supplied, against the config's store.
  static ChainVerification verify_leaf(const TrustConfig& config) {
    // The verification store is built anew for each call, so a change to the configuration or to
    // the environment between two calls takes effect in the second one.
    auto store = build_certificate_store(config);
    EXPECT_TRUE(store) << store.error().message;
    // A failed build has already been recorded as a test failure. The default result has `valid`
    // false, so a caller that expects a valid path fails as well.
    if (!store) return {};
    auto verified = verify_certificate_chain(load(*leaf_).get(), {load(*intermediate_)}, store->get());
    EXPECT_TRUE(verified) << verified.error().message;
    return verified ? *verified : ChainVerification{};
  }

  // Several tests count the entries of this folder to prove that no temporary file is left, so a
  // test that does so must not put files of its own here.
  TempDir state_;
};

// ---- the store file ----

TEST_F(TrustTest, FreshStateListsTheDefaultsAndWritesNothing) {
  auto store = fresh_store();
  auto listed = trust_list_method(*store);
  ASSERT_TRUE(listed);
  EXPECT_EQ(base::json_compact(*listed),
            R"({"anchors":[],"onlineRevocation":true,"requireRevocation":true,"revision":1,"systemRoots":true})");
  // Loading alone must not create the file. Only a save writes it, so a missing file after listing
  // shows that the defaults live in memory.
  EXPECT_FALSE(fs::exists(state_ / kTrustStoreFileName));
}

TEST_F(TrustTest, ReaderAcceptsBothRecordFormsAndRefusesFaults) {
  const std::string anchor_obj = R"({"fingerprint":"ab","subject":"CN=x","pem":"P","addedAt":-5})";
  struct Case {
    // The whole content of the trust file, written byte for byte.
    std::string text;
    std::string error;  // empty: accepted
  };
  // An error of "?" means that only the "Invalid trust store: " prefix is checked. The accepted
  // rows show that key order is free, that a record may also be an array in field order, and that
  // unknown keys may appear and even repeat, while a repeated known key is refused. Two rows sit
  // at number limits: 9223372036854775808 is one above the largest signed 64-bit value and fails,
  // while 18446744073709551615 still fits an unsigned one, so that row fails on the text after the
  // object. A leading byte order mark is refused too.
  const Case cases[] = {
      {R"({"revision":7,"systemRoots":false,"onlineRevocation":true,"requireRevocation":false,"anchors":[)" + anchor_obj + "]}", ""},
      {R"({"anchors":[],"requireRevocation":true,"onlineRevocation":true,"systemRoots":true,"revision":1})", ""},
      {R"([7,false,true,false,[["ab","CN=x","P",-5]]])", ""},
      {R"({"extra":{"a":1,"a":[2]},"x":1,"x":2,"revision":1,"systemRoots":true,"onlineRevocation":true,"requireRevocation":true,"anchors":[]})", ""},
      {" \r\n\t{\"revision\":1,\"systemRoots\":true,\"onlineRevocation\":true,\"requireRevocation\":true,\"anchors\":[]}\n\t ", ""},
      {R"({"revision":1,"systemRoots":true,"onlineRevocation":true,"anchors":[]})", "missing field `requireRevocation`"},
      {R"({"revision":1,"revision":2,"systemRoots":true,"onlineRevocation":true,"requireRevocation":true,"anchors":[]})", "duplicate field `revision`"},
      {R"({"revision":-1,"systemRoots":true,"onlineRevocation":true,"requireRevocation":true,"anchors":[]})", "invalid value: integer `-1`, expected u64"},
      {R"({"revision":1.0,"systemRoots":true,"onlineRevocation":true,"requireRevocation":true,"anchors":[]})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"revision":1,"systemRoots":"true","onlineRevocation":true,"requireRevocation":true,"anchors":[]})", "invalid type: string \"true\", expected a boolean"},
      {R"({"revision":1,"systemRoots":true,"onlineRevocation":true,"requireRevocation":true,"anchors":{}})", "invalid type: map, expected a sequence"},
      {R"({"revision":1,"systemRoots":true,"onlineRevocation":true,"requireRevocation":true,"anchors":[{"fingerprint":"a","subject":"s","pem":"p"}]})", "missing field `addedAt`"},
      {R"({"revision":1,"systemRoots":true,"onlineRevocation":true,"requireRevocation":true,"anchors":[{"fingerprint":"a","subject":"s","pem":"p","addedAt":9223372036854775808}]})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"revision":1,"systemRoots":true,"onlineRevocation":true,"requireRevocation":true,"anchors":[["a","s","p"]]})", "invalid length 3, expected struct Anchor with 4 elements"},
      {R"([1,true,true,true])", "invalid length 4, expected struct TrustConfig with 5 elements"},
      {R"([1,true,true,true,[],0])", "trailing elements, expected struct TrustConfig with 5 elements"},
      {R"("text")", "invalid type: string \"text\", expected struct TrustConfig"},
      {R"({"revision":18446744073709551615,"systemRoots":true,"onlineRevocation":true,"requireRevocation":true,"anchors":[]} x)", "?"},
      {"\xEF\xBB\xBF{\"revision\":1,\"systemRoots\":true,\"onlineRevocation\":true,\"requireRevocation\":true,\"anchors\":[]}", "?"},
      {"", "?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Each case replaces the file of the one before, and the load that follows starts a new store
    // from it, so no state passes between cases.
    ASSERT_TRUE(base::atomic_write_file(state_ / kTrustStoreFileName, c.text));
    auto store = load_trust_store(state_.path());
    if (c.error.empty()) {
      ASSERT_TRUE(store) << store.error().message;
      continue;
    }
    ASSERT_FALSE(store);
    const std::string& message = store.error().message;
    EXPECT_TRUE(message.starts_with("Invalid trust store: ")) << message;
    // Compares the full message, so the reader's own description must follow the prefix unchanged.
    if (c.error != "?") {
      EXPECT_EQ(message, "Invalid trust store: " + c.error);
    }
  }
  // The two forms of the first case read the same.
  auto a = read_trust_config(cases[0].text);
  auto b = read_trust_config(cases[2].text);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // Both texts hold revision 7 and one anchor. Checking the values as well as the equality rules
  // out that both forms were read equally wrong. The addedAt of -5 shows that times before 1970
  // are read as they stand.
  EXPECT_EQ(a->revision, 7u);
  ASSERT_EQ(a->anchors.size(), 1u);
  EXPECT_EQ(a->anchors[0], (Anchor{"ab", "CN=x", "P", -5}));
}

TEST_F(TrustTest, OnlyAMissingFileGivesTheDefaults) {
  // A state "folder" that is a file: the trust file cannot exist there.
  ASSERT_TRUE(base::atomic_write_file(state_ / "plain", "x"));
  // The lookup goes through a regular file, which the system reports as "not a directory" and not
  // as a missing file. The load must treat both as absent and give the defaults.
  auto under_file = load_trust_store(state_ / "plain");
  ASSERT_TRUE(under_file) << under_file.error().message;

  // A trust file that cannot be examined stops the start with the OS text.
  fs::create_symlink(kTrustStoreFileName, state_ / kTrustStoreFileName);
  // The link names itself, so following it never ends and the system gives up with error 40 on
  // Linux. If this counted as "missing", the service would start with default trust in place of
  // the configured anchors.
  auto loop = load_trust_store(state_.path());
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().message, "Too many levels of symbolic links (os error 40)");
  fs::remove(state_ / kTrustStoreFileName);

  // One that cannot be read likewise.
  fs::create_directory(state_ / kTrustStoreFileName);
  // A folder exists under the file's name, so it is not absent, but reading it as a file fails
  // with error 21.
  auto folder = load_trust_store(state_.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, "Is a directory (os error 21)");
}

TEST_F(TrustTest, SavedFileIsPrettyInDeclarationOrderAndReadsBack) {
  auto store = fresh_store();
  auto configured = configure_trust(*store, false, true, false);
  ASSERT_TRUE(configured) << configured.error().message;
  // The store starts at 1 and one save has happened.
  EXPECT_EQ(configured->revision, 2u);
  EXPECT_EQ(read_text(state_ / kTrustStoreFileName),
            "{\n  \"revision\": 2,\n  \"systemRoots\": false,\n  \"onlineRevocation\": true,\n"
            "  \"requireRevocation\": false,\n  \"anchors\": []\n}");

  auto imported = import_trust_anchor(*store, byte_view(read_text(root_->cert)));
  ASSERT_TRUE(imported) << imported.error().message;
  const Anchor& anchor = imported->anchors.at(0);
  const std::string text = read_text(state_ / kTrustStoreFileName);
  std::string pem_escaped;
  for (char c : anchor.pem) pem_escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
  // The whole text is compared, so a changed indent, key order or final line feed fails here. The
  // revision is 3 because the import is the second save after the configure call.
  EXPECT_EQ(text, "{\n  \"revision\": 3,\n  \"systemRoots\": false,\n  \"onlineRevocation\": true,\n"
                  "  \"requireRevocation\": false,\n  \"anchors\": [\n    {\n      \"fingerprint\": \"" +
                      anchor.fingerprint + "\",\n      \"subject\": \"C=CN, O=测试机构, CN=测试根证书\",\n"
                      "      \"pem\": \"" + pem_escaped + "\",\n      \"addedAt\": " +
                      std::to_string(anchor.addedAt) + "\n    }\n  ]\n}");
  auto reloaded = load_trust_store(state_.path());
  ASSERT_TRUE(reloaded);
  auto again = trust_snapshot(**reloaded);
  ASSERT_TRUE(again);
  // The comparison covers the revision, the switches and each anchor field, so the file loses
  // nothing of what the import answered.
  EXPECT_EQ(*again, *imported);
  // No temporary files are left behind.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(state_.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(TrustTest, ImportFromPemOrDerGivesTheSameAnchorOnce) {
  const std::string pem = read_text(root_->cert);
  auto der = Pki::der(*root_);
  ASSERT_TRUE(der);
  // Hashed here directly from the DER, so the expected value does not depend on the code that
  // makes anchors.
  const std::string fingerprint = base::sha256_hex(*der);

  TempDir other;
  // The PEM import uses `state_` and the DER import uses `other`. With one shared store the second
  // import would only find the known anchor and prove nothing about its own form.
  auto from_pem = trust_import_method(*fresh_store(), base::Json{{kCertificate, b64(pem)}});
  auto der_store = load_trust_store(other.path());
  ASSERT_TRUE(der_store);
  auto from_der = trust_import_method(**der_store, base::Json{{kCertificate, b64(*der)}});
  ASSERT_TRUE(from_pem) << from_pem.error().message;
  ASSERT_TRUE(from_der) << from_der.error().message;
  const auto& a = (*from_pem)["anchors"][0];
  const auto& b = (*from_der)["anchors"][0];
  EXPECT_EQ(a["fingerprint"], fingerprint);
  EXPECT_EQ(a["fingerprint"], b["fingerprint"]);
  EXPECT_EQ(a["subject"], "C=CN, O=测试机构, CN=测试根证书");
  EXPECT_EQ(a["subject"], b["subject"]);
  EXPECT_EQ(a["pem"], pem);  // OpenSSL writes the same PEM the openssl command did
  EXPECT_EQ(a["pem"], b["pem"]);
  EXPECT_EQ((*from_pem)["revision"], 2u);

  // The same certificate again: answered unchanged, nothing saved.
  struct stat before {};
  // A save writes a new file and renames it over the old one. Both exist for a moment, so they
  // have different inode numbers, and an unchanged number after the second import proves that no
  // save took place. Comparing the content alone would miss a rewrite with the same text.
  ASSERT_EQ(::stat((other / kTrustStoreFileName).c_str(), &before), 0);
  auto twice = trust_import_method(**der_store, base::Json{{kCertificate, b64(pem)}});
  ASSERT_TRUE(twice);
  EXPECT_EQ(*twice, *from_der);
  struct stat after {};
  ASSERT_EQ(::stat((other / kTrustStoreFileName).c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(TrustTest, ImportRefusesWhatCannotBeAnAnchor) {
  // These four differ only in what they claim about being a CA: no basic constraints, cA false, a
  // CA whose key usage has only cRLSign, and a CA with no key usage at all.
  auto ee_plain = pki_->self_signed("ee-plain", {KeyKind::Ec}, "/CN=Plain", {"subjectKeyIdentifier=hash"});
  auto ee_false = pki_->self_signed("ee-false", {KeyKind::Ec}, "/CN=NotCA", {"basicConstraints=CA:FALSE"});
  auto ca_no_sign = pki_->self_signed("ca-nosign", {KeyKind::Ec}, "/CN=NoSign",
                                      {"basicConstraints=critical,CA:TRUE", "keyUsage=critical,cRLSign"});
  auto ca_no_ku = pki_->self_signed("ca-noku", {KeyKind::Rsa}, "/CN=NoKU", {"basicConstraints=critical,CA:TRUE"});
  ASSERT_TRUE(ee_plain && ee_false && ca_no_sign && ca_no_ku);

  auto store = fresh_store();
  struct Case {
    std::string param;
    std::string error;  // empty: accepted
  };
  // An absent key usage extension does not restrict the key, so the last certificate is accepted,
  // while one that is present without keyCertSign is refused. The size row is one byte over the
  // limit after decoding, 262145 bytes, since the limit applies to the certificate and not to its
  // Base64 text. The final row has six symbols and one "=", where two are needed to fill the group
  // of four, and the decoder's error comes through unchanged.
  const Case cases[] = {
      {b64(read_text(ee_plain->cert)), kNotCaText},
      {b64(read_text(ee_false->cert)), kNotCaText},
      {b64(read_text(leaf_->cert)), kNotCaText},
      {b64(read_text(ca_no_sign->cert)), "CA certificate cannot sign certificates"},
      {b64(read_text(ca_no_ku->cert)), ""},
      {b64(std::string(MAX_CERTIFICATE_SIZE + 1, 'A')), "Certificate is too large"},
      {"QUJDRA=", "Invalid padding"},
  };
  for (const Case& c : cases) {
    auto result = trust_import_method(*store, base::Json{{kCertificate, c.param}});
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error().message;
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, c.error);
    }
  }
  // Exactly the limit passes the size test and fails in parsing instead.
  auto at_limit = trust_import_method(*store, base::Json{{kCertificate, b64(std::string(MAX_CERTIFICATE_SIZE, 'A'))}});
  ASSERT_FALSE(at_limit);
  EXPECT_NE(at_limit.error().message, "Certificate is too large");
  // OpenSSL keeps its errors in a queue per thread. Clearing it here keeps what the failed parses
  // may have left from being taken for the error of a later call.
  ERR_clear_error();

  // An object without the key, a value of the wrong type and parameters that are no object must
  // all give the same plain answer.
  for (const base::Json& params : {base::Json::object(), base::Json{{kCertificate, 5}}, base::Json(nullptr)}) {
    auto missing = trust_import_method(*store, params);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Missing certificate");
  }
}

TEST_F(TrustTest, FullStoreRefusesNewAnchorsButAnswersKnownOnes) {
  auto der = Pki::der(*root_);
  ASSERT_TRUE(der);
  TrustConfig full;
  // Runs for i from 0 to 254 and adds 255 fillers. The real root added afterwards makes 256,
  // exactly the limit. The fillers' PEM is not a certificate, so importing must not depend on
  // reading the anchors already held.
  for (std::size_t i = 0; i + 1 < MAX_TRUST_ANCHORS; ++i) {
    full.anchors.push_back(Anchor{std::string(63, '0') + std::to_string(i % 10), "CN=x", "bad", 1});
  }
  full.anchors.push_back(Anchor{base::sha256_hex(*der), "CN=root", read_text(root_->cert), 1});
  // Built directly in memory, without loading or saving, so its revision is the default 1.
  TrustStore store(state_ / kTrustStoreFileName, full);

  auto known = import_trust_anchor(store, byte_view(read_text(root_->cert)));
  ASSERT_TRUE(known) << known.error().message;
  // The known certificate must be looked up before the limit is tested. In the other order a full
  // store would refuse a certificate it already trusts. Revision 1 shows that nothing was saved.
  EXPECT_EQ(known->revision, 1u);
  auto fresh = import_trust_anchor(store, byte_view(read_text(intermediate_->cert)));
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().message, "Too many trust anchors");
}

TEST_F(TrustTest, RemoveAndConfigureAlwaysSave) {
  auto store = fresh_store();
  auto imported = import_trust_anchor(*store, byte_view(read_text(root_->cert)));
  ASSERT_TRUE(imported);
  std::string upper = imported->anchors[0].fingerprint;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // None of these equals the stored text: an unknown value, the same digits in upper case, and the
  // right one after a space. The comparison is exact, with no folding or trimming, and a removal
  // that matches nothing still succeeds and saves.
  for (const std::string& fingerprint : {std::string(64, 'f'), upper, std::string(" ") + imported->anchors[0].fingerprint}) {
    auto removed = trust_remove_method(*store, base::Json{{"fingerprint", fingerprint}});
    ASSERT_TRUE(removed) << removed.error().message;
    EXPECT_EQ((*removed)["anchors"].size(), 1u);
  }
  auto removed = trust_remove_method(*store, base::Json{{"fingerprint", imported->anchors[0].fingerprint}});
  ASSERT_TRUE(removed);
  EXPECT_EQ((*removed)["anchors"].size(), 0u);
  // The import gave 2, the three removals without a match gave 3, 4 and 5, and this one gives 6.
  EXPECT_EQ((*removed)["revision"], 6u);

  auto missing = trust_remove_method(*store, base::Json{{"fingerprint", nullptr}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Missing fingerprint");

  struct Case {
    base::Json params;
    std::string error;
  };
  // A switch must be a real JSON boolean, so "true", 1 and null count as missing. When several are
  // absent, as with the array, the first in the order systemRoots, onlineRevocation,
  // requireRevocation is named.
  const Case cases[] = {
      {base::Json{{"systemRoots", "true"}, {"onlineRevocation", true}, {"requireRevocation", true}}, "Missing systemRoots"},
      {base::Json{{"systemRoots", 1}, {"onlineRevocation", true}, {"requireRevocation", true}}, "Missing systemRoots"},
      {base::Json{{"systemRoots", true}, {"requireRevocation", true}}, "Missing onlineRevocation"},
      {base::Json{{"systemRoots", true}, {"onlineRevocation", false}, {"requireRevocation", nullptr}}, "Missing requireRevocation"},
      {base::Json::array(), "Missing systemRoots"},
  };
  for (const Case& c : cases) {
    auto result = trust_configure_method(*store, c.params);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.error);
  }
  const base::Json same{{"systemRoots", true}, {"onlineRevocation", false}, {"requireRevocation", true}};
  auto first = trust_configure_method(*store, same);
  auto second = trust_configure_method(*store, same);
  ASSERT_TRUE(first && second);
  // The refused calls above did not save, so the count goes on from 6. The second call changes no
  // value and still raises the revision to 8.
  EXPECT_EQ((*first)["revision"], 7u);
  EXPECT_EQ((*second)["revision"], 8u);
  EXPECT_EQ((*second)["onlineRevocation"], false);
}

TEST_F(TrustTest, OfTwoChangesFromOneRevisionTheFirstWins) {
  auto store = fresh_store();
  // Both copies carry revision 1, like two requests that read the configuration before either has
  // saved.
  auto a = trust_snapshot(*store);
  auto b = trust_snapshot(*store);
  ASSERT_TRUE(a && b);
  a->systemRoots = false;
  b->requireRevocation = false;
  // The copy's revision 1 is still current, so the save is accepted and the revision becomes 2.
  // The second copy still says 1, no longer matches and is refused. Without this check its save
  // would silently turn systemRoots on again, because a save writes the whole configuration.
  auto saved = save_trust_store(*store, *a);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->revision, 2u);
  auto lost = save_trust_store(*store, *b);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message, kTrustChangedText);
  auto on_disk = read_trust_config(read_text(state_ / kTrustStoreFileName));
  ASSERT_TRUE(on_disk);
  // The file must hold the first change alone. A merge of the two would show requireRevocation as
  // false.
  EXPECT_EQ(on_disk->revision, 2u);
  EXPECT_FALSE(on_disk->systemRoots);
  EXPECT_TRUE(on_disk->requireRevocation);

  // Many concurrent changes: each either saves with a fresh revision or is told to retry.
  std::vector<std::thread> threads;
  // Atomic because several threads may add to it at the same moment.
  std::atomic<int> saves{0};
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop changes it while the threads run. The store
    // and the counter are captured by reference, which holds because all threads are joined before
    // the test ends.
    threads.emplace_back([&, i] {
      if (configure_trust(*store, i % 2 == 0, true, true)) ++saves;
    });
  }
  // Every thread must have finished before the snapshot and the counter are read, or the two could
  // disagree.
  for (auto& t : threads) t.join();
  auto now = trust_snapshot(*store);
  ASSERT_TRUE(now);
  // Each success adds exactly one to the revision and each refusal adds nothing. With 5 successful
  // saves, for example, the revision is 7. A lost update would leave it lower than the sum.
  EXPECT_EQ(now->revision, 2u + static_cast<std::uint64_t>(saves.load()));
}

TEST_F(TrustTest, FailedSaveKeepsFileAndMemory) {
  auto store = fresh_store();
  ASSERT_TRUE(configure_trust(*store, true, false, true));
  const std::string before = read_text(state_ / kTrustStoreFileName);
  // The rename cannot replace a folder: the write fails at its last step.
  ASSERT_TRUE(fs::remove(state_ / kTrustStoreFileName));
  // Puts a folder that is not empty under the file's name. The temporary file can still be written
  // beside it, so the failure comes from the rename and the clean-up after it is tested too.
  fs::create_directories(state_ / kTrustStoreFileName / "blocker");
  auto failed = configure_trust(*store, false, false, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Is a directory (os error 21)");
  auto now = trust_snapshot(*store);
  ASSERT_TRUE(now);
  // Memory may take the new configuration only once the file has been replaced, so it still has
  // revision 2 from the first save.
  EXPECT_EQ(now->revision, 2u);
  EXPECT_TRUE(now->systemRoots);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(state_.path())) ++entries;
  // The one entry is the blocking folder itself.
  EXPECT_EQ(entries, 1u);  // no temporary file left

  // A bare file name has no parent folder, so there is nowhere to put the temporary file and the
  // save must fail with its own message.
  TrustStore nowhere("document-trust.json", TrustConfig{});
  auto no_dir = configure_trust(nowhere, true, true, true);
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().message, "Missing state directory");
  (void)before;
}

// The rename has replaced the file and only the folder flush fails (a folder this user may
// write and enter but not read): the change has happened, so memory must take it too.
TEST(TrustStoreFolderFlush, AFailedFlushAfterTheRenameKeepsMemoryWithTheFile) {
  // Root reads any folder, so root has to be somebody else for this.
  if (::geteuid() == 0) {
    // The test depends on permission bits, which do not bind root. When running as root and unable
    // to change to another user, it cannot prove anything and is skipped with the reason.
    if (auto why = base::testing::cannot_act_as_another_user(); !why.empty()) GTEST_SKIP() << why;
  }
  // Opened to all users below, because the child may run as a different user and has to create its
  // state folder in here.
  TempDir parent;
  ::chmod(parent.path().c_str(), 0777);
  // Runs in a child process, so the change of user does not touch the other tests. The first
  // configure call gives revision 2. Mode 0300 then allows entering and writing the folder but not
  // reading it: the rename works, while opening the folder to flush it fails. The second call must
  // still succeed with revision 3, in memory and on disk, and report the flush on standard error.
  EXPECT_EXIT(
      {
        // Root reads any folder: be somebody else for the rest of this child.
        if (::geteuid() == 0 && (::setgid(base::testing::kOtherUser) != 0 || ::setuid(base::testing::kOtherUser) != 0)) {
          // The group is changed before the user, because after giving up root the process could
          // no longer change its group. Each exit code from 3 to 8 marks a different failed step,
          // and _Exit skips destructors, so the child does not delete the folder that its parent
          // process still uses.
          std::_Exit(3);
        }
        const fs::path state = parent / "state";
        if (::mkdir(state.c_str(), 0700) != 0) std::_Exit(4);
        auto store = load_trust_store(state);
        if (!store || !configure_trust(**store, true, true, true)) std::_Exit(5);
        ::chmod(state.c_str(), 0300);
        auto saved = configure_trust(**store, false, false, false);
        auto now = trust_snapshot(**store);
        ::chmod(state.c_str(), 0700);
        auto on_disk = read_trust_config(read_text(state / kTrustStoreFileName));
        if (!saved || saved->revision != 3) std::_Exit(6);
        if (!now || now->revision != 3 || now->systemRoots) std::_Exit(7);
        if (!on_disk || on_disk->revision != 3) std::_Exit(8);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "tarnwell-ofd-service: trust store saved, but cannot open folder");
}

TEST_F(TrustTest, StartRemovesTheTemporaryCopiesOfKilledSaves) {
  // Writes with plain stdio calls, since the names matter here and the library's atomic write
  // would bring in temporary names of its own.
  const auto put = [&](const std::string& name) {
    std::FILE* f = std::fopen((state_ / name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("{}", f);
    std::fclose(f);
  };
  // Exactly the prefix and 16 hexadecimal digits, the form of a save's temporary file. The next
  // two names must survive: one only begins with that form and the other has nothing to do with
  // it.
  put(".tmp0123456789abcdef");
  put(".tmp0123456789abcdef.keep");
  put("notes.txt");
  // The clean-up is part of loading, so the files above have to exist before this line.
  auto store = fresh_store();
  EXPECT_FALSE(fs::exists(state_ / ".tmp0123456789abcdef"));
  EXPECT_TRUE(fs::exists(state_ / ".tmp0123456789abcdef.keep"));
  EXPECT_TRUE(fs::exists(state_ / "notes.txt"));
}

TEST_F(TrustTest, SaveCreatesMissingStateFolders) {
  // Neither folder exists yet. Loading treats that like a missing file, and the first save has to
  // create both levels.
  auto store = load_trust_store(state_ / "a" / "b");
  ASSERT_TRUE(store);
  ASSERT_TRUE(configure_trust(**store, true, true, true));
  EXPECT_TRUE(fs::is_regular_file(state_ / "a" / "b" / kTrustStoreFileName));
}

// A save into a folder mounted read-only (a private mount namespace of a child run of this
// same test) fails and leaves the file and the configuration in memory at the old revision.
TEST(TrustStoreReadOnly, FailedSaveLeavesTheOldRevision) {
  // Must equal the suite and test name above, because the child run uses it as its filter. After a
  // rename of the test the child would match nothing, and the check for one passed test would
  // fail.
  const std::string test_name = "TrustStoreReadOnly.FailedSaveLeavesTheOldRevision";
  // The variable is set only for the child run. It selects this branch, which returns at its end,
  // so the child never starts another child.
  if (const char* child_dir = std::getenv("TARNWELL_TRUST_READ_ONLY_DIR")) {
    auto store = load_trust_store(child_dir);
    ASSERT_TRUE(store) << store.error().message;
    auto failed = configure_trust(**store, false, false, false);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message.find("Read-only file system"), std::string::npos) << failed.error().message;
    auto now = trust_snapshot(**store);
    ASSERT_TRUE(now);
    // The parent run saved once before the folder became read-only, so the child loads revision 2.
    // The failed save must leave memory there, with systemRoots still on.
    EXPECT_EQ(now->revision, 2u);
    EXPECT_TRUE(now->systemRoots);
    return;
  }
  const std::string unshare = "/usr/bin/unshare";
  // Tries a private mount namespace with a mount of each useful kind before relying on one.
  // Containers and ordinary users often may not mount, and then the test is skipped. Private
  // propagation keeps the mounts from reaching the rest of the system.
  base::SpawnOptions probe;
  probe.argv = {unshare, "-m", "--propagation", "private", "/bin/sh", "-c", "mount --bind -o ro / /mnt 2>/dev/null || mount -t tmpfs none /mnt"};
  auto probed = base::run_capture(probe, std::nullopt, std::chrono::seconds(30));
  if (!probed || !probed->status.success()) GTEST_SKIP() << "no private mount namespaces here";

  TempDir state;
  auto store = load_trust_store(state.path());
  ASSERT_TRUE(store);
  ASSERT_TRUE(configure_trust(**store, true, true, true));
  const std::string before = read_text(state / kTrustStoreFileName);

  base::SpawnOptions child;
  // The arguments after the script become $0, $1 and $2: the state folder, this test program and
  // the filter. The folder is mounted over itself read-only, and exec then replaces the shell, so
  // the exit status is that of the test program. The /proc link is resolved here, because in the
  // child it would name another program.
  child.argv = {unshare, "-m", "--propagation", "private", "/bin/sh", "-c",
                "mount --bind -o ro \"$0\" \"$0\" && exec \"$1\" --gtest_filter=\"$2\"", state.path().string(),
                fs::read_symlink("/proc/self/exe").string(), test_name};
  // The child gets the present environment plus the one variable that selects its branch.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back("TARNWELL_TRUST_READ_ONLY_DIR=" + state.path().string());
  child.env = env;
  auto run = base::run_capture(child, std::nullopt, std::chrono::seconds(120));
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_TRUE(run->status.success()) << run->out << run->err;
  // A successful exit is not enough, as a run that matched no test or skipped it also exits with
  // success. This text appears only when the one test really passed.
  EXPECT_NE(run->out.find("[  PASSED  ] 1 test"), std::string::npos) << run->out;
  // Read again by the parent, outside the child's mounts, so it compares what is really stored.
  EXPECT_EQ(read_text(state / kTrustStoreFileName), before);
  auto reread = read_trust_config(before);
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->revision, 2u);
}

// ---- Base64 ----

TEST(TrustBase64, WhiteSpaceAndStrictness) {
  struct Case {
    std::string text;
    std::string expected;  // decoded bytes, or "!" + error text
  };
  // Offsets count after white space is removed: in "QU JD-A==" the "-" is at 4, not 5. The unused
  // low bits of the last symbol must be zero. In "QUJDRB==" the B is 1, binary 000001, and its
  // last four bits are not all zero, so it is refused, while A, which is 0, passes. In "QUJDREV="
  // the V is 21, binary 010101, and ends in 01, while U, 20, ends in 00. Five symbols fail by
  // length, since one left over holds only six bits. The symbol 195 is the first UTF-8 byte of
  // "é".
  const Case cases[] = {
      {"QUJDRA==", "ABCD"},
      {"QUJD\r\nRA==\r\n", "ABCD"},
      {"\xE3\x80\x80QU\xE3\x80\x80JDRA==\xE2\x80\xA8", "ABCD"},  // ideographic space, line separator
      {" \t\x0BQUJDREU=\xC2\xA0", "ABCDE"},
      {"", ""},
      {"QUJDRA=", "!Invalid padding"},
      {"QUJDRA", "!Invalid padding"},
      {"QUJDREU", "!Invalid padding"},
      {"QUJDRA===", "!Invalid symbol 61, offset 8."},
      {"QUJD=", "!Invalid symbol 61, offset 4."},
      {"QQ==QQ==", "!Invalid symbol 61, offset 2."},
      {"QUJ*RA==", "!Invalid symbol 42, offset 3."},
      {"QU JD-A==", "!Invalid symbol 45, offset 4."},
      {"QUJDR", "!Invalid input length: 5"},
      {"QUJDRB==", "!Invalid last symbol 66, offset 5."},
      {"QUJDREV=", "!Invalid last symbol 86, offset 6."},
      {"QUJD\xC3\xA9", "!Invalid symbol 195, offset 4."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = decode_base64(c.text);
    // "!" marks an expected error and is cut off before the comparison. None of the decoded texts
    // in the table begins with it.
    if (c.expected.starts_with("!")) {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().message, c.expected.substr(1));
    } else {
      ASSERT_TRUE(decoded) << decoded.error().message;
      EXPECT_EQ(std::string(decoded->begin(), decoded->end()), c.expected);
    }
  }
}

// ---- chains, usage, inspection ----

TEST_F(TrustTest, Sm2ChainVerifiesAgainstAnAnchor) {
  TrustConfig config;
  config.systemRoots = false;
  // Only the PEM is filled in. The other fields are for display and lookup, and building the store
  // must not need them.
  config.anchors.push_back(Anchor{"", "", read_text(root_->cert), 0});
  auto store = build_certificate_store(config);
  ASSERT_TRUE(store) << store.error().message;

  // The leaf as a raw DER object without the SM2 identity: the chain check attaches it.
  auto der = Pki::der(*leaf_);
  ASSERT_TRUE(der);
  // d2i_X509 moves the pointer it is given past the bytes it has read, so it gets a copy and not
  // the buffer's own pointer.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
  Certificate raw_leaf = adopt_certificate(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
  ASSERT_TRUE(raw_leaf);
  // Confirms the starting condition. If the identity were already there, a valid result would not
  // show that the chain check attaches it.
  ASSERT_EQ(X509_get0_distinguishing_id(raw_leaf.get()), nullptr);

  auto verified = verify_certificate_chain(raw_leaf.get(), {load(*intermediate_)}, store->get());
  ASSERT_TRUE(verified) << verified.error().message;
  EXPECT_TRUE(verified->valid) << verified->detail.value_or("");
  EXPECT_FALSE(verified->detail);
  // Leaf, intermediate and root, in that order, so index 2 below is the root. It comes from the
  // store, as only the intermediate was supplied.
  ASSERT_EQ(verified->chain.size(), 3u);
  EXPECT_EQ(certificate_subject_text(verified->chain[0].get()), "C=CN, CN=签名者, emailAddress=signer@example.cn");
  EXPECT_EQ(certificate_subject_text(verified->chain[2].get()), "C=CN, O=测试机构, CN=测试根证书");

  // Without the intermediate the path stops at the leaf.
  auto partial = verify_certificate_chain(load(*leaf_).get(), {}, store->get());
  ASSERT_TRUE(partial);
  EXPECT_FALSE(partial->valid);
  // A path that cannot be finished is still a successful call with `valid` false. The chain holds
  // what was found, here the leaf alone.
  EXPECT_EQ(partial->detail, "unable to get local issuer certificate");
  EXPECT_EQ(partial->chain.size(), 1u);
}

TEST_F(TrustTest, ChainsNeedASelfSignedRootOfTheStore) {
  // System roots off and no anchors: a valid path cannot be built.
  TrustConfig config;
  config.systemRoots = false;
  const ChainVerification none = verify_leaf(config);
  EXPECT_FALSE(none.valid);
  EXPECT_EQ(none.detail, "unable to get local issuer certificate");
  // The leaf and the supplied intermediate are kept, and the path stops where the root is missing.
  // A supplied certificate helps to build the path but never makes it valid.
  EXPECT_EQ(none.chain.size(), 2u);

  // An intermediate CA as the only anchor does not make its subordinates valid.
  config.anchors.push_back(Anchor{"", "", read_text(intermediate_->cert), 0});
  auto inter_only = build_certificate_store(config);
  ASSERT_TRUE(inter_only);
  // Nothing is supplied, so the intermediate can come only from the store. Being an anchor does
  // not let the path end there, because it is not self-signed.
  auto still_none = verify_certificate_chain(load(*leaf_).get(), {}, inter_only->get());
  ASSERT_TRUE(still_none);
  EXPECT_FALSE(still_none->valid);

  // A self-signed anchor whose signature is damaged fails the paths ending in it.
  auto der = Pki::der(*root_);
  ASSERT_TRUE(der);
  // The signature is the last element of a certificate's DER, so changing the lowest bit of the
  // last byte damages the signature and leaves the structure readable.
  der->back() ^= 0x01;
  auto bad_root = parse_certificate(byte_view(*der));
  ASSERT_TRUE(bad_root);
  auto bad_pem = certificate_pem(bad_root->get());
  ASSERT_TRUE(bad_pem);
  config.anchors = {Anchor{"", "", *bad_pem, 0}};
  // The root's name and key are intact, so the intermediate's signature still fits. The refusal
  // has to come from checking the root's own signature, which OpenSSL does not do for a
  // self-signed root unless it is told to.
  EXPECT_FALSE(verify_leaf(config).valid);

  // A damaged anchor fails the whole build.
  config.anchors = {Anchor{"", "", "not a certificate", 0}};
  // An unreadable anchor must be an error. Leaving it out would quietly verify against a smaller
  // list than the one configured.
  auto broken = build_certificate_store(config);
  ASSERT_FALSE(broken);
  EXPECT_FALSE(broken.error().message.empty());
}

TEST_F(TrustTest, SystemRootsComeFromSslCertFileWhenSet) {
  TrustConfig config;  // systemRoots on, no anchors
  // Unset for the whole test, so that a folder named in the environment cannot supply roots of its
  // own.
  ScopedEnv dir("SSL_CERT_DIR", std::nullopt);
  {
    ScopedEnv file("SSL_CERT_FILE", root_->cert.string());
    const ChainVerification verified = verify_leaf(config);
    EXPECT_TRUE(verified.valid) << verified.detail.value_or("");
  }
  {
    // Another file: the root is nowhere.
    ScopedEnv file("SSL_CERT_FILE", intermediate_->key.string());
    // The file named here holds a private key and no certificate, so it adds no root that the path
    // could end in.
    EXPECT_FALSE(verify_leaf(config).valid);
  }
  {
    // With systemRoots off the variable does not matter.
    ScopedEnv file("SSL_CERT_FILE", root_->cert.string());
    config.systemRoots = false;
    // The same file made the path valid in the first block, so the switch alone makes the
    // difference.
    EXPECT_FALSE(verify_leaf(config).valid);
  }
}

TEST_F(TrustTest, MixedAlgorithmChainsVerify) {
  auto ec_root = pki_->self_signed("ec-root", {KeyKind::Ec}, "/CN=EC Root");
  ASSERT_TRUE(ec_root);
  // The leaf has an RSA key, but its signature is made with the issuer's EC key. The key kind of a
  // certificate and the algorithm that signed it are independent, and the SM2 leaf below is the
  // same case.
  auto rsa_leaf = pki_->issue("rsa-leaf", {KeyKind::Rsa}, "/CN=RSA Leaf", *ec_root);
  ASSERT_TRUE(rsa_leaf);
  auto sm2_leaf = pki_->issue("sm2-under-ec", {KeyKind::Sm2}, "/CN=SM2 under EC", *ec_root);
  ASSERT_TRUE(sm2_leaf);
  TrustConfig config;
  config.systemRoots = false;
  config.anchors.push_back(Anchor{"", "", read_text(ec_root->cert), 0});
  auto store = build_certificate_store(config);
  ASSERT_TRUE(store);
  // Both leaves are checked against one store, with no intermediates, because the root issued them
  // directly.
  for (const Issued* leaf : {&*rsa_leaf, &*sm2_leaf}) {
    auto verified = verify_certificate_chain(load(*leaf).get(), {}, store->get());
    ASSERT_TRUE(verified);
    EXPECT_TRUE(verified->valid) << verified->detail.value_or("");
  }
}

TEST_F(TrustTest, CertificateUsageForSignersAndTimeStampAuthorities) {
  struct Case {
    std::vector<std::string> extensions;
    std::string signer;  // expected answer for each role, empty: may sign
    std::string tsa;
  };
  const std::string kEku = "Certificate extended key usage does not permit this signature purpose";
  const std::string kKu = "Certificate key usage does not permit signatures";
  const std::string kNoTs = "Timestamp signer lacks the timeStamping EKU";
  // Key usage is checked first: the last row has timeStamping and still fails for both roles, as
  // keyCertSign does not permit signatures. An absent extended key usage lets a signer pass, but a
  // time stamp authority must have timeStamping. For a signer one suitable purpose in the list is
  // enough, and anyExtendedKeyUsage counts, though not for the authority. 1.3.6.1.5.5.7.3.36 is
  // the document signing purpose.
  const Case cases[] = {
      {{"keyUsage=digitalSignature"}, "", kNoTs},
      {{"keyUsage=nonRepudiation"}, "", kNoTs},
      {{"subjectKeyIdentifier=hash"}, "", kNoTs},
      {{"keyUsage=digitalSignature", "extendedKeyUsage=serverAuth"}, kEku, kEku},
      {{"keyUsage=digitalSignature", "extendedKeyUsage=1.3.6.1.5.5.7.3.36"}, "", kEku},
      {{"extendedKeyUsage=emailProtection,codeSigning,1.3.6.1.5.5.7.3.36"}, "", kEku},
      {{"extendedKeyUsage=anyExtendedKeyUsage"}, "", kEku},
      {{"keyUsage=digitalSignature", "extendedKeyUsage=critical,timeStamping"}, kEku, ""},
      {{"keyUsage=keyCertSign", "extendedKeyUsage=timeStamping"}, kKu, kKu},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The counter gives each certificate its own name, so that one case does not reuse the files
    // of another.
    auto issued = pki_->self_signed("usage" + std::to_string(n++), {KeyKind::Ec}, "/CN=Usage", c.extensions);
    ASSERT_TRUE(issued) << issued.error().message;
    Certificate cert = load(*issued);
    for (auto [role, expected] : {std::pair{CertificateRole::Signer, c.signer},
                                  std::pair{CertificateRole::TimestampAuthority, c.tsa}}) {
      auto answer = check_certificate_usage(cert.get(), role);
      // A permitted use becomes the empty string, so one comparison serves both outcomes.
      EXPECT_EQ(answer ? std::string() : answer.error().message, expected) << ::testing::PrintToString(c.extensions);
    }
  }
  // The purpose may stand anywhere in the list. The next check adds ".1" to it, which must not
  // match, so whole identifiers are compared and not their beginnings.
  EXPECT_TRUE(has_document_signing_eku({"1.3.6.1.5.5.7.3.4", "1.3.6.1.5.5.7.3.36"}));
  EXPECT_FALSE(has_document_signing_eku({"1.3.6.1.5.5.7.3.3", "1.3.6.1.5.5.7.3.36.1"}));
}

TEST_F(TrustTest, InspectDescribesCertificates) {
  auto inspected = trust_inspect_method(base::Json{{kCertificate, b64(read_text(leaf_->cert))}});
  ASSERT_TRUE(inspected) << inspected.error().message;
  const base::Json& view = (*inspected)["certificate"];
  EXPECT_EQ((*inspected)["isCa"], false);
  auto der = Pki::der(*leaf_);
  ASSERT_TRUE(der);
  EXPECT_EQ(view["fingerprint"], base::sha256_hex(*der));
  EXPECT_EQ(view["subject"], "C=CN, CN=签名者, emailAddress=signer@example.cn");
  EXPECT_EQ(view["issuer"], "C=CN, O=测试机构, CN=中级证书");
  EXPECT_EQ(view["pem"], read_text(leaf_->cert));
  // The validity bounds as the openssl command prints them.
  auto dates = testing::run_openssl({"x509", "-in", leaf_->cert.string(), "-noout", "-dates", "-dateopt", "iso_8601"});
  // The date option is not known to every version of the openssl command. Where the command fails,
  // this comparison is left out and the length of validity below is still checked.
  if (dates) {
    const std::string text = *dates;
    struct tm tm {};
    // The first date stands after the first "=" and is the start of validity. It is in UTC, so
    // timegm is used. mktime would shift it by the local time zone.
    ASSERT_NE(strptime(text.substr(text.find('=') + 1).c_str(), "%Y-%m-%d %H:%M:%S", &tm), nullptr);
    EXPECT_EQ(view["validFrom"], static_cast<std::int64_t>(timegm(&tm)));
  }
  // Days of 86400 seconds, so 365 of them make 31536000.
  EXPECT_EQ(view["validUntil"].get<std::int64_t>() - view["validFrom"].get<std::int64_t>(), 365 * 86400);
  EXPECT_EQ(base::json_compact(view).find("{\"fingerprint\":"), 0u);

  auto ca = trust_inspect_method(base::Json{{kCertificate, b64(read_text(root_->cert))}});
  ASSERT_TRUE(ca);
  EXPECT_EQ((*ca)["isCa"], true);

  auto too_large = trust_inspect_method(base::Json{{kCertificate, b64(std::string(MAX_CERTIFICATE_SIZE + 1, 'x'))}});
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message, "Certificate is too large");
  auto at_limit = trust_inspect_method(base::Json{{kCertificate, b64(std::string(MAX_CERTIFICATE_SIZE, 'x'))}});
  ASSERT_FALSE(at_limit);
  // Exactly 262144 bytes pass the size test, and the error then has to come from parsing.
  EXPECT_NE(at_limit.error().message, "Certificate is too large");
  auto missing = trust_inspect_method(base::Json{{"cert", "x"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Missing certificate");
}

TEST_F(TrustTest, IssuerAndSubjectAreRenderedByTheirOwnRules) {
  // Multi-valued RDNs and BMPString values in the issuer.
  Pki bmp(dir_->path());
  // This OpenSSL setting lets the request use BMPString, with two bytes for each character, for
  // text that does not fit the simpler types. The Chinese names below are then not stored as
  // UTF-8.
  bmp.req_lines = {"string_mask = default"};
  auto ca = bmp.self_signed("bmp-ca", {KeyKind::Ec}, "/C=CN/O=机构+OU=部门/CN=Root/emailAddress=ca@example.cn");
  ASSERT_TRUE(ca) << ca.error().message;
  auto leaf = bmp.issue("bmp-leaf", {KeyKind::Ec}, "/CN=Leaf", *ca);
  ASSERT_TRUE(leaf);
  auto view = inspect_certificate(load(*leaf).get());
  ASSERT_TRUE(view) << view.error().message;
  // The issuer is decoded by string type, joins the parts of a multi-valued element with " + " and
  // shortens emailAddress to Email. The subject, checked below, keeps the long name and does none
  // of this, so the two texts for one name can differ.
  EXPECT_EQ(view->issuer, "C=CN, O=机构 + OU=部门, CN=Root, Email=ca@example.cn");
  // The subject reads the raw bytes: a BMPString is not converted, and no " + " appears.
  const std::string subject = certificate_subject_text(load(*ca).get());
  EXPECT_EQ(subject.find(" + "), std::string::npos);
  EXPECT_EQ(subject.find("机构"), std::string::npos);
  EXPECT_NE(subject.find("emailAddress=ca@example.cn"), std::string::npos);
}

// A certificate built with the library: its issuer holds an IA5String that is not UTF-8.
Certificate certificate_with_raw_issuer() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_NAME* issuer = X509_NAME_new();
  // The -1 before the last argument appends the entry and the final 0 starts a new element, so the
  // name gets two separate parts, CN and then the address.
  X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Raw"), -1, -1, 0);
  // 0xFF cannot occur in UTF-8, whatever stands around it.
  const unsigned char bad[] = {'a', 0xFF, 'b'};
  // Giving the string type itself, and not one of the MBSTRING forms, makes OpenSSL store the
  // bytes without converting or checking them. That is how the invalid byte gets in.
  X509_NAME_add_entry_by_NID(issuer, NID_pkcs9_emailAddress, V_ASN1_IA5STRING, bad, sizeof bad, -1, 0);
  X509_set_issuer_name(cert, issuer);
  X509_NAME* subject = X509_NAME_new();
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Subject"), -1, -1, 0);
  X509_set_subject_name(cert, subject);
  X509_set_pubkey(cert, key);
  // Signing comes last because the signature covers the names, dates and key set above.
  X509_sign(cert, key, EVP_sha256());
  // The certificate holds its own copies of both names and its own reference to the key, so these
  // can be released here.
  X509_NAME_free(issuer);
  X509_NAME_free(subject);
  EVP_PKEY_free(key);
  return adopt_certificate(cert);
}

TEST_F(TrustTest, UndecodableIssuerIsReportedInPlaceOfTheName) {
  Certificate cert = certificate_with_raw_issuer();
  auto view = inspect_certificate(cert.get());
  ASSERT_TRUE(view) << view.error().message;
  // A name that cannot be decoded takes the place of the issuer text and does not fail the call,
  // so the other fields still describe the certificate.
  EXPECT_EQ(view->issuer, "<X509Error: Invalid X.509 name>");
  EXPECT_EQ(view->subject, "CN=Subject");
  EXPECT_EQ(view->fingerprint.size(), 64u);
  EXPECT_EQ(view->validUntil - view->validFrom, 86400);
}

}  // namespace
}  // namespace ofd
