#pragma once
// One brotli stream per stored asset: compression at build time, decompression at run time.

#include <cstdint>
#include <span>

#include "base/encoding.hpp"
#include "base/error.hpp"

namespace config {

struct BrotliSettings {
  int quality = 11;  // 0 to 11
  int window_bits = 22;
};

base::Result<base::Bytes> brotli_compress(std::span<const std::uint8_t> input, BrotliSettings settings = {});

// Decompresses one whole stream. Fails when the stream reports an error, ends before the
// decoder reports its end, or has bytes after its end.
base::Result<base::Bytes> brotli_decompress(std::span<const std::uint8_t> stream);

}  // namespace config
