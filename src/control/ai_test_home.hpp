#pragma once
// A fixture home for the AI connection tests: a scratch folder that HOME, APPDATA and
// LOCALAPPDATA point into (the other variables the catalogue reads unset), a way to make an
// application look installed, and a stand-in `tarnwell` program to name in entries.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_support.hpp"
#include "src/control/ai_catalogue.hpp"

namespace ai_connect::testing {

namespace fs = std::filesystem;

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class FixtureHome {
 public:
  // The home in a scratch folder under `root` (the system's temporary folder by default).
  explicit FixtureHome(const std::optional<fs::path>& root = std::nullopt)
      : dir_(root ? std::make_unique<base::testing::TempDir>(*root) : std::make_unique<base::testing::TempDir>()) {
    set("HOME", home().string());
    set("APPDATA", (home() / "AppData/Roaming").string());
    set("LOCALAPPDATA", (home() / "AppData/Local").string());
    for (const char* name : {"USERPROFILE", "ProgramFiles", "KIMI_CODE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
      set(name, std::nullopt);
    }
    fs::create_directories(home());
    cli_ = *dir_ / "Program Files" / "Tarnwell" / "tarnwell";
    write_text(cli_, "#!/bin/sh\n");
  }

  ~FixtureHome() {
    while (!envs_.empty()) envs_.pop_back();
  }
  FixtureHome(const FixtureHome&) = delete;
  FixtureHome& operator=(const FixtureHome&) = delete;

  // Sets (or unsets) a variable for the fixture's life; a later call for the same name wins.
  void set(const std::string& name, std::optional<std::string> value) {
    envs_.push_back(std::make_unique<base::testing::ScopedEnv>(name, std::move(value)));
  }

  fs::path home() const { return *dir_ / "home"; }
  const fs::path& dir() const { return dir_->path(); }

  // Makes the application look installed through one of its probes ("~/Applications/X.app"
  // folders, the Kimi Code home folder).
  void install(std::string_view id) {
    static const std::vector<std::pair<std::string_view, std::string_view>> marks = {
        {"claude", "Applications/Claude.app"}, {"cursor", "Applications/Cursor.app"},
        {"vscode", "Applications/Visual Studio Code.app"}, {"kimi", "Applications/Kimi.app"},
        {"kimi-code", ".kimi-code"}, {"codex", "Applications/Codex.app"}};
    for (const auto& [app, mark] : marks) {
      if (app == id) fs::create_directories(home() / mark);
    }
  }
  void install_all() {
    for (std::string_view id : {"claude", "cursor", "vscode", "kimi", "kimi-code", "codex"}) install(id);
  }

  // The stand-in command-line program, and a locator that finds it.
  const fs::path& cli() const { return cli_; }
  SidecarLocator locator() const {
    return [path = cli_]() -> base::Result<fs::path> { return path; };
  }
  // A locator for another place of the program.
  static SidecarLocator at(fs::path path) {
    return [path = std::move(path)]() -> base::Result<fs::path> { return path; };
  }

  // The configuration path of a row.
  static fs::path config_of(std::string_view id) {
    auto row = find_ai_app(id);
    EXPECT_TRUE(row) << id;
    return row ? row->config_path : fs::path();
  }

 private:
  std::unique_ptr<base::testing::TempDir> dir_;
  std::vector<std::unique_ptr<base::testing::ScopedEnv>> envs_;
  fs::path cli_;
};

}  // namespace ai_connect::testing
