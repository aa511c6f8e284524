#pragma once
// The control protocol between `tarnwell` and `tarnwell-app`, shared by both programs: the
// handshake file, the frames (one compact JSON object and a line feed, one request and one
// response per connection), the records and their strict reading and fixed-order writing, the
// error code words, and the brand names both programs derive their file names from.

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace cli_protocol {

using base::Json;

inline constexpr std::uint32_t CONTROL_PROTOCOL_VERSION = 3;
inline constexpr const char* HANDSHAKE_FILE_NAME = "cli-control.json";
// What one reader takes from one connection at most, and the buffer it reads through.
inline constexpr std::size_t FRAME_READ_LIMIT = 8 * 1024 * 1024;
inline constexpr std::size_t READ_BUFFER_SIZE = 8192;
// Arrays and objects may nest this deep in one frame; one level more fails to parse.
inline constexpr int JSON_NESTING_LIMIT = 127;
inline constexpr const char* EXE_SUFFIX = ".exe";

// ---- Brand names ---------------------------------------------------------------------------

// The compiled value trimmed of Unicode white space, or the fallback when nothing is left.
std::string brand_value(std::string_view compiled, std::string_view fallback);
std::string product_name();         // "Tarnwell"
std::string app_identifier();       // "com.morvane.office"
std::string cli_name();             // "tarnwell"
std::string app_executable_stem();  // "tarnwell-app"

// The name with ".exe" at its end: unchanged when its last four bytes are exactly ".exe".
std::string with_exe_suffix(std::string_view name);
// The file name of a program of ours on this platform: with_exe_suffix on Windows, the stem
// itself here.
std::string platform_executable_name(std::string_view stem);
// The command-line program's file name.
std::string cli_executable_name();

// ---- Records -------------------------------------------------------------------------------

struct Handshake {
  std::uint32_t version = CONTROL_PROTOCOL_VERSION;
  std::string socket;
  std::string token;
  std::uint32_t pid = 0;
};

struct ClientIdentity {
  std::string id;
  std::optional<std::string> version;
  std::optional<std::string> label;
  bool operator==(const ClientIdentity&) const = default;
};

struct Request {
  std::string token;
  std::string op;
  Json params;  // null when the client sent none
  std::optional<ClientIdentity> client;
};

struct ResponseError {
  std::string code;
  std::string message;
  std::optional<Json> details;  // never holds JSON null: a null member reads as absent
};

struct Response {
  bool ok = false;
  std::optional<Json> data;  // never holds JSON null
  std::optional<ResponseError> error;
};

// Error code words the programs produce themselves.
namespace codes {
inline constexpr const char* kBadRequest = "BadRequest";
inline constexpr const char* kUnauthorized = "Unauthorized";
inline constexpr const char* kUnavailable = "Unavailable";
inline constexpr const char* kBusy = "Busy";
inline constexpr const char* kRendererUnavailable = "RendererUnavailable";
inline constexpr const char* kDenied = "Denied";
inline constexpr const char* kTimeout = "Timeout";
inline constexpr const char* kActionFailed = "ActionFailed";
}  // namespace codes

// A failed response: ok false, no data, an error with the code and message and no details.
Response error_response(std::string code, std::string message);

// ---- JSON reading --------------------------------------------------------------------------

// Reads one JSON value (only white space around it) as a free value: an object keeps the last
// of two members with the same name, nesting past JSON_NESTING_LIMIT is refused. The error is
// the reader's message, with line and column for syntax faults.
base::Result<Json> read_json_value(std::string_view text);

// The record readers: the text must be one JSON object of the record (members in any order,
// unknown ones skipped, a member given twice refused, required ones present, each of its type),
// followed by nothing but JSON white space. Errors name the member ("missing field `ok`",
// "duplicate field `token`") or the record ("expected struct Response").
base::Result<Request> read_request(std::string_view text);
base::Result<Response> read_response(std::string_view text);
base::Result<Handshake> read_handshake(std::string_view text);

// A Response read from a value that is already parsed (repeated members cannot be told apart
// there any more).
base::Result<Response> response_from_json(const Json& value);

// The argument "response" of the command cli_control_respond read as a Response; a missing
// or unreadable argument is the command bridge's invalid-argument error.
base::Result<Response> deserialize_response(const Json* argument);

// ---- JSON writing --------------------------------------------------------------------------

// Compact JSON of a record, members in record order, absent optional members left out.
std::string write_request(const Request& request);
std::string write_response(const Response& response);
std::string write_client_identity(const ClientIdentity& client);
// A JSON string literal of the text.
std::string json_string(std::string_view text);
// The handshake as the app writes it: pretty, two-space indent, no line feed after "}".
std::string handshake_text(const Handshake& handshake);
// A Response as a free JSON value (sorted members), as the client prints it.
Json response_to_json(const Response& response);
Json response_error_to_json(const ResponseError& error);

// ---- The handshake file --------------------------------------------------------------------

// The folder of the handshake file: the roaming data folder joined with the application
// identifier; none when the user has no data folder.
std::optional<std::filesystem::path> handshake_dir();
// The handshake file itself.
std::optional<std::filesystem::path> handshake_file_path();

// The client's reading of the handshake file; the two programs word its failures differently.
enum class HandshakeWording { CommandLine, Mcp };
// The text when the file does not exist.
std::string not_published_text();
// Reads, parses and version-checks the handshake file; the error is the complete message.
// `not_found` is set when the file did not exist.
base::Result<Handshake> load_handshake_file(HandshakeWording wording, bool* not_found = nullptr);
// The same on a text already read.
base::Result<Handshake> parse_handshake_text(std::string_view text, HandshakeWording wording);

// ---- I/O errors and connections ------------------------------------------------------------

enum class IoErrorKind {
  Other,
  TimedOut,
  WouldBlock,
  InvalidData,
  InvalidInput,
  UnexpectedEof,
  NotFound,
  ConnectionRefused,
};

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string text;
  int os_error = 0;
};

