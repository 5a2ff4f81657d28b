/*
 * Makes the tag of a stored body from its hash, and turns conditional request headers into a
 * condition to test against such a tag. Both headers go through one parser and give the same type,
 * so the caller settles the kind of comparison by the method it calls. The parser works on views
 * into the header and copies only the tags it keeps.
 */
#include "entity_tag.hpp"

#include "sha256.hpp"

namespace corvane::node {
namespace {

// Half of a SHA-256 is plenty to tell states of one record apart.
constexpr std::size_t kTagHashBytes = 16;

// Leaves out the space, the double quote (0x22) and DEL (0x7F). The parameter is unsigned because
// bytes from 0x80 up would be negative in a signed char.
bool is_etag_char(unsigned char c) { return c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80; }

std::string_view trim_ows(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// One entity-tag: [W/] DQUOTE *etagc DQUOTE.
bool is_entity_tag(std::string_view text) {
  if (text.starts_with("W/")) text.remove_prefix(2);
  // The length test keeps a lone quote from serving as both ends; `""`, an empty tag, passes.
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return false;
  for (const char c : text.substr(1, text.size() - 2)) {
    if (!is_etag_char(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string_view without_weak_prefix(std::string_view tag) { return tag.starts_with("W/") ? tag.substr(2) : tag; }

// "*" or a comma-separated list of entity tags; `header` names the field in error messages.
Result<IfMatch> parse_tag_condition(std::string_view field_value, std::string_view header) {
  const auto refused = [header](std::string_view what) {
    return unexpected(std::string(header) + " " + std::string(what));
  };
  const auto value = trim_ows(field_value);
  if (value.empty()) return refused("is empty");
  IfMatch condition;
  if (value == "*") {
    condition.any = true;
    return condition;
  }
  std::string_view rest = value;
  while (true) {
    // At the last element find gives npos, so substr takes all that is left. `"a", ,W/"b"` yields
    // two tags.
    const auto comma = rest.find(',');
    const auto element = trim_ows(rest.substr(0, comma));
    // Empty list elements are allowed and skipped (RFC 9110 5.6.1).
    if (!element.empty()) {
      if (!is_entity_tag(element)) return refused("holds something that is not an entity tag");
      // Tested before adding, so 16 tags pass and a seventeenth is refused.
      if (condition.tags.size() == kMaxIfMatchTags) return refused("lists too many tags");
      condition.tags.emplace_back(element);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Reached by a value of commas only, such as `, ,`.
  if (condition.tags.empty()) return refused("holds no entity tag");
  return condition;
}

}  // namespace

// 16 hash bytes give 32 hex digits, high half first (0xA7 becomes `a7`), so a tag is 34 characters
// with its quotes.
std::string entity_tag_of(std::string_view stored_body) {
  const auto digest = sha256(stored_body);
  static constexpr char hex[] = "0123456789abcdef";
  std::string tag = "\"";
  for (std::size_t i = 0; i < kTagHashBytes; ++i) {
    tag += hex[digest[i] >> 4];
    tag += hex[digest[i] & 0xF];
  }
  tag += '"';
  return tag;
}

// Only "*" looks at record_exists; a listed tag is compared with whatever current_tag the caller
// passes, kNeverWrittenTag included.
bool IfMatch::matches(std::string_view current_tag, bool record_exists) const {
  if (any) return record_exists;
  for (const auto& tag : tags) {
    if (!tag.starts_with("W/") && tag == current_tag) return true;
  }
  return false;
}

bool IfMatch::matches_weakly(std::string_view current_tag, bool record_exists) const {
  if (any) return record_exists;
  const auto current = without_weak_prefix(current_tag);
  for (const auto& tag : tags) {
    // `W/"a"` and `"a"` count as equal here, whichever side carries the prefix.
    if (without_weak_prefix(tag) == current) return true;
  }
  return false;
}

Result<IfMatch> parse_if_match(std::string_view field_value) { return parse_tag_condition(field_value, "If-Match"); }

Result<IfNoneMatch> parse_if_none_match(std::string_view field_value) {
  return parse_tag_condition(field_value, "If-None-Match");
}

}  // namespace corvane::node
