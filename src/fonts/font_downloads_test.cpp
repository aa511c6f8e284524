/*
 * Tests the path a font takes from a pinned manifest address to a cached file: address and
 * integrity checks, manifest loading, font fetching, cache pruning and writing, and the two
 * commands on top. Tests put texts into an in-memory release, pass its downloader to the code
 * under test, and judge the outcome by error messages, recorded calls and files in a temporary
 * folder. The fixtures build on each other: the command tests reuse the font fixture and add one
 * shared lock state. The concurrency tests wrap the downloader in a gate, so that a download stays
 * under way while other requests arrive.
 */
#include "src/fonts/font_downloads.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/atomic_file.hpp"
#include "base/test_support.hpp"

namespace font_downloads {
namespace {

namespace fs = std::filesystem;
using base::Bytes;
using base::Json;
using base::testing::TempDir;

// Lies directly in the folder named by kBase. The two must change together, since a manifest's
// fonts are accepted only from the folder of the manifest's own address.
constexpr const char* kManifestUrl = "https://fonts.example.org/fonts/releases/1.2.0/office-fonts-manifest.json";
const std::string kBase = "https://fonts.example.org/fonts/releases/1.2.0/";

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The manifest carries a digest as Base64 of the 32 raw bytes, while pins and cache file names use
// the hex form from digest_of.
std::string integrity_of(std::string_view content) {
  return "sha256-" + base::base64_encode(base::sha256(base::as_bytes(content)));
}
std::string digest_of(std::string_view content) { return base::sha256_hex(content); }

// Describes the content truthfully, with its real size and digest. Tests then spoil one member, so
// that an error can come only from that member.
Json entry(const std::string& name, std::string_view content) {
  return {{"url", kBase + name}, {"bytes", content.size()}, {"integrity", integrity_of(content)}};
}

// A file that cannot be opened reads as an empty string, so a comparison with expected text fails
// instead of throwing.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream closes at the end of the statement, so the text is in the file before the
// next call reads it. An existing file is truncated first.
void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A release served from memory in place of the network, counting what was asked for.
struct FakeRelease {
  std::map<std::string, std::string> files;
  // Filled before the lookup, so requests that end in a 404 or exceed the limit count too.
  std::vector<std::string> calls;

