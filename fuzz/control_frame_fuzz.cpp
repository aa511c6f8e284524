// The control protocol's record readers on arbitrary frames: each answers a record or an
// error, never crashes, and a record that was read writes out to a frame that reads back the
// same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/cli_protocol/cli_protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto request = cli_protocol::read_request(text)) {
    const std::string written = cli_protocol::write_request(*request);
    auto again = cli_protocol::read_request(written);
    if (!again || cli_protocol::write_request(*again) != written) std::abort();
  }
  if (auto response = cli_protocol::read_response(text)) {
    const std::string written = cli_protocol::write_response(*response);
    auto again = cli_protocol::read_response(written);
    if (!again || cli_protocol::write_response(*again) != written) std::abort();
  }
  (void)cli_protocol::parse_handshake_text(text, cli_protocol::HandshakeWording::CommandLine);
  return 0;
}
