// One MCP input line of arbitrary bytes: the server answers at most once, and every answer is
// one JSON-RPC object that reads back, with "jsonrpc" "2.0" and either a result or an error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/utf8.hpp"
#include "src/cli/mcp_server.hpp"

namespace {

// An app that is running and accepts everything, echoing what it was sent.
class EchoChannel : public mcp::AppChannel {
 public:
  base::Result<mcp::Response> request(std::string_view op, const base::Json& params,
                                         const mcp::ClientIdentity& client) override {
    return mcp::Response{true, base::Json{{"op", op}, {"params", params}, {"client", client.id}},
                            std::nullopt};
  }
  base::Result<std::optional<mcp::Response>> request_if_running(
      std::string_view op, const base::Json& params, const mcp::ClientIdentity& client) override {
    return std::optional<mcp::Response>(*request(op, params, client));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  if (!base::utf8_valid(line) || line.find('\n') != std::string_view::npos) {
    return 0;  // the read loop never hands such a line over
  }
  EchoChannel channel;
  mcp::McpServer server(mcp::McpContext{
      &channel, std::nullopt, [](std::string_view name) { return std::string(name); },
      [](std::string_view) {}});
  auto answer = server.handle_line(line);
  if (!answer) {
    return 0;
  }
  auto value = base::json_read_strict(*answer);
  if (!value || !value->is_object() || value->value("jsonrpc", "") != "2.0" || !value->contains("id") ||
      value->contains("result") == value->contains("error")) {
    std::abort();
  }
  return 0;
}
