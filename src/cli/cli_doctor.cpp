/*
 * Builds one JSON report on the way to the app and carries on past a failure, so the report shows
 * how far it got. doctor_report first sets the members that depend on the app to null, then
 * overwrites those that the handshake, a connection probe and a real "status" request can supply.
 * doctor prints the result and answers 0 even when the app cannot be reached.
 */
#include "src/cli/cli_doctor.hpp"

#include <sys/stat.h>

#include "base/utf8.hpp"
#include "src/cli/cli_client.hpp"
#include "src/cli/cli_connect.hpp"
#include "src/cli/client_identity.hpp"

namespace cli {

namespace {

using base::Json;

Json unavailable(std::string message) {
  return Json{{"ok", false}, {"error", Json{{"code", cli_protocol::codes::kUnavailable}, {"message", std::move(message)}}}};
}

Json status_of(const Response& answer) {
  if (!answer.ok) {
    return Json{{"ok", false},
                {"error", answer.error ? cli_protocol::response_error_to_json(*answer.error) : Json(nullptr)}};
  }
  // Absent data, data that is not an object and a missing member all become null, so the report
  // keeps the same members whatever the answer holds.
  auto pick = [&](const char* name) -> Json {
    if (!answer.data || !answer.data->is_object()) return nullptr;
    auto it = answer.data->find(name);
    return it == answer.data->end() ? Json(nullptr) : *it;
  };
  const Json tabs = pick("tabs");
  // Three tabs in the array give tabCount 3; anything but an array gives null, which stays
  // distinct from 0.
  return Json{{"ok", true},
              {"protocolVersion", pick("protocolVersion")},
              {"busy", pick("busy")},
              {"activeTab", pick("activeTab")},
              {"tabCount", tabs.is_array() ? Json(tabs.size()) : Json(nullptr)}};
}

}  // namespace

std::expected<Json, std::string> doctor_report(const CliOptions& options) {
  auto path = handshake_path();
  if (!path) return std::unexpected(std::string("no data directory for this user"));
  Json report = Json::object();
  report["cliProtocolVersion"] = cli_protocol::CONTROL_PROTOCOL_VERSION;
  report["handshakeFile"] = base::utf8_lossy(path->string());
  report["endpoint"] = nullptr;
  report["endpointReachable"] = nullptr;
  report["appProtocolVersion"] = nullptr;
  report["appPid"] = nullptr;
  report["appStatus"] = nullptr;

  // Unlike ensure_handshake, this does not start the app; on failure the members above stay null.
  if (auto handshake = load_handshake()) {
    report["endpoint"] = handshake->socket;
    report["appProtocolVersion"] = handshake->version;
    report["appPid"] = handshake->pid;
    if (auto reached = connect_with_timeouts(handshake->socket)) {
      report["endpointReachable"] = true;
    } else {
      report["endpointReachable"] = reached.error().text;
    }
    auto client = detect_client(options.client);
    // The probe's socket went out of scope with the if above, so the request needs a connection of
    // its own, and the two results may differ.
    auto stream = connect_with_timeouts(handshake->socket);
    if (!stream) {
      report["appStatus"] = unavailable("could not reach the app on " + handshake->socket + ": " + stream.error().text);
    } else if (auto answer = send_request(*handshake, std::move(*stream), "status", Json::object(), client)) {
      report["appStatus"] = status_of(*answer);
    } else {
      report["appStatus"] = unavailable(answer.error());
    }
  }
  struct stat st {};
  // Tested apart from loading, so a file that exists but fails to load gives true here while
  // endpoint stays null.
  report["handshakePresent"] = ::stat(path->c_str(), &st) == 0;
  return report;
}

std::expected<int, std::string> doctor(const CliOptions& options) {
  auto report = doctor_report(options);
  if (!report) return std::unexpected(report.error());
  print_json_line(*report);
  return 0;
}

}  // namespace cli
