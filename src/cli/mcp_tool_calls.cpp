// The body of "tools/call": each tool becomes one control request (op and params) after the few
// checks it cannot do without; the app's answer becomes the tool result. Apart from those
// checks, arguments go to the app as they come.

#include <optional>
#include <string>

#include "src/cli/mcp_server.hpp"

namespace mcp {

namespace {

using base::Json;

// What a tool sends: the op and its params, or the tool's own error text.
struct ToolRequest {
  std::string op;
  Json params;
};
using Built = std::expected<ToolRequest, std::string>;

// The pointer looks into `object` itself, so it holds only while that value lives unchanged. A
// missing name and a non-object both give nullptr, but a member holding JSON null gives a real
// pointer.
const Json* member(const Json& object, const char* name) {
  if (!object.is_object()) {
    return nullptr;
  }
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// Missing and wrongly typed look the same to the caller, which is why one "needs a path" message
// covers both. An empty string passes.
const Json* text_member(const Json& object, const char* name) {
  const Json* v = member(object, name);
  return v != nullptr && v->is_string() ? v : nullptr;
}

// Without a target the key stays out of the params altogether, so the app can tell "not given"
// from a value.
Json with_target(Json params, const std::optional<std::string>& target) {
  if (target && params.is_object()) {
    params["target"] = *target;
  }
  return params;
}

// Builds fresh params from path and access, so other arguments are dropped here. An omitted access
// is left out too, not filled in with a default.
std::expected<Json, std::string> office_open_params(const Json& args) {
  const Json* path = text_member(args, "path");
  if (path == nullptr) {
    return std::unexpected("office_open needs a path.");
  }
  Json params{{"path", *path}};
  if (const Json* access = member(args, "access")) {
    // The match is exact: "readwrite" is refused, and so is a null or a number.
    if (!access->is_string() || (*access != "read" && *access != "readWrite")) {
      return std::unexpected("office_open access must be read or readWrite.");
    }
    params["access"] = *access;
  }
  return params;
}

// The tool table: the op each tool sends, the params it builds and its checks. nullopt for a
// name outside the catalogue.
std::optional<Built> build_tool_request(const std::string& name, const Json& args,
                                        const std::optional<std::string>& target) {
  // Both helpers return Built, so a return below gives one of three outcomes: a request, a refusal
  // with its text, or the bare nullopt at the end for an unknown name.
  auto send = [](const char* op, Json params) -> Built { return ToolRequest{op, std::move(params)}; };
  auto refuse = [](const char* message) -> Built { return std::unexpected(std::string(message)); };

  // Tools that send `args` whole need no with_target, since a target among the arguments travels
  // along with them.
  if (name == "office_new_from_template") return send("templates.create", args);
  if (name == "office_templates") return send("templates.list", args);
  if (name == "office_status") return send("status", Json::object());
  if (name == "office_manifest") return send("manifest", args);
  if (name == "office_open") {
    auto params = office_open_params(args);
    if (!params) return std::unexpected(params.error());
    return send("open", std::move(*params));
  }
  if (name == "office_execute") {
    // Tests presence alone; the shape of the commands is left to the app. Options and target go
    // with them in `args`.
    if (member(args, "commands") == nullptr) return refuse("office_execute needs \"commands\".");
    return send("execute", args);
  }
  if (name == "office_register_media") {
    const Json* source = member(args, "source");
    if (source == nullptr) return refuse("office_register_media needs a \"source\".");
    return send("mediaRegister", with_target(Json{{"source", *source}}, target));
  }
  if (name == "office_operation") {
    const Json* id = text_member(args, "operationId");
    if (id == nullptr) return refuse("office_operation needs an \"operationId\".");
    return send("operation", with_target(Json{{"operationId", *id}}, target));
  }
  if (name == "office_undo") return send("undo", with_target(Json::object(), target));
  if (name == "office_redo") return send("redo", with_target(Json::object(), target));
  if (name == "office_new") {
    const Json* format = text_member(args, "format");
    if (format == nullptr) return refuse("office_new needs a \"format\".");
    return send("new", Json{{"format", *format}});
  }
  if (name == "office_clone") {
    const Json* path = text_member(args, "path");
    const Json* revision = member(args, "baseRevision");
    const Json* id = text_member(args, "operationId");
    // The revision has to pass base::json_u64, yet the params carry the caller's own JSON value
    // and not the converted number.
    if (path == nullptr || revision == nullptr || !base::json_u64(*revision) || id == nullptr) {
      return refuse("office_clone needs path, baseRevision and operationId.");
    }
    // A clone has no fallback to the active tab, so with_target below is sure to add the key.
    if (!target) return refuse("office_clone needs target.");
    return send("document.clone",
                with_target(Json{{"path", *path}, {"baseRevision", *revision}, {"operationId", *id}},
                            target));
  }
  if (name == "office_save_as") {
    const Json* path = text_member(args, "path");
    if (path == nullptr) return refuse("office_save_as needs a \"path\".");
    return send("saveAs", with_target(Json{{"path", *path}}, target));
  }
  if (name == "office_export") {
    const Json* path = text_member(args, "path");
    const Json* format = text_member(args, "format");
    if (path == nullptr || format == nullptr) return refuse("office_export needs \"path\" and \"format\".");
    return send("export", with_target(Json{{"path", *path}, {"format", *format}}, target));
  }
  if (name == "office_close") {
    const Json* force = member(args, "force");
    // Nothing but JSON true forces the close: "true", 1 and a missing member all send force as
    // false.
    const bool forced = force != nullptr && force->is_boolean() && force->get<bool>();
    return send("close", with_target(Json{{"force", forced}}, target));
  }
  if (name == "office_select_tab") {
    if (!target) return refuse("office_select_tab needs a \"target\".");
    return send("selectTab", Json{{"target", *target}});
  }
  if (name == "office_submit_feedback") {
    const Json* title = text_member(args, "title");
    const Json* description = text_member(args, "description");
    if (title == nullptr || description == nullptr) {
      return refuse("office_submit_feedback needs a \"title\" and a \"description\".");
    }
    Json params{{"title", *title}, {"description", *description}};
    // These two are extras, so one that is absent or not a string is left out and the report still
    // goes.
    for (const char* optional : {"type", "contact"}) {
      if (const Json* v = text_member(args, optional)) params[optional] = *v;
    }
    return send("feedback", std::move(params));
  }
  if (name == "office_save") return send("save", with_target(Json::object(), target));
  // A tool added to tool_definitions needs a branch above, or calling it ends here as an unknown
  // tool.
  return std::nullopt;
}

constexpr const char* kUnprintable = "the app returned something unprintable";

// The pretty text of a value, or nullopt when it cannot be written (text that is not UTF-8).
std::optional<std::string> pretty_text(const Json& value) {
  try {
    return value.dump(2, ' ', false, nlohmann::detail::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// The tool result built from the app's answer. The structured copy of the value is written
// only when it is a JSON object, as MCP clients demand an object there.
Json tool_result(const Response& answer) {
  Json value;
  if (answer.ok) {
    // A success without data becomes null: its text is "null" and it gets no structuredContent.
    value = answer.data.value_or(Json(nullptr));
  } else {
    value = Json{{"error", answer.error ? cli_protocol::response_error_to_json(*answer.error) : Json(nullptr)}, {"ok", false}};
  }
  // The text has to be made before `value` is moved into the result below.
  std::optional<std::string> text = pretty_text(value);
  Json result{{"content", Json::array({Json{{"text", text ? *text : kUnprintable}, {"type", "text"}}})},
              {"isError", !answer.ok}};
  if (value.is_object()) {
    result["structuredContent"] = std::move(value);
  }
  return result;
}

}  // namespace

// A missing tool name is a JSON-RPC error (-32602, invalid params). Later failures go through
// tool_error_result or a result with isError set, so the model that made the call can read them.
Json McpServer::call_tool(const Json& id, const Json* params) {
  const Json* name = params != nullptr ? text_member(*params, "name") : nullptr;
  if (name == nullptr) {
    return jsonrpc_error(id, -32602, "tools/call needs a tool name");
  }
  // `params` can be dereferenced here because a non-null name implies it was non-null.
  const Json* given = member(*params, "arguments");
  const Json args = given != nullptr ? *given : Json::object();
  std::optional<std::string> target;
  if (const Json* t = text_member(args, "target")) {
    target = t->get<std::string>();
  }

  const std::string& tool = name->get_ref<const std::string&>();
  std::optional<Built> built = build_tool_request(tool, args, target);
  // The outer optional is empty for an unknown tool; the inner expected holds a refusal. Neither
  // case reaches the app.
  if (!built) {
    return tool_error_result(id, "Unknown tool: " + tool);
  }
  if (!*built) {
    return tool_error_result(id, built->error());
  }

  // Both calls come after the checks and before the request, so a refused call triggers neither.
  announce_client();
  before_app_call();
  base::Result<Response> answer =
      context_.channel->request((*built)->op, (*built)->params, state_.client);
  // No Response came back at all. An app that answered with ok false passes this test and is
  // turned into an error result by tool_result.
  if (!answer) {
    return tool_error_result(id, answer.error().message);
  }
  return jsonrpc_result(id, tool_result(*answer));
}

}  // namespace mcp
