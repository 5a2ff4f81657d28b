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
// request-header names, including every "proxy-" and "sec-" name); case-insensitive.
bool is_forbidden_request_header(std::string_view name);

// Turns the caller's headers into those the native fetch sends: forbidden names are
// dropped, an invalid name or a value with a control character other than tab fails
// the call, "user-agent" gets `user_agent` when absent, "origin" is always "null",
// and "accept" gets "*/*" when absent. Every input byte is untrusted. The headers come
// back with names in lower case and values trimmed of spaces and tabs, or the reason the
// call fails before anything is sent.
Result<HeaderList> normalize_fetch_headers(const HeaderList& caller_headers, std::string_view user_agent);

}  // namespace corvane
