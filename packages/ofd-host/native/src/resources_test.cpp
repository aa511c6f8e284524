// Media resource lookup and package info.
#include <gtest/gtest.h>

#include "base/test_support.hpp"
#include "packages/ofd-host/native/src/document.hpp"
#include "tests/ofd-service/support/zip_writer.hpp"

namespace ofd {
namespace {

using testing::ZipEntrySpec;

// Packages and session folders live under dir_. The sessions are locals of the test bodies, so
// they are released before the fixture removes the directory.
class Resources : public ::testing::Test {
 protected:
  // A failed open is recorded as a test failure and yields null, so each test asserts the pointer
  // before using it.
  std::shared_ptr<DocumentSession> open_fixture(const char* name) {
    auto opened = open_ofd_package(testing::fixture(name), "x", dir_.path());
    EXPECT_TRUE(opened) << opened.error().message;
    return opened ? *opened : nullptr;
  }

  // The package is written under one fixed name, so a test that calls this in a loop should let go
  // of the previous session first, as the case loop below does by scope.
  std::shared_ptr<DocumentSession> open_entries(const std::vector<ZipEntrySpec>& entries) {
    const auto path = dir_ / "pkg.ofd";
    testing::write_file(path, testing::build_zip(entries));
    auto opened = open_ofd_package(path, "x", dir_.path());
    EXPECT_TRUE(opened) << opened.error().message;
    return opened ? *opened : nullptr;
  }

  base::testing::TempDir dir_;
};

// Folds both outcomes into one string so that a case is a single comparison. The format comes
// first, then a space, then the bytes: a resource without Format therefore starts with a space, as
// in " V".
std::string lookup(const DocumentSession& s, std::uint64_t index, std::optional<std::string> page,
                   const char* id) {
  auto found = read_document_resources(s, index, page, id);
  if (!found) return "error: " + found.error().message;
  return found->format + " " + *found->bytes;
}

TEST_F(Resources, LaterDeclarationsWin) {
  auto s = open_fixture("basic");
  ASSERT_TRUE(s);
  // DocumentRes overrides PublicRes; the page's PageRes overrides both.
  EXPECT_EQ(lookup(*s, 0, std::nullopt, "m1"), "MP4 video-mp4-bytes");
  // Page 2's content file is searched after the document, so its PageRes has the last word.
  EXPECT_EQ(lookup(*s, 0, "2", "m1"), "WAV page-wav-bytes");
  EXPECT_EQ(lookup(*s, 0, "1", "m1"), "MP4 video-mp4-bytes");       // page without PageRes
  EXPECT_EQ(lookup(*s, 0, "nope", "m1"), "MP4 video-mp4-bytes");    // no such page
  EXPECT_EQ(lookup(*s, 0, std::nullopt, "m2"), "MP3 audio-mp3-bytes");  // BaseLoc Res
  EXPECT_EQ(lookup(*s, 0, std::nullopt, "m3"), " absolute-mp4-bytes");  // absolute, no Format
  // The trailing space is part of the requested ID, which must match exactly.
  EXPECT_EQ(lookup(*s, 0, std::nullopt, "m1 "), "error: Unknown OFD media resource");
  // Index 1 is the first one past the end, which pins the bound of the range check.
  EXPECT_EQ(lookup(*s, 1, std::nullopt, "m1"), "error: Unknown document index");

  // The bytes are the session's block, not a copy.
  auto found = read_document_resources(*s, 0, std::nullopt, "m1");
  ASSERT_TRUE(found);
  // Compares addresses, not content: equal bytes in a separate buffer would fail here.
  EXPECT_EQ(found->bytes.get(), s->parts.at("Doc_0/Res/v.mp4").get());
}

TEST_F(Resources, EveryFileOnTheWayMustResolveAndParse) {
  auto doc_with = [](const std::string& common) {
    return testing::document_xml(1, "<CommonData>" + common + "</CommonData>");
  };
  // Entry 1 of the minimal package is replaced, so it has to be the document part. The extra
  // entries are taken by value because they are moved out one by one.
  auto package = [&](const std::string& common, std::vector<ZipEntrySpec> extra) {
    auto entries = testing::minimal_ofd();
    entries[1].data = doc_with(common);
    for (auto& e : extra) entries.push_back(std::move(e));
    return entries;
  };
  // There is no BaseLoc and no Format, so media files are looked for beside R.xml in Doc_0 and the
  // successful answers start with a space.
  const std::string res =
      "<Res><MultiMedia ID='v'><MediaFile>v.mp4</MediaFile></MultiMedia>"
      "<MultiMedia><MediaFile>noid.mp4</MediaFile></MultiMedia>"
      "<MultiMedia ID='nofile'/></Res>";
  struct Case {
    std::string common;
    std::vector<ZipEntrySpec> extra;
    const char* id;
    // Only the beginning of the answer, so "error: XML error" need not spell out what follows it.
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"<DocumentRes>R.xml</DocumentRes>",
       {{.name = "Doc_0/R.xml", .data = res}, {.name = "Doc_0/v.mp4", .data = "V"}},
       "v", " V"},
      // An empty resource id matches a MultiMedia without ID.
      {"<DocumentRes>R.xml</DocumentRes>",
       {{.name = "Doc_0/R.xml", .data = res}, {.name = "Doc_0/noid.mp4", .data = "N"}},
       "", " N"},
      // Without MediaFile and without BaseLoc the reference is empty.
      {"<DocumentRes>R.xml</DocumentRes>", {{.name = "Doc_0/R.xml", .data = res}}, "nofile",
       "error: Invalid package resource path"},
      // An empty PublicRes fails the lookup even when another file has the resource.
      {"<PublicRes></PublicRes><DocumentRes>R.xml</DocumentRes>",
       {{.name = "Doc_0/R.xml", .data = res}, {.name = "Doc_0/v.mp4", .data = "V"}}, "v",
       "error: Invalid package resource path"},
      {"<DocumentRes>Gone.xml</DocumentRes>", {}, "v", "error: Missing OFD part Doc_0/Gone.xml"},
      {"<DocumentRes>R.xml</DocumentRes>", {{.name = "Doc_0/R.xml", .data = "<Res>"}}, "v",
       "error: XML error"},
      // The matched part itself must exist.
      {"<DocumentRes>R.xml</DocumentRes>", {{.name = "Doc_0/R.xml", .data = res}}, "v",
       "error: Missing OFD part Doc_0/v.mp4"},
      // A file referenced twice is searched twice; the match stays the same.
      {"<DocumentRes>R.xml</DocumentRes><DocumentRes>./R.xml</DocumentRes>",
       {{.name = "Doc_0/R.xml", .data = res}, {.name = "Doc_0/v.mp4", .data = "V"}}, "v", " V"},
  };
  for (const auto& c : cases) {
    auto s = open_entries(package(c.common, c.extra));
    ASSERT_TRUE(s);
    const std::string got = lookup(*s, 0, std::nullopt, c.id);
    // substr stops at the end of a short answer, so an answer shorter than the expected text fails
    // the comparison instead of throwing.
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.common << " / " << c.id;
  }
}

TEST_F(Resources, ACancelledLookupStops) {
  auto s = open_fixture("basic");
  ASSERT_TRUE(s);
  // The flag is set before the call, so the lookup ends at its first uncached get, before the
  // document part is read. This does not exercise a cancellation that arrives halfway through.
  auto flag = std::make_shared<std::atomic<bool>>(true);
  auto found = read_document_resources(*s, 0, std::nullopt, "m1", flag);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message, "操作已取消");
}

