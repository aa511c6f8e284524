// A helper process for the local-documents tests:
//   documents_probe recent-writer STORE COUNT   remembers COUNT entries one by one, printing each
//                                               index once its write has finished
//   documents_probe save PATH SIZE [EXPECTED]   saves SIZE bytes of 'x' over PATH (every path in
//                                               scope) and prints "ok" or the error text
//   documents_probe save-held PATH SIZE         the same save, held at its rename: prints the
//                                               staged file's path and waits: a line on stdin
//                                               lets it rename and print as save does; without
//                                               one it waits to be killed
// The tests kill the writer mid-write, and run saves inside private mount namespaces.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/atomic_file.hpp"
#include "src/documents/artifact_save.hpp"
#include "src/documents/recent_files.hpp"

namespace {

int recent_writer(const char* store, long count) {
  recent_files::RecentFiles recent;
  for (long i = 0; i < count; ++i) {
    recent_files::RecentEntry entry{"/docs/file-" + std::to_string(i) + ".docx", "file-" + std::to_string(i) + ".docx",
                                    "docx", static_cast<std::uint64_t>(i), "2024-05-01T10:00:00Z"};
    auto r = recent_files::update_recent_files(recent, store, {}, recent_files::Remember{entry});
    if (!r) {
      std::fprintf(stderr, "documents_probe: %s\n", r.error().message.c_str());
      return 1;
    }
    std::printf("%ld\n", i);
    std::fflush(stdout);
  }
  return 0;
}

int save(const char* path, long size, std::optional<std::string> expected) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size), 'x');
  auto r = artifact_save::write_artifact_atomic([](const auto&) { return true; }, path, bytes, expected);
  std::printf("%s\n", r ? "ok" : r.error().message.c_str());
  return r ? 0 : 1;
}

int save_held(const char* path, long size) {
  base::RenameCalls calls;
  calls.rename = [](int folder, const char* staged, const char* target) {
    std::error_code ec;
    const auto at = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(folder), ec);
    std::printf("%s\n", (at / staged).c_str());
    std::fflush(stdout);
    char c = 0;
    while (::read(STDIN_FILENO, &c, 1) == 1) {
      if (c == '\n') return ::renameat(folder, staged, folder, target);
    }
    for (;;) ::pause();
    return -1;
  };
  base::ScopedRenameCalls seam(calls);
  return save(path, size, std::nullopt);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "recent-writer" && argc == 4) return recent_writer(argv[2], std::atol(argv[3]));
  if (mode == "save" && (argc == 4 || argc == 5)) {
    return save(argv[2], std::atol(argv[3]), argc == 5 ? std::optional<std::string>(argv[4]) : std::nullopt);
  }
  if (mode == "save-held" && argc == 4) return save_held(argv[2], std::atol(argv[3]));
  std::fprintf(stderr, "usage: documents_probe recent-writer STORE COUNT | save PATH SIZE [EXPECTED] | save-held PATH SIZE\n");
  return 2;
}
