#include "src/host/pending_documents.hpp"

#include <gtest/gtest.h>

namespace pending_documents {
namespace {

TEST(PendingDocuments, CommandLineArgumentsAfterTheProgramPathStayAsTheyAre) {
  EXPECT_EQ(documents_from_args({"/opt/tarnwell-app"}), std::vector<std::string>{});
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
  // Bytes that are not UTF-8 become U+FFFD instead of breaking the JSON reply.
  EXPECT_EQ(documents_from_args({"app", std::string("caf\xe9.txt")}), std::vector<std::string>{"caf\xef\xbf\xbd.txt"});
}

TEST(PendingDocuments, SecondStartPathsAreMadeAbsoluteAgainstTheirWorkingFolder) {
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
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string(kRecoveredText) + "\n");
  EXPECT_EQ(taken, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(pending.paths.is_poisoned());

  pending.paths.poison();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(take_pending(pending), std::vector<std::string>{});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string(kRecoveredText) + "\n");
}

}  // namespace
}  // namespace pending_documents
