// Media preparation: sniffing, stored copies, and the probe and transcoding steps with shell
// scripts standing in for ffprobe and ffmpeg (the real engines are tested end to end).
#include "packages/ofd-host/native/src/media_prepare.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/encoding.hpp"
#include "base/test_support.hpp"
#include "tests/ofd-service/support/zip_writer.hpp"

namespace ofd {
namespace {

using namespace std::string_literals;

// Reads a whole file as bytes. A file that cannot be opened gives an empty string, so a missing
// copy shows up as a failed comparison and not as an exception.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The s suffix keeps the zero bytes: a plain literal would end at the first one when turned into a
// std::string. The literals are split after \x18 because the "f" of "ftyp" is a hex digit and
// would be read as part of the escape.
TEST(MediaSniffing, Table) {
  struct Case {
    std::string bytes;
    std::string expected;  // extension, or "-" when transcoding is needed
  } cases[] = {
      {"RIFF\0\0\0\0WAVEfmt "s, "wav"},
      {"RIFF\0\0\0\0WA"s, "-"},  // 10 bytes: too short for WAV
      {"\0\0\0\x18" "ftypisom"s, "mp4"},
      {"\0\0\0\x18" "moov...."s, "mp4"},
      {"\0\0\0\x18" "mdat...."s, "mp4"},
      {"\x1A\x45\xDF\xA3", "webm"},
      {"OggS", "ogg"},
      {"fLaC", "flac"},
      {"\xFF\xF1\x50", "aac"},
      {"\xFF\xFB\x90", "mp3"},
      {"\xFF\x00\x00"s, "-"},
      {"ID3", "mp3"},
      {"ID", "-"},  // fewer than 3 bytes
      {"AVI LIST", "-"},
  };
  for (const auto& c : cases) {
    const auto sniffed = sniff_media(c.bytes);
    // The bytes are shown in hex on failure, since several cases hold zeros and other unprintable
    // values that would make the failing row hard to tell.
    EXPECT_EQ(sniffed ? sniffed->extension : "-", c.expected) << base::hex_lower(c.bytes);
  }
  EXPECT_EQ(sniff_media("ID3")->mime, "audio/mpeg");
  EXPECT_EQ(sniff_media("\0\0\0\x18" "ftypM4A "s)->kind, "video");  // an MP4 of audio only plays as video
}

// Opens real document sessions from packages built on the spot, with engines that are shell
// scripts. The capabilities are filled in by hand, so no manifest or digest check takes part and a
// test can swap an engine at any moment. dir_ must stay declared before sessions_ and bin_, which
// are initialised from it.
class MediaPrepare : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(sessions_);
    std::filesystem::create_directories(bin_);
    engines_.capabilities.available = true;
    engines_.stdin_input = "fd:0";
    // The empty loop leaves the last argument in "last", which is where ffmpeg is told to write.
    // Each run also adds a line to ffmpeg-runs, so a test can count the runs.
    set_ffmpeg("for last; do :; done; echo run >> " + (dir_ / "ffmpeg-runs").string() +
               "; printf transcoded > \"$last\"");
  }

  // Writes a script, makes it executable and opens it. The old file is removed first, so the new
  // script is a new file. A descriptor opened earlier would still refer to the removed one, which
  // is why fd has to be renewed together with the script.
  std::filesystem::path engine(const std::string& name, const std::string& body, base::UniqueFd& fd) {
    const auto path = bin_ / name;
    std::filesystem::remove(path);
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    fd = base::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return path;
  }
  // The JSON goes to a file that the script prints, so its quotes need no escaping for the shell.
  void set_ffprobe(const std::string& json) {
    std::ofstream(dir_ / "probe.json") << json;
    engines_.ffprobe = engine("ffprobe", "cat " + (dir_ / "probe.json").string(), engines_.ffprobe_fd);
  }
  void set_ffmpeg(const std::string& body) { engines_.ffmpeg = engine("ffmpeg", body, engines_.ffmpeg_fd); }