  // The lambda holds a pointer to this object, which must outlive the downloader. Later changes to
  // files are therefore seen by downloaders already handed out.
  Downloader downloader() {
    return [this](const std::string& address, std::size_t limit) -> base::Result<Bytes> {
      calls.push_back(address);
      auto it = files.find(address);
      if (it == files.end()) return base::fail("Font download failed: the server answered with status 404");
      // A body of exactly the limit passes: with a limit of 6, six bytes are served and seven are
      // refused.
      if (it->second.size() > limit) return base::fail("Font response exceeds the download limit");
      return bytes_of(it->second);
    };
  }
};

// ---- Addresses and integrity ---------------------------------------------------------------

TEST(FontReleaseUrl, VersionedReleasesOnly) {
  // Each pair is an address and the release folder expected back. The folder comes back
  // normalised: the host in lower case and the default port 443 dropped, while 8443 stays.
  const std::pair<const char*, const char*> accepted[] = {
      {"https://h/fonts/releases/1.2.0/office-fonts-manifest.json", "https://h/fonts/releases/1.2.0/"},
      {"https://h:8443/fonts/releases/1.2.0/m.json", "https://h:8443/fonts/releases/1.2.0/"},
      {"HTTPS://H:443/fonts/releases/1.2.0/m.json", "https://h/fonts/releases/1.2.0/"},
      {"https://h/api/v4/projects/42/packages/generic/fonts/latest/manifest.json",
       "https://h/api/v4/projects/42/packages/generic/fonts/latest/"},
  };
  for (const auto& [address, base] : accepted) {
    auto r = check_font_release_url(address);
    ASSERT_TRUE(r) << address << ": " << r.error().message;
    EXPECT_EQ(*r, base) << address;
  }
  // Nearly all of these are one step away from an accepted address: another scheme, a query, a
  // fragment (even an empty one), user information, a doubled slash, no file name or one folder
  // too many. The word latest is refused under releases, although the generic package path above
  // accepts it.
  const char* refused[] = {
      "https://h/fonts/releases/latest/office-fonts-manifest.json",
      "http://h/fonts/releases/1.2.0/office-fonts-manifest.json",
      "https://h/fonts/releases/1.2.0/office-fonts-manifest.json?v=1",
      "https://h/fonts/releases/1.2.0/office-fonts-manifest.json#top",
      "https://h/fonts/releases/1.2.0/office-fonts-manifest.json#",
      "https://user@h/fonts/releases/1.2.0/office-fonts-manifest.json",
      "https://:secret@h/fonts/releases/1.2.0/office-fonts-manifest.json",
      "https://h/fonts//releases/1.2.0/office-fonts-manifest.json",
      "https://h/fonts/releases/1.2.0/",
      "https://h/fonts/releases/1.2.0/x/office-fonts-manifest.json",
      "https://h/api/v4/projects/42/packages/generic/latest/manifest.json",
      "https://h/api/v4/projects/42/packages/generic/fonts/latest/x/manifest.json",
      "ftp://h/fonts/releases/1.2.0/office-fonts-manifest.json",
  };
  for (const char* address : refused) {
    auto r = check_font_release_url(address);
    ASSERT_FALSE(r) << address;
    EXPECT_EQ(r.error().message, "Fonts require a versioned public font manifest URL") << address;
  }
  // An address that parses but cannot hold a release has its own message. Text that does not parse
  // at all gets a different one, whose wording is left open here.
  EXPECT_EQ(check_font_release_url("mailto:fonts@example.org").error().message, "Invalid font release URL");
  auto not_url = check_font_release_url("not a url");
  ASSERT_FALSE(not_url);
  EXPECT_NE(not_url.error().message, "Invalid font release URL");
  EXPECT_FALSE(not_url.error().message.empty());
}

TEST(FontAssetUrl, DirectlyInTheReleaseFolder) {
  const std::string base = "https://h/fonts/releases/1.2.0/";
  // Addresses are normalised before the folder is compared, so x/../a.woff2 counts as a.woff2 and
  // comes back in that short form.
  const std::pair<std::string, std::string> accepted[] = {
      {"https://h/fonts/releases/1.2.0/a.woff2", "https://h/fonts/releases/1.2.0/a.woff2"},
      {"https://H:443/fonts/releases/1.2.0/a.woff2", "https://h/fonts/releases/1.2.0/a.woff2"},
      {"https://h/fonts/releases/1.2.0/x/../a.woff2", "https://h/fonts/releases/1.2.0/a.woff2"},
  };
  for (const auto& [address, normalised] : accepted) {
    auto r = check_font_asset_url(base, address);
    ASSERT_TRUE(r) << address << ": " << r.error().message;
    EXPECT_EQ(*r, normalised);
  }
  // A font must share scheme, host, port and exact folder with the release. A subfolder, the bare
  // folder, a neighbouring version, a query and an empty fragment all break that.
  const std::string refused[] = {
      "https://h/fonts/releases/1.2.0/sub/a.woff2", "https://h/fonts/releases/1.2.0/",
      "https://h/fonts/releases/1.2.1/a.woff2",     "https://other/fonts/releases/1.2.0/a.woff2",
      "http://h/fonts/releases/1.2.0/a.woff2",      "https://h/fonts/releases/1.2.0/a.woff2?v=1",
      "https://h/fonts/releases/1.2.0/a.woff2#",    "https://h:8443/fonts/releases/1.2.0/a.woff2",
      "mailto:h",
  };
  for (const std::string& address : refused) {
    auto r = check_font_asset_url(base, address);
    ASSERT_FALSE(r) << address;
    EXPECT_EQ(r.error().message, "Font asset must belong to the configured release") << address;
  }
  // A release with a port: its fonts carry the same port.
  const std::string ported = "https://h:8443/fonts/releases/1.2.0/";
  EXPECT_TRUE(check_font_asset_url(ported, "https://h:8443/fonts/releases/1.2.0/a.woff2"));
  EXPECT_FALSE(check_font_asset_url(ported, "https://h/fonts/releases/1.2.0/a.woff2"));
  // Unparsable text fails with a message other than the one for a font outside the release.
  EXPECT_NE(check_font_asset_url(base, "not a url").error().message, "Font asset must belong to the configured release");
}

TEST(FontIntegrity, SingleSha256InStrictBase64) {
  // A digest of 32 equal bytes makes the expected hex easy to build: 5a repeated 32 times, 64
  // characters.
  const std::string digest(32, '\x5a');
  const std::string b64 = base::base64_encode(digest);
  auto ok = parse_font_integrity("sha256-" + b64);
  ASSERT_TRUE(ok);
  std::string expected;
  for (int i = 0; i < 32; ++i) expected += "5a";
  EXPECT_EQ(*ok, expected);
  // The Base64 of 31, 32 and 33 bytes is 44 characters each time, so a wrong digest length shows
  // only after decoding. Two joined values make 44 + 1 + 7 + 44 = 96 characters, a multiple of
  // four, and so fail on the padding in the middle instead. In the last case B has the value 1,
  // which sets one of the two spare low bits that must be zero.
  const std::pair<std::string, std::string> cases[] = {
      {"SHA256-" + b64, "Expected SHA-256 font integrity"},
      {"sha384-" + b64, "Expected SHA-256 font integrity"},
      {"sha256", "Expected SHA-256 font integrity"},
      {"sha256-" + b64.substr(0, b64.size() - 1), "invalid Base64 length"},
      {"sha256-" + base::base64_encode(std::string(31, 'x')), "Invalid font digest length"},
      {"sha256-" + base::base64_encode(std::string(33, 'x')), "Invalid font digest length"},
      {"sha256-" + b64 + " sha256-" + b64, "invalid Base64 padding"},
      {"sha256-" + b64.substr(0, 42) + "B=", "invalid Base64 trailing bits"},
  };
  for (const auto& [text, error] : cases) {
    auto r = parse_font_integrity(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, error) << text;
  }
}

// ---- The manifest --------------------------------------------------------------------------

class FontManifest : public ::testing::Test {
 protected:
  // Loads `text` as the pinned manifest of a fresh cache.
  base::Result<Json> load(const std::string& text) {
    // The cache is new for each call and removed on return, so no case can be answered from an
    // earlier one's file.
    TempDir cache;
    FakeRelease release;
    release.files[kManifestUrl] = text;
    // The pin is computed from the very text served, so the digest check passes and an error must
    // come from the manifest's content.
    return load_font_manifest(cache.path(), kManifestUrl, digest_of(text), release.downloader());
  }
};

// Walks through the limits and the order of checks for manifest entries. The same helper loads
// good and bad manifests, so each error is tied to one change in the text.
TEST_F(FontManifest, EveryEntryIsCheckedAndTheFirstFailureWins) {
  Json many = Json::array();
  // Builds 513 entries, one more than the limit. Leaving out the last gives the 512 that must
  // still load.
  for (int i = 0; i < 513; ++i) many.push_back(entry("f" + std::to_string(i) + ".woff2", "x"));
  Json fonts_512 = {{"fonts", Json(many.begin(), many.end() - 1)}};
  EXPECT_TRUE(load(fonts_512.dump()));

  auto with_bytes = [](Json bytes) {
    Json e = entry("a.woff2", "x");
    e["bytes"] = std::move(bytes);
    return Json{{"fonts", {e}}}.dump();
  };
  Json no_url = entry("b.woff2", "x");
  // With both members gone, the expected error names the URL, which fixes the order: URL before
  // integrity.
  no_url.erase("url");
  no_url.erase("integrity");
  Json no_integrity = entry("b.woff2", "x");
  no_integrity.erase("integrity");
  Json bad_integrity = entry("b.woff2", "x");
  bad_integrity["integrity"] = "sha512-abc";
  Json outside = entry("b.woff2", "x");
  outside["url"] = "https://fonts.example.org/fonts/releases/1.2.1/b.woff2";

  // In the pairs with a good first entry, the error comes from the second, so checking must not
  // stop at the first. The size must be written as a positive integer: 1e3 is refused although its
  // value is 1000. An entry that is no object, such as 7, counts as one without a URL.
  const std::pair<std::string, std::string> cases[] = {
      {Json{{"fonts", many}}.dump(), "Invalid font catalog size"},
      {R"({"fonts":[]})", "Invalid font catalog size"},
      {Json::array({entry("a.woff2", "x")}).dump(), "Font manifest has no fonts"},
      {R"({"fonts":{}})", "Font manifest has no fonts"},
      {R"({"font":[]})", "Font manifest has no fonts"},
      {with_bytes(67108865), "Invalid font size"},
      {with_bytes(0), "Invalid font size"},
      {with_bytes(-1), "Invalid font size"},
      {with_bytes(1.5), "Invalid font size"},
      {with_bytes("100"), "Invalid font size"},
      {R"({"fonts":[{"url":")" + kBase + R"(a.woff2","bytes":1e3,"integrity":")" + integrity_of("x") + "\"}]}",
       "Invalid font size"},
      {Json{{"fonts", {entry("a.woff2", "x"), no_url}}}.dump(), "Missing font URL"},
      {Json{{"fonts", {entry("a.woff2", "x"), 7}}}.dump(), "Missing font URL"},
      {Json{{"fonts", {no_integrity}}}.dump(), "Missing font integrity"},
      {Json{{"fonts", {bad_integrity}}}.dump(), "Expected SHA-256 font integrity"},
      {Json{{"fonts", {outside}}}.dump(), "Font asset must belong to the configured release"},
  };
  for (const auto& [text, error] : cases) {
    auto r = load(text);
    // Cutting the text to 200 characters keeps the manifest of 513 entries from flooding the
    // failure output.
    ASSERT_FALSE(r) << text.substr(0, 200);
    EXPECT_EQ(r.error().message, error) << text.substr(0, 200);
  }
  // 67108864 is 64 * 1024 * 1024, the largest size accepted; the case with one more byte is
  // refused above.
  EXPECT_TRUE(load(with_bytes(67108864)));
  // The pin matches this cut-off text, so it is the parsing that fails. Only the presence of a
  // message is required, not its wording.
  auto not_json = load("{\"fonts\": [");
  ASSERT_FALSE(not_json);
  EXPECT_FALSE(not_json.error().message.empty());
}

TEST_F(FontManifest, OtherMembersComeBackSortedAndALaterRepeatWins) {
  // Written by hand because a Json value could not hold z twice. Members stand out of order at the
  // top level, inside the font entry and inside a.
  const std::string text = R"({"z":1,"fonts":[{"url":")" + kBase + R"(a.woff2","weight":400,"family":"A","bytes":1,)" +
                           R"("integrity":")" + integrity_of("x") + R"("}],"a":{"y":1,"b":2},"z":2})";
  auto r = load(text);
  ASSERT_TRUE(r) << r.error().message;
  // Sorting reaches nested objects as well: b comes before y, and bytes before family. Of the two
  // values for z, the later 2 remains.
  EXPECT_EQ(base::json_compact(*r), R"({"a":{"b":2,"y":1},"fonts":[{"bytes":1,"family":"A","integrity":")" +
                                        integrity_of("x") + R"(","url":")" + kBase + R"(a.woff2","weight":400}],"z":2})");
}

