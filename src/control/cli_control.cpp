#include "src/control/cli_control.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <thread>

#include "base/atomic_file.hpp"
#include "base/encoding.hpp"
#include "src/control/frame_intake.hpp"

namespace cli_control {

using cli_protocol::IoError;
using cli_protocol::IoResult;
using cli_protocol::Socket;

namespace {

constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);
constexpr const char* kNoDataDirectory = "no data directory for this user";

// A request read from a frame can take some 40 times the frame's memory (a frame of empty
// arrays, say). Large frames are therefore read whole, and into requests, one at a time until
// their token is proven, and a request with another token is let go of before the next is read;
// until its turn, a large frame's connection holds only its first bytes, and no place. All that
// strangers can make the endpoint hold is the first bytes of the frames of its places and of
// the line, and one large request. The frames of clients are small, and what any frame is
// answered stays the same.
LargeFrameTurns g_large_frames(kLargeFrameLine);

// Said once per run: every connection whose owner cannot be told is served.
std::atomic<bool> g_owner_unknown_said{false};

// One diagnostic line on standard error, written in one call so lines of threads do not mix.
void diagnostic(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Accept failures that mean the process is short of descriptors or memory: retrying at once
// would only spin.
bool is_resource_error(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// The folder must be a real folder of ours: the file in it carries the endpoint's credential.
base::Status ensure_handshake_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return base::fail(ec.message() + " (os error " + std::to_string(ec.value()) + ")", ec.value());
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::fail(base::os_error_text(errno), errno);
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return base::fail(base::os_error_text(errno), errno);
  if (!S_ISDIR(st.st_mode)) return base::fail(dir.string() + " is not a folder");
  if (st.st_uid != ::geteuid()) return base::fail(dir.string() + " is not owned by the current user");
  return {};
}

}  // namespace

// ---- Reply channel -------------------------------------------------------------------------

std::pair<ReplySender, ReplyReceiver> reply_channel() {
  auto slot = std::make_shared<detail::ReplySlot>();
  ReplySender sender;
  ReplyReceiver receiver;
  sender.slot_ = slot;
  receiver.slot_ = std::move(slot);
  return {std::move(sender), std::move(receiver)};
}

ReplySender& ReplySender::operator=(ReplySender&& other) noexcept {
  if (this != &other) {
    drop();
    slot_ = std::move(other.slot_);
  }
  return *this;
}

bool ReplySender::send(Response response) {
  if (!slot_) return false;
  auto slot = std::move(slot_);
  std::lock_guard<std::mutex> hold(slot->mutex);
  slot->sender_gone = true;
  if (slot->receiver_gone) return false;
  slot->value = std::move(response);
  slot->ready.notify_all();
  return true;
}

void ReplySender::drop() {
  if (!slot_) return;
  auto slot = std::move(slot_);
  std::lock_guard<std::mutex> hold(slot->mutex);
  slot->sender_gone = true;
  slot->ready.notify_all();
}

ReplyReceiver::~ReplyReceiver() {
  if (!slot_) return;
  std::lock_guard<std::mutex> hold(slot_->mutex);
  slot_->receiver_gone = true;
}

std::optional<Response> ReplyReceiver::wait_for(std::chrono::milliseconds limit) {
  if (!slot_) return std::nullopt;
  std::unique_lock<std::mutex> hold(slot_->mutex);
  slot_->ready.wait_for(hold, limit, [&] { return slot_->value.has_value() || slot_->sender_gone; });
  if (!slot_->value) return std::nullopt;
  std::optional<Response> out = std::move(slot_->value);
  slot_->value.reset();
  return out;
}

// ---- State ---------------------------------------------------------------------------------

std::uint64_t unix_millis(std::chrono::system_clock::time_point when) {
  auto since = when.time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::uint64_t now_millis() { return unix_millis(std::chrono::system_clock::now()); }

void RendererStatus::record_known_status(Json status, std::uint64_t now_ms) {
  last_known_status = std::move(status);
  last_known_at = now_ms;
}

void RendererStatus::record_known_status(Json status) { record_known_status(std::move(status), now_millis()); }

std::uint64_t DeclarationSignal::count() {
  std::lock_guard<std::mutex> hold(mutex_);
  return count_;
}

void DeclarationSignal::announce() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    ++count_;
  }
  changed_.notify_all();
}

void DeclarationSignal::wait_past(std::uint64_t seen, std::chrono::steady_clock::duration limit) {
  std::unique_lock<std::mutex> hold(mutex_);
  changed_.wait_for(hold, limit, [&] { return count_ != seen; });
}

// ---- Endpoint ------------------------------------------------------------------------------

