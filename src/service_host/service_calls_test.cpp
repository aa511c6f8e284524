/*
 * Checks the caller guard, the method check, the metadata header, the media grants and the
 * uploads, mostly by exact error texts. The guard and metadata tests call plain functions with
 * literal input. The grant tests work on real files and links under a ServiceHome and ask an
 * FsScope what it now allows. The upload tests talk to a stub service, which reports back what it
 * received and which methods it has read, so both the order of requests and the files left behind
 * can be checked.
 */
#include "src/service_host/service_calls.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <future>
#include <regex>
#include <set>

#include "src/service_host/service_test_support.hpp"

namespace profile_service {
namespace {

using base::Json;
using testing::ServiceHome;
namespace fs = std::filesystem;

TEST(CallerGuard, DocumentWindowsShowingTheApplicationsOwnPage) {
  struct Case {
    const char* label;
    const char* url;
    bool admitted;
  };
  // Each row pairs a window label with a page, and both must be acceptable. "document-+007" passes
  // while "document-" has no number and fails. The https row differs from an admitted one only in
  // its scheme.
  const Case cases[] = {
      {"main", "tarnwell://localhost/index.html", true},
      {"main", "tarnwell://localhost", true},
      {"document-7", "tarnwell://localhost:99/x?y#z", true},
      {"document-+007", "http://tarnwell.localhost/index.html", true},
      {"main", "http://TARNWELL.localhost:8080/", true},
      {"presentation-audience", "tarnwell://localhost/index.html", false},
      {"document-", "tarnwell://localhost/", false},
      {"popup-1", "tarnwell://localhost/", false},
      {"main", "https://tarnwell.localhost/", false},
      {"main", "tarnwell://elsewhere/", false},
      {"main", "https://example.org/", false},
      {"main", "http://localhost/", false},
      {"main", "about:blank", false},
      {"main", "", false},
  };
  for (const Case& c : cases) {
    auto r = ensure_document_service_caller(c.label, c.url, "tarnwell");
    EXPECT_EQ(r.has_value(), c.admitted) << c.label << " " << c.url;
    // The text is read only on refusal, since an admitted result holds no error.
    if (!r) {
      EXPECT_EQ(r.error().message, kCallerRefusedText);
    }
  }
}

TEST(ServiceMethods, OnlyTheUploadPrefixIsReserved) {
  EXPECT_EQ(check_service_method("upload.accept").error().message, kReservedMethodText);
  EXPECT_EQ(check_service_method("upload.").error().message, kReservedMethodText);
  // Names just short of the prefix, in other case or empty all pass: the check reserves a prefix
  // and does not judge whether a method exists.
  for (const char* method : {"upload", "Upload.accept", "uploads.accept", "media.prepare", ""}) {
    EXPECT_TRUE(check_service_method(method)) << method;
  }
}

TEST(UploadMetadata, PercentDecoding) {
  EXPECT_EQ(*decode_upload_metadata("%7B%22kind%22%3A%22document%22%7D"), R"({"kind":"document"})");
  EXPECT_EQ(*decode_upload_metadata("%7b+%7D"), "{+}") << "lower-case digits; a plus sign stays";
  EXPECT_EQ(*decode_upload_metadata("%C3%A9"), "\xC3\xA9");
  EXPECT_EQ(*decode_upload_metadata(""), "");
  // Covers escapes cut off by the end of the text and wrong characters in either digit. In "%%41"
  // the first "%" is followed by another "%", which is no digit.
  for (const char* bad : {"%7", "%", "abc%", "%G0", "%0G", "%%41"}) {
    EXPECT_EQ(decode_upload_metadata(bad).error().message, kInvalidUploadMetadataText) << bad;
  }
  // The escape itself is well formed. It decodes to three bytes, the last of which opens a
  // two-byte character that never ends, so the failure is reported at index 2.
  EXPECT_EQ(decode_upload_metadata("ab%C3").error().message, "invalid utf-8 sequence from index 2");
}

TEST(UploadMetadata, TheHeaderAndItsJson) {
  // Builds headers with an unrelated entry first; nullopt leaves the metadata header out
  // altogether.
  auto meta = [](std::optional<std::string> value, const char* name = "x-profile-upload") {
    framework::Headers headers;
    headers.items.emplace_back("Content-Type", "application/octet-stream");
    if (value) headers.items.emplace_back(name, *value);
    return read_upload_metadata(headers);
  };
  EXPECT_EQ(*meta("%7B%22kind%22%3A%22document%22%7D"), (Json{{"kind", "document"}}));
  EXPECT_EQ(*meta(R"( {"a":1,"a":2} )", "X-Profile-Upload"), (Json{{"a", 2}})) << "any case; last member kept";
  // Tabs pass the header check and are white space to JSON.
  EXPECT_EQ(*meta("\t7\t"), 7);
  EXPECT_EQ(meta(std::nullopt).error().message, kMissingUploadMetadataText);
  EXPECT_EQ(meta("{\"name\":\"\xC3\xA9\"}").error().message, kMissingUploadMetadataText);
  // A line feed would also be white space to JSON, but as a control character it is stopped by the
  // header check first.
  EXPECT_EQ(meta("1\n").error().message, kMissingUploadMetadataText);
  // 4,096 bytes are decoded (this one is a JSON string); one more is too large.
  const std::string largest = "\"" + std::string(4094, 'a') + "\"";
  // Two quotes and 4,094 letters make exactly 4,096 bytes.
  EXPECT_EQ(meta(largest)->get_ref<const std::string&>().size(), 4094u);
  // The added space would be harmless to JSON, so only the size of 4,097 bytes can cause this
  // refusal.
  EXPECT_EQ(meta(largest + " ").error().message, kUploadMetadataTooLargeText);
  EXPECT_EQ(meta("%7").error().message, kInvalidUploadMetadataText);
  EXPECT_FALSE(meta("").has_value()) << "an empty header is not JSON";
  // An empty header is present, so it is not reported as missing; it reaches the reader and
  // returns the reader's error.
  EXPECT_EQ(meta("").error().message, base::json_read_strict("").error().message);
  EXPECT_EQ(meta("{").error().message, base::json_read_strict("{").error().message);
}

TEST(UploadMetadata, NestingStaysWithinWhatTheServiceReads) {
  // The request line holds the metadata two levels down, in its params: 125 levels reach the
  // service at its limit of 127; deeper metadata is refused here.
  auto nested = [](int levels) {
    framework::Headers headers;
    headers.items.emplace_back("x-profile-upload", std::string(levels, '[') + std::string(levels, ']'));
    return read_upload_metadata(headers);
  };
  auto deepest = nested(125);
  ASSERT_TRUE(deepest) << deepest.error().message;
  // Wraps the metadata as accept_uploaded_file does: the request object and its params add two
  // levels, 125 + 2 = 127.
  base::Json request = {{"id", 1}, {"method", "upload.accept"}, {"params", {{"inputId", "x"}, {"meta", *deepest}}}};
  EXPECT_TRUE(base::json_read_strict(base::json_compact(request))) << "the service's reader takes the line";
  // 126 is the first depth refused. 2,000 levels take 4,000 bytes, still within the header limit,
  // so it is the depth that is refused and not the size.
  for (int levels : {126, 127, 128, 2000}) {
    auto refused = nested(levels);
    ASSERT_FALSE(refused) << levels;
    EXPECT_EQ(refused.error().message, kInvalidUploadMetadataText) << levels;
  }
  // Text that is not JSON keeps the reader's own error, however deep it goes.
  EXPECT_EQ(nested(0).error().message, base::json_read_strict("").error().message);
  framework::Headers unclosed;
  // 200 open brackets already exceed the depth limit on the first read. The second read, with the
  // wider limit, finds that they are never closed, so that error is the one returned.
  unclosed.items.emplace_back("x-profile-upload", std::string(200, '['));
  EXPECT_EQ(read_upload_metadata(unclosed).error().message,
            base::json_read_strict(std::string(200, '['), {.max_depth = 4096}).error().message);
}

// Sets up one genuine file in the sessions folder, one file outside it, and a link inside that
// points to the outside file. GoogleTest builds a new fixture for each test, so every test starts
// with an empty asset scope.
class Grants : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home.sessions() / "doc-1");
    // The temporary stream is destroyed at the end of the statement, so the content is written out
    // before a test looks at the file.
    std::ofstream(home.sessions() / "doc-1" / "clip.mp4") << "video";
    std::ofstream(home.dir / "secret.txt") << "secret";
    fs::create_symlink(home.dir / "secret.txt", home.sessions() / "doc-1" / "link.mp4");
  }
  base::Status grant(const Json& result) { return apply_media_file_grants(home.env(), assets, result); }
  fs::path inside() const { return home.sessions() / "doc-1" / "clip.mp4"; }

  ServiceHome home;
  framework::FsScope assets;
};

