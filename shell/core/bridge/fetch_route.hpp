#pragma once
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "core/fetch/fetch_request.hpp"

namespace corvane {

// The fetch route of the private scheme: "http|fetch" for scripts that cannot post to the
// bridge (the page's workers), and a way to send a large request body without it crossing
// the bridge's script messages, which copy and re-encode every string they carry.
//
// A POST to <page origin>/<kFetchRoutePath> carries the call in the header kFetchRouteCallHeader
// (the bridge message {"id", "cmd": "http|fetch", "args": {"method", "url", "headers"}},
// percent-encoded) and the fetched request's body as its own bytes. Its answer is the fetched
// answer: status, headers (less those of the transfer, see passes_fetch_route) and whole body.
// A custom header makes any other origin's request a preflighted one, which the route refuses.
inline constexpr std::string_view kFetchRoutePath = ".native-fetch";
inline constexpr std::string_view kFetchRouteCallHeader = "Corvane-Fetch-Call";

// The request the route is asked to send: the call checked as "http|fetch" checks it, with
// `body` (the route request's bytes) as its body.
Result<FetchRequest> decode_fetch_route_call(std::string_view encoded_call, std::string body);

// False for the headers that describe how the fetched answer travelled (its length, transfer
// and content codings, the connection) rather than the answer the route passes on.
bool passes_fetch_route(std::string_view header_name);

}  // namespace corvane
