// Media engines: manifest lookup, pinned digests and the probes, with small shell scripts
// standing in for the engines (the real engines are tested end to end).
#include "packages/ofd-host/native/src/media.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/encoding.hpp"
#include "base/test_support.hpp"

namespace ofd {
namespace {

using namespace std::chrono_literals;

// Imitates ffmpeg's decoder listing with its awkward parts: a legend line shaped like an entry, a
// line ending in CR and LF, and a name that occurs twice.
constexpr const char* kDecoders =
    "Decoders:\n"
    " V..... = Video\n"
    " ------\n"
    " V....D h264                 H.264 / AVC\r\n"
    " V....D cavs                 Chinese AVS\n"
    " A....D aac                  AAC (Advanced Audio Coding)\n"
    " A....D aac                  duplicate\n";

struct EngineScript {
  std::string decoders = kDecoders;
  int decoders_status = 0;
  std::string protocols = "Input:\n  file\n  fd  \nOutput:\n  file\n";
  std::string version = "ffmpeg version 9.9 Copyright\nbuilt with gcc\n";
  bool hang = false;
};

// Turns the answers into a shell script that looks at its arguments: the listings are asked for in
// the second one, the version in the first. The texts stand in single quotes and so must not
// contain any.
std::string script_text(const EngineScript& e) {
  std::string s = "#!/bin/sh\n";
  // Comes before the other branches, so a hanging engine answers no question at all.
  if (e.hang) s += "exec sleep 60\n";
  s += "if [ \"$2\" = -decoders ]; then printf '%s' '" + e.decoders + "'; exit " +
       std::to_string(e.decoders_status) + "; fi\n";
  // Exits with status 1 although the listing is complete: engines built this way still count as
  // available, so the status of this query does not matter.
  s += "if [ \"$2\" = -protocols ]; then printf '%s' '" + e.protocols + "'; exit 1; fi\n";
  s += "if [ \"$1\" = -version ]; then printf '%s' '" + e.version + "'; exit 0; fi\n";
  s += "exit 2\n";
  return s;
}

// Gives each test a program folder and a resource folder, the two places where a manifest is
// looked for. Both start empty.
class MediaEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(program_dir_);
    std::filesystem::create_directories(resource_dir_);
  }

  // Writes an engine beside the program and returns its digest.
  std::string write_engine(const std::string& name, const std::string& text) {
    const auto path = program_dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), 0755);
    // The file holds exactly these bytes, so the digest of the text is also the digest of the
    // file.
    return base::sha256_hex(text);
  }

  // extra_ffmpeg is spliced in behind the digest and must start with a comma. The "unknown" member
  // and the null developmentName are there on purpose: a manifest with them still has to load.
  void write_manifest(const std::filesystem::path& folder, const std::string& ffmpeg_sha,
                      const std::string& ffprobe_sha, const std::string& extra_ffmpeg = "",
                      const std::string& required = "\"h264\",\"aac\"") {
    std::ofstream(folder / "ofd-engines.json")
        << "{\"ffmpeg\":{\"name\":\"ffmpeg\",\"sha256\":\"" << ffmpeg_sha << "\"" << extra_ffmpeg
        << "},\"ffprobe\":{\"name\":\"ffprobe\",\"sha256\":\"" << ffprobe_sha
        << "\",\"developmentName\":null},\"sourceUrls\":[\"https://example.invalid/src\"],"
        << "\"requiredDecoders\":[" << required << "],\"unknown\":1}";
  }

  // A working pair of engines with a manifest beside the program.
  void standard_setup(const EngineScript& script = {}) {
    ffmpeg_sha_ = write_engine("ffmpeg", script_text(script));
    ffprobe_sha_ = write_engine("ffprobe", "#!/bin/sh\nexit 0\n");
    write_manifest(program_dir_, ffmpeg_sha_, ffprobe_sha_);
  }

  MediaEngines load(std::chrono::milliseconds limit = 20s) {
    // The program "svc" is never created; its path serves to name the folder that holds the
    // engines.
    return load_media_engines(resource_dir_, base::Result<std::filesystem::path>(program_dir_ / "svc"),
                              limit);
  }

  // Loads afresh, so it reflects the files as they are at the call, and also checks that the
  // engines were refused.
  std::string reason() {
    const MediaEngines engines = load();
    EXPECT_FALSE(engines.capabilities.available);
    return engines.capabilities.reason.value_or("(none)");
  }

  base::testing::TempDir dir_;
  std::filesystem::path program_dir_ = dir_ / "bin";
  std::filesystem::path resource_dir_ = dir_ / "resources";
  std::string ffmpeg_sha_, ffprobe_sha_;
};

