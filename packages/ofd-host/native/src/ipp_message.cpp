#include "packages/ofd-host/native/src/ipp_message.hpp"

#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace ofd {

namespace {

// Tags as they appear on the wire.
constexpr unsigned char kEndOfAttributes = 0x03;
constexpr unsigned char kFirstValueTag = 0x10;
constexpr unsigned char kInteger = 0x21;
constexpr unsigned char kBeginCollection = 0x34;
constexpr unsigned char kEndCollection = 0x37;
constexpr unsigned char kMemberName = 0x4A;
constexpr unsigned char kExtension = 0x7F;
// The header: version, operation or status, request id.
constexpr std::size_t kHeaderBytes = 8;
// The largest name or value IPP allows.
constexpr std::size_t kMaxLength = 32767;

ssize_t write_string(void* context, ipp_uchar_t* buffer, size_t bytes) {
  static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(buffer), bytes);
  return static_cast<ssize_t>(bytes);
}

struct MemorySource {
  std::string_view bytes;
  std::size_t at = 0;
};

// Gives the decoder what is left of the bytes, never more: it reads nothing beyond them.
ssize_t read_memory(void* context, ipp_uchar_t* buffer, size_t bytes) {
  auto* source = static_cast<MemorySource*>(context);
  const std::size_t n = std::min(bytes, source->bytes.size() - source->at);
  std::memcpy(buffer, source->bytes.data() + source->at, n);
  source->at += n;
  return static_cast<ssize_t>(n);
}

}  // namespace

std::string encode_ipp_message(ipp_t* message) {
  std::string out;
  ippSetState(message, IPP_STATE_IDLE);
  // Each call writes a part; memory never makes it wait.
  for (int step = 0; step < 1000; ++step) {
    const ipp_state_t state = ippWriteIO(&out, &write_string, 1, nullptr, message);
    if (state == IPP_STATE_DATA || state == IPP_STATE_ERROR) break;
  }
  return out;
}

base::Result<std::size_t> scan_ipp_message(std::string_view bytes) {
  if (bytes.size() < kHeaderBytes) return base::fail("The IPP answer is shorter than its header");
  std::size_t at = kHeaderBytes;
  int depth = 0;
  // Reads a two-byte length and skips that many bytes; false when they run past the end.
  auto length = [&](std::size_t& value) {
    if (bytes.size() - at < 2) return false;
    value = (std::size_t{static_cast<unsigned char>(bytes[at])} << 8) | static_cast<unsigned char>(bytes[at + 1]);
    at += 2;
    if (value > kMaxLength || bytes.size() - at < value) return false;
    at += value;
    return true;
  };
  while (at < bytes.size()) {
    const auto tag = static_cast<unsigned char>(bytes[at++]);
    if (tag == kExtension) return base::fail("The IPP answer uses an extended tag");
    if (tag == kEndOfAttributes) {
      if (depth != 0) return base::fail("The IPP answer ends inside a collection");
      return at;
    }
    if (tag < kFirstValueTag) {
      // A group starts; none starts within a collection, and none is numbered zero.
      if (depth != 0 || tag == 0) return base::fail("The IPP answer has a misplaced group");
      continue;
    }
    std::size_t name = 0, value = 0;
    if (!length(name) || !length(value)) return base::fail("The IPP answer has a length beyond its end");
    if (tag == kBeginCollection) {
      if (value != 0) return base::fail("The IPP answer has a collection with a value");
      if (++depth > kMaxIppNesting) return base::fail("The IPP answer nests collections too deeply");
    } else if (tag == kEndCollection) {
      // The decoder reads no name for this tag: only an empty one reads the same both ways.
      if (name != 0 || value != 0 || depth == 0) return base::fail("The IPP answer closes a collection it did not open");
      --depth;
    } else if (tag == kMemberName && name != 0) {
      return base::fail("The IPP answer names a collection member twice");
    }
  }
  return base::fail("The IPP answer has no end");
}

base::Result<IppPtr> decode_ipp_message(std::string_view bytes) {
  auto length = scan_ipp_message(bytes);
  if (!length) return std::unexpected(length.error());
  IppPtr message(ippNew());
  if (!message) return base::fail("Not enough memory for the IPP answer");
  MemorySource source{bytes.substr(0, *length)};
  for (int step = 0; step < 1000; ++step) {
    const ipp_state_t state = ippReadIO(&source, &read_memory, 1, nullptr, message.get());
    if (state == IPP_STATE_DATA) return message;
    if (state == IPP_STATE_ERROR) break;
  }
  return base::fail("The IPP answer cannot be read");
}

std::optional<int> job_id_so_far(std::string_view bytes) {
  if (bytes.size() < kHeaderBytes) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  // successful-ok, successful-ok-ignored-or-substituted-attributes, successful-ok-conflicting-attributes
  if (((byte(2) << 8) | byte(3)) > IPP_STATUS_OK_CONFLICTING) return std::nullopt;
  std::size_t at = kHeaderBytes;
  int depth = 0;
  // The next two-byte length and the bytes it counts; false when they have not all come.
  auto field = [&](std::string_view& out) {
    if (bytes.size() - at < 2) return false;
    const std::size_t n = (std::size_t{byte(at)} << 8) | byte(at + 1);
    at += 2;
    if (n > kMaxLength || bytes.size() - at < n) return false;
    out = bytes.substr(at, n);
    at += n;
    return true;
  };
  while (at < bytes.size()) {
    const auto tag = byte(at++);
    if (tag == kExtension || tag == kEndOfAttributes) return std::nullopt;
    if (tag < kFirstValueTag) {
      if (depth != 0 || tag == 0) return std::nullopt;
      continue;
    }
    std::string_view name, value;
    if (!field(name) || !field(value)) return std::nullopt;
    if (tag == kBeginCollection) {
      if (!value.empty() || ++depth > kMaxIppNesting) return std::nullopt;
    } else if (tag == kEndCollection) {
      if (!name.empty() || !value.empty() || depth == 0) return std::nullopt;
      --depth;
    } else if (tag == kMemberName && !name.empty()) {
      return std::nullopt;
    } else if (depth == 0 && tag == kInteger && name.size() == 6 && strncasecmp(name.data(), "job-id", 6) == 0) {
      if (value.size() != 4) return std::nullopt;
      const auto id = static_cast<std::int32_t>((std::uint32_t{static_cast<unsigned char>(value[0])} << 24) |
                                                (std::uint32_t{static_cast<unsigned char>(value[1])} << 16) |
                                                (std::uint32_t{static_cast<unsigned char>(value[2])} << 8) |
                                                static_cast<unsigned char>(value[3]));
      return id > 0 ? std::optional<int>(id) : std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace ofd
