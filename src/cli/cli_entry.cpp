/*
 * Turns the argument list into one action and an exit status. run_command deals with help,
 * misplaced options and mcp first, then checks the remaining arguments and sends doctor off on its
 * own path. Any other command becomes a control call, which passes through handshake, connection
 * and request to a printed answer; a step that fails ends the run with its error text. cli_main
 * prints that text as one JSON error and returns 1.
 */
#include "src/cli/cli_entry.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include "base/utf8.hpp"
#include "src/cli/cli_client.hpp"
#include "src/cli/cli_connect.hpp"
#include "src/cli/cli_doctor.hpp"
#include "src/cli/cli_options.hpp"
#include "src/cli/cli_requests.hpp"
#include "src/cli/client_identity.hpp"
#include "src/cli_protocol/cli_protocol.hpp"

namespace cli {

namespace {

// {cli} and {app} are placeholders that usage_text fills in, while usage_template hands out the
// raw form. The listing is plain text, so a command added to the dispatch needs its line added
// here by hand.
constexpr const char* kUsageTemplate =
    "{cli} \u2014 drive an open artifact in {app}\n"
    "\n"
    "USAGE\n"
    "    {cli} <command> [options]\n"
    "\n"
    "COMMANDS\n"
    "    status                     Registered formats and open tabs\n"
    "    open --path <file>         Open a supported artifact in a new tab\n"
    "    new --format <fmt>         Start an empty writable format from status\n"
    "    manifest                   Compact command index for one open artifact\n"
    "    can --type <command>       Preflight one command in the current tab\n"
    "    execute --commands <json>  Run one action or a batch of them\n"
    "    operation --operation-id <id>\n"
    "                               Read a remembered operation status\n"
    "    undo                       Undo the last transaction in one tab\n"
    "    redo                       Redo the next transaction in one tab\n"
    "    save                       Write the open document back to its own path\n"
    "    clone --path <file> --base-revision <n> --operation-id <id>\n"
    "                              Verify and copy without changing the source\n"
    "    save-as --path <file>      Write to a new path; returns new epoch/revision\n"
    "    save-verified [--path <f>] [--close-after-verified]\n"
    "                               Save, verify disk bytes/reimport and optionally close\n"
    "    --required-checks <list>   Verification requirements; default package,reimport\n"
    "    export --path <f> --format <fmt>\n"
    "                               Export a copy without changing what is open\n"
    "    register-media --path <f>  Register an image and return its DOCX assetId\n"
    "    feedback --title <t> --description <d>\n"
    "                               Report a problem or an idea about this app\n"
    "    --type <bug|suggestion|question|other>\n"
    "                               What the report is; default bug. A build that\n"
    "                               files only bugs and suggestions narrows the rest\n"
    "    --contact <text>           Optional reply address for that report\n"
    "    close [--force]            Close a tab; --force discards unsaved changes\n"
    "    select-tab --target <id>   Bring a tab to the front\n"
    "    doctor                     Show how the CLI is reaching the app\n"
    "    mcp                        Serve MCP over stdio so an agent can drive the app\n"
    "\n"
    "OPTIONS\n"
    "    --path <file>       Document to open, or a destination for save-as/export.\n"
    "    --format <fmt>      Format for new or export.\n"
    "    --target <tab>      Tab id from `status`. Omit for the active tab.\n"
    "    --force             With close: discard unsaved changes.\n"
    "    --commands <json>   Action batch as JSON. Use - to read stdin.\n"
    "    --file <path>       Read the action batch from a file instead.\n"
    "    --request <json>    Complete execute request. Use - to read stdin.\n"
    "    --request-file <p>  Read a complete execute request from a file.\n"
    "    --options <json>    Execute options passed through to the editor.\n"
    "    --base-revision <n> Latest revision for a write, without JSON quoting.\n"
    "    --summary <text>    User-facing activity summary, without JSON quoting.\n"
    "    --diagnostics       Ask a write to return layout diagnostics.\n"
    "    --operation-id <id> Idempotency key for execute, or id queried by operation.\n"
    "    --types <a,b>       With manifest: full schemas for exact command types.\n"
    "    --type <command>    With can: command type to preflight.\n"
    "    --groups <a,b>      With manifest: compact commands in these groups.\n"
    "    --full              With manifest: the complete legacy manifest.\n"
    "    --compact           Accepted for explicit single-line JSON (the default).\n"
    "    --client <id[/ver]> Override the agent name shown in the app's activity\n"
    "                        panel. Detected from the environment otherwise.\n"
    "\n"
    "EXAMPLES\n"
    "    {cli} open --path ~/Documents/report.docx\n"
    "    {cli} manifest --compact\n"
    "    echo '[{\"type\":\"context.get\"}]' | {cli} execute --commands -\n"
    "    {cli} manifest --types text.insertRich,paragraph.format\n"
    "    {cli} execute --file actions.json --base-revision 3 --summary \"Update summary\"\n"
    "\n"
    "CLI control is on for as long as the app runs.\n";

// The search resumes after the inserted text, so a replacement that contains the pattern is not
// expanded again: "a" replaced by "aa" turns "aba" into "aabaa". from must not be empty, since an
// empty pattern matches at every position and the loop would not end.
std::string replace_all(std::string text, std::string_view from, const std::string& to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

void write_out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::string usage_template() { return kUsageTemplate; }

std::string usage_text() {
  std::string text = replace_all(kUsageTemplate, "{app}", cli_protocol::product_name());
  return replace_all(std::move(text), "{cli}", cli_protocol::cli_executable_name());
}

// Looks at each argument whatever its place, so a -h standing as the value of an option, as in
// `--summary -h`, also counts as a request for help.
bool wants_help(std::span<const std::string> args) {
  for (const auto& a : args) {
    if (a == "-h" || a == "--help") return true;
  }
  return false;
}

std::expected<int, std::string> run_command(std::span<const std::string> args, McpServer serve_mcp) {
  // No command prints the same usage as help but answers 1, so a script can tell the two apart.
  if (args.empty()) {
    write_out(usage_text());
    return 1;
  }
  // An argument that is not UTF-8 text cannot travel as text: written as text it would name
  // another file. It is refused, shown as it is.
  const auto not_text = [](std::span<const std::string> some) -> std::optional<std::string> {
    for (const std::string& a : some) {
      if (!base::utf8_valid(a)) {
        // This text ends up in a JSON line through cli_main, so the raw bytes are escaped before
        // they go into it.
        return "the argument " + base::utf8_escaped(a) +
               " is not valid UTF-8 text (each byte that is not shows as \\xNN); a path that is not UTF-8 text "
               "cannot be named, and no other file is opened in its place";
      }
    }
    return std::nullopt;
  };
  const std::string& command = args[0];
  // The command word is checked alone because it is compared and quoted next. The rest waits until
  // after help and mcp, which do not read it, so `help` followed by a malformed argument still
  // prints the usage.
  if (auto refused = not_text(args.first(1))) return std::unexpected(*refused);
  // Has to come before the dash test below, which would otherwise refuse -h and --help as
  // misplaced options.
  if (command == "-h" || command == "help" || command == "--help") {
    write_out(usage_text());
    return 0;
  }
  if (command.starts_with("-")) {
    return std::unexpected("\u201c" + command + "\u201d is an option, not a command. Options go after the command, as in `status " +
                           command + " \u2026`.");
  }
  // The server is a function handed in by the caller, so the choice of which one runs is made
  // where cli_main is called.
  if (command == "mcp") {
    if (auto served = serve_mcp(); !served) return std::unexpected("mcp server stopped: " + served.error().message);
    return 0;
  }
  const std::span<const std::string> rest = args.subspan(1);
  if (auto refused = not_text(rest)) return std::unexpected(*refused);
  // Comes before validation, so help is answered with status 0 even beside options that would be
  // refused. The command word is repeated as typed, known or not.
  if (wants_help(rest)) {
    write_out(usage_text() + "\nSelected command: " + command + "\n");
    return 0;
  }
  // Validation is given the command too, which parse_options is not, so this is the step that can
  // judge an option by the command it follows.
  if (auto valid = validate_options(command, rest); !valid) return std::unexpected(valid.error());
  auto options = parse_options(rest);
  if (!options) return std::unexpected(options.error());
  // doctor must leave before ensure_handshake, which could start the app and so change the very
  // state being reported.
  if (command == "doctor") return doctor(*options);

  // Built before the app is contacted, so a call that cannot be built fails without starting
  // anything.
  auto call = build_control_call(command, *options);
  if (!call) return std::unexpected(call.error());
  // Starts the app when the handshake file is missing, so this step can block while polling for
  // it, with a wait limit of 25 s.
  auto handshake = ensure_handshake();
  if (!handshake) return std::unexpected(handshake.error());
  auto client = detect_client(options->client);
  // A handshake file can outlast the app that wrote it. In that case the app is started and a
  // fresh handshake comes back, which is why the request uses connected->handshake and not the one
  // moved away here.
  auto connected = connect_or_start_app(std::move(*handshake));
  if (!connected) return std::unexpected(connected.error());
  // No deadline is passed, so answer_deadline chooses it from the op: an export gets 301 s in
  // place of the 16 s read timeout set while connecting.
  auto answer = send_request(connected->handshake, std::move(connected->stream), std::move(call->op),
                             std::move(call->params), std::move(client));
  if (!answer) return std::unexpected(answer.error());
  print_answer(*answer);
  // A failure reported by the app, or a Timeout answer, has been printed by print_answer already.
  // It becomes a plain status 1, since returning an error would make cli_main print a second one.
  return answer->ok ? 0 : 1;
}

// Each error text from run_command goes out under the same BadRequest code, be it a bad option or
// an app that cannot be reached, so the message is what tells them apart.
int cli_main(std::span<const std::string> args, McpServer serve_mcp) {
  auto result = run_command(args, serve_mcp);
  if (result) return *result;
  print_error(cli_protocol::codes::kBadRequest, result.error());
  return 1;
}

}  // namespace cli
