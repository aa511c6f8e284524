// tarnwell-ofd-service end to end: the real program over pipes, real fixtures, and Debian's
// ffmpeg/ffprobe copied beside a copy of the service.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "base/encoding.hpp"
#include "base/test_support.hpp"
#include "tests/ofd-service/service_client.hpp"
#include "tests/ofd-service/support/zip_writer.hpp"

namespace ofd::testing {
namespace {

using base::Json;
using namespace std::chrono_literals;

class ServiceE2E : public ::testing::Test {
 protected:
  std::vector<std::string> folders() {
    return {"--state-dir", state_.string(), "--input-dir", input_.string(), "--resource-dir",
            (dir_ / "resources").string()};
  }

  std::string put(const std::filesystem::path& source) {
    const std::string id = base::hex_lower(*base::random_bytes(24));
    std::filesystem::create_directories(input_);
    std::filesystem::copy_file(source, input_ / id);
    return id;
  }

  std::string put_bytes(std::string_view bytes) {
    const std::string id = base::hex_lower(*base::random_bytes(24));
    std::filesystem::create_directories(input_);
    write_file(input_ / id, bytes);
    return id;
  }

  static Json document_upload(const std::string& id) {
    return {{"inputId", id}, {"meta", {{"kind", "document"}, {"name", "报告.ofd"}}}};
  }

  base::testing::TempDir dir_;
  std::filesystem::path state_ = dir_ / "state";
  std::filesystem::path input_ = dir_ / "input";
};

TEST_F(ServiceE2E, CommandLine) {
  auto version = run_service({"--version"}, "");
  EXPECT_EQ(version.out, "tarnwell-ofd-service 0.1.0\n");
  EXPECT_EQ(version.status.code, 0);

  struct Case {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{}, "tarnwell-ofd-service: Missing --state-dir\n"},
      {{"--state-dir", state_.string(), "--version"}, "tarnwell-ofd-service: Missing --input-dir\n"},
      {{"--input-dir", input_.string(), "--state-dir"}, "tarnwell-ofd-service: Missing --state-dir\n"},
      {{"--state-dir", state_.string(), "--input-dir"}, "tarnwell-ofd-service: Missing --input-dir\n"},
  };
  for (const auto& c : cases) {
    auto run = run_service(c.args, "");
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.status.code, 1);
  }
  EXPECT_FALSE(std::filesystem::exists(state_));

  // A value that looks like an option is still the value, and the first match counts: here
  // both folders are "--input-dir", relative to the current folder.
  auto odd = run_service({"--state-dir", "--input-dir", "--input-dir", "in"}, "", dir_.path());
  EXPECT_EQ(odd.status.code, 0) << odd.err;
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "--input-dir" / "sessions"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "in"));
}

TEST_F(ServiceE2E, RepliesEchoIdsAndKeepServing) {
  ServiceProcess service(folders());
  service.send("{\"id\":\"a\",\"method\":\"nope\"}\n"
               "[1,2]\n"
               "{\"id\":{\"k\":[1]},\"method\":5}\n"
               "{\"method\":\"Capabilities\"}\r\n"
               "{\"id\":8,\"id\":9,\"method\":\"a\",\"method\":\"b\"}\n"
               "{\"id\":7,\"method\":\"job.cancel\",\"params\":{\"jobId\":\"j\"}}\n");
  // Replies leave as requests finish; compare them as a set of lines.
  std::vector<std::string> lines;
  for (int i = 0; i < 6; ++i) lines.push_back(service.read_line().value_or("(none)"));
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "{\"error\":\"Unknown document service operation: \",\"id\":null}",
                       "{\"error\":\"Unknown document service operation: \",\"id\":{\"k\":[1]}}",
                       "{\"error\":\"Unknown document service operation: Capabilities\",\"id\":null}",
                       "{\"error\":\"Unknown document service operation: b\",\"id\":9}",
                       "{\"error\":\"Unknown document service operation: nope\",\"id\":\"a\"}",
                       "{\"id\":7,\"result\":{\"cancelled\":true}}",
                   }));
  EXPECT_EQ(service.finish().code, 0);
  EXPECT_EQ(service.stderr_text(), "");
}

