/*
 * Answers a page's fetch that arrives as a custom-scheme request by passing it to the bridge host.
 * The method and origin are checked first, then the body is read in full, and the call header,
 * body and page address go to the host with a callback. The callback finishes the request with the
 * host's answer or fails it with the host's error; each earlier refusal fails the request on the
 * spot.
 */
#include "platform/gtk/fetch_route_request.hpp"

#include <libsoup/soup.h>

#include <array>
#include <memory>
#include <string_view>
#include <utility>

#include "common/result.hpp"
#include "core/bridge/bridge_protocol.hpp"
#include "core/bridge/fetch_route.hpp"
#include "platform/gtk/gobject_ptr.hpp"
#include "platform/gtk/scheme_response.hpp"

namespace corvane::gtk {
namespace {

// The request's body, read at once: the engine hands it over from memory. Nothing past the
// bridge's own message limit is taken.
Result<std::string> request_body(WebKitURISchemeRequest* request) {
  const auto stream = adopt(webkit_uri_scheme_request_get_http_body(request));
  std::string body;
  // A request without a body gives an empty string, not an error.
  if (!stream) return body;
  std::array<char, 64 * 1024> buffer{};
  for (;;) {
    GError* raw_error = nullptr;
    const gssize got = g_input_stream_read(stream.get(), buffer.data(), buffer.size(), nullptr, &raw_error);
    // Takes ownership of the error at once, so each way out of the loop body frees it.
    const GErrorPtr error(raw_error);
    if (got < 0) {
      return unexpected(std::string("cannot read the request body: ") + (error ? error->message : "unknown error"));
    }
    if (got == 0) return body;
    // Checked before appending, so body never grows past the limit; a body of exactly the limit is
    // accepted.
    if (body.size() + static_cast<std::size_t>(got) > kMaxBridgeMessageBytes) {
      return unexpected("request body over " + std::to_string(kMaxBridgeMessageBytes) + " bytes");
    }
    body.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

void finish(WebKitURISchemeRequest* request, const WholeFetchAnswer& answer) {
  HeaderList headers;
  for (const auto& header : answer.head.headers) {
    // Headers that the route does not let through are dropped here, before the page can see them.
    if (passes_fetch_route(header.first)) headers.push_back(header);
  }
  finish_scheme_request(request, answer.head.status, answer.head.status_text, headers, answer.body);
}

}  // namespace

void answer_fetch_route(WebKitURISchemeRequest* request, BridgeHost& host, const std::string& page_origin) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method == nullptr || std::string_view(method) != "POST")
    return fail_scheme_request(request, "the fetch route takes POST only");
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = headers != nullptr ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  if (origin != nullptr && page_origin != origin)
    return fail_scheme_request(request, "the fetch route serves the page only");
  const std::string call_header(kFetchRouteCallHeader);
  const char* call = headers != nullptr ? soup_message_headers_get_one(headers, call_header.c_str()) : nullptr;
  // Read after the method and origin checks, so a request they refuse costs no body read.
  auto body = request_body(request);
  if (!body) return fail_scheme_request(request, body.error());
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const char* page_url = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
  // The header and page address fall back to empty strings because a std::string cannot be built
  // from a null pointer. The callback shares ownership of the request, which keeps it alive if the
  // answer comes after this function has returned.
  host.fetch_through_route(call != nullptr ? call : "", std::move(*body), page_url != nullptr ? page_url : "",
                           [held = std::shared_ptr<WebKitURISchemeRequest>(retain(request).release(), GObjectUnref{})](
                               Result<WholeFetchAnswer> answer) {
                             if (answer) finish(held.get(), *answer);
                             else fail_scheme_request(held.get(), answer.error());
                           });
}

}  // namespace corvane::gtk
