/*
 * Turns a fetch-route call, percent-encoded in a header with its body as raw bytes, into a checked
 * FetchRequest, and decides which answer headers may be passed back. Decoding runs from header
 * text to bridge message to request, and the first step that fails returns its error. The body is
 * joined last, once the request's method is known.
 */
#include "core/bridge/fetch_route.hpp"

#include <algorithm>
#include <array>

#include "core/bridge/bridge_protocol.hpp"
#include "core/url/url_percent.hpp"

namespace corvane {

Result<FetchRequest> decode_fetch_route_call(std::string_view encoded_call, std::string body) {
  if (encoded_call.empty()) {
    return unexpected("the fetch route needs its call in " + std::string(kFetchRouteCallHeader));
  }
  const auto call = decode_bridge_message(url::percent_decode(encoded_call));
  if (!call) return unexpected(call.error());
  if (call->command != "http|fetch") return unexpected("the fetch route carries only http|fetch");
  if (call->arguments.contains("body") || call->arguments.contains("bodyText")) {
    return unexpected("the fetch route takes the body as its own bytes");
  }
  auto request = decode_fetch_request(call->arguments);
  if (!request) return request;
  // No bytes means no body, so a GET sent with an empty body passes, while a GET with a single
  // byte is refused below.
  if (body.empty()) return request;
  if (request->method == "GET" || request->method == "HEAD") {
    return unexpected("a GET or HEAD request cannot have a body");
  }
  request->body = std::move(body);
  return request;
}

bool passes_fetch_route(std::string_view header_name) {
  constexpr std::array<std::string_view, 6> kTransferHeaders = {"connection", "content-encoding", "content-length",
                                                                "keep-alive", "trailer",          "transfer-encoding"};
  // Header names are case-insensitive: Content-Length has to match its lowercase entry in the
  // table.
  const std::string name = url::ascii_lowercase(header_name);
  return std::find(kTransferHeaders.begin(), kTransferHeaders.end(), name) == kTransferHeaders.end();
}

}  // namespace corvane
