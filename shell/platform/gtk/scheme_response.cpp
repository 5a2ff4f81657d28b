/*
 * Turns a status, headers and body into a WebKit response, or a reason into a network error, and
 * finishes the request with it.
 */
#include "platform/gtk/scheme_response.hpp"

#include <libsoup/soup.h>

#include "platform/gtk/gobject_ptr.hpp"

namespace corvane::gtk {

void finish_scheme_request(WebKitURISchemeRequest* request, long status, const std::string& reason,
                           const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body) {
  // Copies the body, because WebKit reads the stream after this function has returned and the
  // caller's view may be gone by then.
  const GBytesPtr bytes(g_bytes_new(body.data(), body.size()));
  const auto stream = adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  const auto response = adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status),
                                        reason.empty() ? nullptr : reason.c_str());
  SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) {
    // Appending keeps repeated names, so two headers of the same name both go out.
    soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
    // WebKit keeps the type apart from the headers, so it is set in both places; if several are
    // given, the last one becomes the response's type.
    if (g_ascii_strcasecmp(name.c_str(), "content-type") == 0) {
      webkit_uri_scheme_response_set_content_type(response.get(), value.c_str());
    }
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), soup_headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void fail_scheme_request(WebKitURISchemeRequest* request, const std::string& reason) {
  const GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, reason.c_str()));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

}  // namespace corvane::gtk
