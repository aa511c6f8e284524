// The MCP server loop: one JSON-RPC message a line, answered one at a time in arrival order.

#include "src/cli/mcp_server.hpp"

#include <errno.h>
#include <unistd.h>

#include <cstring>

#include "base/utf8.hpp"

namespace mcp {

namespace {

using base::Json;

constexpr const char* kInstructions =
    "Use Tarnwell to open, read, edit, create and export local documents, including Word/DOCX, "
    "PowerPoint/PPTX, Excel/XLSX, PDF, Markdown/MD and VSDX when registered by this build. Call "
    "office_status first to discover supported formats and tabs. If the user supplies a file "
    "path, call office_open even when no tabs are open; do not stop at an empty tab list. For a "
    "blank document use office_new with a writable registered format. To start from a template, "
    "call office_templates, choose a suitable item, then call office_new_from_template with its "
    "format, id and locale; save the result with office_save_as. After opening, use the returned "
    "tab id, wait for its surface to be ready, and call office_manifest to discover its actual "
    "read/edit capabilities. Preview-only formats may open without supporting edits.";

// A string member that is not empty after trimming, trimmed.
std::optional<std::string> trimmed_text(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) {
    return std::nullopt;
  }
  std::string_view t = base::trim_unicode(it->get_ref<const std::string&>());
  if (t.empty()) {
    return std::nullopt;
  }
  return std::string(t);
}

// Why a request that names half a UTF-16 surrogate pair is not done.
constexpr const char* kUnpairedSurrogateText =
    "the request holds an escape of half a UTF-16 surrogate pair without its other half (such as \\udce9): "
    "that is no character, so the text cannot be read, and nothing was done; a file whose name is not UTF-8 "
    "text cannot be named";

// The line with each escape of half a UTF-16 surrogate pair that lacks its other half (\ud800 to
// \udfff alone) written as the escape of U+FFFD; none when the line has no such escape. JSON's
// grammar allows such an escape, but it is no character and the strict reader refuses it. The
// copy serves only to find which request the line was, never to act on it: as text, such a
// name would be another one.
std::optional<std::string> unpaired_surrogates_marked(std::string_view line) {
  auto unit_at = [line](std::size_t at) -> std::optional<unsigned> {
    if (at + 6 > line.size() || line[at] != '\\' || line[at + 1] != 'u') {
      return std::nullopt;
    }
    unsigned value = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
      const char c = line[i];
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0) {
        return std::nullopt;
      }
      value = value * 16 + static_cast<unsigned>(digit);
    }
    return value;
  };
  std::string out;
  bool in_text = false;
  bool marked = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') {
      in_text = !in_text;
    } else if (in_text && c == '\\') {
      const std::optional<unsigned> unit = unit_at(i);
      if (!unit || *unit < 0xD800 || *unit > 0xDFFF) {
        // Another escape: it and the character it escapes stay as they are.
        out.append(line.substr(i, 2));
        ++i;
        continue;
      }
      const std::optional<unsigned> next = unit_at(i + 6);
      if (*unit <= 0xDBFF && next && *next >= 0xDC00 && *next <= 0xDFFF) {
        out.append(line.substr(i, 12));
        i += 11;
        continue;
      }
      out.append("\\ufffd");
      marked = true;
      i += 5;
      continue;
    }
    out.push_back(c);
  }
  if (!marked) {
    return std::nullopt;
  }
  return out;
}

