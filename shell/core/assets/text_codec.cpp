#include "core/assets/text_codec.hpp"

#include <cstdint>
#include <cstring>

namespace corvane {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

enum class Utf8Read { character, invalid, cut_off };

// Reads the UTF-8 sequence that starts at `i` and sets `end` past it: past the whole character,
// past the maximal subpart of an invalid one (at least its first byte), or at the end of `bytes`
// for a valid start that `bytes` cut off.
Utf8Read read_utf8_sequence(std::string_view bytes, std::size_t i, std::size_t& end) {
  const auto byte_at = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
  const std::uint8_t lead = byte_at(i);
  end = i + 1;
  if (lead < 0x80) return Utf8Read::character;
  std::size_t needed = 0;
  std::uint8_t lower = 0x80;
  std::uint8_t upper = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    if (lead == 0xE0) lower = 0xA0;
    if (lead == 0xED) upper = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    if (lead == 0xF0) lower = 0x90;
    if (lead == 0xF4) upper = 0x8F;
  } else {
    return Utf8Read::invalid;
  }
  for (std::size_t k = 0; k < needed; ++k, ++end) {
    if (end >= bytes.size()) return Utf8Read::cut_off;
    const std::uint8_t lo = (k == 0) ? lower : 0x80;
    const std::uint8_t hi = (k == 0) ? upper : 0xBF;
    if (byte_at(end) < lo || byte_at(end) > hi) return Utf8Read::invalid;
  }
  return Utf8Read::character;
}

// Past the run of ASCII at `i`, eight bytes at a time: bodies are mostly ASCII.
std::size_t skip_ascii_words(std::string_view bytes, std::size_t i) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  while (i + sizeof(std::uint64_t) <= bytes.size()) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data() + i, sizeof word);
    if ((word & kHighBits) != 0) break;
    i += sizeof word;
  }
  return i;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Follows the WHATWG/Unicode "maximal subpart" rule, as browsers do.
std::string utf8_sanitize(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t end = 0;
    if (read_utf8_sequence(bytes, i, end) == Utf8Read::character) {
      out.append(bytes.substr(i, end - i));
    } else {
      out.append(kReplacement);
    }
    i = end;
  }
  return out;
}

std::optional<std::size_t> utf8_whole_characters(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    i = skip_ascii_words(bytes, i);
    if (i == bytes.size()) break;
    std::size_t end = 0;
    switch (read_utf8_sequence(bytes, i, end)) {
      case Utf8Read::character: i = end; break;
      case Utf8Read::cut_off: return i;
      case Utf8Read::invalid: return std::nullopt;
    }
  }
  return bytes.size();
}

}  // namespace corvane
