/*
 * Serves the private scheme from the asset table, except for the fetch route, which goes to the
 * bridge of the view that made the request. Registration hands WebKit a small heap record with the
 * page origin and the table's address, and each request gets it back as user data.
 */
#include "platform/gtk/scheme_handler.hpp"

#include <memory>
#include <string>

#include "core/assets/resolver.hpp"
#include "core/bridge/fetch_route.hpp"
#include "platform/gtk/page_bridge.hpp"
#include "platform/gtk/scheme_response.hpp"

namespace corvane::gtk {
namespace {

struct SchemeData {
  std::string page_origin;
  // Borrowed, so the table must live for as long as the scheme stays registered.
  const AssetTable* table;
};

void answer_request(WebKitURISchemeRequest* request, gpointer user_data) {
  const auto* data = static_cast<const SchemeData*>(user_data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (requested_asset_path(uri != nullptr ? uri : "", data->page_origin) == kFetchRoutePath) {
    // The callback serves the whole web context, so the view behind the request selects the
    // bridge. A view without one gets a failure instead of an asset lookup.
    if (PageBridge* bridge = PageBridge::of(webkit_uri_scheme_request_get_web_view(request))) {
      return bridge->answer_fetch_route(request);
    }
    return fail_scheme_request(request, "no bridge for this view");
  }
  // A null address is looked up as an empty one, so the resolver still decides the answer.
  const SchemeResponse answer = resolve_request(uri != nullptr ? uri : "", data->page_origin, *data->table);
  finish_scheme_request(request, answer.status, {}, answer.headers, answer.body);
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
