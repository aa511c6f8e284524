#pragma once
// Installing a verified update.
//
// Linux: the update is a ZIP archive of the whole program folder (the programs and their
// resources, paths relative to the folder). It is unpacked into a new folder beside the current
// one, every file flushed, and the two folders are exchanged with one atomic rename
// (renameat2 RENAME_EXCHANGE), so the program folder's path always holds one complete folder,
// the old or the new. The old folder is then kept beside it as ".<name>.old" until the new
// program starts and removes it (remove_install_leftovers).
//
// Windows: the update is an installer package, run in the configured install mode.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace framework::update_install {

struct ArchiveLimits {
  std::uint64_t max_entries = 100000;
  std::uint64_t max_bytes = 8ull << 30;  // unpacked, all files together
};

// Installs the archive in `archive_fd` (read from its start) as the new content of
// `program_dir`. The archive must hold `program_name` as an executable file at its top level,
// and every top-level entry of the current folder, so that nothing that is not part of the
// program is ever replaced. Entries are plain files and folders only: no links, no absolute or
// ".." paths, no duplicates, no encrypted entries. Nothing outside the new folder is touched
// before the exchange; on any failure the current folder stays as it was.
base::Status install_program_folder(int archive_fd, const std::filesystem::path& program_dir,
                                    std::string_view program_name, const ArchiveLimits& limits = {});

// The folder beside `program_dir` that holds the previous version after an install.
std::filesystem::path previous_folder(const std::filesystem::path& program_dir);

// Removes what earlier installs left beside `program_dir`: the previous version's folder and
// the unfinished new folders of an install that was stopped half-way. Failures are reported on
// standard error only.
void remove_install_leftovers(const std::filesystem::path& program_dir);

// Windows installers: how much of the installer's interface shows.
enum class InstallMode {
  Passive,  // a progress bar only, no questions
  BasicUi,  // the basic interface, no questions
  Quiet,    // nothing shown
};
// "passive", "basicUi", "quiet"; an error names the others.
base::Result<InstallMode> parse_install_mode(std::string_view text);
// The command line that runs the installer package `installer` in `mode` (Windows Installer).
std::vector<std::string> windows_installer_command(const std::string& installer, InstallMode mode);

}  // namespace framework::update_install
