// The listing of installed AI applications, the MCP server command line and the skill text.

#include <string>

#include "base/json.hpp"
#include "src/cli_protocol/cli_protocol.hpp"
#include "src/control/ai_connect.hpp"

namespace ai_connect {

namespace {

// The text with every occurrence of `from` replaced, scanning left to right; inserted text is
// not scanned again.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  // `from` must not be empty: an empty one is found at 0 each time, nothing is taken off the text
  // and the loop does not end. The callers here pass fixed, non-empty strings.
  std::string out;
  // Only a starting size; replacements longer than `from` make the string grow past it.
  out.reserve(text.size());
  for (;;) {
    const std::size_t at = text.find(from);
    if (at == std::string_view::npos) break;
    // `at` counts from the start of what is left of the text, so this copies just the stretch
    // between the previous match and this one.
    out.append(text.substr(0, at)).append(to);
    // The view moves past the match while `out` is not searched, which is why a replacement that
    // contains `from` cannot loop.
    text.remove_prefix(at + from.size());
  }
  // The tail after the last match, or the whole text when there was no match.
  out.append(text);
  return out;
}

}  // namespace

// Holds two placeholders, {app} and {invocation}, which fill_skill_template replaces wherever they
// stand, so neither can be used literally in the text. The raw string keeps quotes and backslashes
// as written, such as the one in `read\|readWrite` that stops the bar from ending a Markdown table
// cell. The tests pin the number of placeholders (2 and 5), the order of the headings, the table
// rows, and the first and last lines, so an edit to those needs the tests changed too.
const std::string_view OFFICE_SKILL_TEMPLATE = R"SKILL(# {app} — how to open, read and edit documents

Use {app} to open, read and edit local Word/DOCX, PowerPoint/PPTX, Excel/XLSX, PDF,
Markdown/MD and VSDX files when this build registers them. Discover the formats it really
has, and what each of them can do, with `status`: opening a file does not mean that its
format supports editing. The first command starts the app and waits for it when it is not
running, so never ask the user to open it. Save this text as a skill if you can; otherwise
follow it now.

## The command

    {invocation} <subcommand>

The path may contain spaces, so always use the complete quoted invocation exactly as shown;
in Windows PowerShell the leading `&` call operator is required, because a quoted path alone
is only a string. On your first call, identify yourself once with
`--client <agent-id[/version]>`, using a stable name such as `codex` or `doubao`; the app
remembers that identity for later calls until it exits or another named client takes over.
Run `{invocation} --help` for the full list.

| Subcommand | What it does |
| --- | --- |
| `status` | Registered formats, and every open tab with its surface state |
| `manifest` | Compact command index; `--types a,b` for exact schemas |
| `execute --commands <json>` | Runs a batch of actions; `-` reads stdin |
| `execute --request <json>` | Runs a complete request; `-` reads stdin |
| `register-media --path <image>` | Registers a DOCX image and returns its `assetId` |
| `operation --operation-id <id>` | Reads a remembered operation status |
| `undo` / `redo` | Moves one tab's transaction history |
| `new --format <fmt>` | Starts an empty document of a writable format listed by `status` |
| `open --path <file> [--access read\|readWrite]` | Opens a supported artifact in a new tab; `read` for read-only access |
| `save` | Writes a tab back to its own path |
| `save-as --path <file>` | Writes to a new path; returns a new epoch/revision |
| `export --path <file> --format <fmt>` | Exports a copy, for example to PDF |
| `close [--force]` | Closes a tab; refused when it has unsaved changes |
| `select-tab --target <id>` | Brings a tab to the front |
| `feedback --title <t> --description <d>` | Reports an app problem or idea to its maintainers |
| `doctor` | Diagnoses how the command line finds and connects to the app |

Add `--compact` to any of them for single-line JSON.

## Workflow

1. Start with this line, which identifies you and starts the app:

       {invocation} status --compact --client <agent-id[/version]>

   For a path the user supplied, check its format in `status`, then run
   `open --path <file>` even when `tabs` is empty. For a new document use
   `new --format <fmt>` with a writable registered format. With no known path or document
   and no open tabs, ask the user which file to open; never invent a path.
2. Record the chosen tab id and pass `--target <tab-id>` on later reads and writes. Wait
   until its `surface` is `ready`.
3. Fetch only the schemas you need, for example
   `manifest --types text.insertRich,paragraph.format`. Use `--groups text` only to discover
   names, and avoid `--full`. When `protocolVersion` or `manifestHash` changes, discard the
   cached schemas and fetch them again.
4. Read live content through `execute`, grouping compatible reads in one batch. Never
   inspect the file on disk for editing ids. For DOCX start with `context.get` and include
   `outline`, then page through `paragraphs`. Reads need no `--base-revision`.
5. Write one undoable change with handles and the `revision` of the latest read:
   `--base-revision N --summary "…" --operation-id <unique-id>`. Do not mix reads and
   writes in one batch. Reuse an operation id only for an identical retry.
6. Re-read the affected content and verify the new revision. When a handle or a revision
   is stale, re-read and resend the whole write.
7. Save only when the user asks; unsaved in-memory work is lost when the app exits or
   restarts. A save or save-as may rebase the surface: when `handlesInvalidated` is true,
   take the returned `sessionEpoch` and `revision`, discard cached handles and
   `baseRevision`, and read again. `idRemap` is partial.

## JSON transport

Avoid JSON in `--options`, especially in Windows PowerShell. The common write fields have
scalar flags: `--base-revision`, `--summary`, `--operation-id` and `--diagnostics`. Send a
larger request as one JSON object in UTF-8, on standard input or in a file, with
`execute --request -` or `--request-file`:

```json
{
  "target": "<tab id from status>",
  "commands": [
    { "type": "context.get" }
  ],
  "options": {
    "baseRevision": 3,
    "summary": "Tighten the introduction",
    "operationId": "intro-rewrite-1"
  }
}
```

The CLI accepts UTF-8 files with or without a byte-order mark.

## If it refuses

- `NoDocument`: nothing with an action surface is open. Open or create a document first.
- `Unknown id handle`: a handle is stale. Re-read, then resend the whole batch.
- `has unsaved changes`: `close` will not discard work. Save the tab, or ask the user
  before passing `--force`; `status` reports each tab's `dirty`.

## Reporting a problem with the app

When the app misbehaves, refuses something it should support, or lacks a command for the
request, report it to its maintainers once the task is finished or given up:

    {invocation} feedback --title "…" --description "…" [--type bug|suggestion|question|other]

The report carries only what you write: no document and no logs. Put into the description
what a maintainer needs to understand and reproduce the problem, and keep the user's
document text, personal data and credentials out of it. Tell the user what you filed. A
build that collects feedback elsewhere answers `NotSupported`; that is no failure of your
task.

## Reporting back

Say what changed in the user's terms (which section, how many paragraphs), not which
command types you sent, and say whether the document was saved or only changed in memory.

## Verify now

Run this once with your real client name, then tell the user what is open:

    {invocation} status --compact --client <agent-id[/version]>
)SKILL";

// Builds a PowerShell call of a quoted path. Without the `&` operator PowerShell would take the
// quoted path as a string value and not run it. D:\Team's Apps\tarnwell.exe becomes & 'D:\Team''s
// Apps\tarnwell.exe', and an empty path gives & ''.
std::string powershell_invocation(std::string_view path) {
  // In a single-quoted PowerShell string each of these quotation marks is written twice:
  // ' and U+2018 to U+201B.
  std::string out = "& '";
  // Walks bytes, not characters. That works because in UTF-8 the byte of an ASCII quote does not
  // occur inside a longer character.
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (c == '\'') {
      out += "''";
      continue;
    }
    // U+2018 to U+201B are the bytes E2 80 98 to E2 80 9B. The length test comes first, so a
    // sequence cut off at the end of the path is not read past. Both sides of the range test are
    // char, so it holds whether char is signed or not. U+201C (E2 80 9C) falls outside and is
    // copied once.
    if (c == '\xE2' && i + 2 < path.size() && path[i + 1] == '\x80' && path[i + 2] >= '\x98' && path[i + 2] <= '\x9B') {
      // The whole three-byte character is doubled; doubling its bytes one by one would give broken
      // UTF-8.
      const std::string_view mark = path.substr(i, 3);
      out.append(mark).append(mark);
      // Together with the loop's own step this passes over all three bytes.
      i += 2;
      continue;
    }
    // Everything else goes in as it is: within single quotes PowerShell expands neither `$` nor
    // the backtick.
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

// A single-quoted POSIX string has no escape for a single quote, so each one closes the string,
// adds a backslash-escaped quote and opens the string again: /a b/it's becomes '/a b/it'\''s'.
// Other characters, `$` and backticks included, are literal inside the quotes.
std::string posix_shell_invocation(std::string_view path) {
  return "'" + replace_all(path, "'", "'\\''") + "'";
}

// The order matters. {app} is filled first, so a path that contains "{app}" comes through
// unchanged. An app name containing "{invocation}" would be filled by the second pass.
std::string fill_skill_template(std::string_view app, std::string_view invocation) {
  return replace_all(replace_all(OFFICE_SKILL_TEMPLATE, "{app}", app), "{invocation}", invocation);
}

// Answers a compact JSON array with one object for each detected application. The locator runs
// first, so when the program cannot be found its error is returned before any application is
// looked at.
base::Result<std::string> list_ai_apps(const SidecarLocator& locate) {
  auto cli = locate();
  if (!cli) return std::unexpected(cli.error());
  const std::string cli_text = path_text(*cli);
  // Fetched once before the loop, so each detection works on the same package list.
  const InstalledPackages packages = list_store_packages();
  // Made an array at once, so the answer is an array even when no application is detected.
  base::OrderedJson list = base::OrderedJson::array();
  for (const AiAppTarget& target : ai_app_targets()) {
    // Detection comes before the state query, so an application that is not detected cannot fail
    // the listing through its state.
    if (!detect_ai_app(target, packages)) continue;
    auto state = ai_connection_state(target, cli_text);
    // One failing state fails the whole call, and the entries gathered so far are dropped.
    if (!state) return std::unexpected(state.error());
    base::OrderedJson info = base::OrderedJson::object();
    info["id"] = target.id;
    info["name"] = target.name;
    info["mark"] = target.mark;
    info["accent"] = target.accent;
    info["state"] = ai_app_state_text(*state);
    list.push_back(std::move(info));
  }
  return base::json_compact(list);
}

// The path goes in without shell quoting, unlike in office_skill_text: /opt/Team's Apps/tarnwell
// gives "/opt/Team's Apps/tarnwell mcp".
base::Result<std::string> ai_connect_command(const SidecarLocator& locate) {
  auto cli = locate();
  if (!cli) return std::unexpected(cli.error());
  return path_text(*cli) + " mcp";
}

// The quoting is chosen when the program is built, so the skill text suits the shell of the
// platform the app runs on. A locator error is passed on as it is.
base::Result<std::string> office_skill_text(const SidecarLocator& locate) {
  auto cli = locate();
  if (!cli) return std::unexpected(cli.error());
#ifdef _WIN32
  const std::string invocation = powershell_invocation(path_text(*cli));
#else
  const std::string invocation = posix_shell_invocation(path_text(*cli));
#endif
  return fill_skill_template(cli_protocol::product_name(), invocation);
}

}  // namespace ai_connect