  // Builds a package around the given media bytes and opens it as a new session. The package file
  // is overwritten by each call, while what is prepared from it lands in the session's own folder.
  std::shared_ptr<DocumentSession> session(const std::string& media, std::string_view extra = "") {
    const auto path = dir_ / "pkg.ofd";
    testing::write_file(path, testing::build_zip(testing::media_ofd(media, extra)));
    auto opened = open_ofd_package(path, "x", sessions_);
    EXPECT_TRUE(opened) << opened.error().message;
    return opened ? *opened : nullptr;
  }

  // Starts and finishes the job around the call, so a test can prepare several times in a row
  // under the same job name.
  base::Result<base::Json> prepare(const DocumentSession& s, bool transcode = false, std::uint64_t index = 0) {
    auto flag = registry_.start_job("job", s.id);
    EXPECT_TRUE(flag);
    auto out = prepare_media(engines_, s, index, std::nullopt, "m1", registry_, "job", *flag, transcode);
    registry_.finish_job("job");
    return out;
  }

  // Folds success and failure into one string, so that tables can list "(ok)" next to the error
  // texts.
  std::string error_of(const DocumentSession& s, bool transcode = false, std::uint64_t index = 0) {
    auto r = prepare(s, transcode, index);
    return r ? "(ok)" : r.error().message;
  }

  // Lists all names in the session's folder, temporary files included, so an exact comparison also
  // proves that nothing was left over. Sorting is needed because directory iteration has no fixed
  // order.
  std::vector<std::string> files(const DocumentSession& s) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(s.folder.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  base::testing::TempDir dir_;
  std::filesystem::path sessions_ = dir_ / "sessions";
  std::filesystem::path bin_ = dir_ / "bin";
  MediaEngines engines_;
  JobRegistry registry_;
};

TEST_F(MediaPrepare, PlayableMediaIsStoredAsItIs) {
  // "RIFF" at offset 0 and "WAVE" at offset 8 make this a WAV for the sniffer; the rest need not
  // be valid sound, as no engine looks at it.
  const std::string wav = "RIFF\x24\0\0\0WAVEfmt data"s;
  auto s = session(wav);
  const std::string hash = base::sha256_hex(wav);
  auto r = prepare(*s);
  ASSERT_TRUE(r) << r.error().message;
  const std::string path = (s->folder.path() / ("media-original-" + hash + ".wav")).string();
  // The whole answer is compared, so a stray member such as "probe" would fail here. "direct"
  // marks a resource handed over without transcoding, and "hostFiles" repeats the path of the
  // stored copy.
  EXPECT_EQ(*r, base::Json({{"path", path}, {"mime", "audio/wav"}, {"kind", "audio"}, {"direct", true},
                            {"hostFiles", base::Json::array({path})}}));
  EXPECT_EQ(slurp(path), wav);
  EXPECT_EQ(files(*s), std::vector<std::string>{"media-original-" + hash + ".wav"});
  // A file of that name is used as it is.
  std::ofstream(path) << "kept";
  ASSERT_TRUE(prepare(*s));
  // The content no longer fits the digest in the name, so reading "kept" shows that the second
  // call neither wrote the copy again nor compared it with the resource.
  EXPECT_EQ(slurp(path), "kept");

  // Without engines, playable media still works.
  engines_.capabilities.available = false;
  EXPECT_EQ(error_of(*s), "(ok)");
  // Asking for transcoding needs the engines even for a WAV that was just answered without them.
  EXPECT_EQ(error_of(*s, true), "此媒体需要可选转码组件；文档的其他内容仍可正常阅读");
}

// A copy that could not be written whole leaves nothing under its name (nor a temporary file)
// for a later request to take as complete.
TEST_F(MediaPrepare, AFailedWriteLeavesNothingToReuse) {
  // 100,003 bytes are far more than the 4,096 allowed below, so the write starts and then fails
  // part of the way. The "ID3" start selects the direct copy, which needs no engine.
  const std::string mp3 = "ID3" + std::string(100000, 'x');
  auto s = session(mp3);
  rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  // Lowering the soft limit alone lets the test raise it again without privileges. SIGXFSZ has to
  // be ignored as well: its default action would end the test process, whereas ignored it lets
  // write fail with EFBIG, error 27.
  small.rlim_cur = 4096;
  ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The text is kept and compared after the limit and the signal are restored, because both belong
  // to the whole process and would also affect other files written meanwhile.
  const std::string failed = error_of(*s);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, SIG_DFL);
  EXPECT_EQ(failed, "File too large (os error 27)");
  EXPECT_TRUE(files(*s).empty());
  // The same session and resource succeed once the limit is gone, and the full content is then
  // found under the final name.
  ASSERT_EQ(error_of(*s), "(ok)");
  EXPECT_EQ(slurp(s->folder.path() / ("media-original-" + base::sha256_hex(mp3) + ".mp3")), mp3);
}

