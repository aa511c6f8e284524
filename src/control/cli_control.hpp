#pragma once
// The app's control endpoint: a loopback listener announced in the handshake file, one thread
// per connection of our own user (a bounded number of them before their token is proven; other
// users' connections are closed unread), and the routing of each request to a document window,
// whose web application answers through the command cli_control_respond.
//
// The endpoint reaches the rest of the app only through ControlHost, which the host core
// implements over the application framework.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/guarded.hpp"
#include "base/json.hpp"
#include "src/cli_protocol/cli_protocol.hpp"
#include "src/control/peer_owner.hpp"

namespace cli_control {

using base::Json;
using cli_protocol::Request;
using cli_protocol::Response;

// What the endpoint needs of the application. Every method may be called from any thread (the
// connection threads, and the main thread for the commands); none is called while the endpoint
// holds a lock of its own, so an implementation may wait for the main thread.
class ControlHost {
 public:
  virtual ~ControlHost() = default;

  // The labels of the open windows, in the framework's order (a snapshot).
  virtual std::vector<std::string> open_window_labels() = 0;
  // Whether the window has input focus; an error when the query fails. Answered by the main
  // thread.
  virtual base::Result<bool> window_has_focus(const std::string& label) = 0;
  // The first label of the focus order of the document windows (most recently focused first);
  // none when the order is empty or its lock is poisoned.
  virtual std::optional<std::string> focus_order_front() = 0;
  // True while a tab transfer that has the window as its source or target is in any state but
  // "aborted", and also when the lock of the document windows is poisoned.
  virtual bool window_moving_tab(const std::string& label) = 0;
  // The label of the window that holds the tab, or none.
  virtual std::optional<std::string> find_tab_window(const std::string& tab_id) = 0;
  // Emits an event to the one window with that label; the payload is JSON text.
  virtual base::Status emit_to_window(const std::string& label, std::string_view event,
                                      std::string_view payload_json) = 0;
  // Adds one file to the scope of the file-system plugin so the web application may read and
  // write it; answers the path as the OS resolves it (as given where the OS cannot follow it).
  virtual base::Result<std::string> allow_file(const std::string& path) = 0;
};

// ---- Reply channel -------------------------------------------------------------------------

// Carries one Response from whoever takes a pending request out to the connection thread
// that waits for it. Sending never blocks; a sender dropped without a value ends the wait.
class ReplySender;
class ReplyReceiver;
std::pair<ReplySender, ReplyReceiver> reply_channel();

namespace detail {
struct ReplySlot {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<Response> value;
  bool sender_gone = false;
  bool receiver_gone = false;
};
}  // namespace detail

class ReplySender {
 public:
  ReplySender() = default;
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept;
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender() { drop(); }
  // False when the receiver is gone (the value is dropped).
  bool send(Response response);

 private:
  friend std::pair<ReplySender, ReplyReceiver> reply_channel();
  void drop();
  std::shared_ptr<detail::ReplySlot> slot_;
};

class ReplyReceiver {
 public:
  ReplyReceiver() = default;
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&&) noexcept = delete;
  ReplyReceiver(const ReplyReceiver&) = delete;
  ReplyReceiver& operator=(const ReplyReceiver&) = delete;
  ~ReplyReceiver();
  // The value, or none when the limit passed or the sender was dropped without one.
  std::optional<Response> wait_for(std::chrono::milliseconds limit);

 private:
  friend std::pair<ReplySender, ReplyReceiver> reply_channel();
  std::shared_ptr<detail::ReplySlot> slot_;
};

// ---- State ---------------------------------------------------------------------------------

struct PendingRequest {
  std::string window;  // the only window that may answer it
  ReplySender reply;
};

struct RendererStatus {
  // The window's page has called cli_control_status at least once. Until it has, the page
  // may not even be listening for requests: they wait for it instead of being forwarded.
  bool declared = false;
  bool unavailable = false;
  std::optional<std::string> reason;
  std::optional<Json> last_known_status;
  std::optional<std::uint64_t> last_known_at;

  // Stores a status answer's data, with `now_ms` (milliseconds since the Unix epoch) as when.
  void record_known_status(Json status, std::uint64_t now_ms);
  void record_known_status(Json status);
};

