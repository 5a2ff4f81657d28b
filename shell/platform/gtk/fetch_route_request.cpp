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

namespace corvane::gtk {
namespace {

void fail(WebKitURISchemeRequest* request, const std::string& reason) {
  const GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, reason.c_str()));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

// The request's body, read at once: the engine hands it over from memory. Nothing past the
// bridge's own message limit is taken.
Result<std::string> request_body(WebKitURISchemeRequest* request) {
  const auto stream = adopt(webkit_uri_scheme_request_get_http_body(request));
  std::string body;
  if (!stream) return body;
  std::array<char, 64 * 1024> buffer{};
  for (;;) {
    GError* raw_error = nullptr;
    const gssize got = g_input_stream_read(stream.get(), buffer.data(), buffer.size(), nullptr, &raw_error);
    const GErrorPtr error(raw_error);
    if (got < 0) {
      return unexpected(std::string("cannot read the request body: ") + (error ? error->message : "unknown error"));
    }
    if (got == 0) return body;
    if (body.size() + static_cast<std::size_t>(got) > kMaxBridgeMessageBytes) {
      return unexpected("request body over " + std::to_string(kMaxBridgeMessageBytes) + " bytes");
    }
    body.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

void finish(WebKitURISchemeRequest* request, WholeFetchAnswer answer) {
  const auto length = static_cast<gint64>(answer.body.size());
  const GBytesPtr bytes(g_bytes_new(answer.body.data(), answer.body.size()));
  const auto stream = adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  const auto response = adopt(webkit_uri_scheme_response_new(stream.get(), length));
  const std::string reason = answer.head.status_text;
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(answer.head.status),
                                        reason.empty() ? nullptr : reason.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  std::string content_type;
  for (const auto& [name, value] : answer.head.headers) {
    if (!passes_fetch_route(name)) continue;
    if (name == "content-type") content_type = value;
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  if (!content_type.empty()) webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

void answer_fetch_route(WebKitURISchemeRequest* request, BridgeHost& host, const std::string& page_origin) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method == nullptr || std::string_view(method) != "POST") return fail(request, "the fetch route takes POST only");
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = headers != nullptr ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  if (origin != nullptr && page_origin != origin) return fail(request, "the fetch route serves the page only");
  const std::string call_header(kFetchRouteCallHeader);
  const char* call = headers != nullptr ? soup_message_headers_get_one(headers, call_header.c_str()) : nullptr;
  auto body = request_body(request);
  if (!body) return fail(request, body.error());
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const char* page_url = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
  host.fetch_through_route(call != nullptr ? call : "", std::move(*body), page_url != nullptr ? page_url : "",
                           [held = std::shared_ptr<WebKitURISchemeRequest>(retain(request).release(), GObjectUnref{})](
                               Result<WholeFetchAnswer> answer) {
                             if (answer) finish(held.get(), std::move(*answer));
                             else fail(held.get(), answer.error());
                           });
}

}  // namespace corvane::gtk
