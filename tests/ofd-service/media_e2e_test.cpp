// Media preparation end to end: tarnwell-ofd-service copied beside Debian's ffmpeg and ffprobe
// (or beside scripts standing in for them, pinned by their digests), media made at test time
// with ffmpeg's own generators and embedded in OFD packages.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "base/encoding.hpp"
#include "base/process.hpp"
#include "base/test_support.hpp"
#include "tests/ofd-service/service_client.hpp"
#include "tests/ofd-service/support/zip_writer.hpp"

namespace ofd::testing {
namespace {

using base::Json;
using namespace std::chrono_literals;

// Runs the OFD service on media embedded in generated packages and checks what it stores,
// transcodes, refuses or cleans up. Each test first decides which engines lie beside the copied
// service, then starts it, opens a document and asks for its media to be prepared. The engines
// must be in place before their manifest is written, since it holds their digests. Real engines
// show that conversion works; shell scripts stand in where an engine must hang or flood its
// output. The folders belong to the fixture, so no test sees another's state.
class MediaService : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(input_);
    std::filesystem::copy_file(OFD_SERVICE_PROGRAM, bin_ / "tarnwell-ofd-service");
    ::chmod((bin_ / "tarnwell-ofd-service").c_str(), 0755);
  }

  // Engines beside the service: copies of Debian's, or scripts; the manifest pins what is there.
  void debian_engines() {
    for (const char* name : {"ffmpeg", "ffprobe"}) {
      // copy_file fails if the target exists, so a test sets up its engines once, in the folder
      // SetUp has made.
      std::filesystem::copy_file(std::string("/usr/bin/") + name, bin_ / name);
    }
    write_manifest();
  }
  void script_engines(const std::string& ffprobe_body) {
    // Answers only the questions about decoders, protocols and version; any other call exits with
    // 1, so this script cannot transcode. The decoders it lists are the two that the manifest
    // requires.
    const std::string ffmpeg =
        "#!/bin/sh\n"
        "if [ \"$2\" = -decoders ]; then printf ' V....D h264 H.264\\n A....D aac AAC\\n'; exit 0; fi\n"
        "if [ \"$2\" = -protocols ]; then printf 'Input:\\n  file\\n'; exit 0; fi\n"
        "if [ \"$1\" = -version ]; then echo 'ffmpeg version test'; exit 0; fi\n"
        "exit 1\n";
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // its digest is taken.
    std::ofstream(bin_ / "ffmpeg") << ffmpeg;
    std::ofstream(bin_ / "ffprobe") << "#!/bin/sh\n" << ffprobe_body << "\n";
    for (const char* name : {"ffmpeg", "ffprobe"}) ::chmod((bin_ / name).c_str(), 0755);
    write_manifest();
  }
  void write_manifest() {
    // Digests are taken from the files as they lie on disk, so changing an engine afterwards would
    // leave the manifest out of step.
    auto digest = [&](const char* name) { return base::sha256_hex(slurp(bin_ / name)); };
    const Json manifest = {
        {"ffmpeg", {{"name", "ffmpeg"}, {"sha256", digest("ffmpeg")}}},
        {"ffprobe", {{"name", "ffprobe"}, {"sha256", digest("ffprobe")}}},
        {"sourceUrls", Json::array()},
        {"requiredDecoders", {"h264", "aac"}},
    };
    std::ofstream(bin_ / "ofd-engines.json") << manifest.dump();
  }

  std::unique_ptr<ServiceProcess> start() {
    // Started from the test's own folder rather than from the build's, so that the engines put
    // there are the ones beside the program.
    return std::make_unique<ServiceProcess>(
        std::vector<std::string>{"--state-dir", state_.string(), "--input-dir", input_.string()},
        bin_ / "tarnwell-ofd-service");
  }

  // Opens a package embedding the media as resource "m1"; the session's id.
  std::string open_media(ServiceProcess& service, const std::string& media) {
    // Twenty-four random bytes give a name of 48 hex digits. The package must be in the input
    // folder under that name before the request refers to it.
    const std::string id = base::hex_lower(*base::random_bytes(24));
    write_file(input_ / id, build_zip(media_ofd(media)));
    Json reply = service.call("upload.accept", {{"inputId", id}, {"meta", {{"kind", "document"}}}});
    EXPECT_TRUE(reply.contains("result")) << reply.dump();
    return reply["result"]["id"];
  }

  static Json prepare_params(const std::string& doc, const std::string& job, bool transcode = false) {
    Json params = {{"documentId", doc}, {"jobId", job}, {"resourceId", "m1"}};
    // The key is left out rather than sent as false, so ordinary calls also cover a request
    // without it.
    if (transcode) params["transcode"] = true;
    return params;
  }