// The "=" comes from the legend line, whose first column looks like a decoder's flags; it is kept,
// and so are duplicates. In the second list no line qualifies: one has no name, one has a digit
// among its flags, and one has seven flag characters where entries have six.
TEST(MediaDecoders, ParseDecoderList) {
  EXPECT_EQ(parse_decoder_list(kDecoders),
            (std::vector<std::string>{"=", "h264", "cavs", "aac", "aac"}));
  EXPECT_EQ(parse_decoder_list("Decoders:\n ------\n A....D\n AB.1.. x\n A.....D y\n"),
            std::vector<std::string>{});
}

TEST_F(MediaEngineTest, AvailableEnginesReportTheirListings) {
  standard_setup();
  const MediaEngines engines = load();
  const MediaCapabilities& c = engines.capabilities;
  ASSERT_TRUE(c.available) << c.reason.value_or("");
  // The version is the first line of the output alone; the line about the compiler is left out.
  EXPECT_EQ(c.version, "ffmpeg version 9.9 Copyright");
  EXPECT_EQ(c.decoders, (std::vector<std::string>{"=", "h264", "cavs", "aac", "aac"}));
  // The listing contains cavs and nothing for the two later AVS generations.
  EXPECT_TRUE(c.avs);
  EXPECT_FALSE(c.avs2);
  EXPECT_FALSE(c.avs3);
  EXPECT_EQ(engines.ffmpeg, program_dir_ / "ffmpeg");
  EXPECT_EQ(engines.ffprobe, program_dir_ / "ffprobe");
  // The script lists "fd" with blanks on both sides, so names are compared without surrounding
  // white space.
  EXPECT_EQ(engines.stdin_input, "fd:0");
  EXPECT_EQ(write_media_capabilities(c),
            base::Json::parse(R"({"available":true,"avs":true,"avs2":false,"avs3":false,
              "decoders":["=","h264","cavs","aac","aac"],
              "profileNotes":["AVS2: upstream davs2 8-bit profile; AVS3: portable 8/10-bit build"],
              "reason":null,"version":"ffmpeg version 9.9 Copyright"})"));
}

TEST_F(MediaEngineTest, ManifestInTheResourceFolderComesFirst) {
  standard_setup();
  // A manifest in the resource folder with a wrong digest wins over the good one.
  write_manifest(resource_dir_, std::string(64, '0'), ffprobe_sha_);
  // 64 zeros have the form of a digest but do not match. The good manifest beside the program is
  // not tried after that: the first one found decides.
  EXPECT_EQ(reason(), "媒体引擎完整性检查失败");
  // A folder of that name is passed over.
  std::filesystem::remove(resource_dir_ / "ofd-engines.json");
  std::filesystem::create_directory(resource_dir_ / "ofd-engines.json");
  EXPECT_TRUE(load().capabilities.available);
}

TEST_F(MediaEngineTest, Refusals) {
  // No manifest anywhere.
  EXPECT_EQ(reason(), "No such file or directory (os error 2)");

  standard_setup();
  // The same digest in capital letters is refused, so the comparison is exact and manifests have
  // to use lower case.
  std::string upper = ffmpeg_sha_;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  write_manifest(program_dir_, upper, ffprobe_sha_);
  EXPECT_EQ(reason(), "媒体引擎完整性检查失败");

  write_manifest(program_dir_, ffmpeg_sha_, ffprobe_sha_, ",\"name\":\"x/ffmpeg\"");
  EXPECT_NE(reason(), "");  // duplicate member: the manifest is unreadable

  // The name with a folder part is refused first; the empty digests do not come into play.
  std::ofstream(program_dir_ / "ofd-engines.json") << "{\"ffmpeg\":{\"name\":\"../ffmpeg\",\"sha256\":\"\"},"
      "\"ffprobe\":{\"name\":\"ffprobe\",\"sha256\":\"\"},\"sourceUrls\":[],\"requiredDecoders\":[]}";
  EXPECT_EQ(reason(), "Invalid engine filename");

  // "ffprobe" is missing here too, but the error names the first gap, inside "ffmpeg".
  std::ofstream(program_dir_ / "ofd-engines.json") << "{\"ffmpeg\":{\"name\":\"ffmpeg\"}}";
  EXPECT_EQ(reason(), "missing field \"sha256\"");

  // aac is in the listing and h265 is not, so the reason names the one that is absent.
  write_manifest(program_dir_, ffmpeg_sha_, ffprobe_sha_, "", "\"h265\",\"aac\"");
  EXPECT_EQ(reason(), "Required media decoder h265 is missing");

  // The resource folder has no manifest, so the program's path is needed, and its error is passed
  // on as the reason.
  EXPECT_EQ(load_media_engines(resource_dir_, base::fail("no program"), 1s).capabilities.reason,
            "no program");
  // A bare "svc" has no folder part, which leaves no place to look for the engines.
  EXPECT_EQ(load_media_engines(resource_dir_, base::Result<std::filesystem::path>("svc"), 1s)
                .capabilities.reason,
            "Missing engine directory");
}

