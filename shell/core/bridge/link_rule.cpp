#include "core/bridge/link_rule.hpp"

#include <array>

namespace corvane {
namespace {

bool is_word_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8.
bool starts_with_line_terminator(std::string_view text) {
  if (text.empty()) return false;
  if (text[0] == '\n' || text[0] == '\r') return true;
  return text.size() >= 3 && text[0] == '\xE2' && text[1] == '\x80' && (text[2] == '\xA8' || text[2] == '\xA9');
}

}  // namespace

bool link_rule_admits(std::string_view url) {
  static constexpr std::array<std::string_view, 4> kPrefixes = {"mailto:", "tel:", "http://", "https://"};
  for (const std::string_view prefix : kPrefixes) {
    if (!url.starts_with(prefix)) continue;
    const std::string_view rest = url.substr(prefix.size());
    // \w+ may stop after its first character, so ".+" only needs the next character
    // to exist and not be a line terminator.
    if (rest.size() >= 2 && is_word_character(rest[0]) && !starts_with_line_terminator(rest.substr(1))) return true;
  }
  return false;
}

}  // namespace corvane
