#pragma once
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "core/fetch/fetch_headers.hpp"

namespace corvane {

// Redirects followed in a row before a fetch fails.
inline constexpr int kMaxFetchRedirects = 10;

// One native fetch as the native side performs it.
struct FetchRequest {
  std::string method;               // upper case for the standard methods
  std::string url;                  // absolute http or https address
  HeaderList headers;               // as the page gave them (normalised before sending)
  std::optional<std::string> body;  // none when the page sent no bytes
};

// Reads the arguments of "http|fetch": {"method", "url", "headers": [[name, value], ...],
// "body": Base64 text or null, or instead "bodyText": text sent as UTF-8}. Every field is untrusted.
Result<FetchRequest> decode_fetch_request(const nlohmann::json& arguments);

// The canonical form of an absolute http(s) address as the HTTP client reads it, or
// nothing when it cannot parse it or the scheme is another.
std::optional<std::string> canonical_http_url(std::string_view url);

// GET and HEAD: a request that changes nothing on the server, so sending it early or over a
// kept connection (which libcurl may send again when the connection dies) is harmless.
bool is_safe_method(std::string_view method);

// True for the statuses whose Location header is followed.
bool is_redirect_status(long status);

// The next hop of `current` after an answer `status` with a Location header `location`,
// following the Fetch standard: 303 (except for HEAD), and 301/302 after POST, become
// GET without body or body headers; a hop to another origin drops "authorization".
// The request of the next hop, or why the redirect cannot be followed.
Result<FetchRequest> plan_redirect(const FetchRequest& current, long status, std::string_view location);

}  // namespace corvane
