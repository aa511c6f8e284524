#pragma once
// Reaching the app: the handshake file, the loopback connection, and starting `tarnwell-app`
// from beside this program when it is not running.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "src/cli_protocol/cli_protocol.hpp"

namespace cli {

using cli_protocol::Handshake;
using cli_protocol::IoResult;
using cli_protocol::Socket;

inline constexpr auto kConnectTimeout = std::chrono::seconds(15);
inline constexpr auto kSocketTimeout = std::chrono::seconds(16);
inline constexpr auto kStartPollInterval = std::chrono::milliseconds(120);
inline constexpr auto kStartWaitLimit = std::chrono::seconds(25);

// How the app ends when it cannot start: a fatal error while starting (such as a display it
// cannot open), or a second start that could not hand itself over to the running instance.
inline constexpr int kFatalStartStatus = 101;
inline constexpr int kHandOverFailedStatus = 1;
// Set (and not "0"), the app runs without a window and needs no display.
inline constexpr const char* kHeadlessVariable = "TARNWELL_HEADLESS";

// The handshake file's path; none when the user has no data folder.
std::optional<std::filesystem::path> handshake_path();
// The app executable beside this program, when it is an existing regular file.
std::optional<std::filesystem::path> app_executable_path();

// How a caller reads the handshake: the command line's wording or the MCP server's.
using HandshakeLoader = std::expected<Handshake, std::string> (*)();
// The handshake file read and checked, with the command line's failure texts.
std::expected<Handshake, std::string> load_handshake();

// The handshake, starting the app and waiting for it when there is no handshake file.
std::expected<Handshake, std::string> ensure_handshake(HandshakeLoader loader = &load_handshake);

// A connection to a loopback control socket, with a 15 s connect timeout.
IoResult<Socket> connect_loopback(std::string_view socket_text);
// connect_loopback, then read and write timeouts of 16 s.
IoResult<Socket> connect_with_timeouts(std::string_view socket_text);

struct Connected {
  Handshake handshake;
  Socket stream;  // read and write timeouts of 16 s
};
// Connects to the handshake's endpoint; when nobody listens there (or the address does not
// exist), starts the app and waits for a fresh handshake whose endpoint accepts.
std::expected<Connected, std::string> connect_or_start_app(Handshake handshake,
                                                           HandshakeLoader loader = &load_handshake);
// Starts the app and waits until the loader returns a handshake. Both fail at once, naming the
// exit status and its likely cause, when the started app ends with a failure before that.
std::expected<Handshake, std::string> start_app_and_wait(HandshakeLoader loader = &load_handshake);

}  // namespace cli
