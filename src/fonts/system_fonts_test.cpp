/*
 * Checks the installed-font catalogue from the file name rules up to the exact texts of the
 * command replies, with fonts built in memory and written to scratch folders. WindowsRoots points
 * the two Windows variables at such folders, so the default font_roots finds only the test's own
 * files. Tests change files between calls to tell what the catalogue keeps from what is read again
 * from disk. Those that fill a catalogue use a local one, except the last, because the
 * process-wide one keeps its entries once it has any.
 */
#include "src/fonts/system_fonts.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "base/test_support.hpp"
#include "src/fonts/test_fonts.hpp"

namespace system_fonts {
namespace {

namespace fs = std::filesystem;
using base::testing::ScopedEnv;
using base::testing::TempDir;
using namespace system_fonts::testing;

// Takes the PostScript name before the style, the reverse of simple_face, so that the style can
// have a default.
Bytes font_named(std::u32string_view family, std::u32string_view postscript,
                 std::u32string_view style = U"Regular") {
  return sfnt_font(simple_face(family, style, postscript));
}

Bytes read_bytes(const fs::path& path) {
  // A file that cannot be opened gives empty Bytes rather than an error, so a comparison with real
  // font bytes fails.
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Keeps the order of the reply, which is id order, so a name's position here is the id to read it
// by.
std::vector<std::string> listed_postscript_names(const base::OrderedJson& reply) {
  std::vector<std::string> out;
  for (const auto& face : reply) out.push_back(face["postscriptName"].get<std::string>());
  return out;
}

RootsProvider fixed_roots(std::vector<fs::path> roots) {
  // The lambda owns the folders and returns a copy, so the provider may be called repeatedly and
  // after the caller's vector is gone.
  return [roots = std::move(roots)] { return roots; };
}

// The two roots the Windows variables name, under a scratch folder.
struct WindowsRoots {
  // Declared first because the initialisers below use it; it is also destroyed last, after both
  // ScopedEnv members.
  TempDir dir;
  // The prefixes "a-" and "b-" make every path under `windows` sort before those under `user`,
  // which decides ids and duplicate names.
  fs::path windows = dir.path() / "a-windows" / "Fonts";
  fs::path user = dir.path() / "b-local" / "Microsoft/Windows/Fonts";
  // Names the parent folder only, since font_roots appends "Fonts" itself.
  ScopedEnv windir{"WINDIR", (dir.path() / "a-windows").string()};
  ScopedEnv local{"LOCALAPPDATA", (dir.path() / "b-local").string()};
  WindowsRoots() {
    // font_roots leaves out folders that do not exist, so both are made before a test can call it.
    fs::create_directories(windows);
    fs::create_directories(user);
  }
};

TEST(SystemFontsFiles, FontFileNames) {
  struct Case {
    const char* name;
    bool font;
  };
  // Only the last dot counts, so "a.b.ttf" passes and "a.ttf.bak" does not. The extension of the
  // last name has three characters but four bytes, and the length check counts bytes.
  const Case cases[] = {
      {"Example.TTF", true}, {"example.ttf", true}, {"a.otf", true},   {"a.OtC", true},
      {"a.ttc", true},       {"a.b.ttf", true},     {"..ttf", true},   {".ttf", false},
      {"a.ttfx", false},     {"attf", false},       {"a.", false},     {"a.woff", false},
      {"a.tt", false},       {"a.ttf.bak", false},  {"a.\xC3\xBCtf", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_font_file_name(c.name), c.font) << c.name;
}

TEST(SystemFontsFiles, PathOrderIsComponentWise) {
  // Whole-text order would put "a.b/c" first ('.' < '/'); components put "a" before "a.b".
  std::vector<fs::path> paths = {"/f/a.b/c.ttf", "/f/a/b.ttf", "/f/B.ttf", "/f/a.ttf",
                                 "/f/\xC3\xA9.ttf", "/f/z.ttf", "/f//a/./b.ttf"};
  std::sort(paths.begin(), paths.end(), path_less);
  // 'B' (0x42) sorts before 'a' (0x61), and the first byte of the accented letter (0xC3) after 'z'
  // (0x7A), because bytes compare as unsigned values. "a.b" precedes "a.ttf" by 'b' < 't'.
  EXPECT_EQ(paths, (std::vector<fs::path>{"/f/B.ttf", "/f/a/b.ttf", "/f//a/./b.ttf", "/f/a.b/c.ttf",
                                          "/f/a.ttf", "/f/z.ttf", "/f/\xC3\xA9.ttf"}));
  EXPECT_TRUE(path_equal("/f/a/b.ttf", "/f//a/./b.ttf"));
  EXPECT_FALSE(path_equal("/f/a/b.ttf", "/f/a/B.ttf"));
  // The components are the same; only the leading slash tells these two apart.
  EXPECT_FALSE(path_equal("/f/a", "f/a"));
}

TEST(SystemFontsRoots, WindowsVariablesNameTheRoots) {
  TempDir dir;
  fs::create_directories(dir / "win/Fonts");
  fs::create_directories(dir / "local/Microsoft/Windows/Fonts");
  {
    // Each block sets both variables itself, so that no case depends on the one before it or on
    // the machine's environment.
    ScopedEnv windir("WINDIR", (dir / "win").string());
    ScopedEnv local("LOCALAPPDATA", (dir / "local").string());
    EXPECT_EQ(font_roots(), (std::vector<fs::path>{dir / "win/Fonts",
                                                   dir / "local/Microsoft/Windows/Fonts"}));
  }
  {
    // Only one variable set: its root alone, never the Linux folders.
    ScopedEnv windir("WINDIR", std::nullopt);
    ScopedEnv local("LOCALAPPDATA", (dir / "local").string());
    EXPECT_EQ(font_roots(), (std::vector<fs::path>{dir / "local/Microsoft/Windows/Fonts"}));
  }
  {
    // A missing root or a file where the folder should be is left out; a link to a folder counts.
    fs::create_directories(dir / "win2");
    std::ofstream(dir / "win2/Fonts") << "not a folder";
    fs::create_directories(dir / "elsewhere/Microsoft/Windows/Fonts");
    // The link is the folder LOCALAPPDATA names, above the root. The expected root keeps the
    // link's path, since font_roots does not resolve it.
    fs::create_directory_symlink(dir / "elsewhere", dir / "linked");
    ScopedEnv windir("WINDIR", (dir / "win2").string());
    ScopedEnv local("LOCALAPPDATA", (dir / "linked").string());
    EXPECT_EQ(font_roots(), (std::vector<fs::path>{dir / "linked/Microsoft/Windows/Fonts"}));
  }
  {
    // A set WINDIR chooses the Windows folders even when they are missing, so the result is empty
    // and not a fall back to the Linux ones.
    ScopedEnv windir("WINDIR", (dir / "missing").string());
    ScopedEnv local("LOCALAPPDATA", std::nullopt);
    EXPECT_TRUE(font_roots().empty());
  }
}

TEST(SystemFontsRoots, LinuxFoldersWithoutWindowsVariables) {
  TempDir dir;
  fs::create_directories(dir / "data/fonts");
  ScopedEnv windir("WINDIR", std::nullopt);
  ScopedEnv local("LOCALAPPDATA", std::nullopt);
  ScopedEnv profile("USERPROFILE", std::nullopt);
  // Makes the user's local data folder a scratch folder, so one root is sure to exist on any
  // machine.
  ScopedEnv data("XDG_DATA_HOME", (dir / "data").string());
  const auto roots = font_roots();
  // An assertion, because back() on an empty vector is undefined.
  ASSERT_FALSE(roots.empty());
  EXPECT_EQ(roots.back(), dir / "data/fonts");
  std::vector<fs::path> expected;
  // The system folders may be absent where the test runs, so the expected list applies the same
  // existence rule as font_roots, in the same order.
  for (const char* system : {"/usr/share/fonts", "/usr/local/share/fonts"}) {
    if (fs::is_directory(system)) expected.emplace_back(system);
  }
  expected.push_back(dir / "data/fonts");
  EXPECT_EQ(roots, expected);
}

TEST(SystemFontsScan, LinksDepthAndNonFiles) {
  TempDir dir;
  const fs::path root = dir / "root";
  const Bytes font = font_named(U"F", U"F");
  // These two names differ only in case and are separate files on a case-sensitive file system, so
  // both must be listed.
  write_file(root / "Example.TTF", font);
  write_file(root / "example.ttf", font);
  write_file(root / ".ttf", font);
  // Holds a real font under another extension: the scan goes by the name and not by the content.
  write_file(root / "notes.txt", font);
  // A folder with a font's name is entered like any other; being empty, it adds nothing.
  fs::create_directories(root / "folder.ttf");
  // The files under "outside" can be reached only through the links below, so either one in the
  // result would mean that a link was followed.
  write_file(dir / "outside/linked.ttf", font);
  write_file(dir / "outside/deep/inner.ttf", font);
  fs::create_symlink(dir / "outside/linked.ttf", root / "link.ttf");
  fs::create_directory_symlink(dir / "outside", root / "linked-folder");
  // Has a font's name but is neither a regular file nor a folder, so the scan must leave it out.
  ASSERT_EQ(::mkfifo((root / "pipe.ttf").c_str(), 0600), 0);
  fs::path deep = root;
  // Folder d1 has depth 1 and d7 has depth 7, which equals kMaxScanDepth. The files of levels 1 to
  // 6 are therefore expected, and level7.otf is not.
  for (int level = 1; level <= 7; ++level) {
    deep /= "d" + std::to_string(level);
    write_file(deep / ("level" + std::to_string(level) + ".otf"), font);
  }

  std::vector<fs::path> paths;
  scan_font_directory(root, 0, paths);
  // The listing order is undefined, so both lists are put into the same order before they are
  // compared.
  std::sort(paths.begin(), paths.end(), path_less);
  std::vector<fs::path> expected = {root / "Example.TTF"};
  fs::path level_dir = root;
  for (int level = 1; level <= 6; ++level) {
    level_dir /= "d" + std::to_string(level);
    expected.push_back(level_dir / ("level" + std::to_string(level) + ".otf"));
  }
  expected.push_back(root / "example.ttf");
  std::sort(expected.begin(), expected.end(), path_less);
  EXPECT_EQ(paths, expected);

  // A root that is itself a link is scanned.
  fs::create_directory_symlink(root, dir / "root-link");
  paths.clear();
  scan_font_directory(dir / "root-link", 0, paths);
  // Only the number is compared, because these paths begin with root-link instead of root.
  EXPECT_EQ(paths.size(), expected.size());

  // A folder that cannot be listed adds nothing.
  paths.clear();
  scan_font_directory(dir / "missing", 0, paths);
  EXPECT_TRUE(paths.empty());
}

TEST(SystemFontsScan, FileLimitCountsAllRoots) {
  TempDir dir;
  // Four bytes will do, because scan_font_directory looks at names and types and never opens a
  // file.
  const Bytes tiny = {0, 1, 0, 0};
  for (int i = 0; i < 8000; ++i) write_file(dir / "first" / ("f" + std::to_string(i) + ".ttf"), tiny);
  for (int i = 0; i < 300; ++i) write_file(dir / "second" / ("s" + std::to_string(i) + ".ttf"), tiny);
  std::vector<fs::path> paths;
  scan_font_directory(dir / "first", 0, paths);
  scan_font_directory(dir / "second", 0, paths);
  ASSERT_EQ(paths.size(), kMaxFontFiles);
  // The limit applies to the shared vector and not to each call: 8000 files from the first folder
  // leave room for 192 of the 300 in the second. Which 192 depends on the listing order, so only
  // the first folder's share is checked.
  EXPECT_EQ(std::count_if(paths.begin(), paths.end(),
                          [&](const fs::path& p) { return p.parent_path() == dir / "first"; }),
            8000);
  const std::size_t before = paths.size();
  scan_font_directory(dir / "second", 0, paths);  // already full: nothing more
  EXPECT_EQ(paths.size(), before);
}

TEST(SystemFontsCatalogue, IdsOrderDuplicatesAndHiddenFamilies) {
  WindowsRoots roots;
  // The same PostScript name in both roots: listed once, from the path that sorts first.
  write_file(roots.windows / "b-shared.ttf", font_named(U"Shared Windows", U"Shared"));
  // Its file name sorts before b-shared.ttf, but the paths already differ at a-windows and
  // b-local, so the Windows copy still wins.
  write_file(roots.user / "a-shared.ttf", font_named(U"Shared User", U"Shared"));
  write_file(roots.windows / "c.otf", font_named(U"Cee", U"Cee"));
  write_file(roots.windows / "a.ttf", font_named(U".Hidden", U"Hidden"));
  // Must be listed: the hidden face was dropped before its PostScript name was recorded, so the
  // name is still free.
  write_file(roots.windows / "d.ttf", font_named(U"Dee", U"Hidden"));  // after the hidden face
  // Two faces without a usable PostScript name share the empty name: only the first is listed.
  write_file(roots.windows / "e.ttf", font_named(U"\u5B8B\u4F53", U"\u5B8B\u4F53", U"\u6A19\u6E96"));
  write_file(roots.windows / "f.ttf", font_named(U"\u9ED1\u4F53", U"\u9ED1\u4F53", U"\u6A19\u6E96"));
  // Has a font's name but no font content, so it must neither add an entry nor stop the files
  // after it.
  write_file(roots.windows / "g.ttf", Bytes{'n', 'o', 'p', 'e'});
  // A collection whose second face cannot be described.
  Bytes ttc = collection({simple_face(U"Coll", U"Regular", U"Coll-0"), simple_face(U"Coll", U"Regular", U"Coll-1"),
                          simple_face(U"Coll", U"Bold", U"Coll-2")});
  // The offset list of a collection starts at byte 12 with four bytes a face, so byte 16 holds the
  // second face's offset. The new value points far past the end of this small file.
  set32(ttc, 16, 0x00FFFFFF);
  write_file(roots.windows / "h.ttc", ttc);

  const auto entries = build_font_catalogue(font_roots());
  std::vector<std::tuple<std::uint32_t, std::string, std::string, std::size_t>> got;
  for (const auto& e : entries) {
    got.emplace_back(e.id, e.path.filename().string(), e.face.postscript_name, e.face_index);
  }
  using T = decltype(got)::value_type;
  // Ids run on without gaps while face_index keeps the position in the file: the faces of h.ttc
  // have ids 4 and 5 but indexes 0 and 2.
  EXPECT_EQ(got, (std::vector<T>{T{0, "b-shared.ttf", "Shared", 0},
                                 T{1, "c.otf", "Cee", 0},
                                 T{2, "d.ttf", "Hidden", 0},
                                 T{3, "e.ttf", "", 0},
                                 T{4, "h.ttc", "Coll-0", 0},
                                 T{5, "h.ttc", "Coll-2", 2}}));
  // Both files carry the PostScript name "Shared", so only the path and the family show which one
  // was taken.
  EXPECT_EQ(entries.front().path, roots.windows / "b-shared.ttf");
  EXPECT_EQ(entries.front().face.family, "Shared Windows");
}

TEST(SystemFontsCommands, ListReplyShapeAndCaching) {
  WindowsRoots roots;
  FontCatalogue catalogue;
  // Nothing found: an empty reply that is not kept.
  auto empty = list_system_fonts(catalogue);
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(base::json_compact(*empty), "[]");

  // The name records are family (1), style (2), typographic family (16) and PostScript name (6).
  // There is no full name record (4), so the reply's fullName has to come from family and style.
  // The "CFF " table accounts for the outline kind "cff".
  write_file(roots.windows / "one.ttf",
             sfnt_font({{"name", name_table({win(1, U"Example Sans"), win(2, U"Bold Italic"),
                                             win(16, U"Example"), win(6, U"ExampleSans-BoldItalic")})},
                        {"OS/2", os2_table(700, 1)},
                        {"CFF ", Bytes{1}}}));
  // Scans again, because the empty result before left the catalogue empty.
  auto listed = list_system_fonts(catalogue);
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(base::json_compact(*listed),
            R"([{"id":0,"family":"Example Sans","familyAliases":["Example"],)"
            R"("fullName":"Example Sans Bold Italic","postscriptName":"ExampleSans-BoldItalic",)"
            R"("style":"Bold Italic","weight":700,"italic":true,"outlines":"cff"}])");

  // A filled catalogue stays as it is for the life of the process.
  write_file(roots.windows / "two.ttf", font_named(U"Two", U"Two"));
  // With one font added and the listed one removed, a new scan would return only "Two"; an equal
  // reply shows that no scan took place.
  fs::remove(roots.windows / "one.ttf");
  auto again = list_system_fonts(catalogue);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *listed);
}

TEST(SystemFontsCommands, ReadSingleFacesAndCollections) {
  WindowsRoots roots;
  FontCatalogue catalogue;
  // No listing has run, so the catalogue is empty and even id 0 is out of range.
  auto unknown = read_system_font(catalogue, 0);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "font 0 is not in the installed font catalogue");

  const Bytes single = font_named(U"Single", U"Single");
  write_file(roots.windows / "a.ttf", single);
  Bytes ttc = collection({simple_face(U"Coll", U"Regular", U"Coll-0"), simple_face(U"Coll", U"Regular", U"Coll-1"),
                          simple_face(U"Coll", U"Bold", U"Coll-2")});
  // Spoils the second face's offset, so Coll-1 is not listed. Id 2 then stands for face_index 2,
  // although that face is only the second one listed from this file.
  set32(ttc, 16, 0x00FFFFFF);
  write_file(roots.windows / "b.ttc", ttc);
  auto listed = list_system_fonts(catalogue);
  ASSERT_TRUE(listed);
  // The reads below use fixed ids, so the test stops here if the order is different.
  ASSERT_EQ(listed_postscript_names(*listed), (std::vector<std::string>{"Single", "Coll-0", "Coll-2"}));

  auto whole = read_system_font(catalogue, 0);
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(*whole, single);

  // The third face of the collection comes back as a font of its own.
  auto third = read_system_font(catalogue, 2);
  ASSERT_TRUE(third) << third.error().message;
  EXPECT_EQ(*third, *sfnt::extract_collection_face(ttc, 2));
  // Summed over the whole rebuilt file, the checksum must come to the sfnt constant, so its
  // adjustment has to suit the new layout.
  EXPECT_EQ(sfnt::sfnt_checksum(*third), sfnt::kChecksumMagic);
  // Makes sure that begin() + 4 on the next line stays inside the buffer.
  ASSERT_GE(third->size(), 4u);
  // These are the bytes of sfnt version 1.0, so the result starts as a single font and not with
  // the "ttcf" tag.
  EXPECT_EQ(Bytes(third->begin(), third->begin() + 4), (Bytes{0, 1, 0, 0}));

  auto past = read_system_font(catalogue, 3);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message, "font 3 is not in the installed font catalogue");

