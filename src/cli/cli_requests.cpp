/*
 * Builds the op and params of a control request from a command word and its parsed options.
 * build_control_call picks the branch for the command, lets manifest_params or
 * build_execute_request make the larger params, and adds the target and base revision at the end.
 * Files and standard input are read and paths resolved along the way, so faults in them surface
 * before a call is returned. Failures travel up as message text in std::expected, and the first
 * one ends the work.
 */
#include "src/cli/cli_requests.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "src/cli_protocol/cli_protocol.hpp"

namespace cli {

namespace {

// Up to this bound a double holds each whole number exactly; base_revision_value leaves anything
// larger as text.
constexpr std::uint64_t kLargestExactInteger = 9007199254740991ULL;  // 2^53 - 1
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The whole of a descriptor as UTF-8 text; the error is the bare error text.
std::expected<std::string, std::string> read_all_text(int fd) {
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so trying again loses nothing.
      if (errno == EINTR) continue;
      return std::unexpected(base::os_error_text(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  // Checked once over the whole text, because a character of several bytes may be split between
  // two reads.
  if (!base::utf8_valid(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

std::expected<std::string, std::string> read_text_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("could not read " + path + ": " + base::os_error_text(errno));
  // The result is looked at after the close, so the descriptor is released on failure as well.
  auto text = read_all_text(fd);
  ::close(fd);
  if (!text) return std::unexpected("could not read " + path + ": " + text.error());
  return text;
}

// stat follows links, so a link to a regular file counts; a missing path, a folder or a failed
// stat gives false.
bool names_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string trimmed(std::string_view text) { return std::string(base::trim_unicode(text)); }

// The canonical path of an existing file, links followed.
std::expected<std::string, std::string> canonical_path(const std::string& path) {
  // With an error code, canonical reports a missing file here instead of throwing.
  std::error_code ec;
  auto resolved = std::filesystem::canonical(path, ec);
  if (ec) return std::unexpected("could not resolve " + path + ": " + base::os_error_text(ec.value()));
  // A path that is valid text can still lead through a link to a name that is not.
  if (!base::utf8_valid(resolved.string())) {
    return std::unexpected(path + " leads to " + base::utf8_escaped(resolved.string()) +
                           ", which is not valid UTF-8 text and cannot be named");
  }
  return resolved.string();
}

// The message is for an option that was not given; one given as an empty string passes.
std::expected<std::string, std::string> required(const std::optional<std::string>& value, const char* message) {
  if (!value) return std::unexpected(std::string(message));
  return *value;
}

}  // namespace

std::expected<std::string, std::string> absolute_path(std::string_view path) {
  std::filesystem::path p{std::string(path)};
  if (p.is_absolute()) return std::string(path);
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::unexpected("could not resolve the current directory: " + base::os_error_text(ec.value()));
  // Joined to a folder whose path is not UTF-8 text, the path could only be sent as another name.
  if (!base::utf8_valid(cwd.string())) {
    return std::unexpected("the current folder " + base::utf8_escaped(cwd.string()) +
                           " is not valid UTF-8 text, so " + std::string(path) +
                           " cannot be named from it; name the file by its whole path");
  }
  // In "/docs", "../a.txt" becomes "/docs/../a.txt". The file need not exist, unlike in
  // canonical_path.
  return (cwd / p).string();
}

Json base_revision_value(std::string_view text) {
  // Without this, empty text would skip the loop and come out as the number 0.
  if (text.empty()) return Json(std::string(text));
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return Json(std::string(text));
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit also rules out overflow: the value before the next step is below
    // 2^53, and ten times that plus 9 fits easily in 64 bits. "007" gives 7, while
    // "9007199254740992" stays text.
    if (value > kLargestExactInteger) return Json(std::string(text));
  }
  return Json(value);
}

std::expected<Json, std::string> comma_list(std::string_view value, std::string_view option_name) {
  Json out = Json::array();
  std::size_t start = 0;
  // The "<=" allows one more pass after a trailing comma. For "a, b," (size 5) the pieces are "a",
  // "b" and, from start 5, an empty one that is dropped; start then becomes 6 and the loop ends.
  while (start <= value.size()) {
    std::size_t end = value.find(',', start);
    if (end == std::string_view::npos) end = value.size();
    std::string piece = trimmed(value.substr(start, end - start));
    if (!piece.empty()) out.push_back(std::move(piece));
    start = end + 1;
  }
  if (out.empty()) return std::unexpected(std::string(option_name) + " needs at least one comma-separated value");
  return out;
}

std::expected<Json, std::string> manifest_params(const CliOptions& o) {
  // The full manifest goes out as its own object; build_control_call still adds a target to it
  // afterwards.
  if (o.full) {
    if (o.types || o.groups) return std::unexpected(std::string("manifest --full cannot be combined with --types or --groups"));
    return Json{{"full", true}};
  }
  Json params = Json::object();
  if (o.types) {
    auto list = comma_list(*o.types, "--types");
    if (!list) return list;
    params["types"] = std::move(*list);
  }
  if (o.groups) {
    auto list = comma_list(*o.groups, "--groups");
    if (!list) return list;
    params["groups"] = std::move(*list);
  }
  return params;
}

std::expected<Json, std::string> parse_json_text(std::string_view text, std::string_view label) {
  std::string_view body = base::trim_unicode(text);
  // Trimming comes first, so blanks ahead of the mark do not hide it.
  if (body.starts_with(kByteOrderMark)) body.remove_prefix(kByteOrderMark.size());
  auto value = cli_protocol::read_json_value(body);
  if (!value) return std::unexpected(std::string(label) + " is not valid JSON: " + value.error().message);
  return std::move(*value);
}

std::expected<std::string, std::string> read_stdin_text() {
  // Reads to the end of input, so it can serve one option per run; build_execute_request keeps to
  // that because its two uses of "-" lie on paths that exclude each other.
  auto text = read_all_text(STDIN_FILENO);
  if (!text) return std::unexpected("could not read stdin: " + text.error());
  return text;
}

// Accepts two forms: a complete request object, passed on as read, or a command batch with
// separate options, assembled here into "commands" and "options".
std::expected<Json, std::string> build_execute_request(const CliOptions& o) {
  if (o.request || o.request_file) {
    if (o.request && o.request_file) return std::unexpected(std::string("pass either --request or --request-file, not both"));
    // `target` is not in this list because build_control_call adds it to either form.
    if (o.commands || o.file || o.options || o.base_revision || o.summary || o.operation_id || o.diagnostics) {
      return std::unexpected(std::string("a complete --request cannot be combined with command or execute-option flags"));
    }
    std::string text;
    if (o.request) {
      if (*o.request == "-") {
        auto in = read_stdin_text();
        if (!in) return std::unexpected(in.error());
        // Catches a path given where JSON is expected, which would otherwise fail with a less
        // helpful JSON error. "-" has been handled by now, so a file of that name does not matter.
        text = std::move(*in);
      } else if (names_regular_file(*o.request)) {
        return std::unexpected(std::string("--request expects inline JSON or '-'; use --request-file for a path"));
      } else {
        text = *o.request;
      }
    } else {
      auto file = read_text_file(*o.request_file);
      if (!file) return std::unexpected(file.error());
      text = std::move(*file);
    }
    auto value = parse_json_text(text, "the execute request");
    if (!value) return value;
    if (!value->is_object()) return std::unexpected(std::string("the execute request must be a JSON object"));
    // Presence is all that is tested; the value under "commands" may be of any JSON type.
    if (!value->contains("commands")) {
      return std::unexpected(std::string("the execute request needs a \u201ccommands\u201d property"));
    }
    return value;
  }

  if (!o.commands && !o.file) return std::unexpected(std::string("execute needs --commands or --file"));
  if (o.commands && o.file) return std::unexpected(std::string("pass either --commands or --file, not both"));
  std::string text;
  // "-" means standard input for --commands alone; given to --file it is an ordinary file name.
  if (o.file) {
    auto file = read_text_file(*o.file);
    if (!file) return std::unexpected(file.error());
    text = std::move(*file);
  } else if (*o.commands == "-") {
    auto in = read_stdin_text();
    if (!in) return std::unexpected(in.error());
    text = std::move(*in);
  } else {
    text = *o.commands;
  }
  auto batch = parse_json_text(text, "the action batch");
  if (!batch) return batch;
  Json params = Json::object();
  params["commands"] = std::move(*batch);

  Json options = Json::object();
  if (o.options) {
    auto parsed = parse_json_text(*o.options, "--options");
    if (!parsed) return parsed;
    if (!parsed->is_object()) return std::unexpected(std::string("--options must be a JSON object"));
    options = std::move(*parsed);
  }
  // The separate options are written after the --options object and win over its keys: --options
  // {"summary":"a"} with --summary b sends "b".
  if (o.base_revision) options["baseRevision"] = base_revision_value(*o.base_revision);
  if (o.summary) options["summary"] = *o.summary;
  // Written only when the flag is set, so a "diagnostics" value from --options survives without
  // it.
  if (o.diagnostics) options["diagnostics"] = true;
  if (o.operation_id) options["operationId"] = *o.operation_id;
  // Left out when empty, which also covers an explicit --options {}.
  if (!options.empty()) params["options"] = std::move(options);
  return params;
}

// The op starts as the command word, and four branches replace it with another name. A branch
// fills the params and leaves its outcome in `step`; the lines after the chain handle what several
// commands share.
std::expected<ControlCall, std::string> build_control_call(std::string_view command, const CliOptions& o) {
  ControlCall call{std::string(command), Json::object()};
  // A reference into `call`, so assigning a whole object to `p` replaces call.params. Branches
  // that do so must run before the target is added, or it would be lost.
  Json& p = call.params;
  auto path_param = [&](const char* message) -> std::expected<void, std::string> {
    auto value = required(o.path, message);
    if (!value) return std::unexpected(value.error());
    auto absolute = absolute_path(*value);
    if (!absolute) return std::unexpected(absolute.error());
    p["path"] = std::move(*absolute);
    return {};
  };
  auto text_param = [&](const char* key, const std::optional<std::string>& value,
                        const char* message) -> std::expected<void, std::string> {
    auto v = required(value, message);
    if (!v) return std::unexpected(v.error());
    p[key] = std::move(*v);
    return {};
  };
  // Starts out as success, so a branch that cannot fail need not touch it.
  std::expected<void, std::string> step;
  bool takes_base_revision = false;

  // Nothing to build: these commands send at most a target.
  if (command == "status" || command == "undo" || command == "redo") {
  } else if (command == "save") {
    takes_base_revision = true;
  } else if (command == "open") {
    step = path_param("open needs --path");
  } else if (command == "new") {
    step = text_param("format", o.format, "new needs --format");
  } else if (command == "manifest") {
    auto params = manifest_params(o);
    if (!params) return std::unexpected(params.error());
    p = std::move(*params);
  } else if (command == "can") {
    step = text_param("commandType", o.type, "can needs --type");
  } else if (command == "execute") {
    auto params = build_execute_request(o);
    if (!params) return std::unexpected(params.error());
    p = std::move(*params);
  } else if (command == "operation") {
    step = text_param("operationId", o.operation_id, "operation needs --operation-id");
  } else if (command == "clone") {
    call.op = "document.clone";
    takes_base_revision = true;
    step = path_param("clone needs --path");
  } else if (command == "save-as") {
    call.op = "saveAs";
    takes_base_revision = true;
    step = path_param("save-as needs --path");
  } else if (command == "save-verified") {
    takes_base_revision = true;
    p["closeAfterVerified"] = o.close_after_verified;
    // The message is empty because it cannot be used: the path is known to be present.
    if (o.path) step = path_param("");
    if (step && o.required_checks) {
      Json checks = Json::array();
      std::string_view rest = *o.required_checks;
      // Unlike comma_list, this keeps empty pieces: "a,,b" gives "a", "" and "b", and an empty
      // option gives one empty string.
      for (;;) {
        auto comma = rest.find(',');
        checks.push_back(trimmed(rest.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      p["requiredChecks"] = std::move(checks);
    }
  } else if (command == "export") {
    takes_base_revision = true;
    step = path_param("export needs --path");
    // Going on only after success keeps the message of the first missing option.
    if (step) step = text_param("format", o.format, "export needs --format");
  } else if (command == "register-media") {
    call.op = "mediaRegister";
    auto value = required(o.path, "register-media needs --path");
    if (!value) return std::unexpected(value.error());
    // Resolved with links followed, so the file must exist already, whereas path_param accepts a
    // path to a file yet to be made.
    auto canonical = canonical_path(*value);
    if (!canonical) return std::unexpected(canonical.error());
    p["source"] = Json{{"path", std::move(*canonical)}};
  } else if (command == "feedback") {
    step = text_param("title", o.title, "feedback needs --title");
    if (step) step = text_param("description", o.description, "feedback needs --description");
    if (step && o.type) p["type"] = *o.type;
    if (step && o.contact) p["contact"] = *o.contact;
  } else if (command == "close") {
    // Sent even when false, so the params state the choice either way.
    p["force"] = o.force;
  } else if (command == "select-tab") {
    call.op = "selectTab";
    step = text_param("target", o.target, "select-tab needs --target");
  } else {
    return std::unexpected("unknown command " + std::string(command));
  }
  // Must follow the chain directly, before more params are added, so that a branch's failure is
  // the one reported.
  if (!step) return std::unexpected(step.error());

  // select-tab has set its target above as a required value. For "execute" this replaces a
  // "target" inside a complete request.
  if (o.target && command != "select-tab") p["target"] = *o.target;
  // "execute" is not among the commands that set takes_base_revision; its base revision sits
  // inside "options".
  if (takes_base_revision && o.base_revision) p["baseRevision"] = base_revision_value(*o.base_revision);
  // Checked last, so a clone lacking both path and operation id is told about the path first.
  if (command == "clone") {
    auto id = required(o.operation_id, "clone needs --operation-id");
    if (!id) return std::unexpected(id.error());
    p["operationId"] = std::move(*id);
  }
  return call;
}

}  // namespace cli
