#pragma once
// Byte encodings shared by all three programs: lower-case hex, strict Base64, SHA-256 hex and
// random bytes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace base {

using Bytes = std::vector<std::uint8_t>;

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Two lower-case hexadecimal digits per byte, high half first.
std::string hex_lower(std::span<const std::uint8_t> bytes);
inline std::string hex_lower(std::string_view bytes) { return hex_lower(as_bytes(bytes)); }

// Standard alphabet with padding (RFC 4648 section 4).
std::string base64_encode(std::span<const std::uint8_t> bytes);
inline std::string base64_encode(std::string_view bytes) { return base64_encode(as_bytes(bytes)); }
// Strict decoding: standard alphabet only, no white space, length a multiple of four, exact
// padding, and the unused bits of the last group zero.
Result<Bytes> base64_decode_strict(std::string_view text);

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
inline std::string sha256_hex(std::string_view bytes) { return sha256_hex(as_bytes(bytes)); }
// SHA-256 of the bytes as 32 raw bytes.
Bytes sha256(std::span<const std::uint8_t> bytes);

// Bytes from the kernel's random source (getrandom).
Status fill_random(std::span<std::uint8_t> out);
Result<Bytes> random_bytes(std::size_t count);

}  // namespace base