// Wakes the requests that wait for a page to declare itself: every cli_control_status counts
// one. A waiter reads the count before it looks at the renderer statuses, so a declaration made
// after its look is never missed. Never held together with another lock.
class DeclarationSignal {
 public:
  std::uint64_t count();
  void announce();
  // Returns once the count differs from `seen`, or `limit` has passed.
  void wait_past(std::uint64_t seen, std::chrono::steady_clock::duration limit);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t count_ = 0;
};

// Names of the two locks, as a poisoned one is reported.
inline constexpr const char* kPendingLockName = "pending lock";
inline constexpr const char* kRendererStatusLockName = "renderer status";

// The one managed state of the control endpoint; lives as long as the app.
struct CliControlState {
  CliControlState(std::string token_text, std::optional<std::string> socket_text)
      : token(std::move(token_text)), socket(std::move(socket_text)) {}

  const std::string token;
  const std::optional<std::string> socket;  // "127.0.0.1:<port>", none when binding failed
  std::atomic<bool> listening{false};
  std::atomic<std::uint64_t> request_counter{1};
  std::atomic<std::uint64_t> renderer_generation{1};
  base::Guarded<std::map<std::string, PendingRequest>> pending;               // "pending lock"
  base::Guarded<std::map<std::string, RendererStatus>> renderer_statuses;     // "renderer status"
  DeclarationSignal declarations;
};

// Milliseconds since the Unix epoch; 0 when the clock reads earlier.
std::uint64_t unix_millis(std::chrono::system_clock::time_point when);
std::uint64_t now_millis();

// ---- Endpoint ------------------------------------------------------------------------------

// What the accept and connection threads hold: the application and the state.
struct ControlApp {
  std::shared_ptr<ControlHost> host;
  std::shared_ptr<CliControlState> state;
};

// How many connections are served at once before their token is proven. Each holds a thread and
// at most the first kLargeFrame bytes of its frame (a frame smaller than that whole, and the
// request made of it); further connections of ours wait in the listener's queue until one of
// these has proven its token, ended, or gone to wait for its turn as a large frame.
inline constexpr std::size_t kUnprovenConnectionLimit = 32;

// A frame this large or larger is read whole, and made into a request, one at a time until its
// token is proven; its connection waits for that turn without a place.
inline constexpr std::size_t kLargeFrame = 64 * 1024;
// How many connections wait for that turn at once; a further one waits with its place for
// room in the line.
inline constexpr std::size_t kLargeFrameLine = 64;

// How long a connection may take to send its first bytes (its whole frame, or the first
// kLargeFrame bytes of a large one), counted from when it came: the client writes its request
// as soon as it has connected. The whole frame is due within the receive timeout.
inline constexpr std::chrono::milliseconds kFirstBytesDeadline{2000};
inline constexpr std::chrono::milliseconds kReceiveTimeout{16000};

// Limits that the endpoint takes at start; the control harness of the tests widens them.
struct EndpointLimits {
  std::chrono::milliseconds first_bytes = kFirstBytesDeadline;
};

// Binds the listener, makes the token, creates the state, starts the accept thread and
// publishes the handshake. Failures go to standard error and the app starts anyway. Returns
// the state for the caller to register as managed state; none only when no token could be
// made.
std::shared_ptr<CliControlState> start_cli_control(std::shared_ptr<ControlHost> host, EndpointLimits limits = {});

struct BoundListener {
  cli_protocol::Socket listener;
  std::string socket_text;
};
cli_protocol::IoResult<BoundListener> bind_control_listener();

// The places of the connections whose token is not yet proven.
class ConnectionPlaces {
 public:
  explicit ConnectionPlaces(std::size_t count) : free_(count) {}
  // Blocks until a place is free, and takes it.
  void take();
  void give_back();
  std::size_t free_places();

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  std::size_t free_;
};

// One place taken from ConnectionPlaces (or none), given back once: when released or dropped.
class ConnectionPlace {
 public:
  ConnectionPlace() = default;
  // Blocks until a place is free.
  explicit ConnectionPlace(std::shared_ptr<ConnectionPlaces> places);
  ConnectionPlace(ConnectionPlace&&) noexcept = default;
  ConnectionPlace& operator=(ConnectionPlace&& other) noexcept;
  ConnectionPlace(const ConnectionPlace&) = delete;
  ConnectionPlace& operator=(const ConnectionPlace&) = delete;
  ~ConnectionPlace() { release(); }
  void release();

