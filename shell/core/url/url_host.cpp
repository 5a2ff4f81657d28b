/*
 * Turns the host text of a URL into one canonical spelling, or refuses it. parse_host picks the
 * route: bracketed text goes to the IPv6 parser, the host of a non-special scheme is only checked
 * and escaped, and a special host is decoded, lower-cased and checked before its last label
 * decides between IPv4 address and domain. IPv6 text fills an array of eight pieces, which the
 * embedded IPv4 reader also writes into and the serialiser prints. Failure travels up as an empty
 * optional or false, and no state outlives a call.
 */
#include "core/url/url_host.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include "core/url/url_percent.hpp"

namespace corvane::url {
namespace {

bool is_forbidden_host_byte(unsigned char b) {
  switch (b) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}

// Runs on text that is already percent-decoded, so a "%" found here is a literal one and is
// refused.
bool is_forbidden_domain_byte(unsigned char b) {
  return is_forbidden_host_byte(b) || b < 0x20 || b == '%' || b == 0x7F;
}

// Keeps empty parts: "1.2." gives "1", "2" and "". There is always at least one part, so callers
// may use back() unchecked. The parts are views into the input.
std::vector<std::string_view> split_on_dots(std::string_view input) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = input.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(input.substr(start));
      return parts;
    }
    parts.push_back(input.substr(start, dot - start));
    start = dot + 1;
  }
}

// One dotted part of an IPv4 address: decimal, octal with a leading 0, or hex with 0x.
// Values beyond 2^32 saturate, which every caller treats as out of range.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    // A bare "0x" leaves no digits and so counts as 0.
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  // Far above the largest limit, 2^32, yet small enough that one more digit (times 16, plus 15)
  // cannot overflow 64 bits.
  constexpr std::uint64_t kSaturated = std::uint64_t{1} << 40;
  std::uint64_t value = 0;
  for (const char c : input) {
    unsigned digit;
    if (is_ascii_digit(c)) {
      digit = static_cast<unsigned>(c - '0');
    } else if (radix == 16 && is_ascii_hex_digit(c)) {
      digit = static_cast<unsigned>(ascii_lower(c) - 'a' + 10);
    } else {
      return std::nullopt;
    }
    // Refuses 8 and 9 in an octal part, such as "08".
    if (digit >= radix) return std::nullopt;
    value = value * radix + digit;
    if (value > kSaturated) value = kSaturated;
  }
  return value;
}

bool ends_in_a_number(std::string_view domain) {
  auto parts = split_on_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    // One trailing dot is ignored, so "1.2.3.4." still counts as an address.
    parts.pop_back();
  }
  const auto last = parts.back();
  // An all-digit label counts even if it is no valid number: "a.09" is sent to parse_ipv4 and
  // refused there instead of passing as a domain.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view input) {
  auto parts = split_on_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t last_limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= last_limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& pieces) {
  // The first longest run of two or more zero pieces is written as "::".
  int best_start = -1;
  // Starting at 1 keeps a single zero piece from being shortened; the strict comparison below
  // keeps the first of equally long runs.
  int best_length = 1;
  for (int i = 0; i < 8;) {
    if (pieces[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      // After a non-zero piece its own ":" is already written, so one more completes the "::".
      out += (i == 0) ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    const std::uint16_t piece = pieces[static_cast<std::size_t>(i)];
    bool leading = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int nibble = (piece >> shift) & 0xF;
      // Skips leading zeros but always writes the last digit, so a zero piece prints as "0".
      if (leading && nibble == 0 && shift != 0) continue;
      leading = false;
      out += kHex[nibble];
    }
    if (i != 7) out += ':';
  }
  return out;
}

// The IPv4 tail of an address such as "::ffff:1.2.3.4", written into two pieces.
bool parse_embedded_ipv4(std::string_view input, std::array<std::uint16_t, 8>& pieces, int& index) {
  // The tail needs two free pieces, so it can start at piece 6 at the latest.
  if (index > 6) return false;
  int numbers_seen = 0;
  std::size_t p = 0;
  while (p < input.size()) {
    if (numbers_seen > 0) {
      if (input[p] != '.' || numbers_seen >= 4) return false;
      ++p;
    }
    if (p >= input.size() || !is_ascii_digit(input[p])) return false;
    int value = -1;
    while (p < input.size() && is_ascii_digit(input[p])) {
      const int digit = input[p] - '0';
      if (value == 0) return false;  // no leading zeros
      value = (value < 0) ? digit : value * 10 + digit;
      if (value > 255) return false;
      ++p;
    }
    auto& piece = pieces[static_cast<std::size_t>(index)];
    // Two numbers share a piece, high byte first: "1.2" becomes 0x0102. This relies on the piece
    // being zero beforehand.
    piece = static_cast<std::uint16_t>(piece * 0x100 + value);
    ++numbers_seen;
    if (numbers_seen == 2 || numbers_seen == 4) ++index;
  }
  return numbers_seen == 4;
}

}  // namespace