IoResult<BoundListener> bind_control_listener() {
  Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return std::unexpected(cli_protocol::io_error_from_errno(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(listener.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.fd(), SOMAXCONN) != 0) {
    return std::unexpected(cli_protocol::io_error_from_errno(errno));
  }
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    return std::unexpected(cli_protocol::io_error_from_errno(errno));
  }
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &bound.sin_addr, text, sizeof text);
  return BoundListener{std::move(listener), std::string(text) + ":" + std::to_string(ntohs(bound.sin_port))};
}

base::Status publish_control_handshake(const CliControlState& state) {
  auto dir = cli_protocol::handshake_dir();
  if (!dir) return base::fail(kNoDataDirectory);
  cli_protocol::Handshake handshake;
  handshake.version = cli_protocol::CONTROL_PROTOCOL_VERSION;
  handshake.socket = state.socket.value_or("");
  handshake.token = state.token;
  handshake.pid = static_cast<std::uint32_t>(::getpid());
  const std::string text = cli_protocol::handshake_text(handshake);
  if (auto st = ensure_handshake_dir(*dir); !st) return st;
  base::AtomicWriteOptions options;
  options.mode = 0600;
  return base::atomic_write_file(*dir / cli_protocol::HANDSHAKE_FILE_NAME, text, options);
}

void remove_control_handshake() {
  auto dir = cli_protocol::handshake_dir();
  if (!dir) return;
  std::error_code ignored;
  std::filesystem::remove(*dir / cli_protocol::HANDSHAKE_FILE_NAME, ignored);
}

std::shared_ptr<CliControlState> start_cli_control(std::shared_ptr<ControlHost> host, EndpointLimits limits) {
  auto bound = bind_control_listener();
  if (!bound) diagnostic("cli-control: not listening (" + bound.error().text + ")");

  auto secret = base::random_bytes(32);
  if (!secret) {
    diagnostic("cli-control: could not make a token (" + secret.error().message + ")");
    return nullptr;
  }
  std::optional<std::string> socket_text;
  if (bound) socket_text = bound->socket_text;
  auto state = std::make_shared<CliControlState>(base::hex_lower(*secret), socket_text);
  if (!bound) return state;

  try {
    std::thread(accept_control_connections, ControlApp{host, state}, std::move(bound->listener), limits).detach();
  } catch (const std::system_error& ex) {
    diagnostic(std::string("cli-control: could not start the accept thread (") + ex.what() + ")");
    return state;
  }
  state->listening.store(true);

  if (auto published = publish_control_handshake(*state); !published) {
    diagnostic("cli-control: could not publish the control handshake (" + published.error().message + ")");
  }
  return state;
}

void ConnectionPlaces::take() {
  std::unique_lock<std::mutex> hold(mutex_);
  freed_.wait(hold, [&] { return free_ > 0; });
  --free_;
}

void ConnectionPlaces::give_back() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    ++free_;
  }
  freed_.notify_one();
}

std::size_t ConnectionPlaces::free_places() {
  std::lock_guard<std::mutex> hold(mutex_);
  return free_;
}

ConnectionPlace::ConnectionPlace(std::shared_ptr<ConnectionPlaces> places) : places_(std::move(places)) {
  places_->take();
}

ConnectionPlace& ConnectionPlace::operator=(ConnectionPlace&& other) noexcept {
  if (this != &other) {
    release();
    places_ = std::move(other.places_);
  }
  return *this;
}

void ConnectionPlace::release() {
  if (auto places = std::move(places_)) places->give_back();
}

LargeFrameTurns::Turn& LargeFrameTurns::Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    end();
    turns_ = std::exchange(other.turns_, nullptr);
  }
  return *this;
}

void LargeFrameTurns::Turn::end() {
  LargeFrameTurns* turns = std::exchange(turns_, nullptr);
  if (turns == nullptr) return;
  {
    std::lock_guard<std::mutex> hold(turns->mutex_);
    turns->taken_ = false;
  }
  turns->changed_.notify_all();
}

LargeFrameTurns::Turn LargeFrameTurns::wait_for_turn(ConnectionPlace& place, std::chrono::steady_clock::time_point due) {
  std::unique_lock<std::mutex> hold(mutex_);
  if (!changed_.wait_until(hold, due, [&] { return waiting_ < line_; })) return Turn();
  ++waiting_;
  hold.unlock();
  place.release();
  hold.lock();
  const bool mine = changed_.wait_until(hold, due, [&] { return !taken_; });
  --waiting_;
  if (mine) taken_ = true;
  hold.unlock();
  // Room in the line.
  changed_.notify_all();
  return mine ? Turn(this) : Turn();
}

Admission admission(const std::expected<uid_t, peer_owner::OwnerUnknown>& owner, uid_t ours) {
  if (owner) return *owner == ours ? Admission::Serve : Admission::Close;
  return owner.error().why == peer_owner::OwnerUnknown::Why::PeerGone ? Admission::Close : Admission::Serve;
}

