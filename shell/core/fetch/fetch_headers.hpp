#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

using HeaderPair = std::pair<std::string, std::string>;
using HeaderList = std::vector<HeaderPair>;

// Either the headers to send or the reason the call fails before anything is sent.
struct NormalizedHeaders {
  HeaderList headers;  // names in lower case, values trimmed of spaces and tabs
  std::string error;   // empty on success
  bool ok() const { return error.empty(); }
};

// True for the request headers a page may never set (Fetch standard's forbidden
// request-header names, including every "proxy-" and "sec-" name); case-insensitive.
bool is_forbidden_request_header(std::string_view name);

// Turns the caller's headers into those the native fetch sends: forbidden names are
// dropped, an invalid name or a value with a control character other than tab fails
// the call, "user-agent" gets `user_agent` when absent, "origin" is always "null",
// and "accept" gets "*/*" when absent. Every input byte is untrusted.
NormalizedHeaders normalize_fetch_headers(const HeaderList& caller_headers, std::string_view user_agent);

}  // namespace corvane
