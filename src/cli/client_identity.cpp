/*
 * Works out which agent is calling and reduces free-form client names to short ids. detect_client
 * takes the first source that applies, from the explicit value through variables that name an
 * agent to variables that merely hint at one, and keeps the id as found. normalize_client_id is a
 * separate step that detection does not call: it turns a name into dash-separated ASCII words and
 * then looks it up in the alias table.
 */
#include "src/cli/client_identity.hpp"

#include <array>
#include <cstdlib>
#include <utility>

#include "base/utf8.hpp"

namespace cli {

namespace {

// Order counts, because the first match wins: "claude-code" must stand before "claude", or
// "claude-code-for-vscode" would come out as "claude". Aliases must be written in the normalized
// form, lower-case words joined by single dashes.
constexpr std::array<std::pair<std::string_view, std::string_view>, 30> kClientAliases{{
    {"claude-code", "claude-code"},
    {"claude", "claude"},
    {"codex", "codex"},
    {"chatgpt", "chatgpt"},
    {"openai", "openai"},
    {"cursor", "cursor"},
    {"copilot", "copilot"},
    {"github-copilot", "copilot"},
    {"google-gemini", "gemini"},
    {"gemini", "gemini"},
    {"kimi", "kimi"},
    {"moonshot", "kimi"},
    {"deepseek", "deepseek"},
    {"qwen", "qwen"},
    {"tongyi", "qwen"},
    {"doubao", "doubao"},
    {"zhipu", "zhipu"},
    {"chatglm", "zhipu"},
    {"glm", "zhipu"},
    {"grok", "grok"},
    {"xai", "grok"},
    {"windsurf", "windsurf"},
    {"codeium", "windsurf"},
    {"cline", "cline"},
    {"trae", "trae"},
    {"zed", "zed"},
    {"perplexity", "perplexity"},
    {"mistral", "mistral"},
    {"visual-studio-code", "vscode"},
    {"vscode", "vscode"},
}};

// "id[/version]": the id is everything before the first "/", the version everything after it
// when that is not empty.
ClientIdentity parse_id_version(const std::string& text) {
  ClientIdentity c;
  auto slash = text.find('/');
  if (slash == std::string::npos) {
    c.id = text;
    return c;
  }
  // Only the first slash splits: "a/b/c" gives id "a" and version "b/c", and "/7" gives an empty
  // id.
  c.id = text.substr(0, slash);
  std::string version = text.substr(slash + 1);
  if (!version.empty()) c.version = std::move(version);
  return c;
}

// An agent string "id_version_...": the version is the second "_" piece with "-" turned into
// "."; present whenever there is a "_".
ClientIdentity parse_agent(const std::string& text) {
  ClientIdentity c;
  auto first = text.find('_');
  if (first == std::string::npos) {
    c.id = text;
    return c;
  }
  c.id = text.substr(0, first);
  auto second = text.find('_', first + 1);
  // For "a_1-2_extra" the underscores are at 1 and 5, so three characters from position 2 are
  // taken: "1-2", which becomes "1.2".
  std::string version = text.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  for (char& ch : version) {
    if (ch == '-') ch = '.';
  }
  // Set even when empty, unlike in parse_id_version: "gemini_" has the version "".
  c.version = std::move(version);
  return c;
}

ClientIdentity named(const char* id, std::optional<std::string> version = std::nullopt) {
  return ClientIdentity{id, std::move(version), std::nullopt};
}

}  // namespace

std::optional<std::string> nonempty_env_var(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || *raw == '\0') return std::nullopt;
  std::string value(raw);
  // A value that is not UTF-8 counts as unset, so detection moves on to the next source.
  if (!base::utf8_valid(value)) return std::nullopt;
  return value;
}

std::optional<ClientIdentity> detect_client(const std::optional<std::string>& explicit_value) {
  if (explicit_value) return parse_id_version(*explicit_value);
  if (auto v = nonempty_env_var("DESKTOP_APP_CLIENT")) return parse_id_version(*v);
  if (auto v = nonempty_env_var("VESK_OFFICE_DESKTOP_CLIENT")) return parse_id_version(*v);
  if (auto v = nonempty_env_var("AI_AGENT")) return parse_agent(*v);
  // Either variable is enough to settle the id; the SDK version is read only once one of them is
  // set and does not identify the agent by itself.
  if (nonempty_env_var("CLAUDECODE") || nonempty_env_var("CLAUDE_CODE_ENTRYPOINT")) {
    return named("claude-code", nonempty_env_var("CLAUDE_AGENT_SDK_VERSION"));
  }
  if (nonempty_env_var("CODEX_HOME") || nonempty_env_var("CODEX_SANDBOX")) return named("codex");
  if (nonempty_env_var("CURSOR_TRACE_ID")) return named("cursor");
  if (nonempty_env_var("GITHUB_COPILOT_AGENT")) return named("copilot");
  return std::nullopt;
}

std::string normalize_client_id(std::string_view name) {
  const std::string valid = base::utf8_lossy(name);
  // A view into valid, which must therefore stay alive and unchanged through the loop below.
  const std::string_view trimmed = base::trim_unicode(valid);
  // Lower-case, then everything but ASCII letters and digits becomes "-". Of the non-ASCII
  // characters only two lower-case to ASCII: KELVIN SIGN to "k", and the dotted capital I to
  // "i" followed by a combining dot (which then becomes "-").
  std::string mapped;
  std::size_t pos = 0;
  while (pos < trimmed.size()) {
    auto cp = base::utf8_next(trimmed, pos);
    if (!cp) break;
    char32_t c = *cp;
    if (c >= 'A' && c <= 'Z') {
      mapped.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      mapped.push_back(static_cast<char>(c));
    } else if (c == 0x212A) {
      mapped.push_back('k');
    } else if (c == 0x0130) {
      mapped += "i-";
    } else {
      mapped.push_back('-');
    }
  }
  std::string id;
  std::size_t start = 0;
  // Splits at dashes and joins the non-empty pieces again, so "--kimi--k2--" becomes "kimi-k2"
  // with no dash at either end.
  while (start <= mapped.size()) {
    std::size_t end = mapped.find('-', start);
    if (end == std::string::npos) end = mapped.size();
    if (end > start) {
      if (!id.empty()) id.push_back('-');
      id.append(mapped, start, end - start);
    }
    start = end + 1;
  }
  if (id.empty()) return "cli";
  for (const auto& [alias, canonical] : kClientAliases) {
    // An alias matches the whole id or its leading words: "glm-4" matches "glm", but "zedx" does
    // not match "zed", nor "my-claude" "claude".
    if (id == alias || (id.starts_with(alias) && id.size() > alias.size() && id[alias.size()] == '-')) {
      return std::string(canonical);
    }
  }
  return id;
}

}  // namespace cli
