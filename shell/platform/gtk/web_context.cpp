/*
 * Builds the WebKit context for the main window and, in automation builds, ties the window's
 * existing view to WebDriver sessions. Creation and attachment are separate steps: the context
 * comes first, and attach_automation needs a window whose view is already there. The signal
 * handlers share one heap object, which belongs to the signal connection.
 */
#include "platform/gtk/web_context.hpp"

#include <string>

#include "platform/gtk/scheme_handler.hpp"

namespace corvane::gtk {
namespace {

void trust_node_certificate(WebKitWebContext* web_context, const GeneratedContext& context) {
  if (context.trust.node_certificate_pem.empty()) return;
  GError* raw_error = nullptr;
  const std::string pem(context.trust.node_certificate_pem);
  // The call fills raw_error, so the owning pointer can take it only afterwards; from then on the
  // error is freed on the throwing path too.
  auto certificate = adopt(g_tls_certificate_new_from_pem(pem.c_str(), static_cast<gssize>(pem.size()), &raw_error));
  GErrorPtr error(raw_error);
  if (!certificate) throw std::runtime_error(std::string("node certificate: ") + (error ? error->message : "invalid"));
  for (const auto& host : context.settings.extra_trust_hosts) {
    webkit_web_context_allow_tls_certificate_for_host(web_context, certificate.get(), host.c_str());
  }
}

#ifdef CORVANE_AUTOMATION
struct AutomationData {
  WebKitWebView* view;
  std::string name;
  std::string version;
};

// A session that asks for a view gets the one already on screen; none is created here.
WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer user_data) {
  return static_cast<AutomationData*>(user_data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer user_data) {
  auto* data = static_cast<AutomationData*>(user_data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, data->name.c_str());
  webkit_application_info_set_version(info, 0, 3, 0);
  webkit_automation_session_set_application_info(session, info);
  // The session keeps its own reference to the info, so the local one is given up here.
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
}
#endif

}  // namespace

GObjectPtr<WebKitWebContext> create_web_context(const GeneratedContext& context) {
  auto web_context = adopt(webkit_web_context_new());
  register_asset_scheme(web_context.get(), context.settings.scheme, context.settings.page_origin(), context.assets);
  trust_node_certificate(web_context.get(), context);
#ifdef CORVANE_AUTOMATION
  webkit_web_context_set_automation_allowed(web_context.get(), TRUE);
#endif
  return web_context;
}

void attach_automation([[maybe_unused]] WebKitWebContext* web_context, [[maybe_unused]] const MainWindow& window,
                       [[maybe_unused]] const GeneratedContext& context) {
#ifdef CORVANE_AUTOMATION
  auto* data = new AutomationData{window.view, std::string(context.identity.product_name),
                                  std::string(context.identity.version)};
  // The destroy callback frees data once the handler is disconnected, at the latest when the
  // context is finalized.
  g_signal_connect_data(
      web_context, "automation-started", G_CALLBACK(on_automation_started), data,
      [](gpointer p, GClosure*) { delete static_cast<AutomationData*>(p); }, static_cast<GConnectFlags>(0));
#endif
}

}  // namespace corvane::gtk
