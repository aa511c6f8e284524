// The tool catalogue that the MCP server lists: 18 fixed tool objects in a fixed order. The
// objects are generic JSON values, so their members come out in key order whatever order they
// are added in here.

#include "src/cli/mcp_server.hpp"

namespace mcp {

namespace {

using base::Json;

constexpr const char* kTargetText = "Tab id from office_status. Omit for the active tab.";
constexpr const char* kPathText = "Absolute destination path.";

// Three bools in a row: swapping two still compiles and tells clients something false. The order
// is destructive, idempotent, read-only, so office_undo's (true, false, false) means destructive,
// not repeatable and not read-only.
Json annotations(bool destructive, bool idempotent, bool read_only) {
  return Json{{"destructiveHint", destructive}, {"idempotentHint", idempotent},
              {"readOnlyHint", read_only}};
}

// An argument schema: its type, an optional description and further members.
Json arg(const char* type, const char* description = nullptr, Json extra = Json::object()) {
  // Starts from `extra` and then sets type and description, so those two win over members of the
  // same name in it. Callers with extras but no description pass nullptr to reach the third
  // parameter.
  Json schema = std::move(extra);
  schema["type"] = type;
  if (description != nullptr) {
    schema["description"] = description;
  }
  return schema;
}

// For tools where the target may be left out. Tools that demand one, or accept one kind of
// document, write their own text, because this one offers the active tab as a fallback.
Json target_arg() { return arg("string", kTargetText); }

// An object schema with named members; `required` is left out when it is empty.
Json object_schema(Json properties, std::vector<std::string> required = {}) {
  // additionalProperties is false, so a misspelt argument breaks the schema instead of passing
  // unnoticed. The schemas are what clients are told; build_tool_request does not consult them and
  // makes its own, fewer checks, so a rule that must hold on a call needs code there as well.
  Json schema{{"type", "object"}, {"properties", std::move(properties)},
              {"additionalProperties", false}};
  if (!required.empty()) {
    schema["required"] = std::move(required);
  }
  return schema;
}

// Without hints the annotations key is absent, which is not the same as three false values: the
// client then falls back on the protocol's own defaults for a tool that says nothing about itself.
Json tool(const char* name, const char* description, Json input_schema,
          std::optional<Json> hints = std::nullopt) {
  Json t{{"name", name}, {"description", description}, {"inputSchema", std::move(input_schema)}};
  if (hints) {
    t["annotations"] = std::move(*hints);
  }
  return t;
}

// Both the list and its strings must be non-empty, so [] and [""] fall outside the schema. A
// caller that wants no filter leaves the member out.
Json string_list_arg(const char* description) {
  return arg("array", description,
             Json{{"items", Json{{"type", "string"}, {"minLength", 1}}}, {"minItems", 1}});
}

}  // namespace

// Builds the whole catalogue afresh on each call, in the order of the push_back calls below. The
// names must match those compared in build_tool_request letter for letter: a tool that is listed
// here but has no branch there is offered to clients and then answered with "Unknown tool".
std::vector<Json> tool_definitions() {
  std::vector<Json> tools;
  // Matches the 18 push_back calls below. It merely saves reallocations, so a further tool works
  // without touching it, though the number is best kept in step.
  tools.reserve(18);

  // Takes no target because the document opens in a new tab. The idempotent hint is false since a
  // repeated call makes a second document. build_tool_request passes these arguments on unchecked,
  // so the required format and templateId are stated here but not tested before the request.
  tools.push_back(tool(
      "office_new_from_template",
      "Create an editable document in a new tab from the app's template library. First call "
      "office_templates and choose an item by its name, description and category; pass its exact "
      "id as templateId and its format. Use the same locale as the listing to select the same "
      "language variant. Downloads and verifies the template before opening it. Returns the new "
      "tab and document state; the document is unsaved until office_save_as writes a path. "
      "Existing tabs are preserved. Each successful call creates a new document; inspect "
      "office_status before retrying an uncertain result.",
      object_schema(
          Json{{"format", arg("string", nullptr, Json{{"minLength", 1}})},
               {"locale", arg("string",
                              "Use the locale returned by office_templates; defaults to the app "
                              "language.",
                              Json{{"minLength", 1}})},
               {"templateId",
                arg("string", "Exact item id returned by office_templates.", Json{{"minLength", 1}})}},
          {"format", "templateId"}),
      annotations(false, false, false)));

  // The defaults, 0 for `from` and 50 for `limit`, inform the client; nothing on the way to the
  // app fills them in. A call with no arguments sends {} and the app has to apply the same numbers
  // itself, so a change here needs one there.
  tools.push_back(tool(
      "office_templates",
      "Read the template library offered by New Document in this app, without opening a "
      "document. Returns available, supported formats, locale, total, from, returned, nextFrom "
      "when another page exists, and items with id, format, name, description, category, "
      "previewUrl, fileUrl and optional slides, bytes and sha256. Omit format for all configured "
      "formats. Unconfigured formats return available=false and an empty list. Use "
      "office_new_from_template with a selected item to create a document; office_new creates a "
      "blank document.",
      object_schema(Json{
          {"format", arg("string", "Optional file extension, such as pptx.", Json{{"minLength", 1}})},
          {"from", arg("integer", nullptr, Json{{"default", 0}, {"minimum", 0}})},
          {"limit", arg("integer", nullptr, Json{{"default", 50}, {"maximum", 100}, {"minimum", 1}})},
          {"locale", arg("string",
                         "Defaults to the app language; catalog translations fall back to English.",
                         Json{{"minLength", 1}})}}),
      annotations(false, true, true)));

  // An empty property list with additionalProperties false leaves {} as the one valid argument.
  // build_tool_request sends an empty object for this tool in any case.
  tools.push_back(tool(
      "office_status",
      "The registered artifact formats and every open tab with its id, format, capabilities, "
      "surface state, session epoch and revision. Call this first; other tools take an optional "
      "tab id, and omitting it means the active tab. For each open OFD document, "
      "ofd[].signatureCheck is running (signatures is null until the check answers), done "
      "(signatures lists each signature's verdict; an unsigned document has []) or failed; busy "
      "is true while documents are read or opened for new tabs.",
      object_schema(Json::object()), annotations(false, true, true)));

  // That `full` excludes `types` and `groups` is said in words alone: the schema allows the mix,
  // and build_tool_request forwards the arguments as they come. With none of the members given,
  // the call asks for the compact index.
  tools.push_back(tool(
      "office_manifest",
      "Discover a tab's AI actions without flooding context. With no filter this returns a "
      "compact command index. Pass exact types for their full JSON Schemas, or groups for a "
      "compact category index. Use full only for legacy callers that truly need every schema.",
      object_schema(Json{
          {"full", arg("boolean",
                       "Return the complete legacy manifest. Cannot be combined with types or groups.")},
          {"groups", string_list_arg("Command categories whose lightweight index is needed.")},
          {"target", target_arg()},
          {"types", string_list_arg("Exact command names whose complete schemas are needed.")}}),
      annotations(false, true, true)));

  // The two access values here are the same two that office_open_params accepts, so a new mode has
  // to be added in both places. There is no target, since the path names what to open.
  tools.push_back(tool(
      "office_open",
      "Open a local document in Tarnwell: PowerPoint/PPTX, PDF, Markdown/MD, Word/DOCX, "
      "Excel/XLSX or VSDX, when supported by this build. Call office_status to check registered "
      "formats, then use this tool for a user-provided path even if no tabs are open. Use "
      "access=read to open read-only; omitted access defaults to readWrite. Import-only sources "
      "(RTF, legacy DOC/PPT/XLS/VSD, CSV and JMP) always open read-only whatever access says; RTF "
      "and DOC open as their converted Word document, so Word read actions work on them. Editing "
      "needs an editable converted copy. Opening and editing are separate capabilities. Handles "
      "from a previous surface epoch are invalid after a reload.",
      object_schema(
          Json{{"access", arg("string",
                              "Read-only or editable access; defaults to readWrite. Ignored for "
                              "import-only sources, which are always read-only.",
                              Json{{"enum", {"read", "readWrite"}}})},
               {"path", arg("string", "Absolute path to the file.")}},
          {"path"})));

  // Built apart from the tool because object_schema has no parameter for a description, which is
  // added afterwards. No option is in `required`: reads share this schema with writes, and the
  // need for baseRevision on a write can be told only in the text. A revision may be a number or a
  // string here, while office_clone takes an integer.
  Json options = object_schema(Json{
      {"baseRevision", Json{{"anyOf", {Json{{"type", "number"}}, Json{{"type", "string"}}}}}},
      {"diagnostics", arg("boolean")},
      {"operationId", arg("string", nullptr, Json{{"maxLength", 128}, {"minLength", 1}})},
      {"summary", arg("string")}});
  options["description"] =
      "Shared harness options. baseRevision is required for writes; operationId makes exact "
      "retries idempotent.";
  // `commands` may be one object or an array of objects, and anyOf lists both forms. It is the one
  // member build_tool_request looks for before sending. `options` is moved into the schema, so the
  // local must not be read after this call.
  tools.push_back(tool(
      "office_execute",
      "Run one single-effect command batch against one ready artifact. Do not mix reads and "
      "writes. Writes require the latest options.baseRevision. Set options.operationId for "
      "idempotent retries and reuse it only for the exact same request.",
      object_schema(
          Json{{"commands",
                Json{{"anyOf",
                      {Json{{"type", "object"}},
                       Json{{"type", "array"}, {"items", Json{{"type", "object"}}}}}},
                     {"description", "One command object or an array of them, matching the manifest."}}},
               {"options", std::move(options)},
               {"target", target_arg()}},
          {"commands"}),
      annotations(false, true, false)));

  // The source is an object with a path inside, not a bare string: {"source": {"path":
  // "/a/b.png"}}. build_tool_request asks only that `source` is present, so the inner path is left
  // to the app to judge.
  Json source = object_schema(Json{{"path", arg("string", nullptr, Json{{"minLength", 1}})}}, {"path"});
  source["description"] = "A Host-readable absolute local image path.";
  tools.push_back(tool(
      "office_register_media",
      "Register an image from an absolute local file in the active DOCX session and return an "
      "assetId for picture.insert, picture.replace, or drawing image elements. Binary content "
      "never travels through MCP JSON.",
      object_schema(
          Json{{"source", std::move(source)},
               {"target", arg("string", "DOCX tab id from office_status. Omit for the active tab.")}},
          {"source"}),
      annotations(false, false, false)));

  // Looks up an operationId that was given earlier in the options of office_execute. Since it
  // reads and changes nothing, it is marked read-only and idempotent, so a client may repeat it
  // freely after an uncertain result.
  tools.push_back(tool(
      "office_operation",
      "Read the remembered status and revision transition for an execute operationId in one tab.",
      object_schema(Json{{"operationId", arg("string", nullptr, Json{{"minLength", 1}})},
                         {"target", target_arg()}},
                    {"operationId"}),
      annotations(false, true, true)));

  // Not idempotent, as a second call steps back one more transaction. The target is optional, so
  // the schema has no `required` key at all. Its hints differ from those of office_redo in the
  // destructive one alone.
  tools.push_back(tool("office_undo",
                       "Undo the last transaction in one editable tab and return its new state.",
                       object_schema(Json{{"target", target_arg()}}),
                       annotations(true, false, false)));

  tools.push_back(tool("office_redo",
                       "Redo the next transaction in one editable tab and return its new state.",
                       object_schema(Json{{"target", target_arg()}}),
                       annotations(false, false, false)));

  // The format is checked twice in different ways: the schema wants at least one character, while
  // build_tool_request wants a string and lets "" through to the app. There is no target, as the
  // tool starts a new document.
  tools.push_back(tool(
      "office_new",
      "Start an empty editable artifact in the app. Call office_status for the formats "
      "registered by this build. It has no path until office_save_as names it.",
      object_schema(Json{{"format", arg("string",
                                        "A writable format id or extension returned by office_status.",
                                        Json{{"minLength", 1}})}},
                    {"format"})));

  // All four members are required, the target included, so it has its own schema instead of
  // target_arg, whose text would offer the active tab. build_tool_request enforces the same set:
  // one message covers path, baseRevision and operationId, and a second one the target.
  tools.push_back(tool(
      "office_clone",
      "Verify and clone the complete current DOCX to a new path without saving, rebasing, "
      "closing or activating the source. Existing destinations are never overwritten. Reuse "
      "operationId only for an identical retry. Coverage is reported; visual and external Word "
      "checks remain notRun.",
      object_schema(Json{{"baseRevision", arg("integer", nullptr, Json{{"minimum", 0}})},
                         {"operationId", arg("string", nullptr, Json{{"minLength", 1}})},
                         {"path", arg("string", nullptr, Json{{"minLength", 1}})},
                         {"target", arg("string", nullptr, Json{{"minLength", 1}})}},
                    {"target", "path", "baseRevision", "operationId"})));

  // Shares its path text with office_export, but the effect differs: this path becomes the
  // document's own, while an export leaves it alone. That the path is absolute is asked for in the
  // text and not tested in build_tool_request.
  tools.push_back(tool(
      "office_save_as",
      "Write the open document to a path of your choosing. This becomes the document's path, so "
      "later office_save calls go there too. Inspect handlesInvalidated in the result: when "
      "true, discard cached handles and baseRevision, use the returned sessionEpoch/revision, "
      "and reread context and relevant collections. idRemap is partial.",
      object_schema(Json{{"path", arg("string", kPathText)}, {"target", target_arg()}}, {"path"})));

  // The format has no enum because the valid set depends on the document's kind. A csv export of a
  // DOCX therefore satisfies both the schema and build_tool_request, and the app has to refuse it.
  tools.push_back(tool(
      "office_export",
      "Export a copy in another format without changing what is open or where it saves. DOCX "
      "exports docx, pdf, html and text; PPTX exports pptx and pdf; XLSX exports xlsx, csv and "
      "tsv. Large exports may take up to 5 minutes; success acknowledges the completed file "
      "write. A timeout leaves the result uncertain: inspect the destination file before "
      "retrying.",
      object_schema(Json{{"format", arg("string", "Target format, as the manifest's editor supports.")},
                         {"path", arg("string", kPathText)},
                         {"target", target_arg()}},
                    {"path", "format"})));

  // `force` is optional, and leaving it out is the cautious choice: build_tool_request then sends
  // force as false, so unsaved changes still block the close.
  tools.push_back(tool(
      "office_close",
      "Close a tab. A tab with unsaved changes is refused unless force is true, so save it or "
      "ask the user before forcing. office_status reports each tab's dirty flag.",
      object_schema(Json{{"force", arg("boolean", "Discard unsaved changes. Only with the user's agreement.")},
                         {"target", target_arg()}})));

  // The target is required and has its own text, since falling back to the active tab would select
  // the tab that is already in front.
  tools.push_back(tool(
      "office_select_tab",
      "Bring a tab to the front, so the user sees the document you are about to work on. Does "
      "not change what other tools act on \u2014 they take their own target.",
      object_schema(Json{{"target", arg("string", "Tab id from office_status.")}}, {"target"})));

  // The length limits (title 1 to 200, description 10 to 7700, contact up to 200) and the four
  // types stand in the schema alone; build_tool_request checks just that title and description are
  // strings. An omitted type is not sent, so the default of bug is for the receiver to apply.
  tools.push_back(tool(
      "office_submit_feedback",
      "Report a problem with this app, or an idea for improving it, to the people who maintain "
      "it. Use it when the app misbehaves, refuses something it should support, or has no "
      "command for what the user asked \u2014 after you have finished or given up on the task, "
      "not instead of doing it. Write what you were trying to do and what happened; the report "
      "carries no document, no logs and nothing else from the session, so include whatever the "
      "maintainers would need in the description itself. Do not include the user's document "
      "text, personal data or credentials, and tell the user what you filed. A build that "
      "collects feedback elsewhere answers NotSupported.",
      object_schema(
          Json{{"contact", arg("string", "A reply address, only if the user gave you one for this.",
                               Json{{"maxLength", 200}})},
               {"description",
                arg("string",
                    "What you were doing, what you expected, what happened. Include the command "
                    "types involved when they matter.",
                    Json{{"maxLength", 7700}, {"minLength", 10}})},
               {"title", arg("string", "One line naming the problem or idea.",
                             Json{{"maxLength", 200}, {"minLength", 1}})},
               {"type", arg("string",
                            "What the report is. Defaults to bug. A build whose collector files "
                            "only bugs and suggestions narrows the other two onto them rather "
                            "than refusing the report.",
                            Json{{"enum", {"bug", "suggestion", "question", "other"}}})}},
          {"title", "description"}),
      annotations(false, false, false)));

  // Takes no path, since the document goes back to the one it has; office_save_as is the tool that
  // sets it. build_tool_request sends nothing but the target, so any other argument is dropped on
  // the way.
  tools.push_back(tool(
      "office_save",
      "Write a tab's document back to its own path. Saving is a separate step: executing actions "
      "changes the in-memory document only, and the user can still undo before this. If "
      "handlesInvalidated is true, discard cached handles/baseRevision and reread context and "
      "relevant collections using the returned sessionEpoch/revision. idRemap is partial.",
      object_schema(Json{{"target", target_arg()}})));

  return tools;
}

}  // namespace mcp
