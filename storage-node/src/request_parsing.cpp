/*
 * Takes apart the text of a request: the target into path and query, the query into a record id,
 * and the Authorization header into its token. parse_record_id splits the raw query first and only
 * then decodes and checks the value, so an escaped ampersand stays part of the id. Split results
 * and tokens are views into the caller's text, which must outlive them; decoded text is a new
 * string.
 */
#include "request_parsing.hpp"

#include <cstdint>
#include <optional>

namespace corvane::node {
namespace {

std::optional<unsigned> hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return std::nullopt;
}

struct QueryPair {
  std::string_view name;
  std::string_view value;
};

// Splits at the first equals sign: "a=b=c" gives the value "b=c", and a pair without one is all
// name with an empty value.
QueryPair split_pair(std::string_view pair) {
  const auto equals = pair.find('=');
  if (equals == std::string_view::npos) return {pair, {}};
  return {pair.substr(0, equals), pair.substr(equals + 1)};
}

// Continuation bytes are 10xxxxxx.
bool is_continuation(unsigned char byte) { return (byte & 0xC0U) == 0x80U; }

}  // namespace

RequestTarget split_target(std::string_view target) {
  // The fragment goes first, so a question mark behind it starts no query: "/a#b?c" has the path
  // "/a" and no query.
  if (const auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  const auto question = target.find('?');
  if (question == std::string_view::npos) return {target, {}};
  return {target.substr(0, question), target.substr(question + 1)};
}

Result<std::string> percent_decode(std::string_view encoded) {
  std::string decoded;
  decoded.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      decoded.push_back(encoded[i]);
      continue;
    }
    // An escape needs three bytes from i on; i is below the size, so the subtraction cannot wrap.
    if (encoded.size() - i < 3) return unexpected("truncated percent escape");
    const auto high = hex_digit_value(encoded[i + 1]);
    const auto low = hex_digit_value(encoded[i + 2]);
    if (!high || !low) return unexpected("percent escape is not followed by two hex digits");
    // "%2F" gives 2 * 16 + 15 = 47, a slash. A plus sign is not turned into a space.
    decoded.push_back(static_cast<char>((*high << 4U) | *low));
    i += 2;
  }
  return decoded;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t code_point = 0;
    if (lead < 0x80U) {
      ++i;
      continue;
    } else if ((lead & 0xE0U) == 0xC0U) {
      length = 2;
      code_point = lead & 0x1FU;
    } else if ((lead & 0xF0U) == 0xE0U) {
      length = 3;
      code_point = lead & 0x0FU;
    } else if ((lead & 0xF8U) == 0xF0U) {
      length = 4;
      code_point = lead & 0x07U;
    } else {
      return false;
    }
    // Checked before the continuation bytes are read, so a sequence cut off at the end never reads
    // past the text.
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto byte = static_cast<unsigned char>(text[i + k]);
      if (!is_continuation(byte)) return false;
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      code_point = (code_point << 6U) | (byte & 0x3FU);
    }
    constexpr std::uint32_t smallest_for_length[] = {0, 0, 0x80, 0x800, 0x10000};
    // Indexed by sequence length: C0 80 decodes to 0, below the 0x80 that two bytes must reach.
    if (code_point < smallest_for_length[length]) return false;  // overlong form
    if (code_point > 0x10FFFFU) return false;
    if (code_point >= 0xD800U && code_point <= 0xDFFFU) return false;  // surrogate halves
    i += length;
  }
  return true;
}

Result<std::string, RequestFault> parse_record_id(std::string_view query) {
  std::optional<std::string_view> raw_value;
  while (!query.empty()) {
    const auto ampersand = query.find('&');
    const auto pair = split_pair(query.substr(0, ampersand));
    query = ampersand == std::string_view::npos ? std::string_view{} : query.substr(ampersand + 1);
    // Names are compared without decoding, and pairs with other names are ignored.
    if (pair.name != "recordId") continue;
    // A second recordId is refused even when the first was empty, since raw_value then holds an
    // empty view.
    if (raw_value) return unexpected(RequestFault{400, "recordId is given more than once"});
    raw_value = pair.value;
  }
  if (!raw_value || raw_value->empty()) return std::string(kDefaultRecordId);

  auto decoded = percent_decode(*raw_value);
  if (!decoded) return unexpected(RequestFault{400, "recordId: " + decoded.error()});
  // The limit counts decoded bytes, so "%41" counts as one; an id of exactly the limit passes.
  if (decoded.value().size() > kMaxRecordIdBytes) {
    return unexpected(RequestFault{414, "recordId is longer than " + std::to_string(kMaxRecordIdBytes) + " bytes"});
  }
  if (!is_valid_utf8(decoded.value())) return unexpected(RequestFault{400, "recordId is not UTF-8 text"});
  return std::move(decoded).value();
}

std::string_view bearer_token(std::string_view authorization_header) {
  constexpr std::string_view scheme = "Bearer ";
  // An empty view means no token, which includes a header holding the scheme and its space alone.
  if (authorization_header.size() <= scheme.size()) return {};
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    // The scheme name is case-insensitive.
    const char given = authorization_header[i];
    const char lowered = (given >= 'A' && given <= 'Z') ? static_cast<char>(given - 'A' + 'a') : given;
    const char wanted = (scheme[i] >= 'A' && scheme[i] <= 'Z') ? static_cast<char>(scheme[i] - 'A' + 'a') : scheme[i];
    if (lowered != wanted) return {};
  }
  return authorization_header.substr(scheme.size());
}

}  // namespace corvane::node