TEST_F(MediaPrepare, OtherMediaIsProbedAndTranscodedOnce) {
  // The video stream comes second on purpose: a video stream after an audio one still makes the
  // target an MP4.
  set_ffprobe(R"({"streams":[{"codec_type":"audio"},{"codec_type":"video","width":640,"height":360}],"format":{}})");
  // The container is RIFF, but "AVI " stands where a WAV has "WAVE", so sniffing finds nothing
  // playable and the engines are needed.
  const std::string avi = "RIFF\x24\0\0\0AVI LIST"s;
  auto s = session(avi);
  const std::string hash = base::sha256_hex(avi);
  auto r = prepare(*s);
  ASSERT_TRUE(r) << r.error().message;
  const std::string target = (s->folder.path() / ("media-webview-" + hash + ".mp4")).string();
  EXPECT_EQ((*r)["path"], target);
  EXPECT_EQ((*r)["mime"], "video/mp4");
  EXPECT_EQ((*r)["kind"], "video");
  EXPECT_EQ((*r)["hostFiles"], base::Json::array({target}));
  // "direct" is absent for a transcoded result, which carries the probe's JSON under "probe"
  // instead.
  EXPECT_FALSE(r->contains("direct"));
  EXPECT_EQ((*r)["probe"]["streams"][1]["width"], 640);
  EXPECT_EQ(slurp(target), "transcoded");
  // Two files remain: the source, stored as ".bin" for the engines to read, and the finished
  // target. The scratch file that ffmpeg wrote to is gone.
  EXPECT_EQ(files(*s), (std::vector<std::string>{"media-" + hash + ".bin", "media-webview-" + hash + ".mp4"}));
  EXPECT_EQ(slurp(s->folder.path() / ("media-" + hash + ".bin")), avi);

  // Again: probed anew, the existing target reused, ffmpeg not run.
  set_ffprobe(R"({"streams":[{"codec_type":"video","width":2,"height":2}],"again":true})");
  auto again = prepare(*s);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["probe"]["again"], true);
  // One line means one run: the second call added none.
  EXPECT_EQ(slurp(dir_ / "ffmpeg-runs"), "run\n");

  // transcode true: also a playable resource is probed; audio goes to WAV.
  const std::string wav = "RIFF\x24\0\0\0WAVEfmt data"s;
  // A new session has its own folder, so no target from the calls above can be reused here.
  auto w = session(wav);
  set_ffprobe(R"({"streams":[{"codec_type":"audio"}]})");
  auto forced = prepare(*w, true);
  ASSERT_TRUE(forced);
  EXPECT_EQ((*forced)["path"], (w->folder.path() / ("media-webview-" + base::sha256_hex(wav) + ".wav")).string());
  EXPECT_EQ((*forced)["mime"], "audio/wav");
}

