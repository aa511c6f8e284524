// The OFD package reader: fixtures zipped at build time, and archives written by the test ZIP
// writer for what an honest writer would not produce.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/encoding.hpp"
#include "base/test_support.hpp"
#include "packages/ofd-host/native/src/document.hpp"
#include "tests/ofd-service/support/zip_writer.hpp"

namespace ofd {
namespace {

using testing::ZipEntrySpec;

class PackageReader : public ::testing::Test {
 protected:
  // The reader creates its session folder with a plain mkdir, which does not make missing parents,
  // so the parent must exist first.
  void SetUp() override { std::filesystem::create_directories(sessions_); }

  // Each call overwrites the same upload.ofd. Sessions opened earlier are not affected, because
  // their parts were unpacked into memory.
  base::Result<std::shared_ptr<DocumentSession>> open_entries(
      const std::vector<ZipEntrySpec>& entries, std::string name = "doc.ofd") {
    const auto path = dir_ / "upload.ofd";
    testing::write_file(path, testing::build_zip(entries));
    return open_ofd_package(path, std::move(name), sessions_);
  }

  // A session that did open ends with this function and takes its folder along, so the later
  // folder counts are not disturbed by cases that succeed.
  std::string open_error(const std::vector<ZipEntrySpec>& entries) {
    auto opened = open_entries(entries);
    if (opened) return "(opened)";
    return opened.error().message;
  }

  std::size_t session_folders() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(sessions_)) ++n;
    return n;
  }

  base::testing::TempDir dir_;
  // Built from dir_, so it must be declared after it.
  std::filesystem::path sessions_ = dir_ / "sessions";
};

TEST_F(PackageReader, OpensTheThreePageFixture) {
  const auto source = testing::fixture("basic");
  auto opened = open_ofd_package(source, "季度报告.ofd", sessions_);
  ASSERT_TRUE(opened) << opened.error().message;
  const DocumentSession& s = **opened;

  EXPECT_EQ(s.id.size(), 36u);
  // Position 14 follows two dashes and twelve hex digits and holds the UUID version. Position 19
  // holds the variant, which leaves 8, 9, a or b as its digit.
  EXPECT_EQ(s.id[14], '4');
  EXPECT_NE(std::string("89ab").find(s.id[19]), std::string::npos);
  // The file is read again on its own, to show that hash and size describe the archive as stored
  // and not its unpacked parts.
  std::ifstream in(source, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(s.hash, base::sha256_hex(bytes));
  EXPECT_EQ(s.size, bytes.size());
  EXPECT_EQ(s.name, "季度报告.ofd");
  EXPECT_EQ(s.source_path, source);

  ASSERT_EQ(s.documents.size(), 1u);
  const DocumentEntry& d = s.documents[0];
  EXPECT_EQ(d.index, 0u);
  EXPECT_EQ(d.path, "Doc_0/Document.xml");
  EXPECT_EQ(d.title, "季度报告 Q1");
  EXPECT_EQ(d.page_ids, (std::vector<std::string>{"1", "2", "3"}));
  ASSERT_EQ(s.signature_lists.size(), 1u);
  EXPECT_EQ(s.signature_lists[0].part, "Doc_0/Signs/Signatures.xml");

  // Every file entry is in the part map; directories are not.
  EXPECT_TRUE(s.parts.contains("Doc_0/Res/v.mp4"));
  EXPECT_FALSE(s.parts.contains("Doc_0/"));
  // The sum of the unpacked part sizes, which is what the expansion budget is counted in.
  std::uint64_t total = 0;
  for (const auto& [name, block] : s.parts) total += block->size();
  EXPECT_EQ(s.expanded_bytes, total);
  EXPECT_EQ(**read_package_part(s, "Doc_0/Res/v.mp4"), "video-mp4-bytes");
  // Part lookup is case-sensitive, and the message repeats the name as it was asked for.
  EXPECT_EQ(read_package_part(s, "doc_0/res/v.mp4").error().message,
            "Missing OFD part doc_0/res/v.mp4");

  // The session owns an empty private folder, removed with the session.
  const auto folder = s.folder.path();
  EXPECT_EQ(folder.parent_path(), sessions_);
  // rfind with position 0 finds a match at the very start or none, so this tests the prefix. The
  // 18 characters below are its 12 plus 6 random ones.
  EXPECT_EQ(folder.filename().string().rfind("ofd-session-", 0), 0u);
  EXPECT_EQ(folder.filename().string().size(), 18u);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Drops the last reference to the session. `s` refers to that object and must not be used from
  // here on, while `folder` is a copy of the path.
  opened->reset();
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(PackageReader, TwoOpensShareTheHashButNotTheSession) {
  auto a = open_ofd_package(testing::fixture("basic"), "a", sessions_);
  auto b = open_ofd_package(testing::fixture("basic"), "b", sessions_);
  ASSERT_TRUE(a && b);
  // The hash follows from the file's bytes alone; the id and the folder name are drawn at random
  // on each open.
  EXPECT_EQ((*a)->hash, (*b)->hash);
  EXPECT_NE((*a)->id, (*b)->id);
  EXPECT_NE((*a)->folder.path(), (*b)->folder.path());
}

TEST_F(PackageReader, DocumentsInOrderWithTheirOwnPolicies) {
  auto opened = open_ofd_package(testing::fixture("two-docs"), "x", sessions_);
  ASSERT_TRUE(opened) << opened.error().message;
  const auto& docs = (*opened)->documents;
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0].title, "正本");
  EXPECT_FALSE(docs[0].policy.edit);
  EXPECT_EQ(docs[0].policy.copies, 3u);
  EXPECT_EQ(docs[1].index, 1u);
  EXPECT_EQ(docs[1].path, "Doc_1/Document.xml");
  EXPECT_EQ(docs[1].title, "");
  // The first page has no ID and stays in the list as an empty string instead of being skipped.
  EXPECT_EQ(docs[1].page_ids, (std::vector<std::string>{"", "b2"}));
  EXPECT_TRUE(docs[1].policy.edit);
  ASSERT_EQ((*opened)->signature_lists.size(), 1u);
  // The one list belongs to the second document, so it carries index 1 although it is the first in
  // signature_lists.
  EXPECT_EQ((*opened)->signature_lists[0].document_index, 1u);
}

