/*
 * Exercises the route of a document path from command line to page: argument reading, joining to a
 * working folder, queueing, recovery of a poisoned list and the final resolve-or-refuse step.
 * Resolution runs against real files and links in a temporary folder, because its answers come
 * from the OS and not from the text of the path. The scope grants and the window callback, which
 * need a running app, are not exercised here.
 */
#include "src/host/pending_documents.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/test_support.hpp"
#include "base/utf8.hpp"

namespace pending_documents {
namespace {

TEST(PendingDocuments, CommandLineArgumentsAfterTheProgramPathStayAsTheyAre) {
  EXPECT_EQ(documents_from_args({"/opt/tarnwell-app"}), std::vector<std::string>{});
  // Options, unresolved ".." parts and even an empty argument pass through unchanged; nothing is
  // filtered at this stage.
  EXPECT_EQ(documents_from_args({"/opt/tarnwell-app", "a.docx", "--flag", "rel/../b.pdf", ""}),
            (std::vector<std::string>{"a.docx", "--flag", "rel/../b.pdf", ""}));
  // The first "--" ends the options and is no document; a later one is.
  struct Case {
    std::vector<std::string> line;
    std::vector<std::string> documents;
  } cases[] = {
      {{"app", "--"}, {}},
      {{"app", "--", "-a.docx", "--help"}, {"-a.docx", "--help"}},
      {{"app", "a.docx", "--", "--", "b"}, {"a.docx", "--", "b"}},
      {{"app", "./-c.txt"}, {"./-c.txt"}},
  };
  for (const Case& c : cases) EXPECT_EQ(documents_from_args(c.line), c.documents) << ::testing::PrintToString(c.line);
  // A name that is not UTF-8 text is kept byte for byte, never turned into another name.
  EXPECT_EQ(documents_from_args({"app", std::string("caf\xe9.txt")}), std::vector<std::string>{"caf\xe9.txt"});
}

// A document path is handed on as the OS resolves it; one the OS cannot follow as given; one that
// is not UTF-8 text, given or resolved, is refused and shown as it is, never as another name.
TEST(PendingDocuments, APathIsHandedOnAsTheOsResolvesItOrRefused) {
  namespace fs = std::filesystem;
  base::testing::TempDir dir;
  // The root itself is made canonical first; otherwise a temporary folder reached through a link
  // would make the expected paths differ from the resolved ones.
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "real" / "inner");
  std::ofstream(root / "real" / "z2.docx") << "real";
  // A decoy: shortening "lnk/../z2.docx" as text would land on this file, while the OS follows the
  // link into real/inner and arrives at real/z2.docx.
  std::ofstream(root / "z2.docx") << "other";
  std::ofstream(root / "caf\xe9.txt") << "latin-1";
  // This name is what replacing the invalid byte with U+FFFD would produce. It exists so that such
  // a replacement would find a wrong file instead of failing.
  std::ofstream(root / "caf\xef\xbf\xbd.txt") << "another file";
  fs::create_directory_symlink(root / "real" / "inner", root / "lnk");
  // The link's own name is valid text and only its target is not, which reaches the second
  // refusal.
  fs::create_symlink(root / "caf\xe9.txt", root / "to-latin1.txt");
  const std::string r = root.string();
  struct Case {
    std::string given;
    base::Json handed;
  };
  // "missing/../z2.docx" stays as given: the OS cannot step through a folder that does not exist,
  // although the text alone would shorten to an existing file.
  const Case cases[] = {
      {r + "/lnk/../z2.docx", r + "/real/z2.docx"},
      {r + "/real/./inner/../z2.docx", r + "/real/z2.docx"},
      {r + "/real/new.docx", r + "/real/new.docx"},
      {r + "/missing/../z2.docx", r + "/missing/../z2.docx"},
      {r + "/caf\xe9.txt", base::Json{{"path", r + "/caf\\xE9.txt"}, {"error", not_utf8_reason()}}},
      {r + "/to-latin1.txt",
       base::Json{{"path", r + "/to-latin1.txt"}, {"error", not_utf8_reason(r + "/caf\\xE9.txt")}}},
  };
  for (const Case& c : cases) EXPECT_EQ(hand_document_path(c.given).to_json(), c.handed) << base::utf8_escaped(c.given);
  EXPECT_EQ(not_utf8_reason(),
            "its path is not valid UTF-8 text (each byte that is not shows as \\xNN), so it cannot be opened by its "
            "name, and no other file is opened in its place; renaming the file helps");
}

TEST(PendingDocuments, SecondStartPathsAreMadeAbsoluteAgainstTheirWorkingFolder) {
  // "--flag" is joined like a file name, since by this point options are no longer told apart. An
  // empty path or an unknown folder leaves the path alone.
  struct Case {
    const char* path;
    const char* folder;
    const char* expected;
  } cases[] = {
      {"notes.txt", "/home/ann/work", "/home/ann/work/notes.txt"},
      {"docs/../a.docx", "/home/ann/", "/home/ann/docs/../a.docx"},
      {"/abs/b.pdf", "/home/ann", "/abs/b.pdf"},
      {"--flag", "/w", "/w/--flag"},
      {"", "/w", ""},
      {"rel.txt", "", "rel.txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(absolute_against(c.path, c.folder), c.expected) << c.path;
}

TEST(PendingDocuments, QueueAppendsInOrderAndTakeEmptiesTheList) {
  PendingDocuments pending({"a", "b"});
  // "a" is already pending and is queued again; duplicates are kept, so the take returns it twice.
  queue_pending_documents(pending, {"c", "a"});
  queue_pending_documents(pending, {});
  EXPECT_EQ(take_pending(pending), (std::vector<std::string>{"a", "b", "c", "a"}));
  EXPECT_EQ(take_pending(pending), std::vector<std::string>{});
}

TEST(PendingDocuments, APoisonedListIsRecoveredWithOneLine) {
  PendingDocuments pending({"a"});
  pending.paths.poison();
  ::testing::internal::CaptureStderr();
  queue_pending_documents(pending, {"b"});
  queue_pending_documents(pending, {"c"});
  auto taken = take_pending(pending);
  // Three accesses yield one line: the first queue call reports the poison and clears it, so the
  // other two find a healthy list.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string(kRecoveredText) + "\n");
  EXPECT_EQ(taken, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(pending.paths.is_poisoned());

  // Poisoned a second time with the list already emptied: the recovery is reported anew, and
  // taking nothing still works.
  pending.paths.poison();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(take_pending(pending), std::vector<std::string>{});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string(kRecoveredText) + "\n");
}

}  // namespace
}  // namespace pending_documents