std::chrono::steady_clock::time_point arrival_of(const Socket& connection, std::chrono::steady_clock::time_point accepted) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(connection.fd(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
      size < offsetof(tcp_info, tcpi_last_data_recv) + sizeof info.tcpi_last_data_recv) {
    return accepted;
  }
  return accepted - std::chrono::milliseconds(info.tcpi_last_data_recv);
}

void accept_control_connections(ControlApp app, Socket listener, EndpointLimits limits) {
  auto places = std::make_shared<ConnectionPlaces>(kUnprovenConnectionLimit);
  const uid_t ours = ::geteuid();
  for (;;) {
    // While every place is taken, new connections wait in the listener's queue. Only our own
    // connections keep a place: another user's gives it back at once.
    ConnectionPlace place(places);
    int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      diagnostic("cli-control: accept failed (" + base::os_error_text(err) + ")");
      if (is_resource_error(err)) std::this_thread::sleep_for(kAcceptBackoff);
      continue;
    }
    Socket connection(fd);
    const auto accepted = std::chrono::steady_clock::now();
    const auto owner = peer_owner::peer_owner(fd);
    if (admission(owner, ours) == Admission::Close) continue;  // closed with its handle, unread
    if (!owner && !g_owner_unknown_said.exchange(true)) {
      diagnostic("cli-control: cannot tell which user a connection comes from (" + owner.error().text +
                 "); such connections are served");
    }
    auto timeouts = connection.set_read_timeout(kReceiveTimeout);
    if (timeouts) timeouts = connection.set_write_timeout(kReceiveTimeout);
    if (!timeouts) {
      connection.close();
      diagnostic("cli-control: accept failed (" + timeouts.error().text + ")");
      continue;
    }
    ConnectionStart start{std::move(place), arrival_of(connection, accepted), limits.first_bytes};
    try {
      std::thread(serve_control_connection, app, std::move(connection), std::move(start)).detach();
    } catch (const std::system_error& ex) {
      // The connection closes with its handle; the endpoint keeps listening.
      diagnostic(std::string("cli-control: could not start a connection thread (") + ex.what() + ")");
    }
  }
}

void serve_control_connection(ControlApp app, Socket connection, ConnectionStart start) {
  auto reader = connection.duplicate();
  if (!reader) {
    diagnostic("cli-control: could not read connection (" + reader.error().text + ")");
    return;
  }
  // The first bytes are due soon after the connection came, the whole frame within the receive
  // timeout, so a sender that trickles its bytes cannot keep a place for longer than one that
  // sends nothing.
  const auto whole_due = start.arrived + kReceiveTimeout;
  const auto first_due = std::min(start.arrived + start.first_bytes, whole_due);
  FrameIntake intake(std::move(*reader));
  LargeFrameTurns::Turn turn;
  auto complete = intake.take(kLargeFrame, first_due);
  if (complete && intake.held() >= kLargeFrame) {
    turn = g_large_frames.wait_for_turn(start.place, whole_due);
    if (turn) {
      complete = intake.take(cli_protocol::FRAME_READ_LIMIT, whole_due);
    } else {
      complete = std::unexpected(cli_protocol::io_error_from_errno(EAGAIN));
    }
  }

  Response response;
  cli_protocol::IoResult<std::string> text = std::unexpected(cli_protocol::IoError{});
  if (complete) {
    text = std::move(intake).text();
  } else {
    text = std::unexpected(std::move(complete.error()));
  }
  if (!text) {
    response = cli_protocol::error_response(cli_protocol::codes::kBadRequest, text.error().text);
  } else {
    auto request = cli_protocol::read_request(*text);
    std::string().swap(*text);
    if (!request) {
      response = cli_protocol::error_response(cli_protocol::codes::kBadRequest, request.error().message);
    } else {
      // A proven request may wait for its window up to its deadline; it does so without a place.
      if (token_matches(*app.state, request->token)) {
        start.place.release();
        turn.end();
      }
      // A request with another token is refused at once, and let go of before the next is read.
      auto handled = handle_control_request(app, std::move(*request), start.arrived);
      if (!handled) {
        // No answer: the connection closes without a response frame.
        diagnostic(std::string("cli-control: lock poisoned (") + handled.error().lock_name + ")");
        return;
      }
      response = std::move(*handled);
    }
  }
  // The next large frame's turn does not wait for this answer to be written.
  turn.end();
  auto written = cli_protocol::write_frame(std::move(connection), response,
                                           cli_protocol::AfterWrite::ShutdownAndDrain);
  if (!written) diagnostic("cli-control: could not answer connection (" + written.error().text + ")");
}

}  // namespace cli_control
