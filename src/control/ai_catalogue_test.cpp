#include "src/control/ai_catalogue.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "src/control/ai_test_home.hpp"

namespace ai_connect {
namespace {

using testing::FixtureHome;
using testing::write_text;
namespace fs = std::filesystem;

TEST(AiCatalogue, RowsInOrderWithTheirPathsAndFormats) {
  FixtureHome f;
  const fs::path h = f.home();
  const auto rows = ai_app_targets();
  ASSERT_EQ(rows.size(), 6u);
  struct Row {
    std::string_view id, name, mark, accent;
    fs::path config;
    AiConfigFormat format;
    std::size_t probes;
  };
  const Row want[] = {
      {"claude", "Claude Desktop", "C", "#D97757", h / "AppData/Roaming/Claude/claude_desktop_config.json",
       AiConfigFormat::JsonMcpServers, 5},
      {"cursor", "Cursor", "Cu", "#1B1B1F", h / ".cursor/mcp.json", AiConfigFormat::JsonMcpServers, 5},
      {"vscode", "Visual Studio Code", "VS", "#3B82F6", h / "AppData/Roaming/Code/User/mcp.json",
       AiConfigFormat::JsonServers, 5},
      {"kimi", "Kimi", "K", "#3578E5", h / "AppData/Roaming/kimi-desktop/daimon-share/daimon/runtime/kimi-code/home/mcp.json",
       AiConfigFormat::JsonMcpServers, 4},
      {"kimi-code", "Kimi Code", "Ki", "#171A20", h / ".kimi-code/mcp.json", AiConfigFormat::JsonMcpServers, 6},
      {"codex", "ChatGPT / Codex", "AI", "#10A37F", h / ".codex/config.toml", AiConfigFormat::TomlBlock, 6},
  };
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(rows[i].id, want[i].id);
    EXPECT_EQ(rows[i].name, want[i].name);
    EXPECT_EQ(rows[i].mark, want[i].mark);
    EXPECT_EQ(rows[i].accent, want[i].accent);
    EXPECT_EQ(rows[i].config_path, want[i].config) << want[i].id;
    EXPECT_EQ(rows[i].config_format, want[i].format) << want[i].id;
    // ProgramFiles is unset, so the vscode probe under it is left out.
    EXPECT_EQ(rows[i].install_probes.size(), want[i].probes) << want[i].id;
  }
  EXPECT_EQ(rows[0].store_package_prefixes, (std::vector<std::string_view>{"Claude_"}));
  EXPECT_EQ(rows[5].store_package_prefixes, (std::vector<std::string_view>{"OpenAI.ChatGPT-Desktop_"}));
  EXPECT_EQ(rows[4].install_probes.back(), h / ".kimi-code");
  EXPECT_EQ(rows[2].install_probes[1], h / "Applications/Visual Studio Code.app");
  EXPECT_EQ(rows[0].install_probes[2], h / "AppData/Local/Programs/Claude/Claude.exe");
}

TEST(AiCatalogue, BasesFromTheEnvironment) {
  FixtureHome f;
  // KIMI_CODE_HOME is taken as it stands.
  f.set("KIMI_CODE_HOME", "/srv/kimi");
  EXPECT_EQ(FixtureHome::config_of("kimi-code"), "/srv/kimi/mcp.json");
  // Without APPDATA the platform's roaming folder serves: on Linux XDG_CONFIG_HOME, else
  // ~/.config, so the editor's file is where it really is.
  f.set("APPDATA", std::nullopt);
  EXPECT_EQ(FixtureHome::config_of("vscode"), f.home() / ".config/Code/User/mcp.json");
  f.set("XDG_CONFIG_HOME", "/xdg/config");
  EXPECT_EQ(FixtureHome::config_of("vscode"), "/xdg/config/Code/User/mcp.json");
  // A variable set to an empty value counts as set: the base is empty and the path relative.
  f.set("APPDATA", "");
  EXPECT_EQ(FixtureHome::config_of("vscode"), "Code/User/mcp.json");
  // An empty HOME is used as it is; USERPROFILE is read only when HOME is unset.
  f.set("USERPROFILE", "/users/ann");
  f.set("HOME", "");
  EXPECT_EQ(FixtureHome::config_of("cursor"), ".cursor/mcp.json");
  f.set("HOME", std::nullopt);
  EXPECT_EQ(FixtureHome::config_of("cursor"), "/users/ann/.cursor/mcp.json");
  f.set("USERPROFILE", std::nullopt);
  EXPECT_EQ(FixtureHome::config_of("codex"), ".codex/config.toml");
}

TEST(AiCatalogue, ExpandingProbePatterns) {
  FixtureHome f;
  f.set("ProgramFiles", "/pf");
  const std::vector<std::string_view> patterns = {"/", "~", "~/x", "short/path", "$LOCALAPPDATA/A/b.exe",
                                                  "$PROGRAMFILES/C/d.exe", "$LOCALAPPDATAX/e", "/usr/bin/code"};
  EXPECT_EQ(expand_install_probes(patterns),
            (std::vector<fs::path>{"/", "~", f.home() / "x", "short/path", f.home() / "AppData/Local/A/b.exe",
                                   "/pf/C/d.exe", "$LOCALAPPDATAX/e", "/usr/bin/code"}));
  // Patterns whose base is missing give no path at all.
  f.set("HOME", std::nullopt);
  f.set("ProgramFiles", std::nullopt);
  EXPECT_EQ(expand_install_probes(patterns),
            (std::vector<fs::path>{"/", "~", "short/path", f.home() / "AppData/Local/A/b.exe", "$LOCALAPPDATAX/e",
                                   "/usr/bin/code"}));
}

TEST(AiCatalogue, ClaudeConfigurationPlace) {
  FixtureHome f;
  const fs::path packages = f.home() / "AppData/Local/Packages";
  const fs::path fallback = f.home() / "AppData/Roaming/Claude/claude_desktop_config.json";
  const fs::path packaged = packages / "Claude_pzs8sxrjxfjjc/LocalCache/Roaming/Claude/claude_desktop_config.json";
  // No package folder: the default.
  EXPECT_EQ(FixtureHome::config_of("claude"), fallback);
  // A link named like the package does not count.
  fs::create_directories(f.dir() / "elsewhere");
  fs::create_directories(packages);
  fs::create_directory_symlink(f.dir() / "elsewhere", packages / "claude_link");
  EXPECT_EQ(FixtureHome::config_of("claude"), fallback);
  // Package folder with neither file: the packaged path; default present: the default;
  // packaged present: the packaged one.
  fs::create_directories(packages / "Claude_pzs8sxrjxfjjc");
  EXPECT_EQ(FixtureHome::config_of("claude"), packaged);
  write_text(fallback, "{}");
  EXPECT_EQ(FixtureHome::config_of("claude"), fallback);
  write_text(packaged, "{}");
  EXPECT_EQ(FixtureHome::config_of("claude"), packaged);
}

TEST(AiCatalogue, Detection) {
  FixtureHome f;
  auto installed = [](std::string_view id, const InstalledPackages& packages = {}) {
    auto row = find_ai_app(id);
    return row && detect_ai_app(*row, packages);
  };
  // A configuration file alone does not make an application installed.
  write_text(f.home() / ".cursor/mcp.json", "{}");
  EXPECT_FALSE(installed("cursor"));
  f.install("cursor");
  EXPECT_TRUE(installed("cursor"));
  // Probes are followed through links, and files count as well as folders.
  fs::create_directories(f.home() / "AppData/Local/Packages");
  fs::create_directory_symlink(f.dir(), f.home() / "AppData/Local/Packages/Claude_pzs8sxrjxfjjc");
  EXPECT_TRUE(installed("claude"));
  write_text(f.home() / ".local/bin/kimi", "");
  EXPECT_TRUE(installed("kimi-code"));
  // Store package names, compared without regard to ASCII case.
  EXPECT_FALSE(installed("codex"));
  EXPECT_TRUE(installed("codex", {"openai.chatgpt-desktop_2p2nqsd0c76g0"}));
  EXPECT_FALSE(installed("codex", {"openai.chatgpt-desktop"}));
  // The Kimi Code home folder is a probe of its own.
  f.set("KIMI_CODE_HOME", (f.dir() / "kimi-home").string());
  fs::remove(f.home() / ".local/bin/kimi");
  EXPECT_FALSE(installed("kimi-code"));
  fs::create_directories(f.dir() / "kimi-home");
  EXPECT_TRUE(installed("kimi-code"));
}

TEST(AiCatalogue, FindingARow) {
  FixtureHome f;
  EXPECT_EQ(find_ai_app("kimi-code")->name, "Kimi Code");
  for (std::string_view id : {"Claude", " claude", "chatgpt", ""}) {
    auto row = find_ai_app(id);
    ASSERT_FALSE(row);
    EXPECT_EQ(row.error().message, "unsupported AI app: " + std::string(id));
  }
}

TEST(AiCatalogue, StorePackages) {
  // No Store here: nothing runs and nothing is known.
  EXPECT_TRUE(list_store_packages().empty());
  EXPECT_EQ(store_listing_command().size(), 6u);
  EXPECT_EQ(store_listing_command()[0], "powershell.exe");

  struct Case {
    std::string_view output;
    InstalledPackages want;
  };
  const Case cases[] = {
      {"OpenAI.ChatGPT-Desktop_2p2nqsd0c76g0\nClaude_pzs8sxrjxfjjc\n",
       {"openai.chatgpt-desktop_2p2nqsd0c76g0", "claude_pzs8sxrjxfjjc"}},
      // A byte-order mark, carriage returns, blank lines and spaces change nothing.
      {"\xEF\xBB\xBFOpenAI.ChatGPT-Desktop_2p2nqsd0c76g0\r\n\r\n  Claude_pzs8sxrjxfjjc \r\n\r\n",
       {"openai.chatgpt-desktop_2p2nqsd0c76g0", "claude_pzs8sxrjxfjjc"}},
      {"", {}},
      {"\r\n\xEF\xBB\xBF\n \t\n", {}},
      // Invalid UTF-8 becomes U+FFFD; only ASCII letters are lowered.
      {"\xFFX\xC3\x89", {"\xEF\xBF\xBDx\xC3\x89"}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_store_package_output(c.output), c.want) << c.output;

  FixtureHome f;
  const fs::path local = f.home() / "AppData/Local";
  fs::create_directories(local / "Packages/Claude_PZS");
  write_text(local / "Packages/NotAFolder_x", "");
  fs::create_directory_symlink(f.dir(), local / "Packages/Link_y");
  base::RunOutput ran;
  ran.status.code = 0;
  ran.out = "Other_1\n";
  EXPECT_EQ(collect_store_packages(local, ran), (InstalledPackages{"claude_pzs", "other_1"}));
  ran.status.code = 1;
  EXPECT_EQ(collect_store_packages(local, ran), (InstalledPackages{"claude_pzs"}));
  ran.status.code = 0;
  ran.timed_out = true;
  EXPECT_EQ(collect_store_packages(local, ran), (InstalledPackages{"claude_pzs"}));
  EXPECT_EQ(collect_store_packages(std::nullopt, base::fail("powershell.exe: not found")), InstalledPackages{});
}

TEST(AiCatalogue, CommandLineProgramBesideTheApp) {
  EXPECT_EQ(sidecar_candidates("tarnwell.exe"), (std::array<std::string, 2>{"tarnwell.exe", "tarnwell-bin.exe"}));
  EXPECT_EQ(sidecar_candidates("tarnwell"), (std::array<std::string, 2>{"tarnwell", "tarnwell-bin"}));
  EXPECT_EQ(sidecar_candidates("a.EXE"), (std::array<std::string, 2>{"a.EXE", "a.EXE-bin"}));

  base::testing::TempDir dir;
  const fs::path app = dir / "tarnwell-app";
  auto missing = locate_cli_sidecar_beside(app);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "tarnwell is not beside the app at " + dir.path().string() + ". A packaged build ships it as a sidecar.");
  // A folder of that name is passed over; the second candidate serves.
  fs::create_directory(dir / "tarnwell");
  write_text(dir / "tarnwell-bin", "");
  EXPECT_EQ(locate_cli_sidecar_beside(app), dir / "tarnwell-bin");
  // The first candidate wins, also through a link.
  fs::remove(dir / "tarnwell");
  fs::create_symlink(dir / "tarnwell-bin", dir / "tarnwell");
  EXPECT_EQ(locate_cli_sidecar_beside(app), dir / "tarnwell");
  EXPECT_EQ(locate_cli_sidecar_beside("tarnwell-app").error().message, "the running app has no containing directory");
  // This test program has no `tarnwell` beside it.
  auto own = locate_cli_sidecar();
  ASSERT_FALSE(own);
  EXPECT_NE(own.error().message.find(" is not beside the app at "), std::string::npos);
}

// Set in a process that is to look for the command-line program once more as it ends.
std::atomic<bool> g_look_up_as_the_process_ends{false};

// Runs as the program's own finalizer, after its static objects have been destroyed: the moment a
// thread that outlives an exit (the start-up refresh) can still be looking.
[[gnu::destructor]] void look_up_as_the_process_ends() {
  if (!g_look_up_as_the_process_ends.load()) return;
  auto found = locate_cli_sidecar();
  const std::string line = (found ? found->string() : found.error().message) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

TEST(AiCatalogueDeathTest, TheStartedPathOutlivesTheProgramsStaticObjects) {
  const std::string folder = fs::read_symlink("/proc/self/exe").parent_path().string();
  EXPECT_EXIT(
      {
        g_look_up_as_the_process_ends = true;
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), ::testing::HasSubstr("tarnwell is not beside the app at " + folder + ". "));
}

}  // namespace
}  // namespace ai_connect
