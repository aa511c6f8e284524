// The MCP server on standard input and output in front of a scripted app, for tests that drive
// the server as a process without a desktop app. MCP_SCRIPTED_APP chooses the app:
//   "echo" (default): running; every request is answered ok with {"client", "op", "params"};
//   "absent": not running, and nothing can start it.
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <string>

#include "base/json.hpp"
#include "base/process.hpp"
#include "src/cli/mcp_server.hpp"

namespace {

class ScriptedChannel : public mcp::AppChannel {
 public:
  explicit ScriptedChannel(bool running) : running_(running) {}

  base::Result<mcp::Response> request(std::string_view op, const base::Json& params,
                                         const mcp::ClientIdentity& client) override {
    if (!running_) {
      return base::fail("Tarnwell is not running, and the app is not beside this binary to start.");
    }
    base::Json who{{"id", client.id}};
    if (client.version) who["version"] = *client.version;
    if (client.label) who["label"] = *client.label;
    return mcp::Response{true, base::Json{{"client", who}, {"op", op}, {"params", params}},
                            std::nullopt};
  }

  base::Result<std::optional<mcp::Response>> request_if_running(
      std::string_view op, const base::Json& params, const mcp::ClientIdentity& client) override {
    if (!running_) {
      return std::nullopt;
    }
    auto answer = request(op, params, client);
    if (!answer) return std::unexpected(answer.error());
    return std::optional<mcp::Response>(*answer);
  }

 private:
  bool running_;
};

}  // namespace

int main() {
  base::ignore_sigpipe();
  const char* mode = std::getenv("MCP_SCRIPTED_APP");
  ScriptedChannel channel(mode == nullptr || std::string(mode) != "absent");
  mcp::McpServer server(mcp::McpContext{&channel, std::nullopt,
                                        [](std::string_view name) {
                                          std::string id(name);
                                          for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                                          return id;
                                        },
                                        {}});
  auto status = mcp::serve_mcp(server);
  if (!status) {
    std::string line = base::json_compact(base::Json{
        {"error", {{"code", "BadRequest"}, {"message", "mcp server stopped: " + status.error().message}}},
        {"ok", false}});
    line.push_back('\n');
    if (::write(2, line.data(), line.size()) < 0) return 1;
    return 1;
  }
  return 0;
}