TEST_F(FontManifest, TheCachedCopyIsProvenOnEveryRead) {
  TempDir cache;
  FakeRelease release;
  const std::string text = Json{{"fonts", {entry("a.woff2", "x")}}}.dump();
  const std::string pin = digest_of(text);
  // The pin is part of the file name, so manifests with different pins do not share a cached copy.
  const fs::path file = cache / ("manifest-" + pin + ".json");
  release.files[kManifestUrl] = text;
  auto load_now = [&] { return load_font_manifest(cache.path(), kManifestUrl, pin, release.downloader()); };

  ASSERT_TRUE(load_now());
  EXPECT_EQ(read_text(file), text);
  ASSERT_TRUE(load_now());
  // Still one download: the second load was answered from the file.
  EXPECT_EQ(release.calls.size(), 1u);

  // A changed last byte, or a file over 1 MiB: downloaded again and replaced.
  for (const std::string& wrong : {text.substr(0, text.size() - 1) + " ", std::string(1048577, ' ')}) {
    // The first wrong copy keeps the right length, so only its digest gives it away. The second is
    // 1048576 + 1 bytes of spaces.
    write_text(file, wrong);
    ASSERT_TRUE(load_now());
    EXPECT_EQ(read_text(file), text);
  }
  // One download for the empty cache and one for each of the two spoiled copies.
  EXPECT_EQ(release.calls.size(), 3u);

  // A download with another digest is refused and stored nowhere; the wrong cached copy is gone.
  write_text(file, "old");
  // A trailing space leaves the JSON meaning unchanged but alters the digest, which is taken over
  // the exact bytes.
  release.files[kManifestUrl] = text + " ";
  EXPECT_EQ(load_now().error().message, "Font manifest integrity mismatch");
  EXPECT_FALSE(fs::exists(file));
  // Asking again shows that the refused body was not kept: a stored copy would leave the file
  // behind.
  EXPECT_EQ(load_now().error().message, "Font manifest integrity mismatch");
  EXPECT_FALSE(fs::exists(file));
  release.files.clear();
  // The downloader's own message reaches the caller unchanged.
  EXPECT_EQ(load_now().error().message, "Font download failed: the server answered with status 404");

  // The address is checked before the pin, the pin before anything is read.
  const std::size_t calls = release.calls.size();
  std::string upper = pin;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // This pin has 63 characters. The next has 64 but ends in g, which is no hex digit.
  EXPECT_EQ(load_font_manifest(cache.path(), kManifestUrl, pin.substr(1), release.downloader()).error().message,
            "Invalid pinned font manifest SHA-256");
  EXPECT_EQ(load_font_manifest(cache.path(), kManifestUrl, pin.substr(1) + "g", release.downloader()).error().message,
            "Invalid pinned font manifest SHA-256");
  // Address and pin are both bad here, and the error for the address wins.
  EXPECT_EQ(load_font_manifest(cache.path(), "http://h/fonts/releases/1/m.json", "x", release.downloader()).error().message,
            "Fonts require a versioned public font manifest URL");
  // None of the three refused calls reached the downloader.
  EXPECT_EQ(release.calls.size(), calls);
  // An upper-case pin is well formed but never matches a digest.
  release.files[kManifestUrl] = text;
  EXPECT_EQ(load_font_manifest(cache.path(), kManifestUrl, upper, release.downloader()).error().message,
            "Font manifest integrity mismatch");
}