TEST_F(Grants, HostFilesOfTheSessionsFolderAreAllowed) {
  // The number is skipped, and the path with "." resolves to the same file as the first entry.
  ASSERT_TRUE(grant({{"hostFiles", {inside().string(), 7, (home.sessions() / "doc-1" / "." / "clip.mp4").string()}}}));
  EXPECT_TRUE(assets.is_allowed(inside()));
  EXPECT_FALSE(assets.is_allowed(home.dir / "secret.txt"));
  // Results without the members, or not objects, pass.
  for (const Json& other : {Json(nullptr), Json::array({inside().string()}), Json{{"hostFiles", "x"}}}) {
    EXPECT_TRUE(grant(other)) << other;
  }
}

TEST_F(Grants, HostFilesElsewhereFailAndGrantNothing) {
  // Ways of missing the rule: climbing out with "..", a link to the outside, a plain outside path,
  // a directory inside, and the sessions folder itself.
  const std::vector<fs::path> outside = {
      home.sessions() / "doc-1" / ".." / ".." / ".." / ".." / ".." / "secret.txt",
      home.sessions() / "doc-1" / "link.mp4",
      home.dir / "secret.txt",
      home.sessions() / "doc-1",
      home.sessions(),
  };
  for (const fs::path& path : outside) {
    // The good file stands first, so it would already be allowed if files were granted while the
    // list was still being checked.
    EXPECT_EQ(grant({{"hostFiles", {inside().string(), path.string()}}}).error().message, kInvalidMediaAssetText) << path;
    EXPECT_FALSE(assets.is_allowed(inside())) << "nothing granted for " << path;
  }
  // A missing file fails while its path is being resolved, so the system's error comes back and
  // not kInvalidMediaAssetText.
  EXPECT_EQ(grant({{"hostFiles", {(home.sessions() / "missing.mp4").string()}}}).error().message,
            "No such file or directory (os error 2)");
}

