#pragma once
#include <webkit2/webkit2.h>

#include "core/context/context.hpp"
#include "platform/gtk/gobject_ptr.hpp"
#include "platform/gtk/main_window.hpp"

namespace corvane::gtk {

// The web context of the main window: private scheme, node certificate trust,
// and (test builds only) automation.
GObjectPtr<WebKitWebContext> create_web_context(const GeneratedContext& context);

// Test builds: hands the main view to a WebDriver session. Release builds: nothing.
void attach_automation(WebKitWebContext* web_context, const MainWindow& window, const GeneratedContext& context);

}  // namespace corvane::gtk
