/*
 * Checks the sfnt reader against fonts built in memory, from the single range read up to whole
 * faces and rebuilt collections. Bytes made by the test_fonts helpers, or put together by hand,
 * are either given straight to the span functions or placed in a MemFile for the functions that
 * take a descriptor. Many cases start from a valid font and patch one field, so that a refusal can
 * be traced to that field. The offsets used for patching follow the file layout: a 12-byte header,
 * then 16-byte table records.
 */
#include "src/fonts/sfnt.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "src/fonts/test_fonts.hpp"

namespace system_fonts::sfnt {
namespace {

using namespace system_fonts::testing;
using namespace std::literals;

// An in-memory file holding the given bytes.
class MemFile {
 public:
  // The write leaves the file position at the end, which does no harm because the reader uses
  // pread with explicit offsets.
  explicit MemFile(const Bytes& bytes) : fd_(::memfd_create("font", MFD_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    if (!bytes.empty()) {
      EXPECT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
  }
  // Closes the descriptor, so a test must keep the object alive for as long as it reads through
  // fd().
  ~MemFile() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The file exists only during the call; the returned face holds its own strings and does not
// depend on the descriptor.
std::optional<SfntFace> describe(const Bytes& font, std::uint64_t offset = 0) {
  MemFile file(font);
  return parse_sfnt_face(file.fd(), offset);
}

std::vector<std::uint32_t> offsets_of(const Bytes& font) {
  MemFile file(font);
  return collection_face_offsets(file.fd());
}

// Turns "no usable records" into an empty list, so the result can go directly to best_name and
// collect_family_aliases.
std::vector<NameRecord> names(const std::vector<NameEntry>& entries) {
  auto records = read_name_table(name_table(entries));
  return records ? *records : std::vector<NameRecord>{};
}

TEST(SfntReadRange, ReadsExactRangesAndRefusesEverythingElse) {
  // Larger than kMaxReadLength, so the read of one byte too many below is refused for its length
  // and not because the file ends.
  Bytes data(2'000'000);
  // Neighbouring bytes differ by 7 modulo 256, so a read that started one byte off would not
  // compare equal.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  MemFile file(data);

  auto middle = read_file_range(file.fd(), 1000, 16);
  ASSERT_TRUE(middle);
  EXPECT_EQ(*middle, Bytes(data.begin() + 1000, data.begin() + 1016));
  auto largest = read_file_range(file.fd(), 0, kMaxReadLength);
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->size(), kMaxReadLength);
  // The last four bytes are readable; asking for five from the same place, further down, must fail
  // instead of returning a short buffer.
  auto tail = read_file_range(file.fd(), data.size() - 4, 4);
  ASSERT_TRUE(tail);

  EXPECT_FALSE(read_file_range(file.fd(), 0, 0));
  EXPECT_FALSE(read_file_range(file.fd(), 0, kMaxReadLength + 1));
  EXPECT_FALSE(read_file_range(file.fd(), data.size() - 4, 5));   // past the end
  EXPECT_FALSE(read_file_range(file.fd(), data.size() + 10, 1));
  // In 64 bits this sum would come out as 5, well inside the file, so a check on the sum alone
  // would let it through.
  EXPECT_FALSE(read_file_range(file.fd(), ~std::uint64_t{0} - 2, 8));  // offset + length wraps
  // Here pread itself fails, with an error other than EINTR, so the loop ends instead of trying
  // again.
  EXPECT_FALSE(read_file_range(-1, 0, 4));
}

TEST(SfntFaceOffsets, SingleFacesCollectionsAndOtherFiles) {
  const auto face = simple_face(U"Example Sans", U"Regular", U"ExampleSans");
  // The four accepted version tags; each makes the file a single face at offset 0.
  for (std::uint32_t version : {0x00010000u, 0x74727565u, 0x74797031u, 0x4F54544Fu}) {
    EXPECT_EQ(offsets_of(sfnt_font(face, version)), std::vector<std::uint32_t>{0}) << version;
  }
  EXPECT_TRUE(offsets_of(sfnt_font(face, 0x774F4646)).empty());  // "wOFF"
  EXPECT_TRUE(offsets_of(Bytes{0, 1, 0, 0, 0, 1}).empty());      // shorter than 12 bytes
  EXPECT_TRUE(offsets_of({}).empty());

  const Bytes ttc = collection({face, face});
  const auto offsets = offsets_of(ttc);
  ASSERT_EQ(offsets.size(), 2u);
  // The list starts at byte 12, right after the collection header, with four bytes for each face.
  EXPECT_EQ(offsets[0], get32(ttc, 12));
  EXPECT_EQ(offsets[1], get32(ttc, 16));

  Bytes empty_ttc = ttc;
  set32(empty_ttc, 8, 0);
  EXPECT_TRUE(offsets_of(empty_ttc).empty());

  // numFonts 200: the first 128 offsets are listed and no more.
  Bytes many = {'t', 't', 'c', 'f', 0, 1, 0, 0};
  put32(many, 200);
  // Each entry is 1000 plus its index, so the last one listed, index 127, must be 1127. The
  // offsets point at nothing, which does not matter because listing does not follow them.
  for (std::uint32_t i = 0; i < 200; ++i) put32(many, 1000 + i);
  const auto listed = offsets_of(many);
  ASSERT_EQ(listed.size(), 128u);
  EXPECT_EQ(listed.front(), 1000u);
  EXPECT_EQ(listed.back(), 1127u);

  // An offset list cut short lists nothing at all.
  Bytes cut = {'t', 't', 'c', 'f', 0, 1, 0, 0};
  // The header announces three entries but only two follow: 12 bytes are asked for and 8 are
  // there.
  put32(cut, 3);
  put32(cut, 100);
  put32(cut, 200);
  EXPECT_TRUE(offsets_of(cut).empty());
}

TEST(SfntFindTable, FindsTheFirstWholeRecord) {
  Bytes dir;
  for (const char* tag : {"head", "name", "name"}) {
    dir.insert(dir.end(), tag, tag + 4);
    put32(dir, 0);
    // The offset is ten times the directory size at that moment, 8, 24 and 40 bytes, so the
    // records hold 80, 240 and 400 and the result shows which of the two "name" records was found.
    put32(dir, static_cast<std::uint32_t>(dir.size() * 10));
    put32(dir, 7);
  }
  EXPECT_EQ(find_table(dir, 3, "name"), (TableLocation{240, 7}));
  EXPECT_EQ(find_table(dir, 3, "head"), (TableLocation{80, 7}));
  // The limit is the count passed in, not the length of the buffer, which does hold the record.
  EXPECT_FALSE(find_table(dir, 1, "name"));     // past numTables
  EXPECT_FALSE(find_table(dir, 3, "glyf"));
  EXPECT_FALSE(find_table(dir, 3, "nam"));
  // The 26 bytes hold all of "head" and ten bytes of "name": the tag matches but the offset and
  // length are not complete.
  const Bytes cut(dir.begin(), dir.begin() + 16 + 10);  // the second record is cut after its tag
  EXPECT_FALSE(find_table(cut, 3, "name"));
  EXPECT_TRUE(find_table(cut, 3, "head"));
}

TEST(SfntNameTable, RecordsOutsideTheTable) {
  // count 3, the third record runs past the end of the table: the first two count.
  Bytes table = name_table({win(1, U"One"), win(2, U"Two")}, 3);
  auto records = read_name_table(table);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0], (NameRecord{1, 100, "One"}));
  EXPECT_EQ((*records)[1], (NameRecord{2, 100, "Two"}));

