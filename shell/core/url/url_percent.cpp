/*
 * Classifies single bytes and uses that to turn text into its "%XX" form and back. The encoder
 * asks in_encode_set about each byte, which builds the wider sets out of the narrower helper
 * predicates, while the decoder relies on hex_value to tell a real escape from a stray "%". The
 * functions keep no state between calls.
 */
#include "core/url/url_percent.hpp"

namespace corvane::url {
namespace {

bool in_fragment_set(unsigned char b) { return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`'; }
bool in_query_set(unsigned char b) { return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>'; }
bool in_path_extra(unsigned char b) { return b == '?' || b == '`' || b == '{' || b == '}'; }
bool in_userinfo_extra(unsigned char b) {
  switch (b) {
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}

// Returns -1 for a character that is not a hex digit; percent_decode and is_ascii_hex_digit both
// depend on that sign.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool in_encode_set(unsigned char b, EncodeSet set) {
  // Controls, DEL and non-ASCII bytes are settled here for every set, so the helpers below only
  // have to tell printable ASCII apart.
  if (b < 0x20 || b > 0x7E) return true;
  switch (set) {
    case EncodeSet::c0_control: return false;
    case EncodeSet::fragment: return in_fragment_set(b);
    case EncodeSet::query: return in_query_set(b);
    case EncodeSet::special_query: return in_query_set(b) || b == '\'';
    case EncodeSet::path: return in_query_set(b) || in_path_extra(b);
    case EncodeSet::userinfo: return in_query_set(b) || in_path_extra(b) || in_userinfo_extra(b);
  }
  return true;
}

std::string percent_encode(std::string_view input, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(input.size());
  for (const char c : input) {
    // A plain char may be signed: without the cast, byte 0xC3 could become a negative index into
    // kHex instead of giving "%C3".
    const auto b = static_cast<unsigned char>(c);
    if (in_encode_set(b, set)) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    // Both digits must lie inside the input, so a trailing "%4" is copied as it is. Output is not
    // scanned again: "%2541" gives "%41", not "A".
    if (input[i] == '%' && i + 2 < input.size()) {
      const int high = hex_value(input[i + 1]);
      const int low = hex_value(input[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += input[i];
  }
  return out;
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex_digit(char c) { return hex_value(c) >= 0; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowercase(std::string_view input) {
  std::string out(input);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

}  // namespace corvane::url
