#pragma once
// Versions of a stored record, for conditional writes and reads. A record's entity tag is derived
// from the stored body, so it is the same on every read of one state and changes with every write
// that changes the record; a record never written has a fixed tag of its own. parse_if_match and
// parse_if_none_match are fuzzing entry points: the headers are untrusted.

#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace corvane::node {

// The tag of a record that has never been written (quotes included, as on the wire).
inline constexpr std::string_view kNeverWrittenTag = R"("empty")";
inline constexpr std::size_t kMaxIfMatchTags = 16;

// The strong entity tag of a stored body: a quoted hash of it.
std::string entity_tag_of(std::string_view stored_body);

// The condition of an If-Match or If-None-Match header: any existing record ("*"), or a list of
// tags of which one must equal the current tag. Weak tags (W/"...") are kept as sent.
struct IfMatch {
  bool any = false;
  std::vector<std::string> tags;  // quoted, "W/" prefix kept

  // Strong comparison (RFC 9110 13.1.1), for If-Match: a weak tag never matches.
  bool matches(std::string_view current_tag, bool record_exists) const;
  // Weak comparison, for If-None-Match: the "W/" prefix is ignored on both sides.
  bool matches_weakly(std::string_view current_tag, bool record_exists) const;
};

// If-None-Match has the same grammar as If-Match; only the comparison differs.
using IfNoneMatch = IfMatch;

// Parse the field values of every If-Match (If-None-Match) header of a request, joined with ", ".
Result<IfMatch> parse_if_match(std::string_view field_value);
Result<IfNoneMatch> parse_if_none_match(std::string_view field_value);

}  // namespace corvane::node
