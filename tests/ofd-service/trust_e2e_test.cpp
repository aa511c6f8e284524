// The trust methods of tarnwell-ofd-service end to end: the real program over pipes, an SM2
// chain made with the `openssl` command, and the store file on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>

#include "base/atomic_file.hpp"
#include "base/encoding.hpp"
#include "base/test_support.hpp"
#include "packages/ofd-host/native/signatures/test_pki.hpp"
#include "tests/ofd-service/service_client.hpp"

namespace ofd::testing {
namespace {

using base::Json;
using namespace std::chrono_literals;

// The file's name inside the state folder. The tests read it directly, so it must match the name
// the service uses.
constexpr const char* kStoreName = "document-trust.json";
constexpr const char* kUnshare = "/usr/bin/unshare";

// Wall-clock Unix time in whole seconds, the unit in which the service reports `addedAt` and
// `validFrom`.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What `openssl x509 -outform DER | sha256sum` prints for the certificate: its fingerprint.
std::string openssl_fingerprint(const Issued& cert) {
  // The path travels as the shell's $1 instead of being pasted into the script, so spaces or
  // quotes in it do no harm; the extra "sh" fills $0.
  auto run = base::run_capture(
      base::SpawnOptions{.argv = {"/bin/sh", "-c", "openssl x509 -in \"$1\" -outform DER | sha256sum", "sh",
                                  cert.cert.string()}},
      std::nullopt, 60s);
  EXPECT_TRUE(run && run->status.success());
  // sha256sum prints 64 hex digits and then a file name, so only the first 64 characters count. A
  // failed run gives an empty string, after the expectation above has recorded it.
  return run && run->out.size() >= 64 ? run->out.substr(0, 64) : std::string();
}

// The certificate as `openssl x509` writes it in PEM form.
std::string openssl_pem(const Issued& cert) {
  auto pem = run_openssl({"x509", "-in", cert.cert.string()});
  EXPECT_TRUE(pem) << pem.error().message;
  return pem ? *pem : std::string();
}

// Gives each test its own temporary folder with state and input paths below it, on top of the
// certificates of the base class. Two processes started with folders() in one test share the state
// folder, which is how a restart is played through.
class TrustE2E : public Sm2ChainTest {
 protected:
  std::vector<std::string> folders() const {
    return {"--state-dir", state_.string(), "--input-dir", input_.string(), "--resource-dir",
            (tmp_ / "resources").string()};
  }

  // Encodes the certificate file as it stands, so the service receives base64 around PEM text. The
  // import test also sends DER in the same parameter.
  static Json certificate_param(const Issued& cert) {
    return {{"certificate", base::base64_encode(read_text(cert.cert))}};
  }

  // The raw reply line of one request, for checks of its exact text.
  static std::string raw_call(ServiceProcess& service, const std::string& method, const Json& params) {
    // The id is fixed at 1, so the expected replies can be written out as literal text.
    service.send(Json({{"id", 1}, {"method", method}, {"params", params}}).dump() + "\n");
    return service.read_line().value_or("(no reply)");
  }

  // Looks at the top level only. The set makes comparisons independent of the order in which the
  // directory is read.
  std::set<std::string> state_entries() const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(state_)) names.insert(e.path().filename().string());
    return names;
  }

  // Must stay declared before the two paths: members are initialized in declaration order, and
  // both paths are built from it.
  base::testing::TempDir tmp_;
  std::filesystem::path state_ = tmp_ / "state";
  std::filesystem::path input_ = tmp_ / "input";
};

TEST_F(TrustE2E, AFreshStateListsTheDefaultsAndWritesNothing) {
  ServiceProcess service(folders());
  // Comparing the raw line pins the key order as well as the defaults; revision counting starts at
  // 1.
  EXPECT_EQ(raw_call(service, "trust.list", nullptr),
            R"({"id":1,"result":{"anchors":[],"onlineRevocation":true,"requireRevocation":true,)"
            R"("revision":1,"systemRoots":true}})");
  EXPECT_EQ(service.finish().code, 0);
  EXPECT_EQ(service.stderr_text(), "");
  // The service creates "sessions" itself, but listing the defaults must not create a store file.
  EXPECT_EQ(state_entries(), (std::set<std::string>{"sessions"}));
}