TEST_F(Grants, RevokeFilesForbidWhatLiesInTheSessionsFolder) {
  ASSERT_TRUE(grant({{"hostFiles", {inside().string()}}}));
  // Allowed directly on the scope, because a grant would refuse this file. Without it the last
  // check could not show that the revocation left the file alone.
  assets.allow_file(home.dir / "secret.txt");
  const fs::path dotted = home.sessions() / "doc-1" / ".." / ".." / ".." / ".." / ".." / "secret.txt";
  // The file to be revoked comes last, which shows that the skipped entries before it do not end
  // the loop.
  ASSERT_TRUE(grant({{"revokeFiles", {dotted.string(), (home.dir / "secret.txt").string(), 3, inside().string()}}}));
  EXPECT_FALSE(assets.is_allowed(inside()));
  EXPECT_TRUE(assets.is_allowed(home.dir / "secret.txt")) << "paths with .. or outside are left alone";
  // A revoked file can be granted again.
  ASSERT_TRUE(grant({{"hostFiles", {inside().string()}}}));
  EXPECT_TRUE(assets.is_allowed(inside()));
}

// Runs accept_uploaded_file against the stub, with a home folder and service object of its own for
// each test.
class Uploads : public ::testing::Test {
 protected:
  base::Result<Json> upload(const std::string& body, const Json& meta) {
    return accept_uploaded_file(service, home.env(), base::Bytes(body.begin(), body.end()), meta);
  }
  std::vector<fs::path> input_files() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(home.input())) out.push_back(entry.path());
    return out;
  }

  ServiceHome home;
  ProfileService service;
  // Declared last and so destroyed first, while the service it refers to and the home folder still
  // exist.
  testing::StopAtEnd stop{service};
};

TEST_F(Uploads, TheBodyIsWrittenPrivatelyAndNamedInUploadAccept) {
  auto r = upload("%OFD body\n", {{"kind", "document"}, {"name", "a.ofd"}});
  ASSERT_TRUE(r) << r.error().message;
  const std::string id = (*r)["inputId"];
  // 24 random bytes written as hexadecimal give 48 digits.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{48}"))) << id;
  EXPECT_EQ((*r)["meta"], (Json{{"kind", "document"}, {"name", "a.ofd"}}));
  // The size and mode come from the stub's reply, so they describe the file as the service found
  // it. The body counts 10 bytes with its line feed.
  EXPECT_EQ((*r)["size"], 10);
  EXPECT_EQ((*r)["mode"], 0600);
  std::ifstream file(home.input() / id);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "%OFD body\n") << "the file now belongs to the service";

  // An empty body and null metadata are both accepted; the write loop does not run, but the file
  // is still created.
  auto empty = upload("", nullptr);
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ((*empty)["size"], 0);
  EXPECT_EQ((*empty)["meta"], nullptr);
}

TEST_F(Uploads, ARefusedUploadLeavesNoFile) {
  // The stub refuses when the metadata asks it to. By then the file has been written, so the empty
  // folder below shows that it was removed again.
  EXPECT_EQ(upload("doc", {{"refuse", true}}).error().message, "stub refused the upload");
  EXPECT_TRUE(input_files().empty());
}

