#pragma once
// Renderer status of the document windows and the two commands of the control endpoint:
// a page that starts loading makes its window's renderer unavailable and fails the requests
// waiting for it; the page declares itself available with cli_control_status and answers
// forwarded requests with cli_control_respond.
//
// The commands are plain functions of the already-read arguments and the calling window's
// label; they answer JSON text or an error text.

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "src/control/cli_control.hpp"

namespace cli_control {

// What the page-load hook passes when a document window starts loading a page.
inline constexpr const char* kRendererReloadedMessage =
    "The document renderer reloaded; inspect recovery before retrying writes.";

// Marks the window's renderer unavailable, counts one generation and fails every request
// still waiting for that window. Does nothing while there is no state (the endpoint has not
// started).
void renderer_reloaded(CliControlState* state, std::string_view label, std::string_view message);

// Command cli_control_status: marks the calling window's renderer available (its page has
// declared itself: requests that wait for it go on) and answers the endpoint's state as JSON
// text {"listening","socket","version","rendererGeneration"}.
base::Result<std::string> cli_control_status(CliControlState& state, std::string_view calling_label);

// Command cli_control_respond: hands the window's answer to the request `id` back to the
// connection that waits for it. Answers "null"; fails when the request is not pending for
// the calling window, or its connection stopped waiting.
base::Result<std::string> cli_control_respond(CliControlState& state, std::string_view calling_label,
                                              const std::string& id, cli_protocol::Response response);

}  // namespace cli_control