// Follows the revision through two processes: the import makes it 2, a repeated import leaves it
// at 2, and in the next process the removal makes it 3 and the configuration 4.
TEST_F(TrustE2E, ImportWritesTheStoreFileThatTheNextStartReads) {
  // The exact second of the import is unknown, so the two clock readings around the call serve as
  // bounds for `addedAt`.
  const std::int64_t before = now_seconds();
  ServiceProcess service(folders());
  const std::string line = raw_call(service, "trust.import", certificate_param(*root_));
  const std::int64_t after = now_seconds();
  // Compact, keys in byte order at every depth, Chinese text not escaped.
  EXPECT_EQ(line, base::json_compact(Json::parse(line)));
  EXPECT_NE(line.find("\"subject\":\"C=CN, O=测试机构, CN=测试根证书\""), std::string::npos) << line;

  const Json config = Json::parse(line)["result"];
  ASSERT_EQ(config["revision"], 2) << line;
  EXPECT_EQ(config["systemRoots"], true);
  // Fatal on purpose: the const access to element 0 below needs an element to be there.
  ASSERT_EQ(config["anchors"].size(), 1u);
  const Json& anchor = config["anchors"][0];
  const std::string fingerprint = anchor["fingerprint"];
  EXPECT_EQ(fingerprint, openssl_fingerprint(*root_));
  EXPECT_EQ(anchor["pem"], openssl_pem(*root_));
  const std::int64_t added = anchor["addedAt"];
  EXPECT_GE(added, before);
  EXPECT_LE(added, after);

  // The file: pretty, declaration order, the PEM's line feeds escaped, no final line feed.
  std::string pem_escaped;
  // In the file each line feed of the PEM is the two characters backslash and n, so the expected
  // text needs the same replacement.
  for (char c : anchor["pem"].get<std::string>()) pem_escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
  // Spelled out by hand to pin the exact bytes. The key order differs from the reply: the file
  // begins with `revision`, while the reply sorts its keys and begins with `anchors`.
  const std::string file_text =
      "{\n  \"revision\": 2,\n  \"systemRoots\": true,\n  \"onlineRevocation\": true,\n"
      "  \"requireRevocation\": true,\n  \"anchors\": [\n    {\n      \"fingerprint\": \"" +
      fingerprint + "\",\n      \"subject\": \"C=CN, O=测试机构, CN=测试根证书\",\n      \"pem\": \"" +
      pem_escaped + "\",\n      \"addedAt\": " + std::to_string(added) + "\n    }\n  ]\n}";
  EXPECT_EQ(read_text(state_ / kStoreName), file_text);

  // The same certificate again, now as DER: the same answer, and nothing is saved.
  auto der = Pki::der(*root_);
  ASSERT_TRUE(der);
  // Equality of the whole result covers `revision` and `addedAt` too, so a certificate already
  // present is recognized across encodings and keeps its first import time.
  EXPECT_EQ(service.call("trust.import", {{"certificate", base::base64_encode(*der)}})["result"], config);
  EXPECT_EQ(read_text(state_ / kStoreName), file_text);
  EXPECT_EQ(service.finish().code, 0);

  // A new process starts from the file; removing and configuring save on top of it.
  ServiceProcess next(folders());
  // The first process has finished by now, so this state can only come from the file.
  EXPECT_EQ(next.call("trust.list")["result"], config);
  Json removed = next.call("trust.remove", {{"fingerprint", fingerprint}})["result"];
  EXPECT_EQ(removed["revision"], 3) << removed.dump();
  EXPECT_EQ(removed["anchors"], Json::array());
  Json configured = next.call("trust.configure", {{"systemRoots", false}, {"onlineRevocation", false},
                                                   {"requireRevocation", true}})["result"];
  EXPECT_EQ(configured, Json::parse(R"({"anchors":[],"onlineRevocation":false,"requireRevocation":true,
                                        "revision":4,"systemRoots":false})"));
  EXPECT_EQ(next.finish().code, 0);
  // An empty list stays on one line as [] even in the pretty form.
  EXPECT_EQ(read_text(state_ / kStoreName),
            "{\n  \"revision\": 4,\n  \"systemRoots\": false,\n  \"onlineRevocation\": false,\n"
            "  \"requireRevocation\": true,\n  \"anchors\": []\n}");
}

// Both refusals, of a leaf certificate and of a parameter with the wrong type, must leave the
// revision at 1 and create no store file.
TEST_F(TrustE2E, AnEndEntityCertificateIsRefused) {
  ServiceProcess service(folders());
  EXPECT_EQ(raw_call(service, "trust.import", certificate_param(*leaf_)),
            R"({"error":"只能将 CA 证书加入信任根；签名者证书不会自动成为信任根","id":1})");
  // A number in place of the string gets the message for a missing parameter.
  EXPECT_EQ(service.call("trust.import", {{"certificate", 5}})["error"], "Missing certificate");
  EXPECT_EQ(service.call("trust.list")["result"]["revision"], 1);
  EXPECT_EQ(service.finish().code, 0);
  EXPECT_FALSE(std::filesystem::exists(state_ / kStoreName));
}