void write_stderr_line(std::string_view line) {
  std::string buffer(line);
  buffer.push_back('\n');
  const char* p = buffer.data();
  std::size_t left = buffer.size();
  while (left > 0) {
    ssize_t n = ::write(2, p, left);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;  // standard error is gone: the diagnostic is dropped
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

base::Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return base::fail(base::os_error_text(errno), errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The answer {"id":…,"jsonrpc":"2.0","result":…} as the compact writer spells it (members in
// byte order), around a result that is already compact JSON text.
std::string result_text(const Json& id, std::string_view result) {
  std::string out = "{\"id\":";
  out += base::json_compact(id);
  out += ",\"jsonrpc\":\"2.0\",\"result\":";
  out += result;
  out += '}';
  return out;
}

// The catalogue never changes while the program runs: its text is made once.
const std::string& tools_list_result() {
  static const std::string text = base::json_compact(Json{{"tools", Json(tool_definitions())}});
  return text;
}

}  // namespace

Json jsonrpc_result(Json id, Json result) {
  return Json{{"id", std::move(id)}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

Json jsonrpc_error(Json id, long long code, std::string_view message) {
  return Json{{"error", Json{{"code", code}, {"message", message}}},
              {"id", std::move(id)},
              {"jsonrpc", "2.0"}};
}

Json tool_error_result(Json id, std::string_view message) {
  return jsonrpc_result(
      std::move(id),
      Json{{"content", Json::array({Json{{"text", message}, {"type", "text"}}})}, {"isError", true}});
}

McpServer::McpServer(McpContext context) : context_(std::move(context)) {
  state_.client = context_.detected_client.value_or(ClientIdentity{"cli", std::nullopt, std::nullopt});
  state_.announced = false;
  if (!context_.diagnostic) {
    context_.diagnostic = write_stderr_line;
  }
}

void McpServer::diagnose(std::string_view line) { context_.diagnostic(line); }

void McpServer::before_app_call() {
  if (before_app_call_) {
    before_app_call_();
  }
}

void McpServer::announce_client() {
  if (state_.announced) {
    return;
  }
  before_app_call();
  base::Result<std::optional<Response>> answer =
      context_.channel->request_if_running("hello", Json::object(), state_.client);
  if (!answer) {
    diagnose("mcp: could not announce this client to the app (" + answer.error().message + ")");
    return;
  }
  if (answer->has_value() && (*answer)->ok) {
    state_.announced = true;
  }
}

Json McpServer::initialize(const Json& id, const Json* params) {
  const bool wants_older = params != nullptr && params->is_object() && params->contains("protocolVersion") &&
                           (*params)["protocolVersion"] == "2025-06-18";
  if (params != nullptr && params->is_object()) {
    auto info = params->find("clientInfo");
    if (info != params->end() && info->is_object()) {
      if (std::optional<std::string> name = trimmed_text(*info, "name")) {
        ClientIdentity client;
        client.id = context_.normalize_client_id(*name);
        client.version = trimmed_text(*info, "version");
        client.label = trimmed_text(*info, "title");
        if (!client.label) {
          client.label = *name;
        }
        state_.client = std::move(client);
      }
    }
  }

  announce_client();

  return jsonrpc_result(
      id, Json{{"capabilities", Json{{"tools", Json::object()}}},
               {"instructions", kInstructions},
               {"protocolVersion", wants_older ? "2025-06-18" : "2025-11-25"},
               {"serverInfo", Json{{"name", cli_protocol::product_name()}, {"version", kServerVersion}}}});
}

std::optional<std::string> McpServer::handle_line(std::string_view line) {
  if (base::trim_unicode(line).empty()) {
    return std::nullopt;
  }
  // A member given twice keeps its last value, as everywhere the programs read free JSON.
  base::JsonReadLimits limits;
  limits.keep_last_repeated = true;
  base::Result<Json> message = base::json_read_strict(line, limits);
  if (!message) {
    diagnose("mcp: unreadable message (" + message.error().message + ")");
    // A request whose only fault is half a surrogate pair (a client that wrote a name's byte that
    // is not UTF-8 so) is told so rather than left without an answer.
    if (auto marked = unpaired_surrogates_marked(line)) {
      base::Result<Json> request = base::json_read_strict(*marked, limits);
      if (request && request->is_object()) {
        auto id = request->find("id");
        auto method = request->find("method");
        if (id != request->end() && method != request->end() && method->is_string()) {
          return base::json_compact(*method == "tools/call" ? tool_error_result(*id, kUnpairedSurrogateText)
                                                            : jsonrpc_error(*id, -32700, kUnpairedSurrogateText));
        }
      }
    }
    return std::nullopt;
  }
  if (!message->is_object()) {
    return std::nullopt;
  }
  auto method_it = message->find("method");
  if (method_it == message->end() || !method_it->is_string()) {
    return std::nullopt;
  }
  auto id_it = message->find("id");
  if (id_it == message->end()) {
    return std::nullopt;
  }
  const Json id = *id_it;
  const std::string& method = method_it->get_ref<const std::string&>();
  auto params_it = message->find("params");
  const Json* params = params_it == message->end() ? nullptr : &*params_it;

  Json answer;
  if (method == "initialize") {
    answer = initialize(id, params);
  } else if (method == "ping") {
    return result_text(id, "{}");
  } else if (method == "tools/list") {
    return result_text(id, tools_list_result());
  } else if (method == "tools/call") {
    answer = call_tool(id, params);
  } else {
    answer = jsonrpc_error(id, -32601, "Method not found: " + method);
  }
  return base::json_compact(answer);
}

base::Status serve_mcp(McpServer& server, int in_fd, int out_fd) {
  std::string buffer;       // bytes read; the unhandled ones start at `start`
  std::size_t start = 0;
  std::size_t scanned = 0;  // how far from `start` the buffer has been searched for a line feed
  char chunk[65536];
  bool at_end = false;
  // Answers to the lines already read go out together, before the server waits for more input
  // (or ends), so a client never waits for an answer the server holds back.
  std::string answers;
  auto flush = [&]() -> base::Status {
    if (answers.empty()) {
      return {};
    }
    auto written = write_all(out_fd, answers);
    answers.clear();
    return written;
  };
  // A call to the app may take long: what is answered already goes out first.
  base::Status flushed_for_app;
  server.set_before_app_call([&] {
    if (flushed_for_app) {
      flushed_for_app = flush();
    }
  });
  struct Unhook {
    McpServer& server;
    ~Unhook() { server.set_before_app_call({}); }
  } unhook{server};
  while (true) {
    std::size_t lf = buffer.find('\n', start + scanned);
    if (lf == std::string::npos && !at_end) {
      if (auto written = flush(); !written) {
        return written;
      }
      buffer.erase(0, start);
      start = 0;
      scanned = buffer.size();
      ssize_t n = ::read(in_fd, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        return base::fail(base::os_error_text(errno), errno);
      }
      if (n == 0) {
        at_end = true;
      } else {
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      continue;
    }
    if (lf == std::string::npos && start == buffer.size()) {
      return flush();  // the end of input
    }
    std::size_t stop = lf == std::string::npos ? buffer.size() : lf;
    std::string_view line(buffer.data() + start, stop - start);
    if (lf != std::string::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (!base::utf8_valid(line)) {
      if (auto written = flush(); !written) {
        return written;
      }
      return base::fail("stream did not contain valid UTF-8");
    }
    std::optional<std::string> answer = server.handle_line(line);
    if (!flushed_for_app) {
      return flushed_for_app;
    }
    if (answer) {
      answers += *answer;
      answers.push_back('\n');
      if (answers.size() >= (std::size_t{1} << 16)) {
        if (auto written = flush(); !written) {
          return written;
        }
      }
    }
    start = lf == std::string::npos ? buffer.size() : lf + 1;
    scanned = 0;
  }
}

}  // namespace mcp