  // The file changed since the scan: the collection has lost its third face.
  Bytes shorter = ttc;
  // Byte 8 holds the number of faces. Lowering it from 3 to 2 puts index 2 out of range, while the
  // catalogue still lists that face.
  set32(shorter, 8, 2);
  write_file(roots.windows / "b.ttc", shorter);
  auto lost = read_system_font(catalogue, 2);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message,
            "could not take face 2 out of " + (roots.windows / "b.ttc").string());

  // A single-face file's present content is sent as it is, whatever it now holds.
  write_file(roots.windows / "a.ttf", Bytes{'n', 'e', 'w'});
  // The three bytes are not a collection, so they come back whole without being parsed.
  auto changed = read_system_font(catalogue, 0);
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, (Bytes{'n', 'e', 'w'}));

  // A removed file, and a FIFO put in its place (answered at once, never waited on).
  fs::remove(roots.windows / "a.ttf");
  auto removed = read_system_font(catalogue, 0);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message, "could not read " + (roots.windows / "a.ttf").string() +
                                         ": No such file or directory (os error 2)");
  ASSERT_EQ(::mkfifo((roots.windows / "a.ttf").c_str(), 0600), 0);
  // The non-blocking open succeeds although nothing writes to the FIFO, and the type check on the
  // descriptor then gives the reason.
  auto fifo = read_system_font(catalogue, 0);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message,
            "could not read " + (roots.windows / "a.ttf").string() + ": not a regular file");

  // A failed read changes nothing in the catalogue.
  auto relisted = list_system_fonts(catalogue);
  ASSERT_TRUE(relisted);
  // Reads take only copies out of the catalogue, so even the entry of the replaced file is still
  // listed.
  EXPECT_EQ(*relisted, *listed);
}