// No file called "ffmpeg" is written, so the second name is used. The manifest has one digest, and
// the file found under the development name has to match it.
TEST_F(MediaEngineTest, DevelopmentNameIsTriedWhenTheFileIsAbsent) {
  const std::string sha = write_engine("ffmpeg-dev", script_text({}));
  ffprobe_sha_ = write_engine("ffprobe", "#!/bin/sh\n");
  write_manifest(program_dir_, sha, ffprobe_sha_, ",\"developmentName\":\"ffmpeg-dev\"");
  const MediaEngines engines = load();
  ASSERT_TRUE(engines.capabilities.available) << engines.capabilities.reason.value_or("");
  EXPECT_EQ(engines.ffmpeg, program_dir_ / "ffmpeg-dev");
}

TEST_F(MediaEngineTest, ProbeOutcomes) {
  struct Case {
    EngineScript script;
    std::string expected;  // reason, or "stdin:<input>" when available
  };
  EngineScript failing;
  // The listing is printed in full, so it is the exit status alone that makes this engine fail.
  failing.decoders_status = 1;
  EngineScript no_fd;
  // Without "fd" but with "file", the input is opened through /dev/stdin.
  no_fd.protocols = "Input:\n  file\n  pipe\n";
  EngineScript neither;
  // "fdx" must not pass for "fd", and a pipe cannot seek, so no usable input is left.
  neither.protocols = "Input:\n  fdx\n  pipe\n";
  EngineScript silent;
  // An empty version does not stand in the way of the engine being available.
  silent.version = "";
  const Case cases[] = {
      {failing, "Media engine cannot enumerate decoders"},
      {no_fd, "stdin:file:/dev/stdin"},
      {neither, "Media engine must support seekable fd input"},
      {silent, "stdin:fd:0"},
  };
  for (const auto& c : cases) {
    // Writes the engine and its manifest again for each case, because a changed script has a new
    // digest.
    standard_setup(c.script);
    const MediaEngines engines = load();
    const std::string got = engines.capabilities.available ? "stdin:" + engines.stdin_input
                                                           : *engines.capabilities.reason;
    EXPECT_EQ(got, c.expected);
    if (!engines.capabilities.available) {
      EXPECT_EQ(write_media_capabilities(engines.capabilities)["profileNotes"], base::Json::array());
    }
  }
}

// An engine that cannot be started is reported by the OS error's text alone: the reason names
// no path.
TEST_F(MediaEngineTest, AnEngineThatCannotStartIsReportedWithoutItsPath) {
  struct Case {
    // The first case is neither an ELF file nor a script with "#!", so exec fails with error 8.
    // Its literal is split because "E" is a hex digit, and 18 is its length. The second is a good
    // script without the execute bit.
    std::string content;
    mode_t mode;
    std::string expected;
  } cases[] = {
      {std::string("\x7f" "ELG not a program", 18), 0755, "Exec format error (os error 8)"},
      {script_text({}), 0644, "Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    ffmpeg_sha_ = write_engine("ffmpeg", c.content);
    ::chmod((program_dir_ / "ffmpeg").c_str(), c.mode);
    ffprobe_sha_ = write_engine("ffprobe", "#!/bin/sh\nexit 0\n");
    // The digests are right in both cases, so the integrity check passes and the start itself is
    // what fails.
    write_manifest(program_dir_, ffmpeg_sha_, ffprobe_sha_);
    const std::string got = reason();
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(got.find(program_dir_.string()), std::string::npos) << got;
  }
}

TEST_F(MediaEngineTest, AHungEngineCannotStallTheStart) {
  EngineScript hung;
  hung.hang = true;
  standard_setup(hung);
  const auto start = std::chrono::steady_clock::now();
  // The script sleeps for 60 seconds and the limit is 300 ms. The bound of 30 seconds leaves room
  // for a slow machine and is still shorter than the sleep.
  const MediaEngines engines = load(300ms);
  EXPECT_EQ(engines.capabilities.reason.value_or(""), "媒体处理超时");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

}  // namespace
}  // namespace ofd
