#pragma once
#include <webkit2/webkit2.h>

#include "core/assets/assets.hpp"

namespace corvane::gtk {

// Registers the private scheme on `context`, answered from `table`, and marks the
// scheme secure and CORS-enabled. Must run before the first load.
void register_asset_scheme(WebKitWebContext* context, const std::string& scheme, const std::string& page_origin,
                           const AssetTable& table);

}  // namespace corvane::gtk