TEST_F(ServiceE2E, RequestLineLimit) {
  const std::string head = "{\"id\":1,\"method\":\"x\"}";
  const std::string at_limit = head + std::string(2097152 - head.size() - 1, ' ') + "\n";
  {
    ServiceProcess service(folders());
    service.send(at_limit);
    EXPECT_EQ(service.read_line(), "{\"error\":\"Unknown document service operation: x\",\"id\":1}");
    EXPECT_EQ(service.finish().code, 0);
  }

  auto over = run_service(folders(), " " + at_limit);
  EXPECT_EQ(over.err, "tarnwell-ofd-service: RPC request is too large\n");
  EXPECT_EQ(over.out, "");
  EXPECT_EQ(over.status.code, 1);

  auto empty = run_service(folders(), "\n");
  EXPECT_EQ(empty.status.code, 1);
  EXPECT_EQ(empty.err.rfind("tarnwell-ofd-service: ", 0), 0u);
  EXPECT_GT(empty.err.size(), std::string("tarnwell-ofd-service: \n").size());
  EXPECT_EQ(empty.out, "");
}

TEST_F(ServiceE2E, DocumentSessionLifecycle) {
  ServiceProcess service(folders());
  const std::string id = put(fixture("basic"));
  Json info = service.call("upload.accept", document_upload(id));
  ASSERT_TRUE(info.contains("result")) << info.dump();
  const Json& result = info["result"];
  EXPECT_EQ(result["name"], "报告.ofd");
  EXPECT_EQ(result["documents"].size(), 1u);
  EXPECT_EQ(result["documents"][0]["title"], "季度报告 Q1");
  EXPECT_EQ(result["documents"][0]["pageIds"], Json::parse(R"(["1","2","3"])"));
  EXPECT_EQ(result["size"], std::filesystem::file_size(fixture("basic")));
  std::ifstream in(fixture("basic"), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(result["hash"], base::sha256_hex(bytes));
  const std::string doc = result["id"];

  std::vector<std::filesystem::path> sessions;
  for (const auto& e : std::filesystem::directory_iterator(state_ / "sessions")) sessions.push_back(e.path());
  ASSERT_EQ(sessions.size(), 1u);

  Json policy = service.call("session.authorize",
                             {{"documentId", doc}, {"documentHash", result["hash"]}, {"operation", "read"}});
  EXPECT_EQ(policy["result"]["printScreen"], true) << policy.dump();

  Json closed = service.call("session.close", {{"documentId", doc}});
  EXPECT_EQ(closed["result"], Json::parse(R"({"closed":true,"revokeFiles":[]})"));
  EXPECT_FALSE(std::filesystem::exists(sessions[0]));
  EXPECT_FALSE(std::filesystem::exists(input_ / id));

  // The end of input cleans up the sessions still open and exits with 0.
  const std::string second = put(fixture("two-docs"));
  ASSERT_TRUE(service.call("upload.accept", document_upload(second)).contains("result"));
  EXPECT_EQ(service.finish().code, 0);
  EXPECT_TRUE(std::filesystem::is_empty(state_ / "sessions"));
  EXPECT_FALSE(std::filesystem::exists(input_ / second));
}

TEST_F(ServiceE2E, PackagesRefusedWithTheirTexts) {
  auto with_doc = [](std::string doc) {
    auto e = minimal_ofd();
    e[1].data = std::move(doc);
    return e;
  };
  auto plus = [](ZipEntrySpec extra) {
    auto e = minimal_ofd();
    e.push_back(std::move(extra));
    return e;
  };
  auto many = minimal_ofd();
  while (many.size() <= 10000) many.push_back({.name = "f" + std::to_string(many.size()), .deflate = false});
  auto utf16_ofd = minimal_ofd();
  utf16_ofd[0].data = std::string("\xFF\xFE<\0O\0F\0D\0/\0>\0", 14);

  struct Case {
    std::vector<ZipEntrySpec> entries;
    const char* error;  // nullptr: only "some error"
  };
  const Case cases[] = {
      {plus({.name = "../escape.xml", .data = "x"}), "Resource path escapes the package"},
      {plus({.name = "Doc_0/./x.xml", .data = "x"}), "Non-canonical or duplicate OFD part"},
      {plus({.name = "Doc_0/Document.xml", .data = "x"}), "Non-canonical or duplicate OFD part"},
      {many, "Too many OFD parts"},
      {plus({.name = "bomb.bin", .data = "x", .declared_size = 200u << 20}),
       "OFD expansion budget exceeded"},
      {plus({.name = "s.bin", .data = "x", .deflate = false, .encrypted = true}), nullptr},
      {with_doc("<!DOCTYPE x [<!ENTITY a 'b'>]><Document/>"), "DTD/entity declarations are forbidden"},
      {utf16_ofd, "Native verification requires UTF-8 OFD XML"},
      {with_doc(document_xml(1001)), "Invalid OFD page count"},
  };
  ServiceProcess service(folders());
  for (const auto& c : cases) {
    const std::string id = put_bytes(build_zip(c.entries));
    Json reply = service.call("upload.accept", document_upload(id));
    ASSERT_TRUE(reply.contains("error")) << reply.dump();
    if (c.error != nullptr) {
      EXPECT_EQ(reply["error"], c.error);
    }
    // A refused document upload stays for the host to remove.
    EXPECT_TRUE(std::filesystem::exists(input_ / id));
  }
  EXPECT_TRUE(std::filesystem::is_empty(state_ / "sessions"));

  // Permissions: the expired document opens, but nothing may be done with it.
  Json expired = service.call("upload.accept", document_upload(put(fixture("expired"))));
  ASSERT_TRUE(expired.contains("result")) << expired.dump();
  Json refused = service.call("session.authorize",
                              {{"documentId", expired["result"]["id"]}, {"operation", "read"}});
  EXPECT_EQ(refused["error"], "文档不在允许访问的有效期内");
  Json restricted = service.call("upload.accept", document_upload(put(fixture("restricted"))));
  Json capture = service.call("session.authorize",
                              {{"documentId", restricted["result"]["id"]}, {"operation", "capture"}});
  EXPECT_EQ(capture["error"], "文档权限不允许此操作：capture");
  EXPECT_EQ(service.finish().code, 0);
}

TEST_F(ServiceE2E, SeventeenUploadsHitTheMemoryBudget) {
  ServiceProcess service(folders());
  std::vector<std::string> docs;
  for (int i = 0; i < 16; ++i) {
    Json reply = service.call("upload.accept", document_upload(put(fixture("basic"))));
    ASSERT_TRUE(reply.contains("result")) << reply.dump();
    docs.push_back(reply["result"]["id"]);
  }
  const std::string extra = put(fixture("basic"));
  EXPECT_EQ(service.call("upload.accept", document_upload(extra))["error"],
            "打开的 OFD 文档超过当前内存预算");
  service.call("session.close", {{"documentId", docs[3]}});
  EXPECT_TRUE(service.call("upload.accept", document_upload(extra)).contains("result"));
  EXPECT_EQ(service.finish().code, 0);
}

TEST_F(ServiceE2E, AFifthLongRequestIsBusyWhileFourRun) {
  // Replies larger than a pipe holds: while the test does not read, the first reply cannot be
  // written whole, so all four long requests keep their places.
  const auto big = dir_ / "big.ofd";
  const auto generated = base::run_capture(
      base::SpawnOptions{.argv = {OFD_PACKAGE_GEN, big.string(), "1000", "400"}}, std::nullopt, 120s);
  ASSERT_TRUE(generated && generated->status.success());

  ServiceProcess service(folders());
  std::string lines;
  for (int i = 1; i <= 5; ++i) {
    lines += Json({{"id", i}, {"method", "upload.accept"}, {"params", document_upload(put(big))}}).dump() + "\n";
  }
  lines += "{\"id\":6,\"method\":\"capabilities\"}\n";
  // The trust methods are short requests: never answered with the busy text.
  lines += "{\"id\":7,\"method\":\"trust.list\"}\n";
  service.send(lines);
  // Read nothing until the main thread has dispatched every line: until then no reply can be
  // written whole, so the four uploads hold their places when the fifth arrives.
  const bool waiting = main_thread_settled(service.pid(), service.stdin_fd(), 60s);
  if (!waiting && !std::filesystem::exists("/proc/self/syscall")) {
    GTEST_SKIP() << "thread states are not readable here";
  }
  EXPECT_TRUE(waiting);

  EXPECT_EQ(service.reply_for(5), Json::parse(R"({"error":"文档服务繁忙，请稍后重试","id":5})"));
  EXPECT_TRUE(service.reply_for(6).contains("result"));
  EXPECT_EQ(service.reply_for(7)["result"]["revision"], 1);
  for (int i = 1; i <= 4; ++i) {
    Json reply = service.reply_for(i);
    EXPECT_EQ(reply["result"]["documents"][0]["pageIds"].size(), 1000u) << i;
  }
  // With the replies written, a long request is admitted again.
  Json again = service.call("upload.accept", document_upload(put(big)));
  EXPECT_TRUE(again.contains("result"));
  EXPECT_EQ(service.finish().code, 0);
}

// An archive written to be split that fits in one piece begins with the mark that says so
// ("PK\7\8" or "PK00") and then its first entry: it opens, and so the stand-in page lets such a
// file through from its first bytes. The mark put in front of an archive that does not count it
// leaves none.
TEST_F(ServiceE2E, AnArchiveMarkedAsWrittenToBeSplitOpens) {
  ServiceProcess service(folders());
  for (std::string_view mark : {std::string_view("PK\x07\x08", 4), std::string_view("PK00", 4)}) {
    Json opened = service.call("upload.accept", document_upload(put_bytes(build_zip(minimal_ofd(), false, mark))));
    EXPECT_TRUE(opened.contains("result")) << opened.dump();
    const std::string uncounted = std::string(mark) + build_zip(minimal_ofd());
    EXPECT_EQ(service.call("upload.accept", document_upload(put_bytes(uncounted)))["error"], "Not a zip archive");
  }
  EXPECT_EQ(service.finish().code, 0);
}

// The host reserves a place before it writes an upload file: reserved places count among the
// four, the upload that names its reservation runs in it, and a place released is free again.
TEST_F(ServiceE2E, AnUploadRunsInThePlaceReservedForIt) {
  const Json busy = "文档服务繁忙，请稍后重试";
  ServiceProcess service(folders());
  std::vector<std::string> tokens;
  for (int i = 0; i < 4; ++i) {
    Json reserved = service.call("upload.reserve");
    ASSERT_TRUE(reserved["result"]["reservation"].is_string()) << reserved.dump();
    tokens.push_back(reserved["result"]["reservation"]);
  }
  EXPECT_EQ(service.call("upload.reserve")["error"], busy);
  EXPECT_EQ(service.call("upload.accept", document_upload(put(fixture("basic"))))["error"], busy);
  Json other = document_upload(put(fixture("basic")));
  other["reservation"] = "not one of them";
  EXPECT_EQ(service.call("upload.accept", other)["error"], busy);
  EXPECT_TRUE(service.call("capabilities").contains("result")) << "short requests need no place";

  Json placed = document_upload(put(fixture("basic")));
  placed["reservation"] = tokens[0];
  Json opened = service.call("upload.accept", placed);
  ASSERT_TRUE(opened.contains("result")) << opened.dump();
  // Its place was given back with its reply; the reservation served that one upload.
  Json next = service.call("upload.reserve");
  ASSERT_TRUE(next["result"]["reservation"].is_string()) << next.dump();
  EXPECT_EQ(service.call("upload.release", {{"reservation", tokens[0]}})["result"], (Json{{"released", false}}));

  for (const std::string& token : {tokens[1], tokens[2]}) {
    EXPECT_EQ(service.call("upload.release", {{"reservation", token}})["result"], (Json{{"released", true}}));
  }
  EXPECT_EQ(service.call("upload.release", {{"reservation", tokens[1]}})["result"], (Json{{"released", false}}));
  EXPECT_TRUE(service.call("upload.accept", document_upload(put(fixture("basic")))).contains("result"))
      << "a released place takes any long request";
  EXPECT_EQ(service.finish().code, 0);
}

// A long request answered: a client that has its reply and sends four more at once finds all four
// slots free, even when the service is slow to go on after writing a reply.
TEST_F(ServiceE2E, ALongRequestsSlotIsFreeOnceItsReplyIsRead) {
  const std::string sanitizer = ::getenv("ASAN_OPTIONS") != nullptr ? ::getenv("ASAN_OPTIONS") : "";
  // The pause comes before the sanitizer's runtime in the list of libraries loaded first.
  base::testing::ScopedEnv asan("ASAN_OPTIONS", sanitizer + ":verify_asan_link_order=0");
  base::testing::ScopedEnv preload("LD_PRELOAD", OFD_LINE_END_PAUSE);
  ServiceProcess service(folders());
  const Json first = service.call("upload.accept", document_upload(put(fixture("basic"))));
  ASSERT_TRUE(first.contains("result")) << first.dump();
  std::vector<Json> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(service.send_call("upload.accept", document_upload(put(fixture("basic")))));
  for (const Json& id : ids) {
    const Json reply = service.reply_for(id);
    EXPECT_TRUE(reply.contains("result")) << reply.dump();
  }
  EXPECT_EQ(service.finish().code, 0);
}

// ---- Media engines ----------------------------------------------------------------------------

class MediaE2E : public ServiceE2E {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(bin_);
    for (const char* name : {"ffmpeg", "ffprobe"}) {
      std::filesystem::copy_file(std::string("/usr/bin/") + name, bin_ / name);
      std::ifstream in(bin_ / name, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      digests_[name] = base::sha256_hex(bytes);
    }
    std::filesystem::copy_file(OFD_SERVICE_PROGRAM, bin_ / "tarnwell-ofd-service");
    ::chmod((bin_ / "tarnwell-ofd-service").c_str(), 0755);
  }

  void write_manifest(const std::filesystem::path& folder, const std::string& ffmpeg_digest) {
    const Json manifest = {
        {"ffmpeg", {{"name", "ffmpeg"}, {"sha256", ffmpeg_digest}}},
        {"ffprobe", {{"name", "ffprobe"}, {"sha256", digests_["ffprobe"]}, {"developmentName", nullptr}}},
        {"sourceUrls", {"https://deb.debian.org/debian/pool/main/f/ffmpeg/"}},
        {"requiredDecoders", {"h264", "aac"}},
    };
    std::ofstream(folder / "ofd-engines.json") << manifest.dump(2);
  }

  Json media_capabilities(std::vector<std::string> args) {
    ServiceProcess service(std::move(args), bin_ / "tarnwell-ofd-service");
    Json reply = service.call("capabilities");
    EXPECT_EQ(service.finish().code, 0) << service.stderr_text();
    return reply["result"]["media"];
  }

  std::filesystem::path bin_ = dir_ / "bin";
  std::map<std::string, std::string> digests_;
};

TEST_F(MediaE2E, DebianEnginesBesideTheServiceAreAvailable) {
  write_manifest(bin_, digests_["ffmpeg"]);
  // No --resource-dir: the manifest is looked for beside the program.
  const Json media = media_capabilities({"--state-dir", state_.string(), "--input-dir", input_.string()});
  ASSERT_EQ(media["available"], true) << media.dump();
  EXPECT_EQ(media["reason"], nullptr);
  EXPECT_EQ(media["version"].get<std::string>().rfind("ffmpeg version ", 0), 0u);
  const auto& decoders = media["decoders"];
  EXPECT_NE(std::find(decoders.begin(), decoders.end(), "h264"), decoders.end());
  EXPECT_EQ(media["avs"], std::find(decoders.begin(), decoders.end(), "cavs") != decoders.end());
  EXPECT_EQ(media["profileNotes"].size(), 1u);
}

TEST_F(MediaE2E, AWrongDigestGivesTheIntegrityText) {
  write_manifest(bin_, digests_["ffmpeg"]);
  std::filesystem::create_directories(dir_ / "resources");
  std::string wrong = digests_["ffmpeg"];
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  write_manifest(dir_ / "resources", wrong);
  const Json media = media_capabilities(folders());
  EXPECT_EQ(media, Json::parse(R"({"available":false,"avs":false,"avs2":false,"avs3":false,
    "decoders":[],"profileNotes":[],"reason":"媒体引擎完整性检查失败","version":""})"));
}

}  // namespace
}  // namespace ofd::testing