TEST(SystemFontsCommands, PoisonedCatalogue) {
  FontCatalogue catalogue;
  // The provider throws while list_system_fonts holds the guard. This caller gets the exception's
  // own text; the callers after it get the fixed one.
  auto failed = list_system_fonts(catalogue, [] () -> std::vector<fs::path> {
    throw std::runtime_error("scan failed");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "scan failed");
  TempDir dir;
  // A good font in a working root, so the failures below can come only from the lock and not from
  // an empty scan.
  write_file(dir / "a.ttf", font_named(U"A", U"A"));
  // Two rounds show that a refused call does not make the catalogue usable again.
  for (int i = 0; i < 2; ++i) {
    auto listed = list_system_fonts(catalogue, fixed_roots({dir.path()}));
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message, "the installed font catalogue is unavailable");
    auto read = read_system_font(catalogue, 0);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, "the installed font catalogue is unavailable");
  }
}

TEST(SystemFontsCommands, ReadArguments) {
  struct Case {
    const char* args;
    // Empty when the call must be rejected; `reason` then holds the text after the common prefix,
    // and is null otherwise.
    std::optional<std::uint32_t> id;
    const char* reason;
  };
  // 4294967295 is the largest u32, and 4294967296 is one too many. "ID" counts as missing because
  // keys are case-sensitive. 1.0 is refused although it is a whole number, since it is written
  // with a fraction.
  const Case cases[] = {
      {R"({"id":0})", 0, nullptr},
      {R"({"id":4294967295,"other":true})", 4294967295u, nullptr},
      {R"({})", std::nullopt, "command read_system_font missing required key id"},
      {R"({"ID":1})", std::nullopt, "command read_system_font missing required key id"},
      {R"({"id":"1"})", std::nullopt, "invalid type: string, expected u32"},
      {R"({"id":null})", std::nullopt, "invalid type: null, expected u32"},
      {R"({"id":[1]})", std::nullopt, "invalid type: array, expected u32"},
      {R"({"id":-1})", std::nullopt, "invalid value: -1, expected u32"},
      {R"({"id":1.5})", std::nullopt, "invalid value: 1.5, expected u32"},
      {R"({"id":1.0})", std::nullopt, "invalid value: 1.0, expected u32"},
      {R"({"id":4294967296})", std::nullopt, "invalid value: 4294967296, expected u32"},
  };
  for (const auto& c : cases) {
    auto args = base::json_read_strict(c.args);
    // An assertion leaves the whole loop, so the message names the arguments that failed.
    ASSERT_TRUE(args) << c.args;
    auto id = read_system_font_args(*args);
    if (c.id) {
      ASSERT_TRUE(id) << c.args;
      EXPECT_EQ(*id, *c.id);
    } else {
      ASSERT_FALSE(id) << c.args;
      EXPECT_EQ(id.error().message,
                std::string("invalid args `id` for command `read_system_font`: ") + c.reason);
    }
  }
}