// The engines' command lines, argument by argument: the stand-ins write down what they were
// given. Each engine may use only the fd and pipe protocols and the listed containers, within
// its allocation limit.
TEST_F(MediaPrepare, EnginesAreRunWithTheirArgumentTables) {
  const auto probe_args = dir_ / "ffprobe-args";
  const auto transcode_args = dir_ / "ffmpeg-args";
  // printf repeats its format for each argument, giving one line per argument. An argument that
  // holds spaces stays on one line, so wrong splitting or joining would show.
  engines_.ffprobe = engine("ffprobe", "printf '%s\\n' \"$@\" > " + probe_args.string() + "; cat " +
                                           (dir_ / "probe.json").string(),
                            engines_.ffprobe_fd);
  set_ffmpeg("printf '%s\\n' \"$@\" > " + transcode_args.string() +
             "; for last; do :; done; printf transcoded > \"$last\"");
  // Splits a recorded command line back into arguments, which works because none of them contains
  // a line break.
  auto lines = [](const std::filesystem::path& path) {
    std::vector<std::string> out;
    std::istringstream in(slurp(path));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };
  const std::string formats = "mov,matroska,avi,mpeg,mpegts,mp3,wav,aac,flac,ogg,cavsvideo,avs2,avs3";
  // The allocation limit is 64 MiB for ffprobe (67,108,864 bytes) and 256 MiB for ffmpeg
  // (268,435,456 bytes). The order counts too, as the lists are compared as a whole.
  const std::vector<std::string> ffprobe = {"-v", "error", "-max_alloc", "67108864", "-protocol_whitelist",
                                            "fd,pipe", "-format_whitelist", formats, "-show_streams",
                                            "-show_format", "-of", "json", "-i", "fd:0"};
  // In ffmpeg's syntax, options before "-i" apply to the input and those after it to the output.
  // The whitelists and the first "-threads" must therefore stay ahead of "-i".
  const std::vector<std::string> head = {"-nostdin", "-hide_banner", "-loglevel", "error", "-max_alloc",
                                         "268435456", "-protocol_whitelist", "fd,pipe", "-format_whitelist",
                                         formats, "-threads", "2", "-i", "fd:0", "-sn", "-dn"};
  // In the video row, "0:a:0?" makes the sound track optional, so silent video does not fail. The
  // pad filter rounds both sides up to even numbers, 641 to 642 for example, because libx264
  // refuses odd sizes with yuv420p.
  struct Case {
    std::string media;
    std::string probe;
    std::string extension;
    std::vector<std::string> target;
  } cases[] = {
      {"AVI? video", R"({"streams":[{"codec_type":"video","width":640,"height":360}]})", "mp4",
       {"-map", "0:v:0", "-map", "0:a:0?", "-c:v", "libx264", "-preset", "veryfast", "-crf", "20", "-pix_fmt",
        "yuv420p", "-vf", "pad=ceil(iw/2)*2:ceil(ih/2)*2", "-threads", "2", "-c:a", "aac", "-b:a", "192k",
        "-movflags", "+faststart"}},
      {"AVI? audio", R"({"streams":[{"codec_type":"audio"}]})", "wav",
       {"-map", "0:a:0", "-vn", "-c:a", "pcm_s16le"}},
  };
  for (const auto& c : cases) {
    std::ofstream(dir_ / "probe.json") << c.probe;
    // With a new session for each row there is no finished target yet, so ffmpeg runs and writes
    // its arguments anew.
    auto s = session(c.media);
    auto r = prepare(*s);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(lines(probe_args), ffprobe) << c.extension;

    // The head, the target's part, then "-y" and the scratch file, named by the media's digest
    // and a fresh UUID.
    const auto got = lines(transcode_args);
    // Stops here when nothing was recorded, since back() on an empty vector is undefined.
    ASSERT_FALSE(got.empty()) << c.extension;
    // The scratch name holds a random part and cannot be predicted. It is taken from the command
    // line itself, and its form is checked separately below.
    const std::string scratch = got.back();
    std::vector<std::string> expected = head;
    expected.insert(expected.end(), c.target.begin(), c.target.end());
    expected.insert(expected.end(), {"-y", scratch});
    EXPECT_EQ(got, expected) << c.extension;
    const std::string prefix = (s->folder.path() / ("media-" + base::sha256_hex(c.media) + "-")).string();
    EXPECT_EQ(scratch.substr(0, prefix.size()), prefix);
    // A UUID in text form has 36 characters, and the dot adds one. For "mp4" the name is therefore
    // 40 characters longer than the prefix.
    EXPECT_EQ(scratch.size(), prefix.size() + 36 + 1 + c.extension.size()) << scratch;
    // The ending matters to ffmpeg: without a "-f" option it picks the output container from the
    // file name.
    EXPECT_EQ(scratch.substr(scratch.size() - c.extension.size() - 1), "." + c.extension);
  }
}

