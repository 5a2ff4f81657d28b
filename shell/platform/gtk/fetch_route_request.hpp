#pragma once
#include <webkit2/webkit2.h>

#include <string>

#include "core/bridge/bridge_host.hpp"

namespace corvane::gtk {

// Answers one request of the private scheme's fetch route (see core/bridge/fetch_route.hpp)
// through `host`: takes its call header and body, and finishes it with the fetched answer or
// fails it with the reason. Main thread only; a request whose host goes first is dropped.
void answer_fetch_route(WebKitURISchemeRequest* request, BridgeHost& host, const std::string& page_origin);

}  // namespace corvane::gtk