  // Media made with ffmpeg's generators.
  std::string generate(const std::string& name, std::vector<std::string> args) {
    // The output path goes last because ffmpeg applies the options before it to that file.
    std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-v", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back((dir_ / name).string());
    tool(argv);
    return slurp(dir_ / name);
  }

  std::vector<std::string> session_files() {
    std::vector<std::string> names;
    for (const auto& session : std::filesystem::directory_iterator(state_ / "sessions")) {
      for (const auto& e : std::filesystem::directory_iterator(session.path())) names.push_back(e.path().filename());
    }
    // Directory iteration has no fixed order; sorting lets a test compare the list directly.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Declared before the paths below because their initialisers use it, and members are initialised
  // in order of declaration.
  base::testing::TempDir dir_;
  std::filesystem::path bin_ = dir_ / "bin";
  std::filesystem::path state_ = dir_ / "state";
  std::filesystem::path input_ = dir_ / "input";
};

TEST_F(MediaService, DebianEnginesStoreOrTranscode) {
  debian_engines();
  const std::string wav = generate("tone.wav", {"-f", "lavfi", "-i", "sine=frequency=440:duration=1"});
  const std::string avi = generate("clip.avi", {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=10:duration=1",
                                                "-f", "lavfi", "-i", "sine=duration=1", "-c:v", "mpeg4",
                                                "-c:a", "pcm_s16le", "-shortest"});
  // An MP4 whose index comes after its data: transcoding it needs a seekable input.
  const std::string mp4 = generate("late.mp4", {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=1",
                                                "-c:v", "libx264", "-preset", "ultrafast"});
  ASSERT_LT(mp4.find("mdat"), mp4.find("moov"));

  auto service = start();
  // Stored as it is, named by its digest.
  Json direct = service->call("media.prepare", prepare_params(open_media(*service, wav), "a"));
  ASSERT_TRUE(direct.contains("result")) << direct.dump();
  const std::string direct_path = direct["result"]["path"];
  EXPECT_EQ(std::filesystem::path(direct_path).filename(), "media-original-" + base::sha256_hex(wav) + ".wav");
  EXPECT_EQ(direct["result"]["direct"], true);
  EXPECT_EQ(slurp(direct_path), wav);

  // Transcoded to H.264 and AAC in MP4.
  Json converted = service->call("media.prepare", prepare_params(open_media(*service, avi), "b"));
  ASSERT_TRUE(converted.contains("result")) << converted.dump();
  const std::string path = converted["result"]["path"];
  EXPECT_EQ(std::filesystem::path(path).filename(), "media-webview-" + base::sha256_hex(avi) + ".mp4");
  EXPECT_EQ(converted["result"]["kind"], "video");
  EXPECT_EQ(converted["result"]["probe"]["format"]["format_name"], "avi");
  // The probe in the reply describes the source, an AVI, so the converted file is examined
  // separately with the system's ffprobe.
  const Json streams = Json::parse(tool({"/usr/bin/ffprobe", "-v", "error", "-show_entries",
                                        "stream=codec_name,codec_type:format=format_name", "-of", "json", path}));
  EXPECT_EQ(streams["streams"][0]["codec_name"], "h264");
  EXPECT_EQ(streams["streams"][1]["codec_name"], "aac");
  EXPECT_NE(streams["format"]["format_name"].get<std::string>().find("mp4"), std::string::npos);

  // The source is already H.264 in MP4. The explicit request has it transcoded all the same, which
  // shows in the reply as the absence of "direct".
  Json forced = service->call("media.prepare", prepare_params(open_media(*service, mp4), "c", true));
  ASSERT_TRUE(forced.contains("result")) << forced.dump();
  EXPECT_EQ(forced["result"]["mime"], "video/mp4");
  EXPECT_FALSE(forced["result"].contains("direct"));
  EXPECT_EQ(forced["result"]["probe"]["streams"][0]["width"], 160);
  EXPECT_EQ(service->finish().code, 0) << service->stderr_text();
}

TEST_F(MediaService, WithoutEnginesOnlyPlayableMediaWorks) {
  auto service = start();
  // No engines were set up here. These bytes need one and are refused, while the later ones, which
  // begin with "ID3", are accepted as they are.
  const std::string doc = open_media(*service, "AVI? not playable as stored");
  EXPECT_EQ(service->call("media.prepare", prepare_params(doc, "a"))["error"],
            "此媒体需要可选转码组件；文档的其他内容仍可正常阅读");
  EXPECT_TRUE(service->call("media.prepare", prepare_params(open_media(*service, "ID3tag"), "b")).contains("result"));
  EXPECT_EQ(service->finish().code, 0);
}

// A slow engine that says where it runs, for the tests to find it.
class SlowEngine : public MediaService {
 protected:
  void SetUp() override {
    MediaService::SetUp();
    // The shell writes its own process id and then becomes the sleep through exec, so the id
    // recorded is that of the process to be stopped. The file is named by the time in nanoseconds
    // to keep engines started together apart.
    script_engines("echo $$ > \"" + (dir_ / "pids").string() + "/$(date +%s%N)\"\nexec sleep 60");
    std::filesystem::create_directories(dir_ / "pids");
  }
  // The process ids of the engines that have started, once there are `count`.
  std::vector<pid_t> engines(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      std::vector<pid_t> pids;
      for (const auto& e : std::filesystem::directory_iterator(dir_ / "pids")) {
        const std::string text = slurp(e.path());
        // The file exists before its text is written; the line feed at the end shows that the
        // number is complete.
        if (!text.empty() && text.back() == '\n') pids.push_back(std::stoi(text));
      }
      // After the deadline the list may be shorter than asked for, so callers check its size.
      if (pids.size() >= count || std::chrono::steady_clock::now() > deadline) return pids;
      std::this_thread::sleep_for(10ms);
    }
  }
  // True once the process has ended (gone, or a zombie nobody has reaped yet).
  static bool ended(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
      // The state follows the program name, which stands in brackets and may contain brackets
      // itself, hence the search from the end. In "41 (sleep) Z 1" the last bracket is at 9 and
      // the state at 11.
      const auto close = stat.rfind(')');
      if (stat.empty() || (close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0)) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
  }
};

