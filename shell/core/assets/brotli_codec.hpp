#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane {

// Window size of every stream in the asset table.
inline constexpr int kAssetBrotliWindowBits = 22;

std::string brotli_compress(std::string_view data, int quality = 11);

// Decompresses one complete stream. The output buffer starts at `size_hint`
// bytes and grows as needed. Returns nothing for a damaged or truncated stream.
std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> stream, std::size_t size_hint);

}  // namespace corvane
