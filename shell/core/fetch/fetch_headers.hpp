#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace corvane {

using HeaderPair = std::pair<std::string, std::string>;
using HeaderList = std::vector<HeaderPair>;

// True for the request headers a page may never set (Fetch standard's forbidden
// request-header names, including every "proxy-" and "sec-" name, case-insensitive), and
// for a method-override header ("x-http-method", "x-http-method-override",
// "x-method-override") whose comma-separated value names CONNECT, TRACE or TRACK.
bool is_forbidden_request_header(std::string_view name, std::string_view value);

// The items of a header value split on commas outside quoted strings, each trimmed of
// spaces and tabs (the Fetch standard's "get, decode, and split").
std::vector<std::string_view> split_header_value(std::string_view value);

// Turns the caller's headers into those the native fetch sends: forbidden names are
// dropped, an invalid name or a value with a control character other than tab fails
// the call, "user-agent" gets `user_agent` when absent, "origin" is always "null",
// and "accept" gets "*/*" when absent. Every input byte is untrusted. The headers come
// back with names in lower case and values trimmed of spaces and tabs, or the reason the
// call fails before anything is sent.
Result<HeaderList> normalize_fetch_headers(const HeaderList& caller_headers, std::string_view user_agent);

}  // namespace corvane