TEST_F(PackageReader, CurrentVersionReplacesTheDocRoot) {
  auto opened = open_ofd_package(testing::fixture("versioned"), "x", sessions_);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ((*opened)->documents[0].path, "Doc_0/Versions/Document_v1.xml");
  EXPECT_EQ((*opened)->documents[0].page_ids.size(), 2u);

  // Current false leaves the DocRoot in force; a current version whose part is absent fails.
  auto body = [](const char* current) {
    return std::string("<ofd:Versions><ofd:Version Current='") + current +
           "' BaseLoc='v.xml'/></ofd:Versions>";
  };
  auto entries = testing::minimal_ofd();
  // Entry 0 of the minimal package is OFD.xml and entry 1 the document part. The tests below rely
  // on this order when they replace contents.
  entries[0].data = testing::ofd_xml(body("false"));
  EXPECT_EQ(open_error(entries), "(opened)");
  entries[0].data = testing::ofd_xml(body("1"));
  // The package's DocRoot is still good, but there is no falling back to it once a version is
  // current.
  EXPECT_EQ(open_error(entries), "Missing OFD part v.xml");
}

TEST_F(PackageReader, EntryNamesMustBeCanonicalAndUnique) {
  struct Case {
    const char* name;
    const char* error;
  } cases[] = {
      {"/Doc_0/x.xml", "Non-canonical or duplicate OFD part"},
      {"Doc_0/./x.xml", "Non-canonical or duplicate OFD part"},
      {"Doc_0//x.xml", "Non-canonical or duplicate OFD part"},
      {"Doc_0/../x.xml", "Non-canonical or duplicate OFD part"},
      {"Doc_0\\x.xml", "Invalid package resource path"},
      {"c:x.xml", "Invalid package resource path"},
      {"../x.xml", "Resource path escapes the package"},
      {"OFD.xml", "Non-canonical or duplicate OFD part"},  // a second OFD.xml
  };
  // Each name goes in as an extra entry beside a package that is good by itself, so the error can
  // come from that name alone.
  for (const auto& c : cases) {
    auto entries = testing::minimal_ofd();
    entries.push_back({.name = c.name, .data = "x"});
    EXPECT_EQ(open_error(entries), c.error) << c.name;
  }
  EXPECT_EQ(session_folders(), 0u);

  // A directory entry beside the files of that directory is fine.
  auto entries = testing::minimal_ofd();
  // Placed first, which also moves OFD.xml away from index 0: parts are found by name, not by
  // position.
  entries.insert(entries.begin(), ZipEntrySpec{.name = "Doc_0/", .data = "", .deflate = false});
  EXPECT_EQ(open_error(entries), "(opened)");
}

