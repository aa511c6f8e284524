#pragma once
// The app's control endpoint: a loopback listener announced in the handshake file, one thread
// per connection (a bounded number of them before their token is proven), and the routing of
// each request to a document window, whose web application answers through the command
// cli_control_respond.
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
#include <vector>

#include "base/error.hpp"
#include "base/guarded.hpp"
#include "base/json.hpp"
#include "src/cli_protocol/cli_protocol.hpp"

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
  // write it.
  virtual base::Status allow_file(const std::string& path) = 0;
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

// Binds the listener, makes the token, creates the state, starts the accept thread and
// publishes the handshake. Failures go to standard error and the app starts anyway. Returns
// the state for the caller to register as managed state; none only when no token could be
// made.
std::shared_ptr<CliControlState> start_cli_control(std::shared_ptr<ControlHost> host);

struct BoundListener {
  cli_protocol::Socket listener;
  std::string socket_text;
};
cli_protocol::IoResult<BoundListener> bind_control_listener();

// How many connections are served at once before their token is proven. Each may hold a
// frame of up to 8 MiB, the request made of it, and a thread; further connections wait in the
// listener's queue until one of these has proven its token or ended.
inline constexpr std::size_t kUnprovenConnectionLimit = 32;

// The places of the connections whose token is not yet proven.
class ConnectionPlaces {
 public:
  explicit ConnectionPlaces(std::size_t count) : free_(count) {}
  // Blocks until a place is free, and takes it.
  void take();
  void give_back();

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

// The body of the accept thread; never returns. It takes a place before each connection it
// accepts.
[[noreturn]] void accept_control_connections(ControlApp app, cli_protocol::Socket listener);
// The body of one connection thread: one request in, one response out. The connection's place
// is given back as soon as its request carries the right token, so a request that waits for
// its window holds none.
void serve_control_connection(ControlApp app, cli_protocol::Socket connection, ConnectionPlace place = {});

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
// itself and to answer, together at most the request's deadline (15 s, 300 s for "export").
std::expected<Response, LockPoisoned> handle_control_request(const ControlApp& app, Request request);

// The deadline of a request by its op.
std::chrono::seconds request_deadline(std::string_view op);

}  // namespace cli_control
