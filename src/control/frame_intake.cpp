/*
 * Gathers one line-feed-terminated frame from a socket in resumable steps, each bounded by a byte
 * goal and a deadline. The loop checks whether to stop, polls, then receives; progress stays in
 * the object, so a later call carries on from there. A failed read is remembered and refuses later
 * calls, while the final step closes the socket before checking the text.
 */
#include "src/control/frame_intake.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "base/utf8.hpp"

namespace cli_control {

using cli_protocol::FRAME_READ_LIMIT;
using cli_protocol::IoError;
using cli_protocol::IoErrorKind;
using cli_protocol::IoResult;
using cli_protocol::READ_BUFFER_SIZE;

IoResult<bool> FrameIntake::take(std::size_t enough, std::chrono::steady_clock::time_point due) {
  if (failed_) return std::unexpected(IoError{IoErrorKind::Other, "the frame could not be read", 0});
  char buf[READ_BUFFER_SIZE];
  for (;;) {
    // The read limit ends the frame as its line feed does.
    if (taken_ >= FRAME_READ_LIMIT) complete_ = true;
    if (complete_ || collected_.size() >= enough) break;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
    pollfd p{handle_.fd(), POLLIN, 0};
    // A deadline already past gives a wait of 0, which still picks up bytes that have arrived.
    // With 90 s left, this waits 60 s, then goes round again for the rest.
    const int ready = ::poll(&p, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      failed_ = true;
      return std::unexpected(cli_protocol::io_error_from_errno(errno));
    }
    if (ready == 0) {
      if (left.count() > 0) continue;
      failed_ = true;
      return std::unexpected(cli_protocol::io_error_from_errno(EAGAIN));
    }
    // Capping the request keeps taken_ from ever passing the limit.
    const std::size_t want = std::min(sizeof buf, FRAME_READ_LIMIT - taken_);
    const ssize_t n = ::recv(handle_.fd(), buf, want, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      failed_ = true;
      return std::unexpected(cli_protocol::io_error_from_errno(errno));
    }
    if (n == 0) {
      complete_ = true;
      continue;
    }
    // Counts bytes after the line feed too, though those are dropped below.
    taken_ += static_cast<std::size_t>(n);
    std::string_view got(buf, static_cast<std::size_t>(n));
    if (auto lf = got.find('\n'); lf != std::string_view::npos) {
      got = got.substr(0, lf + 1);
      complete_ = true;
    }
    collected_.append(got);
  }
  return complete_;
}

IoResult<std::string> FrameIntake::text() && {
  handle_.close();
  if (!complete_) return std::unexpected(IoError{IoErrorKind::Other, "the frame is not complete", 0});
  // Checked only on the whole frame, since a read may split a character.
  if (!base::utf8_valid(collected_)) {
    return std::unexpected(IoError{IoErrorKind::InvalidData, "stream did not contain valid UTF-8", 0});
  }
  if (collected_.empty()) {
    return std::unexpected(IoError{IoErrorKind::UnexpectedEof, "connection closed before a frame arrived", 0});
  }
  return std::move(collected_);
}

}  // namespace cli_control
