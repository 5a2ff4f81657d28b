#pragma once
// Pure functions that take apart the untrusted request line. They never throw on bad input and
// are the entry points for fuzzing: parse_record_id(query) is what every record endpoint uses.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace corvane::node {

inline constexpr std::size_t kMaxRecordIdBytes = 256;
inline constexpr std::string_view kDefaultRecordId = "default";

struct RequestTarget {
  std::string_view path;
  std::string_view query;  // without the '?'
};

// Splits "/api/x?a=b" into path and query; a fragment ("#...") is dropped.
RequestTarget split_target(std::string_view target);

// RFC 3986 percent-decoding; '+' stays a plus sign. Fails on a truncated or non-hex escape.
Result<std::string> percent_decode(std::string_view encoded);

bool is_valid_utf8(std::string_view text);

struct RequestFault {
  unsigned status;  // 400 or 414
  std::string message;
};

// The record id named by the query's recordId value, percent-decoded; "default" when the value
// is absent or empty. Fails (400) on bad escapes, text that is not UTF-8 or a repeated
// recordId, and (414) on an id longer than kMaxRecordIdBytes after decoding.
Result<std::string, RequestFault> parse_record_id(std::string_view query);

// The value of "Authorization: Bearer <token>", or an empty view when the header has another form.
std::string_view bearer_token(std::string_view authorization_header);

}  // namespace corvane::node
