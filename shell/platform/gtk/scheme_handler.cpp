#include "platform/gtk/scheme_handler.hpp"

#include <libsoup/soup.h>

#include <memory>
#include <string>

#include "core/assets/resolver.hpp"
#include "core/bridge/fetch_route.hpp"
#include "platform/gtk/gobject_ptr.hpp"
#include "platform/gtk/page_bridge.hpp"

namespace corvane::gtk {
namespace {

struct SchemeData {
  std::string page_origin;
  const AssetTable* table;
};

void answer_request(WebKitURISchemeRequest* request, gpointer user_data) {
  const auto* data = static_cast<const SchemeData*>(user_data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (requested_asset_path(uri != nullptr ? uri : "", data->page_origin) == kFetchRoutePath) {
    if (PageBridge* bridge = PageBridge::of(webkit_uri_scheme_request_get_web_view(request))) {
      return bridge->answer_fetch_route(request);
    }
    const GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "no bridge for this view"));
    return webkit_uri_scheme_request_finish_error(request, error.get());
  }
  SchemeResponse answer = resolve_request(uri != nullptr ? uri : "", data->page_origin, *data->table);

  const auto length = static_cast<gint64>(answer.body.size());
  GBytesPtr bytes(g_bytes_new(answer.body.data(), answer.body.size()));
  auto stream = adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  auto response = adopt(webkit_uri_scheme_response_new(stream.get(), length));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(answer.status), nullptr);

  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  const std::string content_type(answer.header("Content-Type"));
  webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context, const std::string& scheme, const std::string& page_origin,
                           const AssetTable& table) {
  // The web context owns the data from here and frees it with the scheme.
  auto data = std::make_unique<SchemeData>(SchemeData{page_origin, &table});
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), answer_request, data.release(),
                                         [](gpointer p) { std::unique_ptr<SchemeData>(static_cast<SchemeData*>(p)); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace corvane::gtk
