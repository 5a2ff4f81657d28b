#pragma once
// Versions of a stored record, for conditional writes. A record's entity tag is derived from the
// stored body, so it is the same on every read of one state and changes with every write that
// changes the record; a record never written has a fixed tag of its own. parse_if_match is a
// fuzzing entry point: the header is untrusted.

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

// The condition of an If-Match header: any existing record ("*"), or a list of tags of which one
// must equal the current tag. Weak tags (W/"...") are kept so that they never match.
struct IfMatch {
  bool any = false;
  std::vector<std::string> tags;  // quoted, "W/" prefix kept

  // Strong comparison (RFC 9110 13.1.1): a weak tag never matches.
  bool matches(std::string_view current_tag, bool record_exists) const;
};

// Parses the field values of every If-Match header of a request (joined with ", ").
Result<IfMatch> parse_if_match(std::string_view field_value);

}  // namespace corvane::node