TEST_F(SlowEngine, JobCancelStopsTheEngineAndLeavesNoScratch) {
  auto service = start();
  const std::string doc = open_media(*service, "AVI? slow");
  const Json prepared = service->send_call("media.prepare", prepare_params(doc, "slow"));
  // Waiting until the engine has reported itself makes sure that the cancel meets a running
  // process, not a request still in preparation.
  const auto pids = engines(1);
  ASSERT_EQ(pids.size(), 1u);
  const auto cancelled_at = std::chrono::steady_clock::now();
  EXPECT_EQ(service->call("job.cancel", {{"jobId", "slow"}})["result"]["cancelled"], true);
  EXPECT_EQ(service->reply_for(prepared)["error"], "操作已取消");
  // Well below the engine's sleep of 60 seconds, so an engine that simply ran to its end could not
  // pass.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 10s);
  EXPECT_TRUE(ended(pids[0], 10s));
  // Only the source stays for a later try: no capture, scratch or target file.
  EXPECT_EQ(session_files(), std::vector<std::string>{"media-" + base::sha256_hex("AVI? slow") + ".bin"});
  EXPECT_EQ(service->finish().code, 0);
}

TEST_F(SlowEngine, AFifthPreparationIsBusyWhileFourRun) {
  auto service = start();
  const std::string doc = open_media(*service, "AVI? busy");
  // One numbering for every request of the test: a reply is never taken for another's.
  std::vector<Json> ids;
  for (int i = 1; i <= 5; ++i) {
    // Sent without waiting for replies, because the first four do not finish by themselves while
    // the engines sleep.
    ids.push_back(service->send_call("media.prepare", prepare_params(doc, "j" + std::to_string(i))));
  }
  EXPECT_EQ(engines(4).size(), 4u);
  // Four engines run; exactly one request was refused, at once.
  Json busy = service->reply_for(ids[4]);
  EXPECT_EQ(busy["error"], "文档服务繁忙，请稍后重试");
  // Closing the session cancels the four.
  EXPECT_EQ(service->call("session.close", {{"documentId", doc}})["result"]["closed"], true);
  // The replies may arrive in any order; each is looked up by the id of its own request.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(service->reply_for(ids[i])["error"], "操作已取消") << i;
  EXPECT_EQ(service->finish().code, 0);
}

TEST_F(SlowEngine, AKilledServiceTakesItsEnginesAlong) {
  auto service = start();
  const std::string doc = open_media(*service, "AVI? killed");
  service->send_call("media.prepare", prepare_params(doc, "k"));
  const auto pids = engines(1);
  ASSERT_EQ(pids.size(), 1u);
  // SIGKILL cannot be caught, so the service has no chance to stop the engine itself.
  ASSERT_EQ(::kill(service->pid(), SIGKILL), 0);
  service->finish();
  // The limit is shorter than the engine's sleep, so its natural end is not mistaken for being
  // stopped.
  EXPECT_TRUE(ended(pids[0], 20s)) << "engine " << pids[0] << " outlived the service";
}

TEST_F(MediaService, AFloodingEngineIsStopped) {
  // Writes 1,100,000 zero bytes to standard error and then lingers, so the engine is still alive
  // when its output has become too much.
  script_engines("head -c 1100000 /dev/zero >&2\nexec sleep 60");
  auto service = start();
  const std::string doc = open_media(*service, "AVI? flood");
  EXPECT_EQ(service->call("media.prepare", prepare_params(doc, "f"))["error"], "媒体输出超过容量限制");
  EXPECT_EQ(service->finish().code, 0);
}

}  // namespace
}  // namespace ofd::testing
