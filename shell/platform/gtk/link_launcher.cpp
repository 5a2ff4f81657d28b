#include "platform/gtk/link_launcher.hpp"

#include <memory>

namespace corvane::gtk {

GtkLinkLauncher::GtkLinkLauncher(GtkWindow* window) : window_(retain(window)) {}

void GtkLinkLauncher::open(const std::string& url, ReplyPtr reply) {
  auto launch_context =
      adopt(G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(gtk_widget_get_display(GTK_WIDGET(window_.get())))));
  auto pending = std::make_unique<ReplyPtr>(std::move(reply));
  g_app_info_launch_default_for_uri_async(
      url.c_str(), launch_context.get(), nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<ReplyPtr> answer(static_cast<ReplyPtr*>(data));
        GError* raw_error = nullptr;
        const gboolean launched = g_app_info_launch_default_for_uri_finish(result, &raw_error);
        const GErrorPtr error(raw_error);
        if (launched) (*answer)->resolve(nullptr);
        else (*answer)->reject(error ? error->message : "the URL could not be opened");
      },
      pending.release());
}

}  // namespace corvane::gtk
