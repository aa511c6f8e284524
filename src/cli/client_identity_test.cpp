/*
 * Tests the order in which detect_client consults its sources, and the ids that
 * normalize_client_id makes of free-form names. Detection depends on the process environment, so
 * each row first clears the variables involved and then sets its own.
 */
#include "src/cli/client_identity.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "base/test_support.hpp"

namespace cli {
namespace {

using base::testing::ScopedEnv;

// Must list every variable that detect_client reads; one left out would let the environment of the
// machine running the tests decide a row.
const char* const kClientVariables[] = {
    "DESKTOP_APP_CLIENT", "VESK_OFFICE_DESKTOP_CLIENT", "AI_AGENT", "CLAUDECODE", "CLAUDE_CODE_ENTRYPOINT",
    "CLAUDE_AGENT_SDK_VERSION", "CODEX_HOME", "CODEX_SANDBOX", "CURSOR_TRACE_ID", "GITHUB_COPILOT_AGENT"};

TEST(ClientIdentity, DetectionOrder) {
  using Env = std::vector<std::pair<const char*, const char*>>;
  struct Case {
    std::optional<std::string> explicit_value;
    Env env;
    std::optional<ClientIdentity> want;
  };
  // The label is left empty because detection does not set one.
  auto id = [](const char* i, std::optional<std::string> v = std::nullopt) {
    return std::optional<ClientIdentity>(ClientIdentity{i, std::move(v), std::nullopt});
  };
  // Several rows set a later source as well, to prove that the earlier one wins. An empty
  // DESKTOP_APP_CLIENT falls through to the next variable, and an empty CURSOR_TRACE_ID detects
  // nothing.
  const Case cases[] = {
      {std::nullopt, {}, std::nullopt},
      {"my-bot/2.1", {{"DESKTOP_APP_CLIENT", "x"}}, id("my-bot", "2.1")},
      {"my-bot/", {}, id("my-bot")},
      {"a/b/c", {}, id("a", "b/c")},
      {"/7", {}, id("", "7")},
      {" sp ", {}, id(" sp ")},
      {std::nullopt, {{"DESKTOP_APP_CLIENT", "d/1"}, {"VESK_OFFICE_DESKTOP_CLIENT", "v"}}, id("d", "1")},
      {std::nullopt, {{"DESKTOP_APP_CLIENT", ""}, {"VESK_OFFICE_DESKTOP_CLIENT", "v"}, {"AI_AGENT", "a"}}, id("v")},
      {std::nullopt, {{"AI_AGENT", "claude-code_2-0-14"}, {"CLAUDECODE", "1"}}, id("claude-code", "2.0.14")},
      {std::nullopt, {{"AI_AGENT", "gemini"}}, id("gemini")},
      {std::nullopt, {{"AI_AGENT", "gemini_"}}, id("gemini", "")},
      {std::nullopt, {{"AI_AGENT", "a_1-2_extra"}}, id("a", "1.2")},
      {std::nullopt, {{"AI_AGENT", "_x"}}, id("", "x")},
      {std::nullopt, {{"CLAUDECODE", "1"}}, id("claude-code")},
      {std::nullopt, {{"CLAUDE_CODE_ENTRYPOINT", "cli"}, {"CLAUDE_AGENT_SDK_VERSION", "0.9"}}, id("claude-code", "0.9")},
      {std::nullopt, {{"CODEX_SANDBOX", "seatbelt"}}, id("codex")},
      {std::nullopt, {{"CURSOR_TRACE_ID", "t"}, {"GITHUB_COPILOT_AGENT", "1"}}, id("cursor")},
      {std::nullopt, {{"GITHUB_COPILOT_AGENT", "1"}}, id("copilot")},
      {std::nullopt, {{"CURSOR_TRACE_ID", ""}}, std::nullopt},
      {std::nullopt, {{"DESKTOP_APP_CLIENT", "\xff"}}, std::nullopt},  // not valid Unicode
  };
  for (const auto& c : cases) {
    // Lives for one row, so its settings end with the iteration. The clearing loop must run before
    // the row's own values are set, or it would wipe them.
    std::vector<std::unique_ptr<ScopedEnv>> scoped;
    for (const char* name : kClientVariables) scoped.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    for (const auto& [name, value] : c.env) scoped.push_back(std::make_unique<ScopedEnv>(name, value));
    auto got = detect_client(c.explicit_value);
    EXPECT_EQ(got, c.want) << c.explicit_value.value_or("(none)") << " " << (c.env.empty() ? "" : c.env[0].second);
  }
}

TEST(ClientIdentity, NormalizedIds) {
  // "OpenAI Codex" becomes "openai-codex" and matches "openai", since only leading words count.
  // "--Kimi__K2--" shows underscores acting as separators, and names with no ASCII letter or digit
  // fall back to "cli".
  const std::pair<const char*, const char*> cases[] = {
      {"Claude Code", "claude-code"},
      {"  Visual Studio Code \t", "vscode"},
      {"GitHub Copilot Chat", "copilot"},
      {"claude-code-for-vscode", "claude-code"},
      {"claude-desktop", "claude"},
      {"OpenAI Codex", "openai"},
      {"codex-cli", "codex"},
      {"GLM-4", "zhipu"},
      {"zedx", "zedx"},
      {"my-claude", "my-claude"},
      {"--Kimi__K2--", "kimi"},
      {"R\u00e9sum\u00e9", "r-sum"},
      {"\u212aIMI", "kimi"},  // KELVIN SIGN lower-cases to an ASCII k
      {"\u0130X", "i-x"},
      {"!!!", "cli"},
      {"", "cli"},
      {"\u3000", "cli"},
      {"Moonshot AI", "kimi"},
      {"xai", "grok"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(normalize_client_id(name), want) << name;
}

}  // namespace
}  // namespace cli