TEST_F(Resources, PackageInfo) {
  auto s = open_fixture("two-docs");
  ASSERT_TRUE(s);
  const base::Json info = write_package_info(*s);
  EXPECT_EQ(info["id"], s->id);
  EXPECT_EQ(info["hash"], s->hash);
  EXPECT_EQ(info["name"], "x");
  EXPECT_EQ(info["size"], s->size);
  // An assertion that ends the test, since the indexing below relies on both elements being there.
  ASSERT_EQ(info["documents"].size(), 2u);
  const base::Json& second = info["documents"][1];
  // Objects are compared by value, so the member order in this literal does not matter. The empty
  // string in pageIds shows that an empty page ID keeps its place in the list, and the null values
  // that unset limits are written out, not dropped.
  EXPECT_EQ(second, base::Json::parse(R"({"index":1,"pageIds":["","b2"],"path":"Doc_1/Document.xml",
    "policy":{"annotate":true,"copies":null,"edit":true,"export":true,"print":true,
    "printScreen":true,"sign":true,"validFrom":null,"validUntil":null},"title":""})"));
  // The first document has limits the second lacks: each entry carries its own policy.
  EXPECT_EQ(info["documents"][0]["policy"]["copies"], 3);
  EXPECT_EQ(info["documents"][0]["policy"]["edit"], false);
  // Members come out in byte order of their names.
  const std::string text = base::json_compact(info);
  // rfind from position 0 can match only at the start, so this is a prefix test. The documents
  // member leads although write_package_info sets id first.
  EXPECT_EQ(text.rfind("{\"documents\":[{\"index\":0,", 0), 0u) << text;
}

}  // namespace
}  // namespace ofd
