/*
 * Compresses and decompresses whole buffers with the brotli library. Compression is a single call
 * into a buffer of the largest possible size; decompression loops over a fixed chunk and succeeds
 * only if the stream ends exactly where the input does.
 */
#include "src/config/brotli_stream.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <memory>

namespace config {
namespace {

struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

}  // namespace

base::Result<base::Bytes> brotli_compress(std::span<const std::uint8_t> input, BrotliSettings settings) {
  base::Bytes out(BrotliEncoderMaxCompressedSize(input.size()));
  // The library returns 0 when the bound does not fit in size_t; a guess takes its place.
  if (out.empty()) out.resize(input.size() + 1024);
  // Goes in as the buffer's capacity and comes back as the number of bytes written.
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(settings.quality, settings.window_bits, BROTLI_MODE_GENERIC, input.size(),
                             input.data(), &size, out.data())) {
    return base::fail("brotli compression failed");
  }
  out.resize(size);
  return out;
}

base::Result<base::Bytes> brotli_decompress(std::span<const std::uint8_t> stream) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return base::fail("brotli decoder could not be created");
  base::Bytes out;
  const std::uint8_t* next_in = stream.data();
  std::size_t avail_in = stream.size();
  std::uint8_t chunk[65536];
  while (true) {
    std::uint8_t* next_out = chunk;
    std::size_t avail_out = sizeof chunk;
    BrotliDecoderResult r =
        BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // The decoder has moved next_out past what it wrote, so this appends just that part, before
    // the result is judged.
    out.insert(out.end(), chunk, next_out);
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (avail_in != 0) return base::fail("brotli stream is followed by extra bytes");
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        // The chunk is full, and the decoder state keeps its place. An output of 150000 bytes can
        // take three rounds: 65536, 65536 and 18928.
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // All input was handed over at the start, so a wish for more means a cut-off stream. Empty
        // input ends here too.
        return base::fail("brotli stream ends before its end");
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return base::fail(std::string("brotli stream is damaged: ") +
                          BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
    }
  }
}

}  // namespace config