TEST_F(TrustE2E, InspectDescribesACertificateWithAChineseSubject) {
  ServiceProcess service(folders());
  const std::string line = raw_call(service, "trust.inspect", certificate_param(*leaf_));
  // Parsing and writing the line again must give the same text, which holds only if the reply is
  // already compact with its keys in the writer's order.
  EXPECT_EQ(line, base::json_compact(Json::parse(line)));
  EXPECT_NE(line.find("\"subject\":\"C=CN, CN=签名者, emailAddress=signer@example.cn\""), std::string::npos)
      << line;
  const Json result = Json::parse(line)["result"];
  // Fatal, since the lookups below need an object; an error reply has no `result`.
  ASSERT_TRUE(result.is_object()) << line;
  EXPECT_EQ(result["isCa"], false);
  const Json& view = result["certificate"];
  EXPECT_EQ(view["fingerprint"], openssl_fingerprint(*leaf_));
  EXPECT_EQ(view["issuer"], "C=CN, O=测试机构, CN=中级证书");
  EXPECT_EQ(view["pem"], openssl_pem(*leaf_));
  const std::int64_t from = view["validFrom"], until = view["validUntil"];
  // The certificate was made shortly before, so its start may differ from now by an hour at most.
  // The length of the validity period is checked exactly: 365 days of 86400 seconds.
  EXPECT_LE(std::abs(from - now_seconds()), 3600);
  EXPECT_EQ(until - from, 365 * 86400);

  const Json root = service.call("trust.inspect", certificate_param(*root_))["result"];
  EXPECT_EQ(root["isCa"], true);
  EXPECT_EQ(root["certificate"]["subject"], "C=CN, O=测试机构, CN=测试根证书");
  // A self-signed certificate names itself as issuer.
  EXPECT_EQ(root["certificate"]["issuer"], root["certificate"]["subject"]);
  EXPECT_EQ(service.finish().code, 0);
  // Looking changes nothing.
  EXPECT_FALSE(std::filesystem::exists(state_ / kStoreName));
}

// Runs `command` inside a mount namespace of its own in which the folder is mounted read-only;
// `unshare -r` maps the caller to root where it is not root already.
std::vector<std::string> read_only_wrapper(const std::filesystem::path& folder) {
  // Holds only the arguments for unshare; the caller supplies the program and appends the command.
  // Without root the result is: -r -m sh -c SCRIPT sh FOLDER.
  std::vector<std::string> argv{"-m"};
  if (::geteuid() != 0) argv.insert(argv.begin(), "-r");
  // The folder is first bound onto itself so that it is a mount point of its own, which can then
  // be remounted read-only without touching the file system around it. The last "sh" fills $0 and
  // the folder becomes $1; after `shift`, "$@" is just the appended command. Exit status 97 marks
  // a mount that failed.
  for (const char* part :
       {"sh", "-c", "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" || exit 97; shift; exec \"$@\"",
        "sh"}) {
    argv.push_back(part);
  }
  argv.push_back(folder.string());
  return argv;
}

// Saves revision 2 normally, then starts the service again over a read-only state folder, where
// each change must fail and leave both the file and the listed configuration as they were.
TEST_F(TrustE2E, AFailedSaveKeepsTheOldRevisionOnDiskAndInMemory) {
  Json saved;
  {
    // The inner scope ends this process before the next one starts on the same state folder.
    ServiceProcess service(folders());
    saved = service.call("trust.import", certificate_param(*root_))["result"];
    ASSERT_EQ(saved["revision"], 2) << saved.dump();
    ASSERT_EQ(service.finish().code, 0);
  }
  const std::string file_text = read_text(state_ / kStoreName);

  // Runs `true` in the same wrapper first. If that fails, the machine does not permit the mount
  // and the test is skipped, so a missing privilege is not taken for a service error.
  std::vector<std::string> probe = read_only_wrapper(state_);
  probe.insert(probe.end(), {"true"});
  probe.insert(probe.begin(), kUnshare);
  auto probed = base::run_capture(base::SpawnOptions{.argv = probe}, std::nullopt, 60s);
  if (!probed || !probed->status.success()) {
    GTEST_SKIP() << "a read-only bind mount cannot be made here (needs root or user namespaces): "
                 << (probed ? probed->err : probed.error().message);
  }

  std::vector<std::string> args = read_only_wrapper(state_);
  args.push_back(OFD_SERVICE_PROGRAM);
  // The temporary vector lives until the loop ends, so its strings can be moved out.
  for (auto& a : folders()) args.push_back(std::move(a));
  ServiceProcess service(args, kUnshare);
  // Reading must still work: the store written by the first process is loaded from the read-only
  // folder.
  EXPECT_EQ(service.call("trust.list")["result"], saved);
  const Json refused = service.call("trust.import", certificate_param(*intermediate_));
  // The id is 2 because this is the second call on this process.
  EXPECT_EQ(refused, (Json{{"error", "Read-only file system (os error 30)"}, {"id", 2}}));
  EXPECT_EQ(service.call("trust.configure", {{"systemRoots", false}, {"onlineRevocation", false},
                                              {"requireRevocation", false}})["error"],
            "Read-only file system (os error 30)");
  // Asked after both refusals: neither the second certificate nor the changed switches may show up
  // in memory.
  EXPECT_EQ(service.call("trust.list")["result"], saved);
  EXPECT_EQ(service.finish().code, 0) << service.stderr_text();

  EXPECT_EQ(read_text(state_ / kStoreName), file_text);
  // The exact set also shows that the failed saves left no temporary file behind.
  EXPECT_EQ(state_entries(), (std::set<std::string>{kStoreName, "sessions"}));
}