TEST_F(PackageReader, EntryCountLimitCountsDirectories) {
  auto entries = testing::minimal_ofd();
  // The minimal package has two files, so directories d2/ to d9999/ bring it to exactly 10000
  // entries. "last/" is number 10001 and tips it over, though none of the added entries holds
  // data.
  while (entries.size() < 10000) {
    entries.push_back({.name = "d" + std::to_string(entries.size()) + "/", .deflate = false});
  }
  EXPECT_EQ(open_error(entries), "(opened)");
  entries.push_back({.name = "last/", .deflate = false});
  EXPECT_EQ(open_error(entries), "Too many OFD parts");
}

TEST_F(PackageReader, ExpansionBudgetHoldsAgainstForgedSizes) {
  const std::uint64_t budget = kExpansionBudget;
  auto entries = testing::minimal_ofd();
  std::uint64_t used = 0;
  // The package's own parts use up some of the budget, so big.bin gets just what is left.
  for (const auto& e : entries) used += e.data.size();

  // Exactly the budget is accepted.
  auto fill = entries;
  // A long run of zeros deflates to very little, so the archive stays small while it unpacks to
  // the full budget.
  fill.push_back({.name = "big.bin", .data = std::string(budget - used, '\0')});
  EXPECT_EQ(open_error(fill), "(opened)");

  // One byte more fails, whether declared honestly, under-declared, or declared too large.
  auto over = entries;
  over.push_back({.name = "big.bin", .data = std::string(budget - used + 1, '\0')});
  EXPECT_EQ(open_error(over), "OFD expansion budget exceeded");
  // The forged 16 passes the check on declared sizes. The reader then goes on past those 16 bytes
  // up to one byte more than the budget allows, and the check on the real size refuses it.
  over.back().declared_size = 16;
  EXPECT_EQ(open_error(over), "OFD expansion budget exceeded");
  auto declared = entries;
  // The reverse case: one byte of data, but a declared size of the whole budget. The other parts
  // have already used some of it, so the entry is refused before its data is read.
  declared.push_back({.name = "big.bin", .data = "x", .declared_size = budget});
  EXPECT_EQ(open_error(declared), "OFD expansion budget exceeded");
  EXPECT_EQ(session_folders(), 0u);
}

TEST_F(PackageReader, TheZipReadersRefusalsPassThrough) {
  // An under-declared entry within the budget fails the reader's integrity check.
  auto lying = testing::minimal_ofd();
  // 5000 bytes declared as 100 stay far below the budget, so the mismatch itself has to be caught.
  // The wording is left open, since it may come from libzip.
  lying.push_back({.name = "a.bin", .data = std::string(5000, 'a'), .declared_size = 100});
  EXPECT_NE(open_error(lying), "(opened)");
  auto bad_crc = testing::minimal_ofd();
  // The size is right and the checksum wrong, which shows up only when the entry is read to its
  // end.
  bad_crc.push_back({.name = "a.bin", .data = "hello", .crc = 1});
  EXPECT_NE(open_error(bad_crc), "(opened)");

  auto encrypted = testing::minimal_ofd();
  encrypted.push_back({.name = "secret.bin", .data = "x", .deflate = false, .encrypted = true});
  EXPECT_EQ(open_error(encrypted), "Encryption method not supported");
  auto bzip2 = testing::minimal_ofd();
  // Method 12 is bzip2 in the ZIP format. The reader turns down anything but stored and deflated
  // entries before opening them, so the result doesn't depend on what libzip was built to unpack.
  bzip2.push_back({.name = "b.bin", .data = "x", .deflate = false, .method = 12});
  EXPECT_EQ(open_error(bzip2), "Compression method not supported");

  const auto path = dir_ / "junk.ofd";
  // Shorter than the 22 bytes of an end record, so there is no archive to open. The test asks for
  // some message, not a particular one.
  testing::write_file(path, "not a zip at all");
  auto junk = open_ofd_package(path, "x", sessions_);
  ASSERT_FALSE(junk);
  EXPECT_FALSE(junk.error().message.empty());
  EXPECT_EQ(session_folders(), 0u);
}

