#pragma once
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace corvane::gtk {

// Keeps every frame of `view` on the page origin (navigations elsewhere are refused),
// never opens a second window or web view, and shows the page's alerts as modal message
// boxes over `window` (left to WebDriver when automation controls the view). Grants desktop
// notifications to the page origin alone, and a click on one of them presents `window`.
void install_view_policies(WebKitWebView* view, GtkWindow* window, std::string page_origin);

}  // namespace corvane::gtk