template <class T>
using IoResult = std::expected<T, IoError>;

// The error of an errno value with its kind (EAGAIN is WouldBlock, ETIMEDOUT TimedOut, ...).
IoError io_error_from_errno(int errnum);

// One handle of a connection; closed when it goes out of scope.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { close(); }

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  void close();
  // A second handle of the same connection (close-on-exec).
  IoResult<Socket> duplicate() const;
  IoResult<void> set_read_timeout(std::chrono::milliseconds limit) const;
  IoResult<void> set_write_timeout(std::chrono::milliseconds limit) const;

 private:
  int fd_ = -1;
};

// The "socket" text of a handshake as an address: an IPv4 address and port, or an IPv6 address
// in brackets and a port; host names are not resolved. Only loopback addresses (127.0.0.0/8 and
// ::1) pass. Both refusals are InvalidInput errors with the fixed texts.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};
IoResult<SocketAddress> parse_control_socket(std::string_view text);

// Connects to a loopback control socket, giving up after `limit`.
IoResult<Socket> connect_control_socket(std::string_view socket_text,
                                        std::chrono::milliseconds limit);

// ---- Frames --------------------------------------------------------------------------------

// Collects the bytes of one frame from the handle (up to and including the first line feed,
// or to the end of the stream, never more than FRAME_READ_LIMIT in all), then closes it.
// Fails on a read error (kind kept), on bytes that are not UTF-8, and on an empty stream. With
// a deadline, a frame that has not come whole by then fails as a read that timed out does,
// however the bytes trickle in.
IoResult<std::string> read_frame_text(
    Socket handle, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
// read_frame_text, then the record: the app reads a Request, the client a Response.
IoResult<Request> read_request_frame(Socket handle);
IoResult<Response> read_response_frame(Socket handle);

// What a writer does with its handle once the frame is out.
enum class AfterWrite {
  Close,
  // Shut the sending side down, read and drop what the peer still sends for a short while,
  // then close: a peer that sent more than its frame gets the answer instead of a reset.
  ShutdownAndDrain,
};

// Writes the record as compact JSON and a line feed, all of it, then closes the handle.
IoResult<void> write_frame(Socket handle, const Request& request,
                           AfterWrite after = AfterWrite::Close);
IoResult<void> write_frame(Socket handle, const Response& response,
                           AfterWrite after = AfterWrite::Close);

}  // namespace cli_protocol