TEST_F(PackageReader, NamesFollowTheirDeclaredEncoding) {
  // Without the UTF-8 flag a name is code page 437: byte 0x81 is "ü", so the part is stored
  // under its UTF-8 form.
  auto entries = testing::minimal_ofd();
  entries.push_back({.name = "Res/\x81.bin", .data = "cp437"});
  // With the flag set, the three bytes are taken as the UTF-8 form of one character and kept as
  // they are. As code page 437 they would have become three characters.
  entries.push_back({.name = "Res/\xE4\xB8\xAD.bin", .data = "utf8", .utf8_name = true});
  auto opened = open_entries(entries);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_TRUE((*opened)->parts.contains("Res/\xC3\xBC.bin"));
  EXPECT_TRUE((*opened)->parts.contains("Res/\xE4\xB8\xAD.bin"));
}

TEST_F(PackageReader, StructureErrors) {
  struct Case {
    std::vector<ZipEntrySpec> entries;
    const char* error;
  };
  // These two helpers swap one part of a good package, OFD.xml here and the document part below,
  // so that each case breaks a single thing.
  auto with_ofd = [](std::string ofd) {
    auto e = testing::minimal_ofd();
    e[0].data = std::move(ofd);
    return e;
  };
  auto with_doc = [](std::string doc) {
    auto e = testing::minimal_ofd();
    e[1].data = std::move(doc);
    return e;
  };
  // One page over the limit; a list of exactly 1000 is accepted in a later test.
  std::string pages_1001 = testing::document_xml(1001);
  // The only Page sits one level too deep, so the list counts as empty and not as one page.
  std::string nested_pages =
      "<Document><Pages><Group><Page ID='x'/></Group></Pages></Document>";
  // The first two cases have no part named exactly "OFD.xml": an archive without entries, and one
  // whose name differs in case. The UTF-16 text gives its length of 14 explicitly, because its NUL
  // bytes would otherwise end the string early.
  const Case cases[] = {
      {{}, "Missing OFD part OFD.xml"},
      {{{.name = "ofd.xml", .data = testing::ofd_xml()}}, "Missing OFD part OFD.xml"},
      {with_ofd("<Root><DocBody/></Root>"), "Not an OFD document"},
      {with_ofd("<x:OFD xmlns:x='urn:any'/>"), "OFD has no document bodies"},
      {with_ofd("<OFD><DocBody><DocRoot>  </DocRoot></DocBody></OFD>"),
       "Invalid package resource path"},
      {with_ofd("<OFD><DocBody/></OFD>"), "Invalid package resource path"},
      {with_ofd("<OFD><DocBody><DocRoot>../x</DocRoot></DocBody></OFD>"),
       "Resource path escapes the package"},
      {with_ofd("<OFD><DocBody><DocRoot>Doc_9/Document.xml</DocRoot></DocBody></OFD>"),
       "Missing OFD part Doc_9/Document.xml"},
      {with_doc("<Document/>"), "Document has no page list"},
      {with_doc("<Document><Pages/></Document>"), "Invalid OFD page count"},
      {with_doc(nested_pages), "Invalid OFD page count"},
      {with_doc(pages_1001), "Invalid OFD page count"},
      {with_doc("<!DOCTYPE Document><Document/>"), "DTD/entity declarations are forbidden"},
      {with_ofd(std::string("\xFF\xFE<\0O\0F\0D\0/\0>\0", 14)),
       "Native verification requires UTF-8 OFD XML"},
      {with_doc(testing::document_xml(1, "<Permissions><Print Copies='x'/></Permissions>")),
       "Invalid print quota"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(open_error(c.entries), c.error);
  }
  EXPECT_EQ(session_folders(), 0u);
}

TEST_F(PackageReader, PageLimitAndSignaturesThatDoNotExist) {
  auto entries = testing::minimal_ofd(1000);
  // The spaces around the path must be gone from the stored result. The part itself is not in the
  // package, and opening still succeeds.
  entries[0].data = testing::ofd_xml("<ofd:Signatures> Doc_0/Signs/none.xml </ofd:Signatures>");
  auto opened = open_entries(entries);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ((*opened)->documents[0].page_ids.size(), 1000u);
  EXPECT_EQ((*opened)->signature_lists[0].part, "Doc_0/Signs/none.xml");
}

TEST_F(PackageReader, LongNamesAreCut) {
  std::string name;
  for (int i = 0; i < 299; ++i) name += "n";
  // One character of four bytes, so the name has 300 characters and the cut at 255 falls among the
  // n's. The second name shows that the same character survives when nothing needs cutting.
  name += "\xF0\x9F\x98\x80";
  auto opened = open_entries(testing::minimal_ofd(), name);
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)->name, std::string(255, 'n'));
  auto short_name = open_entries(testing::minimal_ofd(), "\xF0\x9F\x98\x80");
  EXPECT_EQ((*short_name)->name, "\xF0\x9F\x98\x80");
}

