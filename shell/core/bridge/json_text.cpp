/*
 * Writes a JSON string by copying stretches of plain bytes whole and stopping only at those that
 * need an escape.
 */
#include "core/bridge/json_text.hpp"

#include <array>

namespace corvane {
namespace {

void append_escape(std::string& out, unsigned char byte) {
  switch (byte) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
  }
  static constexpr std::array<char, 16> kHex = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  out += "\\u00";
  out += kHex[byte >> 4U];
  out += kHex[byte & 0xFU];
}

// Unsigned, so the bytes of multibyte characters compare as 0x80 and up and are copied unchanged.
bool needs_escape(unsigned char byte) { return byte < 0x20 || byte == '"' || byte == '\\'; }

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (!needs_escape(byte)) continue;
    out.append(text, run_start, i - run_start);
    append_escape(out, byte);
    run_start = i + 1;
  }
  // For a"b the loop has written a\" and left run_start at 2; this adds the b.
  out.append(text, run_start, text.size() - run_start);
  out += '"';
}

}  // namespace corvane