  // A string past the end skips that record only.
  Bytes skip = name_table({win(1, U"Family"), win(2, U"Bold"), win(4, U"Full")});
  // 6 bytes of table header, one record of 12 and 10 bytes into the next reach the offset field.
  // 0x4000 lies far beyond this small table.
  set16(skip, 6 + 12 + 10, 0x4000);  // the second record's string offset
  records = read_name_table(skip);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 2u);
  // The record with ID 4 moves up to index 1, which shows that reading went on after the bad
  // string.
  EXPECT_EQ((*records)[1].name_id, 4);

  // Five bytes are one too few for the table header.
  EXPECT_FALSE(read_name_table(Bytes{0, 0, 0, 1, 0}));
  EXPECT_FALSE(read_name_table(name_table({})));

  // Asked for some name IDs only, the others are passed over.
  const std::uint16_t wanted[] = {4, 6};
  records = read_name_table(name_table({win(1, U"Family"), win(4, U"Full"), win(13, U"Licence"),
                                        win(6, U"PS")}),
                            wanted);
  ASSERT_TRUE(records);
  EXPECT_EQ(*records, (std::vector<NameRecord>{{4, 100, "Full"}, {6, 100, "PS"}}));
  // Usable records exist, but none with a wanted ID, and that counts the same as an empty table.
  EXPECT_FALSE(read_name_table(name_table({win(1, U"Family")}), wanted));
}

TEST(SfntNameTable, DecodingCleaningAndScores) {
  // An `expected` without a value means that the record must be skipped.
  struct Case {
    const char* what;
    NameEntry entry;
    std::optional<NameRecord> expected;
  };
  Bytes odd = utf16be(U"Odd");
  // Leaves five bytes, which cannot be split into 16-bit units.
  odd.pop_back();
  // The scores show the ranking: 100 and 70 on Windows, 60 for Unicode, 50 and 30 on Macintosh.
  // Strings that contain NUL carry the sv suffix, since a plain literal would end at the first
  // one.
  const Case cases[] = {
      {"windows en-US", win(1, U"Sans"), NameRecord{1, 100, "Sans"}},
      {"windows other language", win(1, U"Sans", 0x0411), NameRecord{1, 70, "Sans"}},
      {"windows symbol encoding", NameEntry{3, 0, 0x0409, 1, utf16be(U"Sym")}, NameRecord{1, 100, "Sym"}},
      {"unicode platform", NameEntry{0, 3, 0, 1, utf16be(U"Uni")}, NameRecord{1, 60, "Uni"}},
      {"mac english", mac(1, "Mac"), NameRecord{1, 50, "Mac"}},
      {"mac other language", mac(1, "Mac", 11), NameRecord{1, 30, "Mac"}},
      {"astral character", win(4, U"A\U0001D400B"), NameRecord{4, 100, "A\xF0\x9D\x90\x80" "B"}},
      {"nul and space padding", win(1, U"\0\0 Example Sans \0\t"sv), NameRecord{1, 100, "Example Sans"}},
      {"inner controls removed", win(1, U"Ex\u0085am\u001Fple"), NameRecord{1, 100, "Example"}},
      {"unicode white space trimmed", win(1, U"\u3000Sans\u00A0"), NameRecord{1, 100, "Sans"}},
      {"controls and spaces only", win(1, U"\0 \u0001\u009F "sv), std::nullopt},
      {"mac byte above 0x7f", mac(1, "Caf\xE9"), std::nullopt},
      {"mac other encoding", NameEntry{1, 1, 0, 1, Bytes{'A'}}, std::nullopt},
      {"iso platform", NameEntry{2, 0, 0, 1, Bytes{0, 'A'}}, std::nullopt},
      {"odd utf-16 length", NameEntry{3, 1, 0x0409, 1, odd}, std::nullopt},
      {"empty string", NameEntry{3, 1, 0x0409, 1, {}}, std::nullopt},
      {"lone high surrogate", NameEntry{3, 1, 0x0409, 1, Bytes{0xD8, 0x00, 0, 'A'}}, std::nullopt},
      {"lone low surrogate", NameEntry{3, 1, 0x0409, 1, Bytes{0, 'A', 0xDC, 0x00}}, std::nullopt},
      {"high surrogate at the end", NameEntry{3, 1, 0x0409, 1, Bytes{0, 'A', 0xDB, 0xFF}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // A plain record after each case shows that a skipped record does not end the reading.
    auto records = read_name_table(name_table({c.entry, win(2, U"After")}));
    ASSERT_TRUE(records) << c.what;
    if (c.expected) {
      ASSERT_EQ(records->size(), 2u) << c.what;
      EXPECT_EQ(records->front(), *c.expected) << c.what;
    } else {
      // Only the plain record is left, so the entry under test was dropped without a trace.
      ASSERT_EQ(records->size(), 1u) << c.what;
      EXPECT_EQ(records->front().text, "After") << c.what;
    }
  }
}

TEST(SfntNames, BestNameAndAliases) {
  // Two en-US family records: the later one is the family and the earlier one an alias.
  auto records = names({win(1, U"First"), win(1, U"Second"), mac(1, "Mac Name")});
  // Both Windows records score 100 and the later one wins the tie; the Macintosh record scores 50.
  EXPECT_EQ(best_name(records, 1), "Second");
  EXPECT_EQ(collect_family_aliases(records, "Second"),
            (std::vector<std::string>{"First", "Mac Name"}));
  EXPECT_FALSE(best_name(records, 4));

  // Named only on the Macintosh platform: language 0 wins over language 11 wherever it is.
  records = names({mac(1, "Japanese Name", 11), mac(1, "English Name", 0)});
  // Scores 50 against 30, although the other record comes first.
  EXPECT_EQ(best_name(records, 1), "English Name");
  EXPECT_EQ(collect_family_aliases(records, "English Name"),
            (std::vector<std::string>{"Japanese Name"}));

  // ASCII case is folded; other scripts are aliases; repeats are taken once.
  records = names({win(1, U"Example Sans"), win(16, U"example sans"),
                   win(1, U"\u4F8B\u5B50", 0x0804), win(16, U"EXAMPLE Grotesk"),
                   win(1, U"example grotesk", 0x0407), win(2, U"Not a family")});
  // "Example Sans" and "example sans" equal the family, "example grotesk" repeats an alias already
  // taken, and name ID 2 is not a family name. Two texts remain, in table order and in the
  // spelling met first.
  EXPECT_EQ(collect_family_aliases(records, "Example Sans"),
            (std::vector<std::string>{"\xE4\xBE\x8B\xE5\xAD\x90", "EXAMPLE Grotesk"}));
  // Non-ASCII letters are compared exactly.
  records = names({win(1, U"\u00C9cole"), win(1, U"\u00E9cole")});
  // The lower-case record equals the family; the one with the capital letter does not and becomes
  // the only alias.
  EXPECT_EQ(collect_family_aliases(records, "\xC3\xA9" "cole").size(), 1u);
}

TEST(SfntNames, SynthesizedPostScriptNames) {
  EXPECT_EQ(synthesize_postscript_name("Example Sans", "Bold"), "ExampleSans-Bold");
  // The accented letter is dropped, not replaced by a plain one, and the spaces vanish while the
  // digit stays.
  EXPECT_EQ(synthesize_postscript_name("Exämple Sans", "Semi Bold 2"), "ExmpleSans-SemiBold2");
  EXPECT_EQ(synthesize_postscript_name("Example", "\u6A19\u6E96"), "Example");
  // Without a usable family the style stands alone, with no hyphen in front.
  EXPECT_EQ(synthesize_postscript_name("\u5B8B\u4F53", "Bold"), "Bold");
  // Neither text has an ASCII letter or digit, so the result is empty, which SfntFace allows for
  // this field.
  EXPECT_EQ(synthesize_postscript_name("\u5B8B\u4F53", "\u6A19\u6E96"), "");
}

TEST(SfntFace, DescribesAFullFace) {
  // Every name ID the reader uses is present, so each expectation below shows a preference and not
  // a fallback.
  const Bytes font = sfnt_font({
      {"glyf", Bytes{1, 2, 3}},
      {"head", head_table(0x0002)},
      {"name", name_table({win(1, U"Example Sans"), win(2, U"Italic"), win(4, U"Example Sans Italic"),
                           win(6, U"ExampleSans-Italic"), win(16, U"Example Sans Family"),
                           win(17, U"Light Italic")})},
      {"OS/2", os2_table(300, 0)},
  });
  auto face = describe(font);
  ASSERT_TRUE(face);
  EXPECT_EQ(face->family, "Example Sans");  // name ID 1 before 16
  EXPECT_EQ(face->family_aliases, std::vector<std::string>{"Example Sans Family"});
  EXPECT_EQ(face->style, "Light Italic");   // name ID 17 before 2
  EXPECT_EQ(face->full_name, "Example Sans Italic");
  EXPECT_EQ(face->postscript_name, "ExampleSans-Italic");
  EXPECT_EQ(face->weight, 300);
  // fsSelection is 0 here, so the italic flag comes from macStyle alone.
  EXPECT_TRUE(face->italic);
  EXPECT_EQ(face->outlines, OutlineKind::TrueType);
  EXPECT_EQ(outline_kind_text(face->outlines), "truetype");
}

TEST(SfntFace, NameFallbacks) {
  // Only a typographic family; no style, full or PostScript names.
  auto face = describe(sfnt_font({{"name", name_table({win(16, U"Example Sans")})}}));
  ASSERT_TRUE(face);
  EXPECT_EQ(face->family, "Example Sans");
  EXPECT_EQ(face->style, "Regular");
  // Built from the family and the fallback style, as the PostScript name below is.
  EXPECT_EQ(face->full_name, "Example Sans Regular");
  EXPECT_EQ(face->postscript_name, "ExampleSans-Regular");
  EXPECT_EQ(face->weight, 400);
  EXPECT_FALSE(face->italic);
  EXPECT_EQ(face->outlines, OutlineKind::Unknown);

  // No name ID 4 and a PostScript name with a non-ASCII character.
  face = describe(sfnt_font({{"name", name_table({win(1, U"Example Sans"), win(2, U"Bold"),
                                                  win(6, U"ExampleSans-B\u00F6ld")})}}));
  ASSERT_TRUE(face);
  EXPECT_EQ(face->full_name, "Example Sans Bold");
  // The record is present but not pure ASCII, so a name is built from family and style instead.
  EXPECT_EQ(face->postscript_name, "ExampleSans-Bold");

  // Names 2 and 4 but no family: the face is not described.
  EXPECT_FALSE(describe(sfnt_font({{"name", name_table({win(2, U"Bold"), win(4, U"Full")})}})));
}

TEST(SfntFace, WeightItalicAndOutlines) {
  struct Case {
    const char* what;
    std::vector<Table> extra;
    std::uint16_t weight;
    bool italic;
  };
  // The OS/2 sizes 5, 6 and 63 and the head sizes 45 and 46 lie next to the limits at which the
  // weight, fsSelection and macStyle become readable. Where head_table(1) is added, 700 shows that
  // the weight fell back to the bold bit.
  const Case cases[] = {
      {"weight 1", {{"OS/2", os2_table(1, 0)}}, 1, false},
      {"weight 1000", {{"OS/2", os2_table(1000, 0)}}, 1000, false},
      {"weight 0", {{"OS/2", os2_table(0, 0)}}, 400, false},
      {"weight 1001", {{"OS/2", os2_table(1001, 0)}}, 400, false},
      {"weight 0 with macStyle bold", {{"OS/2", os2_table(0, 0)}, {"head", head_table(1)}}, 700, false},
      {"no OS/2 with macStyle bold", {{"head", head_table(1)}}, 700, false},
      {"no OS/2 nor head", {}, 400, false},
      {"OS/2 of 5 bytes", {{"OS/2", os2_table(500, 0, 5)}, {"head", head_table(1)}}, 700, false},
      {"OS/2 of 6 bytes", {{"OS/2", os2_table(500, 0, 6)}}, 500, false},
      {"fsSelection italic", {{"OS/2", os2_table(400, 1)}}, 400, true},
      {"OS/2 of 63 bytes ignores fsSelection", {{"OS/2", os2_table(400, 1, 63)}}, 400, false},
      {"OS/2 of 63 bytes with macStyle italic", {{"OS/2", os2_table(400, 1, 63)}, {"head", head_table(2)}}, 400, true},
      {"head of 45 bytes ignores macStyle", {{"head", head_table(3, 45)}}, 400, false},
      {"head of 46 bytes", {{"head", head_table(3, 46)}}, 700, true},
      {"empty OS/2", {{"OS/2", Bytes{}}, {"head", head_table(1)}}, 700, false},
  };
  for (const auto& c : cases) {
    // Each case needs a family name, as without one no face would be described at all.
    std::vector<Table> tables = {{"name", name_table({win(1, U"Example")})}};
    tables.insert(tables.end(), c.extra.begin(), c.extra.end());
    auto face = describe(sfnt_font(tables));
    ASSERT_TRUE(face) << c.what;
    EXPECT_EQ(face->weight, c.weight) << c.what;
    EXPECT_EQ(face->italic, c.italic) << c.what;
  }

  auto outlines = [](std::vector<std::string> tags) {
    std::vector<Table> tables = {{"name", name_table({win(1, U"Example")})}};
    // One byte is enough, because only the presence of the tag is looked at and never the
    // contents.
    for (auto& tag : tags) tables.push_back({tag, Bytes{0}});
    auto face = describe(sfnt_font(tables));
    return face ? face->outlines : OutlineKind::Unknown;
  };
  // "CFF " wins even when "glyf" is there too.
  EXPECT_EQ(outlines({"glyf", "CFF "}), OutlineKind::Cff);
  EXPECT_EQ(outlines({"CFF "}), OutlineKind::Cff);
  EXPECT_EQ(outlines({"glyf"}), OutlineKind::TrueType);
  EXPECT_EQ(outlines({"CFF2"}), OutlineKind::Unknown);
  EXPECT_EQ(outline_kind_text(OutlineKind::Cff), "cff");
  EXPECT_EQ(outline_kind_text(OutlineKind::Unknown), "unknown");
}

TEST(SfntFace, HostileDirectoriesAndTables) {
  const auto base_face = simple_face(U"Example", U"Regular", U"Example");
  const Bytes good = sfnt_font(base_face);
  ASSERT_TRUE(describe(good));

  // numTables: 0 and 513 are refused; 512 is accepted.
  Bytes zero = good;
  // Bytes 4 and 5 of the header hold the table count.
  set16(zero, 4, 0);
  EXPECT_FALSE(describe(zero));
  // Filler tags are "z" and a three-digit number, which gives the four characters a tag needs,
  // each one different.
  std::vector<Table> many = base_face;
  while (many.size() < 512) many.push_back({"z" + std::to_string(100 + many.size()), Bytes{}});
  ASSERT_EQ(many.size(), 512u);
  EXPECT_TRUE(describe(sfnt_font(many)));
  Bytes too_many = sfnt_font(many);
  set16(too_many, 4, 513);
  // Adds the length of one more record, so the bytes for 513 records exist and only the limit on
  // the count can refuse them.
  too_many.resize(too_many.size() + 16, 0);
  EXPECT_FALSE(describe(too_many));

  // A directory longer than the file.
  Bytes cut_dir = good;
  set16(cut_dir, 4, 100);
  EXPECT_FALSE(describe(cut_dir));

  // The name table past the end of the file, empty, or longer than 1 MiB.
  Bytes name_past = good;
  // Byte 12 + 8 is the offset field of the first table record; its length field is at 12 + 12.
  set32(name_past, 12 + 8, static_cast<std::uint32_t>(good.size() - 2));
  EXPECT_FALSE(describe(name_past));
  Bytes name_wrap = good;
  // In 32 bits 0xFFFFFFF0 + 0x20 would wrap to 0x10, inside the file. Kept in 64 bits, the range
  // starts far beyond the end and the read fails.
  set32(name_wrap, 12 + 8, 0xFFFFFFF0);
  set32(name_wrap, 12 + 12, 0x20);
  EXPECT_FALSE(describe(name_wrap));
  Bytes name_empty = good;
  set32(name_empty, 12 + 12, 0);
  EXPECT_FALSE(describe(name_empty));
  std::vector<NameEntry> huge_names = {win(1, U"Example")};
  // 40 strings of 28,000 bytes each come to 1,120,000 bytes, just over the limit of 1,048,576.
  for (int i = 0; i < 40; ++i) huge_names.push_back(win(5, std::u32string(14000, U'x')));
  const Bytes huge = name_table(huge_names);
  ASSERT_GT(huge.size(), kMaxReadLength);
  EXPECT_FALSE(describe(sfnt_font({{"name", huge}})));

  // OS/2 and head past the end count as absent.
  Bytes os2_past = sfnt_font({{"name", name_table({win(1, U"Example")})},
                              {"OS/2", os2_table(900, 1)},
                              {"head", head_table(3)}});
  // The second and third records start at 12 + 16 and 12 + 32, with the offset field 8 bytes into
  // each.
  set32(os2_past, 12 + 16 + 8, 0x7FFFFFFF);
  set32(os2_past, 12 + 32 + 8, 0xFFFFFFFF);
  auto face = describe(os2_past);
  ASSERT_TRUE(face);
  // Read normally, these tables would give weight 900 and italic, so the defaults show that
  // neither was used.
  EXPECT_EQ(face->weight, 400);
  EXPECT_FALSE(face->italic);

  // A face offset past the end of the file, or one that wraps.
  EXPECT_FALSE(describe(good, good.size()));
  // This offset is beyond what off_t can hold, so it is refused before any read takes place.
  EXPECT_FALSE(describe(good, ~std::uint64_t{0} - 4));
}

TEST(SfntFace, EachCollectionFaceStandsAlone) {
  Bytes ttc = collection({simple_face(U"One", U"Regular", U"One"),
                          simple_face(U"Two", U"Regular", U"Two"),
                          simple_face(U"Three", U"Bold", U"Three-Bold", 700, "CFF ")});
  set32(ttc, 16, 0x00FFFFFF);  // the second face's offset points nowhere
  MemFile file(ttc);
  const auto offsets = collection_face_offsets(file.fd());
  // All three offsets are listed, the bad one included: listing does not check where they lead.
  // Only parsing the second face fails, and the third is unaffected.
  ASSERT_EQ(offsets.size(), 3u);
  auto first = parse_sfnt_face(file.fd(), offsets[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->family, "One");
  EXPECT_FALSE(parse_sfnt_face(file.fd(), offsets[1]));
  auto third = parse_sfnt_face(file.fd(), offsets[2]);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->postscript_name, "Three-Bold");
  EXPECT_EQ(third->weight, 700);
  EXPECT_EQ(third->outlines, OutlineKind::Cff);
}

TEST(SfntExtract, RebuildsTheLayout) {
  // Lengths 5, 8 and 1 cover a table that needs three bytes of padding, one that needs none, and a
  // last table that is padded as well.
  const std::vector<Table> tables = {{"aaaa", Bytes{1, 2, 3, 4, 5}},
                                     {"bbbb", Bytes{6, 7, 8, 9, 10, 11, 12, 13}},
                                     {"cccc", Bytes{14}}};
  const Bytes ttc = collection({simple_face(U"Zero", U"Regular", U"Zero"), tables});
  auto out = extract_collection_face(ttc, 1);
  ASSERT_TRUE(out);
  // 12 + 3 * 16 = 60 bytes of header and directory, then 8 + 8 + 4 bytes of padded tables.
  ASSERT_EQ(out->size(), 80u);
  EXPECT_EQ(Bytes(out->begin(), out->begin() + 12),
            Bytes(ttc.begin() + get32(ttc, 16), ttc.begin() + get32(ttc, 16) + 12));
  const std::uint32_t expected_offsets[] = {60, 68, 76};
  const std::uint32_t expected_lengths[] = {5, 8, 1};
  for (std::size_t j = 0; j < 3; ++j) {
    const std::size_t rec = 12 + 16 * j;
    EXPECT_EQ(std::string(out->begin() + rec, out->begin() + rec + 4), tables[j].tag);
    // The checksum in the record is copied from the collection, and the record keeps the true
    // length, not the padded one.
    EXPECT_EQ(get32(*out, rec + 4), table_checksum(tables[j].data));
    EXPECT_EQ(get32(*out, rec + 8), expected_offsets[j]);
    EXPECT_EQ(get32(*out, rec + 12), expected_lengths[j]);
    EXPECT_EQ(Bytes(out->begin() + expected_offsets[j],
                    out->begin() + expected_offsets[j] + expected_lengths[j]),
              tables[j].data);
  }
  // Table one ends at 65 and the next starts at 68; the three bytes between are zero, as are the
  // three at the end of the file.
  EXPECT_EQ(Bytes(out->begin() + 65, out->begin() + 68), Bytes(3, 0));
  EXPECT_EQ(Bytes(out->begin() + 77, out->end()), Bytes(3, 0));
  // Without a head table nothing is adjusted: the bytes are exactly the copies above.
  EXPECT_NE(sfnt_checksum(*out), kChecksumMagic);

  // With a head table the whole file sums to the magic number, and it describes the face.
  auto zero = extract_collection_face(ttc, 0);
  ASSERT_TRUE(zero);
  EXPECT_EQ(sfnt_checksum(*zero), kChecksumMagic);
  // The rebuilt file is read back from offset 0, so its new table offsets must be right for the
  // name to be found.
  auto face = describe(*zero);
  ASSERT_TRUE(face);
  EXPECT_EQ(face->postscript_name, "Zero");
}

TEST(SfntExtract, RefusesBrokenCollections) {
  const Bytes ttc = collection({simple_face(U"A", U"Regular", U"A"), simple_face(U"B", U"Regular", U"B")});
  ASSERT_TRUE(extract_collection_face(ttc, 1));
  EXPECT_FALSE(extract_collection_face(ttc, 2));
  // One byte short of the collection header.
  EXPECT_FALSE(extract_collection_face(Bytes(ttc.begin(), ttc.begin() + 11), 0));

  // numFonts 200: face index 128 is never served, even with an offset entry in the file.
  Bytes many = ttc;
  set32(many, 8, 200);
  // Adds room for 200 entries, so entry 128, at 12 + 4 * 128 = 524, is inside the file and only
  // the cap on faces refuses it.
  many.resize(many.size() + 4 * 200, 0);
  EXPECT_FALSE(extract_collection_face(many, 128));

  // The offset entry past the end of the file.
  Bytes short_list = Bytes(ttc.begin(), ttc.begin() + 16);
  set32(short_list, 8, 2);
  EXPECT_FALSE(extract_collection_face(short_list, 1));

  const std::uint32_t face1 = get32(ttc, 16);
  // Works on a fresh copy each time, so the changes do not add up. `wide` selects a 32-bit field
  // such as an offset or a 16-bit one such as the table count.
  auto patched = [&](std::size_t pos, std::uint32_t value, bool wide = true) {
    Bytes b = ttc;
    wide ? set32(b, pos, value) : set16(b, pos, value);
    return extract_collection_face(b, 1);
  };
  // Reading the table count takes six bytes from the face offset, one more than are left.
  EXPECT_FALSE(patched(16, static_cast<std::uint32_t>(ttc.size() - 5)));  // F + 6 past the end
  EXPECT_FALSE(patched(face1 + 4, 0, false));                              // numTables 0
  EXPECT_FALSE(patched(face1 + 4, 513, false));                            // numTables 513
  EXPECT_FALSE(patched(face1 + 4, 400, false));                            // records past the end
  EXPECT_FALSE(patched(face1 + 12 + 8, static_cast<std::uint32_t>(ttc.size() - 2)));  // table past the end
  // Any length of 4 or more would wrap to a small number in 32 bits; the 64-bit comparison sees an
  // offset beyond the end.
  EXPECT_FALSE(patched(face1 + 12 + 8, 0xFFFFFFFC));                       // offset + length wraps 32 bits
  EXPECT_FALSE(patched(face1 + 12 + 12, 0xFFFFFFFF));
}

TEST(SfntExtract, RefusesRecordsThatRepeatOneLargeTable) {
  // 512 records that all point at the same 64 KiB table would rebuild into 32 MiB.
  const Bytes big(65536, 0xAB);
  // The collection header with one face, whose single entry points at byte 16, directly behind the
  // list.
  Bytes hostile = {'t', 't', 'c', 'f', 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 16};
  put32(hostile, 0x00010000);
  put16(hostile, 512);
  put16(hostile, 0);
  put16(hostile, 0);
  put16(hostile, 0);
  // The shared table starts behind the list, the face header and 512 records: 16 + 12 + 8192 =
  // 8220.
  const std::uint32_t table_at = 16 + 12 + 512 * 16;
  for (int j = 0; j < 512; ++j) {
    hostile.insert(hostile.end(), {'b', 'l', 'o', 'b'});
    put32(hostile, 0);
    put32(hostile, table_at);
    put32(hostile, static_cast<std::uint32_t>(big.size()));
  }
  hostile.insert(hostile.end(), big.begin(), big.end());
  // Each record is in bounds by itself; the refusal comes from the total, 33,554,432 bytes against
  // a file of 73,756.
  EXPECT_FALSE(extract_collection_face(hostile, 0));

  // Two records sharing one small table still fit within the file and are both copied.
  Bytes shared = {'t', 't', 'c', 'f', 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 16};
  put32(shared, 0x00010000);
  put16(shared, 2);
  put16(shared, 0);
  put16(shared, 0);
  put16(shared, 0);
  for (const char* tag : {"aaaa", "bbbb"}) {
    shared.insert(shared.end(), tag, tag + 4);
    put32(shared, 0);
    // Both records point at byte 60, where the four shared bytes start. The padded total of 8 is
    // well below the file's 64 bytes.
    put32(shared, 16 + 12 + 32);
    put32(shared, 4);
  }
  shared.insert(shared.end(), {9, 9, 9, 9});
  auto out = extract_collection_face(shared, 0);
  ASSERT_TRUE(out);
  // Sharing is not kept: each record gets its own copy, hence two tables of four bytes after the
  // header and the directory.
  EXPECT_EQ(out->size(), 12u + 32 + 8);
}

TEST(SfntChecksum, AdjustsOnlyWhenTheHeadFits) {
  Bytes buffer = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};  // a partial last word
  Bytes copy = buffer;
  // Nothing may change, not even the zeroing of the field, when the 12 bytes do not fit.
  set_checksum_adjustment(buffer, 2);  // 2 + 12 > 13
  EXPECT_EQ(buffer, copy);
  // The field is bytes 8 to 11, so the first eight bytes and the thirteenth must come through
  // unchanged, while the thirteenth still counts in the sum as a padded word.
  set_checksum_adjustment(buffer, 0);
  EXPECT_EQ(sfnt_checksum(buffer), kChecksumMagic);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 8), Bytes(copy.begin(), copy.begin() + 8));
  EXPECT_EQ(buffer[12], 13);
  // Adding 12 to this position would wrap to 7 and seem to fit. The buffer is left alone, so it
  // still sums to the magic number.
  set_checksum_adjustment(buffer, ~std::size_t{0} - 4);  // a position that would wrap
  EXPECT_EQ(sfnt_checksum(buffer), kChecksumMagic);
}

}  // namespace
}  // namespace system_fonts::sfnt