// ---- Fonts and the cache -------------------------------------------------------------------

class FontAssets : public ::testing::Test {
 protected:
  // a.woff2 and b.woff2 have the same content, hence the same digest and one cache file between
  // them. c.woff2 is the independent font.
  void SetUp() override {
    release.files[kBase + "a.woff2"] = font_a;
    release.files[kBase + "b.woff2"] = font_a;
    release.files[kBase + "c.woff2"] = font_c;
    set_manifest({entry("a.woff2", font_a), entry("b.woff2", font_a), entry("c.woff2", font_c)});
  }
  // Changes the served text and the one fetch takes its pin from together, so the manifest stays
  // valid and an error must come from the font itself.
  void set_manifest(const Json& fonts) {
    manifest = Json{{"fonts", fonts}}.dump();
    release.files[kManifestUrl] = manifest;
  }
  // Goes through the manifest on each call, since the font's size and digest are declared there.
  // With an empty cache that means two downloads.
  base::Result<Bytes> fetch(const std::string& address) {
    return fetch_font_asset(cache.path(), kManifestUrl, digest_of(manifest), address, release.downloader());
  }
  // The name depends on the content alone, not on the address, which is why equal fonts share a
  // file.
  fs::path asset_file(std::string_view content) const { return cache / "assets" / (digest_of(content) + ".font"); }

  TempDir cache;
  FakeRelease release;
  std::string manifest;
  const std::string font_a = std::string(3000, 'a') + "font a";
  const std::string font_c = "font c";
};

TEST_F(FontAssets, DownloadedOnceThenServedFromTheCache) {
  auto first = fetch(kBase + "a.woff2");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(text_of(*first), font_a);
  EXPECT_EQ(read_text(asset_file(font_a)), font_a);
  // The manifest must come first: it decides whether the address is known and what the body has to
  // match.
  EXPECT_EQ(release.calls, (std::vector<std::string>{kManifestUrl, kBase + "a.woff2"}));

  // A hit refreshes the last-write time; another address with the same digest shares the file.
  const timespec old_times[2] = {{0, UTIME_OMIT}, {1000, 0}};
  // Sets the last-write time to 1000 seconds after the epoch and leaves the access time alone. A
  // refreshed file is then easy to tell by a later time.
  ASSERT_EQ(::utimensat(AT_FDCWD, asset_file(font_a).c_str(), old_times, 0), 0);
  for (const char* name : {"a.woff2", "b.woff2"}) {
    auto again = fetch(kBase + name);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(text_of(*again), font_a);
  }
  EXPECT_EQ(release.calls.size(), 2u);
  struct stat st {};
  ASSERT_EQ(::stat(asset_file(font_a).c_str(), &st), 0);
  EXPECT_GT(st.st_mtim.tv_sec, 1000);

  // Only the manifest's exact text names a font.
  for (const std::string& near : {std::string("https://FONTS.example.org/fonts/releases/1.2.0/a.woff2"),
                                  std::string("https://fonts.example.org:443/fonts/releases/1.2.0/a.woff2"),
                                  kBase + "a.woff2#", kBase + "A.woff2", std::string("")}) {
    // Some of these would normalise to the address in the manifest, but the lookup compares plain
    // text. They fail before any font is requested, so the call count below stays at two.
    EXPECT_EQ(fetch(near).error().message, "Font is not in the pinned catalog") << near;
  }
  EXPECT_EQ(release.calls.size(), 2u);

  // A cached file one byte changed or one byte short is fetched again and replaced.
  for (const std::string& wrong : {font_a.substr(0, font_a.size() - 1) + "b", font_a.substr(1)}) {
    // The first wrong copy keeps the full 3006 bytes, so a size check alone would miss it. The
    // second has 3005.
    write_text(asset_file(font_a), wrong);
    auto r = fetch(kBase + "a.woff2");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(read_text(asset_file(font_a)), font_a);
  }
  // Two earlier calls plus one for each wrong copy. The manifest still came from its cached file.
  EXPECT_EQ(release.calls.size(), 4u);
  // When the download fails, the wrong file is gone all the same.
  write_text(asset_file(font_a), font_a.substr(1));
  release.files.erase(kBase + "a.woff2");
  EXPECT_EQ(fetch(kBase + "a.woff2").error().message, "Font download failed: the server answered with status 404");
  EXPECT_FALSE(fs::exists(asset_file(font_a)));
}

