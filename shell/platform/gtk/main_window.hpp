#pragma once
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "core/context/context.hpp"

namespace corvane::gtk {

struct MainWindow {
  GtkWindow* window;    // owned by the application (destroyed when closed)
  WebKitWebView* view;  // owned by the window
};

// Creates the main window and its web view from the context and shows it; nothing is
// loaded yet, so that the bridge can be in place first. Throws std::runtime_error on failure.
MainWindow create_main_window(GtkApplication* app, WebKitWebContext* web_context, const GeneratedContext& context);

// The address of the start page: no query, no fragment.
std::string start_page_url(const GeneratedContext& context);

// Loads the start page into the main window's view.
void load_start_page(const MainWindow& window, const GeneratedContext& context);

}  // namespace corvane::gtk