TEST_F(PackageReader, SourceSizeLimit) {
  // A file of exactly 64 MiB passes the size check (and then fails as a ZIP); one byte more is
  // refused before it is read.
  const auto path = dir_ / "large.ofd";
  {
    std::ofstream out(path, std::ios::binary);
    // Writing one byte at offset kSourceLimit - 1 gives a file of exactly the limit without
    // writing the rest. The block closes the stream, so the byte is in the file before it is
    // opened.
    out.seekp(static_cast<std::streamoff>(kSourceLimit - 1));
    out.put('\0');
  }
  auto exact = open_ofd_package(path, "x", sessions_);
  ASSERT_FALSE(exact);
  // Any other error will do: it shows that the size check let the file through.
  EXPECT_NE(exact.error().message, "OFD source exceeds 64 MiB");
  // Here truncate lengthens the file by one byte.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kSourceLimit + 1)), 0);
  EXPECT_EQ(open_ofd_package(path, "x", sessions_).error().message, "OFD source exceeds 64 MiB");
}

TEST_F(PackageReader, ALinkIsNotFollowedAndAMissingFileGivesTheOsText) {
  const auto link = dir_ / "link.ofd";
  std::filesystem::create_symlink(testing::fixture("basic"), link);
  auto linked = open_ofd_package(link, "x", sessions_);
  ASSERT_FALSE(linked);
  // ELOOP is what the system reports when an open that must not follow links meets one at the end
  // of the path.
  EXPECT_EQ(linked.error().os_error, ELOOP);
  auto missing = open_ofd_package(dir_ / "none.ofd", "x", sessions_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace ofd

namespace ofd {
namespace {

TEST_F(PackageReader, ANulInAnEntryNameIsRefused) {
  // The name is not read as another one ("Doc_0/x .xml" or "Doc_0/x").
  for (const std::string& name : {std::string("Doc_0/x\0.xml", 12), std::string("d/\0x", 5)}) {
    auto entries = testing::minimal_ofd();
    entries.push_back({.name = name, .data = "x"});
    EXPECT_EQ(open_error(entries), "Invalid package resource path");
  }
}

TEST_F(PackageReader, Zip64EndRecordsAreRead) {
  const auto path = dir_ / "zip64.ofd";
  // The ZIP64 end records send the name walk through the locator to the larger record, in place of
  // the plain fields.
  testing::write_file(path, testing::build_zip(testing::minimal_ofd(), /*zip64_end=*/true));
  auto opened = open_ofd_package(path, "x", sessions_);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ((*opened)->parts.size(), 2u);
}

TEST_F(PackageReader, ACommentThatMimicsAnEndRecordDoesNotConfuseTheNames) {
  // Archive comment bytes are trailing data after a valid end record; the reader and the name
  // walk must still agree.
  std::string bytes = testing::build_zip(testing::minimal_ofd());
  // Without a comment the end record is exactly the last 22 bytes. The copy is taken before the
  // length is patched, so it claims to have no comment itself.
  std::string fake = bytes.substr(bytes.size() - 22);
  // The comment length is the record's last field, two bytes with the low one first, so 22 fits
  // into this byte. The backward search then meets the copy before the real record, and both lead
  // to the same directory.
  bytes[bytes.size() - 2] = static_cast<char>(fake.size());  // comment length
  bytes += fake;
  const auto path = dir_ / "comment.ofd";
  testing::write_file(path, bytes);
  auto opened = open_ofd_package(path, "x", sessions_);
  ASSERT_TRUE(opened) << opened.error().message;
}

}  // namespace
}  // namespace ofd