TEST_F(FontAssets, WrongBodiesAreNeverStored) {
  // The declared size of 6 bytes serves as the download limit. Five bytes and six wrong bytes pass
  // it and fail on the digest, while seven are stopped by the limit.
  const std::pair<std::string, std::string> served[] = {
      {font_c.substr(1), "Font asset integrity mismatch"},
      {"font d", "Font asset integrity mismatch"},
      {font_c + "!", "Font response exceeds the download limit"},
  };
  for (const auto& [body, error] : served) {
    release.files[kBase + "c.woff2"] = body;
    EXPECT_EQ(fetch(kBase + "c.woff2").error().message, error) << body;
    // Not even the folder exists, so nothing is written before the body has passed its checks.
    EXPECT_FALSE(fs::exists(cache / "assets")) << body;
  }
  release.files.erase(kBase + "c.woff2");
  EXPECT_EQ(fetch(kBase + "c.woff2").error().message, "Font download failed: the server answered with status 404");

  // An entry whose members are right but whose integrity names another file.
  Json swapped = entry("c.woff2", font_c);
  // The size still matches the 6 bytes served, which leaves the digest as the only thing that can
  // fail.
  swapped["integrity"] = integrity_of(font_a);
  set_manifest(Json::array({swapped}));
  release.files[kBase + "c.woff2"] = font_c;
  EXPECT_EQ(fetch(kBase + "c.woff2").error().message, "Font asset integrity mismatch");
  EXPECT_FALSE(fs::exists(cache / "assets"));
}