// The only test that touches the process-wide catalogue.
TEST(SystemFontsCommands, DispatcherEntryPoints) {
  WindowsRoots roots;
  const Bytes font = font_named(U"Entry", U"Entry");
  // Lies only in the user root, so finding it depends on LOCALAPPDATA alone.
  write_file(roots.user / "entry.ttf", font);
  // Has to run before the first listing: it also shows that a read does not build the catalogue,
  // although the font is already on disk.
  auto early = read_system_font_command(base::Json{{"id", 0}});
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message, "font 0 is not in the installed font catalogue");
  // An empty object is enough, because the list command does not look at its arguments.
  auto listed = list_system_fonts_command(base::Json::object());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed_postscript_names(*listed), std::vector<std::string>{"Entry"});
  auto bytes = read_system_font_command(base::Json{{"id", 0}});
  ASSERT_TRUE(bytes);
  // A single-face font is sent as the whole file, so the reply must equal the bytes on disk.
  EXPECT_EQ(*bytes, read_bytes(roots.user / "entry.ttf"));
  // Fails on the arguments even though the catalogue is now filled, so the text is that of the
  // argument check and not of a missing font.
  auto bad = read_system_font_command(base::Json::object());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message,
            "invalid args `id` for command `read_system_font`: command read_system_font missing "
            "required key id");
}

}  // namespace
}  // namespace system_fonts
