#pragma once
// The request frame of one control connection, taken in steps: first as much of it as the
// connection may bring while it holds a place, then, for a large frame, the rest once its turn
// has come. Taken whole, a frame is exactly what cli_protocol::read_frame_text takes: the bytes
// up to and including the first line feed, or to the end of the stream, never more than
// FRAME_READ_LIMIT bytes from the connection in all; and it fails as that does.

#include <chrono>
#include <cstddef>
#include <string>

#include "src/cli_protocol/cli_protocol.hpp"

namespace cli_control {

class FrameIntake {
 public:
  explicit FrameIntake(cli_protocol::Socket handle) : handle_(std::move(handle)) {}

  // Takes bytes until the frame is complete, or until at least `enough` bytes of it are held.
  // True when the frame is complete: its line feed came, the stream ended, or the read limit
  // was reached. Bytes that have already arrived are taken whenever this is called; waiting
  // for more past `due` fails as a read that timed out does. A failed read fails with its kind
  // kept, and nothing is read after a failure.
  cli_protocol::IoResult<bool> take(std::size_t enough, std::chrono::steady_clock::time_point due);

  // The text of the complete frame, checked as read_frame_text checks it (UTF-8; not empty).
  // Closes the handle.
  cli_protocol::IoResult<std::string> text() &&;

  // How many bytes of the frame are held.
  std::size_t held() const { return collected_.size(); }

 private:
  cli_protocol::Socket handle_;
  std::string collected_;
  std::size_t taken_ = 0;
  bool complete_ = false;
  bool failed_ = false;
};

}  // namespace cli_control