TEST(FontCache, PrunedToItsBudgetOldestFirst) {
  TempDir dir;
  const fs::path assets = dir / "assets";
  // A folder with a font's name: pruning must neither delete it nor stumble over it.
  fs::create_directories(assets / "x.font");
  constexpr std::uint64_t MiB = 1024 * 1024;
  // Sparse files: sizes without the disk space.
  auto make = [&](const std::string& name, std::uint64_t size, time_t modified) {
    const fs::path p = assets / name;
    // The file has to exist before truncate can extend it. The time is set last, because writing
    // and resizing both change it.
    std::ofstream(p).put('\0');
    EXPECT_EQ(::truncate(p.c_str(), static_cast<off_t>(size)), 0);
    const timespec times[2] = {{0, UTIME_OMIT}, {modified, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    return p;
  };
  const fs::path kept = make("new.font", MiB, 100);  // the one just stored, oldest of all
  // Six files of 100 MiB with times 1001 to 1006, so f1 is the oldest after the kept file.
  for (int i = 1; i <= 6; ++i) make("f" + std::to_string(i) + ".font", 100 * MiB, 1000 + i);
  // This and the next two are older than the numbered fonts but do not have the exact .font
  // ending. If they counted, the total would be 1501 MiB and more fonts would have to go.
  make("a.FONT", 300 * MiB, 1);
  make(".tmp0123456789abcdef", 300 * MiB, 1);
  make("plain", 300 * MiB, 1);

  ASSERT_TRUE(prune_font_cache(assets, kept));
  // 601 MiB of fonts: the oldest 100 MiB one goes, bringing the total to 501 MiB.
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_FALSE(fs::exists(assets / "f1.font"));
  for (const char* stays : {"f2.font", "f6.font", "a.FONT", ".tmp0123456789abcdef", "plain", "x.font"}) {
    EXPECT_TRUE(fs::exists(assets / stays)) << stays;
  }

  // Exactly the budget: nothing is deleted.
  make("f7.font", 11 * MiB, 1);  // 512 MiB now
  ASSERT_TRUE(prune_font_cache(assets, kept));
  EXPECT_TRUE(fs::exists(assets / "f7.font"));
  make("f8.font", 1, 2000);  // one byte over: the oldest other than the kept one goes
  ASSERT_TRUE(prune_font_cache(assets, kept));
  // f7 has time 1 and is older than the rest that may go. Without its 11 MiB the total is 501 MiB
  // and one byte, so pruning stops there.
  EXPECT_FALSE(fs::exists(assets / "f7.font"));
  EXPECT_TRUE(fs::exists(assets / "f8.font"));

  // A folder that does not exist is reported as an error, not treated as an empty cache.
  auto missing = prune_font_cache(dir / "none", kept);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("cannot list folder"), std::string::npos);
}

TEST(FontCache, WritesReplaceWholeFilesOrNothing) {
  TempDir dir;
  // A bare file name has no parent folder to write into and is refused.
  EXPECT_EQ(write_font_cache_file("font", bytes_of("x")).error().message, "Invalid font cache path");
  const fs::path file = dir / "assets" / "a.font";
  // The assets folder does not exist yet, so the write has to create it.
  ASSERT_TRUE(write_font_cache_file(file, bytes_of("one")));
  ASSERT_TRUE(write_font_cache_file(file, bytes_of("two")));
  EXPECT_EQ(read_text(file), "two");
  // A folder where the file should go: the rename fails and no temporary file stays.
  fs::create_directories(dir / "assets" / "b.font" / "inside");
  EXPECT_FALSE(write_font_cache_file(dir / "assets" / "b.font", bytes_of("x")));
  // A file where the folder should go.
  EXPECT_FALSE(write_font_cache_file(file / "c.font", bytes_of("x")));
  // Counts what is left: a.font and the folder b.font. A forgotten temporary file would make it
  // three.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir / "assets")) ++entries;
  EXPECT_EQ(entries, 2u);
  EXPECT_EQ(read_text(file), "two");
}

// ---- The commands' bodies ------------------------------------------------------------------

class FontCommands : public FontAssets {
 protected:
  void SetUp() override {
    // Must run first, because the pin on the next line is computed from the manifest it sets. A
    // later set_manifest would not update state.
    FontAssets::SetUp();
    state.release = {kManifestUrl, digest_of(manifest)};
  }
  // Hands out the temporary folder as the local data folder. The commands add a fonts folder below
  // it, so their files are not where asset_file looks.
  LocalDataDir local() const {
    return [this]() -> base::Result<fs::path> { return cache.path(); };
  }
  // Shared by all requests of a test: it carries the release, the downloads under way and the mark
  // left by a failed holder.
  FontDownloadLock state;
};

TEST_F(FontCommands, TheCacheLivesUnderTheLocalDataFolderAndItsOwnerClearsStaleTemporaryFiles) {
  const fs::path fonts = cache / "fonts";
  // The two files that must go are named .tmp plus sixteen hex digits. The one that must stay
  // shares only the prefix.
  write_text(fonts / ".tmp0123456789abcdef", "left by a killed writer");
  write_text(fonts / "assets" / ".tmpfedcba9876543210", "left by a killed writer");
  write_text(fonts / "assets" / ".tmpkeep", "not a writer's name");
  auto catalog = load_downloadable_font_catalog(state, local(), release.downloader());
  ASSERT_TRUE(catalog) << catalog.error().message;
  // Parsing and dumping the expected text puts both sides in the same form, so layout cannot make
  // them differ.
  EXPECT_EQ(catalog->dump(), Json::parse(manifest).dump());
  EXPECT_TRUE(fs::exists(fonts / ("manifest-" + digest_of(manifest) + ".json")));
  EXPECT_FALSE(fs::exists(fonts / ".tmp0123456789abcdef"));
  EXPECT_FALSE(fs::exists(fonts / "assets" / ".tmpfedcba9876543210"));
  EXPECT_TRUE(fs::exists(fonts / "assets" / ".tmpkeep"));

  auto font = read_downloadable_font(state, local(), kBase + "c.woff2", release.downloader());
  ASSERT_TRUE(font) << font.error().message;
  EXPECT_EQ(text_of(*font), font_c);
  EXPECT_TRUE(fs::exists(fonts / "assets" / (digest_of(font_c) + ".font")));

  // The catalogue is already cached by now, yet a failing folder lookup still ends the request,
  // with its message passed on.
  auto no_folder = [] { return base::Result<fs::path>(base::fail("no local application data folder")); };
  EXPECT_EQ(load_downloadable_font_catalog(state, no_folder, release.downloader()).error().message,
            "no local application data folder");
}

TEST_F(FontCommands, AFailedHolderPoisonsTheLockForGood) {
  // Throws instead of returning a failure. It does so on the manifest, the first thing an empty
  // cache needs.
  Downloader throwing = [](const std::string&, std::size_t) -> base::Result<Bytes> {
    throw std::runtime_error("worker failed");
  };
  EXPECT_THROW((void)read_downloadable_font(state, local(), kBase + "a.woff2", throwing), std::runtime_error);
  // A working downloader does not help any more: the mark stays in state and stops both commands.
  EXPECT_EQ(load_downloadable_font_catalog(state, local(), release.downloader()).error().message,
            "poisoned lock: another task failed inside");
  EXPECT_EQ(read_downloadable_font(state, local(), kBase + "a.woff2", release.downloader()).error().message,
            "poisoned lock: another task failed inside");
}

// A downloader whose downloads of one address wait until the test lets them go.
struct HeldDownloads {
  std::mutex m;
  std::condition_variable cv;
  // Set before any other thread starts and left alone afterwards, so it is read without the mutex.
  std::string held;
  int started = 0;
  bool released = false;

  // The returned downloader points back to this object, which must outlive it. The lock is dropped
  // before inner runs, so a slow or throwing inner download does not block the other members.
  Downloader wrap(Downloader inner) {
    return [this, inner](const std::string& address, std::size_t limit) {
      if (address == held) {
        std::unique_lock hold(m);
        // Counted before waiting, so wait_started can report a download that is still held. Both
        // kinds of waiter share one condition variable, hence notify_all.
        ++started;
        cv.notify_all();
        cv.wait(hold, [&] { return released; });
      }
      return inner(address, limit);
    };
  }
  // Gives up after 60 seconds and returns false, so a download that never starts fails the test
  // instead of hanging it.
  bool wait_started(int count) {
    std::unique_lock hold(m);
    return cv.wait_for(hold, std::chrono::seconds(60), [&] { return started >= count; });
  }
  // The flag stays set, so later downloads of the held address pass straight through until
  // hold_again. Changing it under the mutex keeps a waiter from missing the wake-up between its
  // check and its sleep.
  void release() {
    {
      std::lock_guard hold(m);
      released = true;
    }
    cv.notify_all();
  }
  // Call it only when no download is still waiting: one that had not yet woken would find released
  // false again and go on sleeping.
  void hold_again() {
    std::lock_guard hold(m);
    released = false;
    started = 0;
  }
};

TEST_F(FontCommands, NothingWaitsForADownloadOfAnotherFile) {
  HeldDownloads held;
  held.held = kBase + "a.woff2";
  const Downloader downloader = held.wrap(release.downloader());
  // The manifest is stored first; then a's download is held.
  ASSERT_TRUE(load_downloadable_font_catalog(state, local(), downloader));
  // std::launch::async is needed for a thread of its own. A deferred call would start only at get
  // and never reach the gate.
  auto held_font = std::async(std::launch::async, [&] { return read_downloadable_font(state, local(), kBase + "a.woff2", downloader); });
  ASSERT_TRUE(held.wait_started(1));

  // The catalogue and another font answer while it is held (were they to wait for it, the
  // bound here would pass first: then the download is let go, so that the test ends).
  auto catalog = std::async(std::launch::async, [&] { return load_downloadable_font_catalog(state, local(), downloader); });
  auto other_font = std::async(std::launch::async, [&] { return read_downloadable_font(state, local(), kBase + "c.woff2", downloader); });
  const bool catalog_answered = catalog.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  const bool font_answered = other_font.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // Futures from std::async wait for their task when destroyed, so a blocked request would keep
  // the test from ending.
  if (!catalog_answered || !font_answered) held.release();
  EXPECT_TRUE(catalog_answered) << "the catalogue waited for a download";
  EXPECT_TRUE(font_answered) << "a cached font waited for another font's download";
  auto c = other_font.get();
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(text_of(*c), font_c);
  ASSERT_TRUE(catalog.get());
  // Must come before held_font.get, which would otherwise wait for a download that nobody lets go.
  held.release();
  auto a = held_font.get();
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(text_of(*a), font_a);
}

TEST_F(FontCommands, RequestsForOneFontShareOneDownload) {
  HeldDownloads held;
  held.held = kBase + "a.woff2";
  std::mutex calls_mutex;
  int calls_for_a = 0;
  Downloader inner = release.downloader();
  // The counter sits behind the gate: held.started counts downloads that arrive, calls_for_a those
  // let through to the release.
  const Downloader downloader = held.wrap([&](const std::string& address, std::size_t limit) {
    if (address == kBase + "a.woff2") {
      std::lock_guard hold(calls_mutex);
      ++calls_for_a;
    }
    return inner(address, limit);
  });
  ASSERT_TRUE(load_downloadable_font_catalog(state, local(), downloader));
  auto first = std::async(std::launch::async, [&] { return read_downloadable_font(state, local(), kBase + "a.woff2", downloader); });
  ASSERT_TRUE(held.wait_started(1));
  auto second = std::async(std::launch::async, [&] { return read_downloadable_font(state, local(), kBase + "a.woff2", downloader); });
  // b.woff2 declares a's digest and size: it is the same cache file, so it joins as well.
  auto third = std::async(std::launch::async, [&] { return read_downloadable_font(state, local(), kBase + "b.woff2", downloader); });
  bool joined = false;
  // Polls for at most 6000 * 10 ms, one minute. waiting counts the requests that joined, not the
  // one downloading, so three requests give 2.
  for (int i = 0; i < 6000 && !joined; ++i) {
    joined = state.downloads.waiting() == 2;
    if (!joined) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  held.release();
  EXPECT_TRUE(joined) << state.downloads.waiting() << " requests joined the running download";
  for (auto* request : {&first, &second, &third}) {
    auto font = request->get();
    ASSERT_TRUE(font) << font.error().message;
    EXPECT_EQ(text_of(*font), font_a);
  }
  EXPECT_EQ(held.started, 1);
  // Three requests were answered by one download for a. Were the result not shared, the second
  // request would have raised this count.
  EXPECT_EQ(calls_for_a, 1);
  EXPECT_EQ(state.downloads.waiting(), 0u);

  // A failed download is everyone's failure, and nothing is stored.
  fs::remove_all(cache / "fonts" / "assets");
  release.files.erase(kBase + "a.woff2");
  // All three requests have been answered by now, so no thread is left at the gate when it closes
  // again.
  held.hold_again();
  auto failing = std::async(std::launch::async, [&] { return read_downloadable_font(state, local(), kBase + "a.woff2", downloader); });
  ASSERT_TRUE(held.wait_started(1));
  auto joining = std::async(std::launch::async, [&] { return read_downloadable_font(state, local(), kBase + "a.woff2", downloader); });
  joined = false;
  for (int i = 0; i < 6000 && !joined; ++i) {
    joined = state.downloads.waiting() == 1;
    if (!joined) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  held.release();
  EXPECT_TRUE(joined);
  for (auto* request : {&failing, &joining}) {
    auto font = request->get();
    ASSERT_FALSE(font);
    EXPECT_EQ(font.error().message, "Font download failed: the server answered with status 404");
  }
  // One from the first round and one more for both failing requests together.
  EXPECT_EQ(calls_for_a, 2);
  EXPECT_FALSE(fs::exists(cache / "fonts" / "assets" / (digest_of(font_a) + ".font")));
}

// A request that joins a download under way returns at once, holding no thread while it waits;
// the download's end hands it on, as one step, through the request's own post.
TEST_F(FontCommands, ARequestThatJoinsADownloadIsHandedOnWhenItEnds) {
  HeldDownloads held;
  held.held = kBase + "a.woff2";
  const Downloader downloader = held.wrap(release.downloader());
  ASSERT_TRUE(load_downloadable_font_catalog(state, local(), downloader));
  auto first = std::async(std::launch::async, [&] { return read_downloadable_font(state, local(), kBase + "a.woff2", downloader); });
  ASSERT_TRUE(held.wait_started(1));

  std::mutex m;
  // Steps are collected here instead of being run, so the test decides when the joined request
  // goes on. Like answer, it is guarded by m.
  std::vector<std::function<void()>> posted;
  std::optional<base::Result<Bytes>> answer;
  const Post post = [&](std::function<void()> step) {
    std::lock_guard hold(m);
    posted.push_back(std::move(step));
  };
  // Runs on a second thread so that a call that blocked would show up as a timeout and not stop
  // the test itself.
  auto joining = std::async(std::launch::async, [&] {
    read_downloadable_font(state, local(), kBase + "a.woff2", downloader, post, [&](base::Result<Bytes> font) {
      std::lock_guard hold(m);
      answer = std::move(font);
    });
  });
  const bool returned = joining.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!returned) held.release();
  ASSERT_TRUE(returned) << "the joining request held its thread";
  EXPECT_EQ(state.downloads.waiting(), 1u);
  {
    // While the download is held, the joined request has neither been answered nor had a step
    // posted.
    std::lock_guard hold(m);
    EXPECT_FALSE(answer);
    EXPECT_TRUE(posted.empty());
  }
  held.release();
  auto a = first.get();
  ASSERT_TRUE(a) << a.error().message;
  std::vector<std::function<void()>> steps;
  {
    std::lock_guard hold(m);
    // Moves the steps out under the lock so that they can run without it. The callback locks m
    // itself and would deadlock if m were still held.
    steps.swap(posted);
    EXPECT_FALSE(answer) << "answered on the download's thread";
  }
  ASSERT_EQ(steps.size(), 1u);
  // Running the step is what delivers the font: the callback fills answer on this thread.
  steps.front()();
  std::lock_guard hold(m);
  ASSERT_TRUE(answer);
  // Two layers are checked: the optional shows that the callback ran, the result inside it that
  // the font arrived.
  ASSERT_TRUE(*answer) << answer->error().message;
  EXPECT_EQ(text_of(**answer), font_a);
  EXPECT_EQ(held.started, 1);
  EXPECT_EQ(state.downloads.waiting(), 0u);
}

TEST_F(FontCommands, AFailedDownloadWakesThoseWhoWaitedForIt) {
  HeldDownloads held;
  held.held = kBase + "a.woff2";
  const Downloader inner = held.wrap(release.downloader());
  // Calls the held downloader first and throws afterwards, so the failure happens while another
  // request is already waiting. The manifest passes through normally.
  const Downloader throwing = [&](const std::string& address, std::size_t limit) -> base::Result<Bytes> {
    auto body = inner(address, limit);
    if (address == kBase + "a.woff2") throw std::runtime_error("worker failed");
    return body;
  };
  ASSERT_TRUE(load_downloadable_font_catalog(state, local(), throwing));
  auto failing = std::async(std::launch::async, [&] { return read_downloadable_font(state, local(), kBase + "a.woff2", throwing); });
  ASSERT_TRUE(held.wait_started(1));
  auto waiting = std::async(std::launch::async, [&] { return read_downloadable_font(state, local(), kBase + "a.woff2", throwing); });
  bool joined = false;
  for (int i = 0; i < 6000 && !joined; ++i) {
    joined = state.downloads.waiting() == 1;
    if (!joined) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  held.release();
  EXPECT_TRUE(joined);
  // The request that ran the download gets the exception itself. The one that joined gets an
  // ordinary error result, so it does not wait forever.
  EXPECT_THROW((void)failing.get(), std::runtime_error);
  EXPECT_EQ(waiting.get().error().message, "poisoned lock: another task failed inside");
  // The failure outlasts the download: a later request with a working downloader is refused as
  // well.
  EXPECT_EQ(load_downloadable_font_catalog(state, local(), release.downloader()).error().message,
            "poisoned lock: another task failed inside");
}

TEST(FontRelease, TheBuildPinsTheManifestOfItsRelease) {
  const FontRelease release = build_font_release();
  auto base = check_font_release_url(release.manifest_url);
  ASSERT_TRUE(base) << base.error().message;
  // Only the start of the version is fixed, so the part after the hyphen may change without
  // touching this test.
  EXPECT_TRUE(release.manifest_url.starts_with("https://service.tarnwell.example/fonts/releases/0.1.0-"));
  // The default build pins the manifest kept in the source tree: it passes every check.
  const std::string text = read_text(fs::path(TARNWELL_FONT_RELEASE_DIR) / "office-fonts-manifest.json");
  if (release.pinned_sha256 != digest_of(text)) GTEST_SKIP() << "this build pins another release";
  TempDir cache;
  FakeRelease served;
  // The manifest from the source tree is served under the build's own address, so the full check
  // of pin and entries runs without the network.
  served.files[release.manifest_url] = text;
  auto manifest = load_font_manifest(cache.path(), release.manifest_url, release.pinned_sha256, served.downloader());
  ASSERT_TRUE(manifest) << manifest.error().message;
  EXPECT_GE((*manifest)["fonts"].size(), 1u);
}

}  // namespace
}  // namespace font_downloads
