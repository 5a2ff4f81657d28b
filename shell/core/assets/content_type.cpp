/*
 * Chooses a content type from the leading bytes of a body, then from the path. content_type_for
 * tries sniff_signature, which compares fixed signatures before HTML tags; an empty result passes
 * the choice to content_type_by_extension, whose fallback is text/html. Paths ending in ".svg"
 * skip the sniffing.
 */
#include "core/assets/content_type.hpp"

#include <array>
#include <cctype>
#include <utility>

namespace corvane {
namespace {

// substr clamps to the available bytes, so a body shorter than the signature compares unequal.
bool starts_with_bytes(std::string_view bytes, std::string_view magic) {
  return bytes.substr(0, magic.size()) == magic;
}

bool is_html_whitespace(unsigned char c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }

// Only the bytes are folded to upper case, so a pattern containing lower-case letters would never
// match.
bool iequals_prefix(std::string_view bytes, std::string_view upper_pattern) {
  if (bytes.size() < upper_pattern.size()) return false;
  for (std::size_t i = 0; i < upper_pattern.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(bytes[i])) != upper_pattern[i]) return false;
  }
  return true;
}

// The HTML patterns of the MIME sniffing standard: each tag must be followed by a
// space or ">" so that "<bold" is not "<b".
bool looks_like_html(std::string_view bytes) {
  std::size_t start = 0;
  while (start < bytes.size() && is_html_whitespace(static_cast<unsigned char>(bytes[start]))) ++start;
  const std::string_view rest = bytes.substr(start);
  static constexpr std::array<std::string_view, 17> kTagPatterns = {
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
  for (const auto pattern : kTagPatterns) {
    if (!iequals_prefix(rest, pattern)) continue;
    if (pattern == "<!--") return true;
    // A failed terminator moves on to the next pattern instead of ending the search: "<br>" begins
    // with "<B" but is only accepted later, by "<BR".
    if (rest.size() == pattern.size()) continue;
    const char terminator = rest[pattern.size()];
    if (terminator == ' ' || terminator == '>') return true;
  }
  return false;
}

}  // namespace

std::string_view sniff_signature(std::string_view bytes) {
  // Signatures holding a zero byte need an explicit length. Built from a plain literal, "\0asm"
  // would be an empty view, which matches every body.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kMagic = {{
      {std::string_view("\x89PNG\r\n\x1A\n", 8), "image/png"},
      {std::string_view("\0asm", 4), "application/wasm"},
      {std::string_view("\xFF\xD8\xFF", 3), "image/jpeg"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"%PDF-", "application/pdf"},
      {std::string_view("PK\x03\x04", 4), "application/zip"},
      {std::string_view("\x1F\x8B\x08", 3), "application/gzip"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
  }};
  for (const auto& [magic, type] : kMagic) {
    if (starts_with_bytes(bytes, magic)) return type;
  }
  // Bytes 4 to 7 of a RIFF file hold its size, so they are skipped and the format name is read at
  // offset 8.
  if (bytes.size() >= 12 && starts_with_bytes(bytes, "RIFF") && bytes.substr(8, 4) == "WEBP") return "image/webp";
  if (bytes.size() >= 4 && starts_with_bytes(bytes, std::string_view("\0\0\1\0", 4))) return "image/vnd.microsoft.icon";
  if (looks_like_html(bytes)) return "text/html";
  return {};
}

std::string_view content_type_by_extension(std::string_view path) {
  const auto dot = path.rfind('.');
  // Without a dot the whole path is compared, so "css" gives text/css. The comparison is
  // case-sensitive: "/a.CSS" falls through to text/html.
  const std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kByExtension = {{
      {"css", "text/css"},
      {"html", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"svg", "image/svg+xml"},
      {"txt", "text/plain"},
      {"ico", "image/vnd.microsoft.icon"},
      {"wasm", "application/wasm"},
  }};
  for (const auto& [extension, type] : kByExtension) {
    if (ext == extension) return type;
  }
  return "text/html";
}

std::string_view content_type_for(std::string_view requested_path, std::string_view bytes) {
  // An SVG that opens with "<!--" would be sniffed as text/html, so for this suffix the path
  // decides.
  const bool is_svg = requested_path.size() >= 4 && requested_path.substr(requested_path.size() - 4) == ".svg";
  if (!is_svg) {
    const auto sniffed = sniff_signature(bytes);
    if (!sniffed.empty() && sniffed != "text/plain") return sniffed;
  }
  return content_type_by_extension(requested_path);
}

}  // namespace corvane
