#include "platform/gtk/opener_command.hpp"

#include <memory>
#include <string>

#include "core/bridge/bridge_protocol.hpp"
#include "core/bridge/link_rule.hpp"
#include "platform/gtk/gobject_ptr.hpp"

namespace corvane::gtk {

void open_url(const nlohmann::json& arguments, GtkWindow* window, PendingReply reply) {
  const auto url = string_argument(arguments, "url");
  if (!url) return reply.reject("opener|open_url needs a url");
  const auto with = arguments.find("with");
  if (with != arguments.end() && !with->is_null()) return reply.reject("opening with a chosen program is not allowed");
  if (!link_rule_admits(*url) || url->find('\0') != std::string::npos) {
    return reply.reject("Not allowed to open url " + *url);
  }
  auto launch_context = adopt(G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(gtk_widget_get_display(GTK_WIDGET(window)))));
  auto pending = std::make_unique<PendingReply>(std::move(reply));
  g_app_info_launch_default_for_uri_async(
      url->c_str(), launch_context.get(), nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<PendingReply> answer(static_cast<PendingReply*>(data));
        GError* raw_error = nullptr;
        const gboolean launched = g_app_info_launch_default_for_uri_finish(result, &raw_error);
        GErrorPtr error(raw_error);
        if (launched) answer->resolve(nullptr);
        else answer->reject(error ? error->message : "the URL could not be opened");
      },
      pending.release());
}

}  // namespace corvane::gtk