 private:
  std::shared_ptr<ConnectionPlaces> places_;
};

// The turns of large frames: one at a time is read whole and made into a request, and at most
// `line` connections wait for a turn, each without its place.
class LargeFrameTurns {
 public:
  explicit LargeFrameTurns(std::size_t line) : line_(line) {}

  // The turn, given back once: when ended or dropped.
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& other) noexcept : turns_(std::exchange(other.turns_, nullptr)) {}
    Turn& operator=(Turn&& other) noexcept;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { end(); }
    explicit operator bool() const { return turns_ != nullptr; }
    void end();

   private:
    friend class LargeFrameTurns;
    explicit Turn(LargeFrameTurns* turns) : turns_(turns) {}
    LargeFrameTurns* turns_ = nullptr;
  };

  // Waits for room in the line (with the place), gives the place back, then waits for the
  // turn. An empty Turn when `due` passes first.
  Turn wait_for_turn(ConnectionPlace& place, std::chrono::steady_clock::time_point due);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  const std::size_t line_;
  std::size_t waiting_ = 0;
  bool taken_ = false;
};

// Whether the endpoint serves a connection, by who owns its other end (peer_owner).
enum class Admission {
  Serve,
  // Another user's connection, or one whose client has already gone: closed before a byte of
  // it is read.
  Close,
};
// Our own connections are served; so are those whose owner cannot be told (the kernel cannot
// say), under the same limits as every connection.
Admission admission(const std::expected<uid_t, peer_owner::OwnerUnknown>& owner, uid_t ours);

// When a connection came, as far as its client's clock is concerned: when it last brought
// data, or when it was established if it has brought none, as the kernel counts; `accepted`
// when the kernel cannot say. The client's deadline runs from its request, which may have
// waited in the listener's queue before it was accepted.
std::chrono::steady_clock::time_point arrival_of(const cli_protocol::Socket& connection,
                                                 std::chrono::steady_clock::time_point accepted);

// What the accept thread hands a connection thread besides the connection.
struct ConnectionStart {
  ConnectionPlace place;
  std::chrono::steady_clock::time_point arrived = std::chrono::steady_clock::now();
  std::chrono::milliseconds first_bytes = kFirstBytesDeadline;
};

// The body of the accept thread; never returns. It takes a place before each connection it
// accepts, and closes another user's connection at once.
[[noreturn]] void accept_control_connections(ControlApp app, cli_protocol::Socket listener, EndpointLimits limits = {});
// The body of one connection thread: one request in, one response out. The connection's place
// is given back as soon as its request carries the right token, or when it goes to wait for
// its turn as a large frame, so a request that waits for its window holds none.
void serve_control_connection(ControlApp app, cli_protocol::Socket connection, ConnectionStart start = {});

// Writes the handshake file for the state (folder 0700 when created, file 0600, written to a
// temporary file and renamed into place).
base::Status publish_control_handshake(const CliControlState& state);
// Deletes the handshake file; never fails.
void remove_control_handshake();

// ---- Routing -------------------------------------------------------------------------------

// A poisoned lock of the state: the operation that met it gives no answer.
struct LockPoisoned {
  const char* lock_name;
};

inline constexpr const char* kControlRequestEvent = "cli-control:request";

// Whether `given` is the endpoint's token; the time taken does not depend on where they differ.
bool token_matches(const CliControlState& state, std::string_view given);

// What one request becomes; blocks for as long as the target window's page takes to declare
// itself and to answer, together at most the request's deadline (15 s, 300 s for "export"),
// which runs from when the request `arrived`. A request whose deadline has already passed is
// not carried out: its client has given up, or is about to.
std::expected<Response, LockPoisoned> handle_control_request(
    const ControlApp& app, Request request,
    std::chrono::steady_clock::time_point arrived = std::chrono::steady_clock::now());

// The deadline of a request by its op.
std::chrono::seconds request_deadline(std::string_view op);

}  // namespace cli_control
