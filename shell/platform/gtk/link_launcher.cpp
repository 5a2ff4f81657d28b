/*
 * Hands an address to the desktop asynchronously and reports the outcome through the caller's
 * callback. The callback travels through GIO as a heap pointer: open releases it, and the
 * completion lambda takes it back, calls it once and frees it.
 */
#include "platform/gtk/link_launcher.hpp"

#include <memory>

namespace corvane::gtk {

GtkLinkLauncher::GtkLinkLauncher(GtkWindow* window) : window_(retain(window)) {}

void GtkLinkLauncher::open(const std::string& url, Done done) {
  auto launch_context = adopt(
      G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(gtk_widget_get_display(GTK_WIDGET(window_.get())))));
  auto pending = std::make_unique<Done>(std::move(done));
  g_app_info_launch_default_for_uri_async(
      url.c_str(), launch_context.get(), nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<Done> finish(static_cast<Done*>(data));
        GError* raw_error = nullptr;
        const gboolean launched = g_app_info_launch_default_for_uri_finish(result, &raw_error);
        const GErrorPtr error(raw_error);
        if (launched) (*finish)(Result<void>());
        else (*finish)(unexpected(error ? error->message : "the URL could not be opened"));
      },
      pending.release());
}

}  // namespace corvane::gtk