std::optional<std::string> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> pieces{};
  int index = 0;
  int compress = -1;
  std::size_t p = 0;
  if (!input.empty() && input[0] == ':') {
    if (input.size() < 2 || input[1] != ':') return std::nullopt;
    p = 2;
    // The "::" takes up at least one zero piece; compress remembers the index just after it, where
    // the later pieces are first stored.
    compress = ++index;
  }
  while (p < input.size()) {
    if (index == 8) return std::nullopt;
    if (input[p] == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++index;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && p < input.size() && is_ascii_hex_digit(input[p])) {
      const char c = ascii_lower(input[p]);
      value = value * 16 + static_cast<unsigned>(is_ascii_digit(c) ? c - '0' : c - 'a' + 10);
      ++p;
      ++length;
    }
    if (p < input.size() && input[p] == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex are read again as decimal, hence the step back by length. The
      // tail must end the address, so the loop stops after it.
      if (!parse_embedded_ipv4(input.substr(p - length), pieces, index)) return std::nullopt;
      break;
    }
    if (p < input.size() && input[p] == ':') {
      ++p;
      // A single ":" at the end is refused, while in "1::" the second colon is still there for the
      // next round.
      if (p >= input.size()) return std::nullopt;
    } else if (p < input.size()) {
      return std::nullopt;
    }
    pieces[static_cast<std::size_t>(index)] = static_cast<std::uint16_t>(value);
    ++index;
  }
  if (compress != -1) {
    // Moves the pieces read after "::" to the end, last one first. For "1::2", compress is 2 and
    // index 3, so one swap takes the 2 from piece 2 to piece 7 and leaves zeros between.
    int swaps = index - compress;
    index = 7;
    while (index != 0 && swaps > 0) {
      std::swap(pieces[static_cast<std::size_t>(index)], pieces[static_cast<std::size_t>(compress + swaps - 1)]);
      --index;
      --swaps;
    }
  } else if (index != 8) {
    return std::nullopt;
  }
  return serialize_ipv6(pieces);
}

std::optional<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return "[" + *address + "]";
  }
  if (!special) {
    // An empty host passes here and is returned empty, unlike in the special branch.
    for (const char c : input) {
      if (is_forbidden_host_byte(static_cast<unsigned char>(c))) return std::nullopt;
    }
    return percent_encode(input, EncodeSet::c0_control);
  }
  // Decoding must come before the byte checks, so that an escaped delimiter is caught: "a%2Fb"
  // becomes "a/b" and is refused.
  const std::string domain = ascii_lowercase(percent_decode(input));
  if (domain.empty()) return std::nullopt;
  for (const char c : domain) {
    const auto b = static_cast<unsigned char>(c);
    if (b > 0x7F || is_forbidden_domain_byte(b)) return std::nullopt;
  }
  if (ends_in_a_number(domain)) return parse_ipv4(domain);
  return domain;
}

}  // namespace corvane::url
