/*
 * Brings the fixed text of each component pattern to the form a parsed URL would have, so the two
 * can be compared byte by byte. The pattern parser calls these functions as encoding callbacks,
 * once per run of fixed text and also for the prefix and suffix of a group. They therefore have to
 * accept fragments and empty strings. Text that cannot occur in the component ends in reject(),
 * which throws.
 */
#include "core/url_pattern/url_pattern_canon.hpp"

#include "core/url/url.hpp"
#include "core/url/url_host.hpp"
#include "core/url/url_percent.hpp"
#include "core/url_pattern/url_pattern_error.hpp"

namespace corvane::url_pattern {
namespace {

[[noreturn]] void reject(std::string_view component, std::string_view value) {
  throw UrlPatternError("\"" + std::string(value) + "\" is not valid in a URL's " + std::string(component));
}

}  // namespace

std::string canonicalize_protocol(std::string_view value) {
  // Group prefixes and suffixes are often empty, and value[0] below needs at least one character.
  if (value.empty()) return {};
  if (!url::is_ascii_alpha(value[0])) reject("protocol", value);
  for (const char c : value) {
    if (!url::is_ascii_alpha(c) && !url::is_ascii_digit(c) && c != '+' && c != '-' && c != '.') {
      reject("protocol", value);
    }
  }
  return url::ascii_lowercase(value);
}

std::string canonicalize_username(std::string_view value) {
  return url::percent_encode(value, url::EncodeSet::userinfo);
}

std::string canonicalize_password(std::string_view value) {
  return url::percent_encode(value, url::EncodeSet::userinfo);
}

std::string canonicalize_hostname(std::string_view value, bool special_scheme) {
  // An empty piece is legitimate here and must not reach the host parser as if it were a whole
  // host.
  if (value.empty()) return {};
  // A "[" can only open an IPv6 address, which goes through the IPv6 form instead.
  if (value.find('[') != std::string_view::npos) reject("hostname", value);
  auto host = url::parse_host(value, special_scheme);
  if (!host) reject("hostname", value);
  return std::move(*host);
}

// Checks and lower-cases character by character without parsing an address, because a piece such
// as "[::" is not a complete one.
std::string canonicalize_ipv6_hostname(std::string_view value) {
  std::string out;
  for (const char c : value) {
    if (!url::is_ascii_hex_digit(c) && c != '[' && c != ']' && c != ':') reject("IPv6 hostname", value);
    out += url::ascii_lower(c);
  }
  return out;
}

std::string canonicalize_port(std::string_view value) {
  if (value.empty()) return {};
  if (value.find_first_not_of("0123456789") != std::string_view::npos) reject("port", value);
  // Going through a number drops leading zeros, so "0080" becomes "80". Checking the range after
  // each digit keeps the value below 655360, so a long run of digits cannot overflow it.
  unsigned long number = 0;
  for (const char c : value) {
    number = number * 10 + static_cast<unsigned long>(c - '0');
    if (number > 65535) reject("port", value);
  }
  return std::to_string(number);
}

std::string canonicalize_pathname(std::string_view value) {
  if (value.empty()) return {};
  // A piece of a path need not start with "/"; a made-up first segment keeps the path
  // parser from adding one (and from reading a leading "." as a dot segment).
  const bool leading_slash = value.front() == '/';
  const std::string input = leading_slash ? std::string(value) : "/-" + std::string(value);
  std::string result = url::serialize_hierarchical_path(input);
  // Removes the two characters "/-" added above, leaving only the canonical form of the piece
  // itself.
  if (!leading_slash) result.erase(0, 2);
  return result;
}

std::string canonicalize_opaque_pathname(std::string_view value) {
  return url::percent_encode(value, url::EncodeSet::c0_control);
}

std::string canonicalize_search(std::string_view value, bool special_scheme) {
  return url::percent_encode(value, special_scheme ? url::EncodeSet::special_query : url::EncodeSet::query);
}

std::string canonicalize_hash(std::string_view value) { return url::percent_encode(value, url::EncodeSet::fragment); }

}  // namespace corvane::url_pattern
