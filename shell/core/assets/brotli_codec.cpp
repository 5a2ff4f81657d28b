/*
 * Compresses in one call but decompresses in a loop, because the decompressed size is not known
 * beforehand. A failed compression throws, while a failed decompression returns nothing.
 */
#include "core/assets/brotli_codec.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <memory>
#include <stdexcept>

namespace corvane {

std::string brotli_compress(std::string_view data, int quality) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
  // The bound is 0 when it does not fit in size_t, so a buffer a little larger than the input is
  // used instead.
  if (out.empty()) out.resize(data.size() + 1024);
  std::size_t out_size = out.size();
  const bool ok = BrotliEncoderCompress(quality, kAssetBrotliWindowBits, BROTLI_MODE_GENERIC, data.size(),
                                        reinterpret_cast<const std::uint8_t*>(data.data()), &out_size,
                                        reinterpret_cast<std::uint8_t*>(out.data()));
  if (!ok) throw std::runtime_error("brotli compression failed");
  out.resize(out_size);
  return out;
}

std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> stream, std::size_t size_hint) {
  struct DecoderDeleter {
    void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
  };
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;

  // The buffer must not start empty: it grows by doubling, and zero doubled stays zero.
  std::string out(size_hint > 0 ? size_hint : 64, '\0');
  std::size_t available_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  std::size_t written = 0;
  for (;;) {
    std::size_t available_out = out.size() - written;
    // Recomputed on each pass because resize may move the buffer. With a hint of 100 and 250 bytes
    // of output, it grows 100, 200, 400 and is then cut to 250.
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data() + written);
    const auto result =
        BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    written = out.size() - available_out;
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (available_in != 0) return std::nullopt;  // trailing garbage: not one complete stream
        out.resize(written);
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: out.resize(out.size() * 2); break;
      // The whole stream was offered on the first call, so a request for more input means its end
      // is missing.
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // truncated
      case BROTLI_DECODER_RESULT_ERROR:
      default: return std::nullopt;
    }
  }
}

}  // namespace corvane
