#pragma once
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/context.hpp"

namespace corvane::gtk {

struct MainWindow {
  GtkWindow* window;      // owned by the application (destroyed when closed)
  WebKitWebView* view;    // owned by the window
};

// Creates the main window and its web view from the context, and loads the start page.
// Throws std::runtime_error on failure.
MainWindow create_main_window(GtkApplication* app, WebKitWebContext* web_context, const GeneratedContext& context);

}  // namespace corvane::gtk