TEST_F(MediaPrepare, ProbeOutcomes) {
  auto s = session("AVI?");
  // The first three rows lack a usable "streams" array, each in another way. The last row and the
  // 4097 by 4096 one pin the edge of the accepted sizes. A missing or negative side gives the same
  // refusal as a size that is too large.
  struct Case {
    std::string probe;
    std::string expected;
  } cases[] = {
      {R"({"streams":5})", "Media has no streams"},
      {R"([1])", "Media has no streams"},
      {R"({"format":{}})", "Media has no streams"},
      {R"({"streams":[{"codec_type":"subtitle"}]})", "Resource contains no audio or video"},
      {R"({"streams":[{"codec_type":"video","width":4097,"height":4096}]})", "Unsupported video dimensions"},
      {R"({"streams":[{"codec_type":"video","width":640}]})", "Unsupported video dimensions"},
      {R"({"streams":[{"codec_type":"video","width":-1,"height":5}]})", "Unsupported video dimensions"},
      {R"({"streams":[{"codec_type":"video","width":4096,"height":4096}]})", "(ok)"},
  };
  for (const auto& c : cases) {
    set_ffprobe(c.probe);
    for (const auto& e : std::filesystem::directory_iterator(s->folder.path())) {
      // Removes a target left by an earlier row, so that "(ok)" can come only from a full run.
      if (e.path().filename().string().starts_with("media-webview-")) std::filesystem::remove(e.path());
    }
    EXPECT_EQ(error_of(*s), c.expected) << c.probe;
  }
  set_ffprobe("not json");
  // Broken JSON has to fail, but the parser's wording is not pinned.
  EXPECT_NE(error_of(*s), "(ok)");
}

TEST_F(MediaPrepare, AFailedTranscodingLeavesOnlyTheSource) {
  set_ffprobe(R"({"streams":[{"codec_type":"audio"}]})");
  // Writes part of the output before failing, so there is a half-finished scratch file that has to
  // be cleaned up.
  set_ffmpeg("for last; do :; done; printf half > \"$last\"; echo 'Invalid data found' >&2; exit 1");
  auto s = session("AVI?");
  EXPECT_EQ(error_of(*s), "本地处理失败：Invalid data found");
  // The stored source stays for a later try; neither the scratch file nor a target is left.
  EXPECT_EQ(files(*s), std::vector<std::string>{"media-" + base::sha256_hex("AVI?") + ".bin"});
}

TEST_F(MediaPrepare, RefusalsBeforeAnyFile) {
  // The validity period ended in 2000, so the refusal does not depend on the day the test runs.
  auto expired = session("ID3", "<ofd:Permissions><ofd:ValidPeriod EndDate=\"2000-01-01T00:00:00Z\"/></ofd:Permissions>");
  EXPECT_EQ(error_of(*expired), "文档不在允许访问的有效期内");
  // The session is expired here too, yet the index is what gets reported: the document is looked
  // up before its permissions are judged.
  EXPECT_EQ(error_of(*expired, false, 1), "Unknown document index");
  EXPECT_TRUE(files(*expired).empty());
}

}  // namespace
}  // namespace ofd