// Each case puts something unusable at the store's path. The service must then exit with status 1
// and an error on stderr, before answering the request that waits on its input.
TEST_F(TrustE2E, AStoreThatCannotBeReadStopsTheStart) {
  struct Case {
    const char* name;
    // Receives the store's path, at which nothing exists yet, in a state folder made anew for the
    // case.
    std::function<void(const std::filesystem::path&)> make;
    std::string error;  // after the prefix; "Invalid trust store: *" matches any reader text
  };
  // The link loop is a link whose target is its own name. The malformed store is valid JSON that
  // lacks one field, and the one with a byte-order mark is complete apart from the three bytes in
  // front.
  std::vector<Case> cases{
      {"a folder", [](const auto& p) { std::filesystem::create_directory(p); }, "Is a directory (os error 21)"},
      {"a link loop", [](const auto& p) { std::filesystem::create_symlink(p.filename(), p); },
       "Too many levels of symbolic links (os error 40)"},
      {"a link to a folder",
       [this](const auto& p) {
         // Lies outside the state folder, so the cleanup between cases removes the link but not
         // this folder.
         std::filesystem::create_directory(tmp_ / "elsewhere");
         std::filesystem::create_symlink(tmp_ / "elsewhere", p);
       },
       "Is a directory (os error 21)"},
      {"malformed",
       [](const auto& p) {
         ASSERT_TRUE(base::atomic_write_file(p, R"({"revision":1,"systemRoots":true,"onlineRevocation":true,"anchors":[]})"));
       },
       "Invalid trust store: missing field `requireRevocation`"},
      {"a byte-order mark",
       [](const auto& p) {
         ASSERT_TRUE(base::atomic_write_file(
             p, "\xEF\xBB\xBF{\"revision\":1,\"systemRoots\":true,\"onlineRevocation\":true,"
                "\"requireRevocation\":true,\"anchors\":[]}"));
       },
       "Invalid trust store: *"},
  };
  if (::geteuid() != 0) {
    // Root reads whatever the mode says.
    cases.push_back({"no read permission",
                     [](const auto& p) {
                       ASSERT_TRUE(base::atomic_write_file(p, "{}"));
                       ::chmod(p.c_str(), 0);
                     },
                     "Permission denied (os error 13)"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left; remove_all deletes a symbolic link itself and does not
    // follow it.
    std::filesystem::remove_all(state_);
    std::filesystem::create_directories(state_);
    const auto store = state_ / kStoreName;
    c.make(store);
    auto run = run_service(folders(), "{\"id\":1,\"method\":\"trust.list\"}\n");
    EXPECT_EQ(run.status.code, 1);
    // Empty output shows that the waiting trust.list request got no reply, not even one with the
    // defaults.
    EXPECT_EQ(run.out, "");
    const std::string prefix = "tarnwell-ofd-service: ";
    if (c.error.ends_with("*")) {
      // Drops the star and compares the start only: "Invalid trust store: *" accepts any text
      // after "Invalid trust store: ".
      EXPECT_TRUE(run.err.starts_with(prefix + c.error.substr(0, c.error.size() - 1))) << run.err;
    } else {
      EXPECT_EQ(run.err, prefix + c.error + "\n");
    }
    // Whatever stands there is left as it was: nothing replaced it with an empty store.
    std::error_code ec;
    // symlink_status looks at the link itself, so the link loop counts as present; a check that
    // follows links would fail on it.
    EXPECT_TRUE(std::filesystem::symlink_status(store, ec).type() != std::filesystem::file_type::not_found);
    // False for the folders and links, which leaves the size check to the cases that wrote a file.
    // Reading the size needs no read permission on the file, so it works with mode 0 too.
    if (std::filesystem::is_regular_file(store, ec)) {
      EXPECT_GT(std::filesystem::file_size(store), 0u);
    }
  }
}

}  // namespace
}  // namespace ofd::testing
