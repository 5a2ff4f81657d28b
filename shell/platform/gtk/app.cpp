#include "platform/gtk/app.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <exception>
#include <memory>
#include <string>

#include "core/context/context.hpp"
#include "core/context/fatal.hpp"
#include "platform/gtk/close_guard.hpp"
#include "platform/gtk/gobject_ptr.hpp"
#include "platform/gtk/main_window.hpp"
#include "platform/gtk/page_bridge.hpp"
#include "platform/gtk/page_recovery.hpp"
#include "platform/gtk/scheme_handler.hpp"
#include "platform/gtk/view_policies.hpp"
#include "platform/gtk/web_context.hpp"

namespace corvane::gtk {
namespace {

// Everything the run loop owns; lives on the stack of run().
struct Shell {
  GeneratedContext context;
  GObjectPtr<WebKitWebContext> web_context;
  MainWindow main_window{};
  std::unique_ptr<PageBridge> bridge;       // goes before the window and context
  std::unique_ptr<CloseGuard> close_guard;  // goes before the bridge, which it asks
  std::unique_ptr<PageRecovery> page_recovery;
};

void on_activate(GtkApplication* app, gpointer user_data) {
  auto* shell = static_cast<Shell*>(user_data);
  if (shell->main_window.window != nullptr) {
    gtk_window_present(shell->main_window.window);
    return;
  }
  try {
    shell->web_context = create_web_context(shell->context);
    shell->main_window = create_main_window(app, shell->web_context.get(), shell->context);
    install_view_policies(shell->main_window.view, shell->main_window.window, shell->context.settings.page_origin());
    shell->bridge = std::make_unique<PageBridge>(shell->context, shell->main_window.window, shell->main_window.view);
    shell->close_guard =
        std::make_unique<CloseGuard>(shell->main_window.window, shell->main_window.view,
                                     [bridge = shell->bridge.get()] { return bridge->page_has_unstored_changes(); });
    shell->page_recovery = std::make_unique<PageRecovery>(shell->main_window.window, shell->main_window.view,
                                                          start_page_url(shell->context));
    attach_automation(shell->web_context.get(), shell->main_window, shell->context);
    load_start_page(shell->main_window, shell->context);
  } catch (const std::exception& e) {
    fatal(std::string("Failed to setup app: ") + e.what());
  }
}

}  // namespace

int run() {
  Shell shell{create_generated_context(build_generated_context), nullptr, {}, nullptr, nullptr, nullptr};

  const std::string app_id(shell.context.identity.identifier);
  // One name for the window everywhere: GTK gives the program name as the Wayland app id and
  // the program class as the X11 window class, and a desktop links the window to the installed
  // desktop entry through them (its StartupWMClass). GTK's initialisation sets the class from
  // the program name, so the class is set after it.
  g_set_prgname(app_id.c_str());
  if (!gtk_init_check(nullptr, nullptr)) fatal("fatal: running the application failed: cannot open the display");
  gdk_set_program_class(app_id.c_str());
  // Several instances may run side by side (tests run their own), so no single-instance lock.
  auto app = adopt(gtk_application_new(app_id.c_str(), G_APPLICATION_NON_UNIQUE));
  if (!app) fatal("fatal: running the application failed: cannot create the application");
  g_set_application_name(std::string(shell.context.identity.product_name).c_str());
  g_signal_connect(app.get(), "activate", G_CALLBACK(on_activate), &shell);
  // Command-line arguments are not read: the loop gets none.
  return g_application_run(G_APPLICATION(app.get()), 0, nullptr);
}

}  // namespace corvane::gtk
