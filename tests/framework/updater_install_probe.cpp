// Runs one update install, for the test that kills it at random moments:
//   updater-install-probe ARCHIVE PROGRAM_DIR PROGRAM_NAME
// Exit status 0 when the install finished, 1 with the reason on standard error otherwise.
#include <fcntl.h>

#include <cstdio>

#include "base/unique_fd.hpp"
#include "framework/update_install.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: updater-install-probe ARCHIVE PROGRAM_DIR PROGRAM_NAME\n");
    return 2;
  }
  base::UniqueFd archive(::open(argv[1], O_RDONLY | O_CLOEXEC));
  if (!archive) {
    std::perror(argv[1]);
    return 1;
  }
  auto done = framework::update_install::install_program_folder(archive.get(), argv[2], argv[3]);
  if (!done) {
    std::fprintf(stderr, "%s\n", done.error().message.c_str());
    return 1;
  }
  return 0;
}