// The methods the stub has read so far, "stub." ones left out.
Json seen_by(ProfileService& service, const ServiceEnvironment& env) {
  auto seen = request_document_service(service, env, "stub.seen", Json::object());
  // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value. On
  // failure a null value is returned, which matches none of the expected lists.
  EXPECT_TRUE(seen) << seen.error().message;
  return seen ? *seen : Json();
}

TEST_F(Uploads, TheUploadRunsInThePlaceReservedForIt) {
  auto r = upload("body", {{"kind", "document"}});
  ASSERT_TRUE(r) << r.error().message;
  // The stub's token travels from the reply to "upload.reserve" into the params of
  // "upload.accept".
  EXPECT_EQ((*r)["reservation"], "r1");
  // No "upload.release" follows, since the place was used.
  EXPECT_EQ(seen_by(service, home.env()), (Json{"upload.reserve", "upload.accept"}));
}

TEST_F(Uploads, ABusyServiceIsFoundOutBeforeAnythingIsWritten) {
  // Switches the stub to answering busy, so the reservation that comes first in the upload fails.
  ASSERT_TRUE(request_document_service(service, home.env(), "stub.busy", {{"busy", true}}));
  EXPECT_EQ(upload(std::string(1 << 20, 'x'), {{"kind", "document"}}).error().message, "文档服务繁忙，请稍后重试");
  EXPECT_EQ(seen_by(service, home.env()), (Json{"upload.reserve"})) << "the upload was never offered";
  EXPECT_TRUE(input_files().empty());
}

TEST_F(Uploads, APlaceWhoseUploadCouldNotBeWrittenIsGivenBack) {
  // The stub runs before this process's files are limited to 1,000 bytes (a child would inherit
  // the limit); a larger upload fails to be written.
  seen_by(service, home.env());
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // By default SIGXFSZ ends the process; once it is ignored, a write beyond the limit fails with
  // EFBIG.
  auto* const previous = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = before;
  // Only the soft limit is lowered, so the process may raise it again afterwards without special
  // rights.
  limited.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  // The first write can take 1,000 of the 5,000 bytes, and the next one fails with EFBIG.
  auto r = upload(std::string(5000, 'x'), {{"kind", "document"}});
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, previous);
  // Asserted only after the limit and the signal handler are restored, because a failing ASSERT
  // leaves the test at once.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, base::os_error_text(EFBIG));
  // The release comes from the destructor of ReservedPlace, and "upload.accept" was never sent.
  EXPECT_EQ(seen_by(service, home.env()), (Json{"upload.reserve", "upload.release"}));
}

TEST_F(Uploads, UploadsAtTheSameTimeGetFilesOfTheirOwn) {
  std::vector<std::future<base::Result<Json>>> running;
  for (int i = 0; i < 4; ++i) {
    // launch::async gives each upload a thread of its own. The bodies are 1,000 to 4,000 bytes
    // long, so a mix-up between files would show in the sizes.
    running.push_back(std::async(std::launch::async, [this, i] { return upload(std::string(1000 * (i + 1), 'x'), i); }));
  }
  std::set<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    auto r = running[i].get();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*r)["size"], 1000 * (i + 1));
    ids.insert((*r)["inputId"].get<std::string>());
  }
  // Four distinct names and four files mean that no upload took over the file of another.
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_EQ(input_files().size(), 4u);
}

TEST_F(Uploads, ForwardedCallsApplyTheGrantsOfTheirResults) {
  framework::FsScope assets;
  fs::create_directories(home.sessions() / "doc");
  std::ofstream(home.sessions() / "doc" / "a.wav") << "a";
  std::ofstream(home.dir / "other.wav") << "b";
  const Json good = {{"hostFiles", {(home.sessions() / "doc" / "a.wav").string()}}, {"kind", "media"}};
  // "stub.reply" answers with whatever the test passes, which lets it choose the result that the
  // grants are read from.
  auto r = forward_service_call(service, home.env(), assets, "stub.reply", {{"result", good}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, good) << "the result is returned unchanged";
  EXPECT_TRUE(assets.is_allowed(home.sessions() / "doc" / "a.wav"));

  const Json bad = {{"hostFiles", {(home.dir / "other.wav").string()}}};
  // The service answered successfully here; the call fails because its result names a file outside
  // the sessions folder.
  EXPECT_EQ(forward_service_call(service, home.env(), assets, "stub.reply", {{"result", bad}}).error().message,
            kInvalidMediaAssetText);
  EXPECT_FALSE(assets.is_allowed(home.dir / "other.wav"));
  // An error from the service is passed on as it is, before the grants are looked at.
  EXPECT_EQ(forward_service_call(service, home.env(), assets, "stub.reply", {{"error", "nope"}}).error().message, "nope");
}

}  // namespace
}  // namespace profile_service
