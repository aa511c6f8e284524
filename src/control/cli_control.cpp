#include "src/control/cli_control.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "base/atomic_file.hpp"
#include "base/encoding.hpp"

namespace cli_control {

using cli_protocol::IoError;
using cli_protocol::IoResult;
using cli_protocol::Socket;

namespace {

constexpr auto kConnectionTimeout = std::chrono::seconds(16);
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);
constexpr const char* kNoDataDirectory = "no data directory for this user";

// A request read from a frame can take some 40 times the frame's memory (a frame of empty
// arrays, say). Large frames are therefore read into requests one at a time until their token
// is proven, and a request with another token is let go of before the next is read: all that
// strangers can make the endpoint hold is the frames of its places and one large request. The
// frames of clients are small, and what any frame is answered stays the same.
constexpr std::size_t kLargeFrame = 64 * 1024;
std::mutex g_reading_large_frame;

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

std::shared_ptr<CliControlState> start_cli_control(std::shared_ptr<ControlHost> host) {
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
    std::thread(accept_control_connections, ControlApp{host, state}, std::move(bound->listener)).detach();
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

void accept_control_connections(ControlApp app, Socket listener) {
  auto places = std::make_shared<ConnectionPlaces>(kUnprovenConnectionLimit);
  for (;;) {
    // While every place is taken, new connections wait in the listener's queue.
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
    auto timeouts = connection.set_read_timeout(kConnectionTimeout);
    if (timeouts) timeouts = connection.set_write_timeout(kConnectionTimeout);
    if (!timeouts) {
      connection.close();
      diagnostic("cli-control: accept failed (" + timeouts.error().text + ")");
      continue;
    }
    try {
      std::thread(serve_control_connection, app, std::move(connection), std::move(place)).detach();
    } catch (const std::system_error& ex) {
      // The connection closes with its handle; the endpoint keeps listening.
      diagnostic(std::string("cli-control: could not start a connection thread (") + ex.what() + ")");
    }
  }
}

void serve_control_connection(ControlApp app, Socket connection, ConnectionPlace place) {
  auto reader = connection.duplicate();
  if (!reader) {
    diagnostic("cli-control: could not read connection (" + reader.error().text + ")");
    return;
  }
  Response response;
  // The whole frame is due within the receive timeout, so a sender that trickles its bytes
  // cannot keep a place for longer than one that sends nothing.
  auto text = cli_protocol::read_frame_text(std::move(*reader), std::chrono::steady_clock::now() + kConnectionTimeout);
  if (!text) {
    response = cli_protocol::error_response(cli_protocol::codes::kBadRequest, text.error().text);
  } else {
    std::unique_lock<std::mutex> one_at_a_time(g_reading_large_frame, std::defer_lock);
    if (text->size() >= kLargeFrame) one_at_a_time.lock();
    auto request = cli_protocol::read_request(*text);
    std::string().swap(*text);
    if (!request) {
      response = cli_protocol::error_response(cli_protocol::codes::kBadRequest, request.error().message);
    } else {
      // A proven request may wait for its window up to its deadline; it does so without a place.
      if (token_matches(*app.state, request->token)) {
        place.release();
        if (one_at_a_time.owns_lock()) one_at_a_time.unlock();
      }
      // A request with another token is refused at once, and let go of before the next is read.
      auto handled = handle_control_request(app, std::move(*request));
      if (!handled) {
        // No answer: the connection closes without a response frame.
        diagnostic(std::string("cli-control: lock poisoned (") + handled.error().lock_name + ")");
        return;
      }
      response = std::move(*handled);
    }
  }
  auto written = cli_protocol::write_frame(std::move(connection), response,
                                           cli_protocol::AfterWrite::ShutdownAndDrain);
  if (!written) diagnostic("cli-control: could not answer connection (" + written.error().text + ")");
}

}  // namespace cli_control
