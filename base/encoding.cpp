/*
 * Turns raw bytes into lower-case hex or padded Base64, reads Base64 back under strict rules, and
 * wraps SHA-256 and the kernel's random source. Encoding and hashing return plain values, while
 * decoding and random bytes return a Result or Status to be tested before the data is used.
 * sha256_hex chains sha256 into hex_lower, and random_bytes allocates the buffer that fill_random
 * fills.
 */
#include "base/encoding.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>

#include <openssl/evp.h>

namespace base {

namespace {
constexpr char kHex[] = "0123456789abcdef";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kB64: gives the index 0 to 63, or -1 for any other character. That includes '=', so
// the decoder handles padding before calling this. For example 'm' gives 12 + 26 = 38.
int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out.push_back(kB64[(n >> 18) & 63]);
    out.push_back(kB64[(n >> 12) & 63]);
    out.push_back(kB64[(n >> 6) & 63]);
    out.push_back(kB64[n & 63]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // One byte fills the top 8 of 24 bits, so two characters carry it: "f" (0x66) gives 25 and 32,
    // hence "Zg==".
    std::uint32_t n = bytes[i] << 16;
    out.push_back(kB64[(n >> 18) & 63]);
    out.push_back(kB64[(n >> 12) & 63]);
    out.append("==");
  } else if (rest == 2) {
    std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out.push_back(kB64[(n >> 18) & 63]);
    out.push_back(kB64[(n >> 12) & 63]);
    out.push_back(kB64[(n >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

Result<Bytes> base64_decode_strict(std::string_view text) {
  if (text.size() % 4 != 0) {
    return fail("invalid Base64 length");
  }
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    std::array<int, 4> v{};
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      if (c == '=') {
        // Padding only at the end of the last group, and at most two characters.
        if (!last || j < 2) {
          return fail("invalid Base64 padding");
        }
        ++pad;
        v[j] = 0;
        continue;
      }
      // Once a '=' was seen, only another '=' may follow in the group.
      if (pad > 0) {
        return fail("invalid Base64 padding");
      }
      v[j] = b64_value(c);
      if (v[j] < 0) {
        return fail("invalid Base64 character");
      }
    }
    std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    // With two pads only the top 8 bits are data. "Zh==" leaves 0x1000 in the low 16 bits and is
    // refused; otherwise it would decode to the same byte as "Zg==".
    if (pad == 2 && (n & 0xffff) != 0) {
      return fail("invalid Base64 trailing bits");
    }
    if (pad == 1 && (n & 0xff) != 0) {
      return fail("invalid Base64 trailing bits");
    }
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(n & 0xff));
  }
  return out;
}

Bytes sha256(std::span<const std::uint8_t> bytes) {
  Bytes out(32);
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr);
  out.resize(len);
  return out;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return hex_lower(sha256(bytes)); }

Status fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom may deliver fewer bytes than asked, so each round continues behind those already
    // written.
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno("random bytes unavailable");
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<Bytes> random_bytes(std::size_t count) {
  Bytes out(count);
  if (auto st = fill_random(out); !st) {
    return std::unexpected(st.error());
  }
  return out;
}

}  // namespace base
