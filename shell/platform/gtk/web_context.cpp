/*
 * Builds the WebKit context that the main window's pages run in. The context is made first, then
 * gets the asset scheme, the extra certificate trust and the web extension directory before it is
 * handed back, so all three are in place before a page loads. Automation is attached in a later
 * call, because it needs the view of a window that already exists. Both automation steps are
 * compiled in only with CORVANE_AUTOMATION.
 */
#include "platform/gtk/web_context.hpp"

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/gtk/scheme_handler.hpp"

namespace corvane::gtk {
namespace {

// An empty PEM leaves the normal certificate checks as they are. A PEM that does not parse throws,
// so create_web_context fails instead of returning a context without the wanted trust.
void trust_node_certificate(WebKitWebContext* web_context, const GeneratedContext& context) {
  if (context.trust.node_certificate_pem.empty()) return;
  GError* raw_error = nullptr;
  const std::string pem(context.trust.node_certificate_pem);
  auto certificate = adopt(g_tls_certificate_new_from_pem(pem.c_str(), static_cast<gssize>(pem.size()), &raw_error));
  // Owns the error before the throw below, so it is freed once its message has been copied into
  // the exception.
  GErrorPtr error(raw_error);
  if (!certificate) throw std::runtime_error(std::string("node certificate: ") + (error ? error->message : "invalid"));
  // The exception holds for this certificate on these hosts; other hosts keep the normal
  // verification.
  for (const auto& host : context.settings.extra_trust_hosts) {
    webkit_web_context_allow_tls_certificate_for_host(web_context, certificate.get(), host.c_str());
  }
}

// The directory of the web process extension: beside the program in a build tree, else the
// installed one. Empty when neither holds it.
std::filesystem::path web_extension_directory() {
  std::error_code error;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  // The list is built before the loop body can overwrite `error`, so the test here still sees the
  // result of read_symlink. A program at /opt/hub/bin/app gives /opt/hub/bin/web-extensions; an
  // unreadable link gives an empty path, which the loop skips.
  for (const auto& directory : {error ? std::filesystem::path() : program.parent_path() / "web-extensions",
                                std::filesystem::path(CORVANE_INSTALLED_WEB_EXTENSION_DIR)}) {
    if (!directory.empty() && std::filesystem::is_regular_file(directory / CORVANE_WEB_EXTENSION_FILE, error)) {
      return directory;
    }
  }
  return {};
}

// Answer bodies go to the page as bytes through the extension; without it they still cross as text.
void load_web_extension(WebKitWebContext* web_context) {
  const auto directory = web_extension_directory();
  if (directory.empty()) {
    std::fprintf(stderr, "warning: no %s beside the program or in %s; answer bodies cross to the page as text\n",
                 CORVANE_WEB_EXTENSION_FILE, CORVANE_INSTALLED_WEB_EXTENSION_DIR);
    return;
  }
  // WebKit reads this directory when it starts a web process, so it has to be set before the first
  // load.
  webkit_web_context_set_web_extensions_directory(web_context, directory.c_str());
}

#ifdef CORVANE_AUTOMATION
// The strings are copies owned here, while `view` is borrowed from the window.
struct AutomationData {
  WebKitWebView* view;
  std::string name;
  std::string version;
};

// Hands the session the existing main view instead of making a new one.
WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer user_data) {
  return static_cast<AutomationData*>(user_data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer user_data) {
  auto* data = static_cast<AutomationData*>(user_data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, data->name.c_str());
  webkit_application_info_set_version(info, 0, 3, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
}
#endif

}  // namespace

GObjectPtr<WebKitWebContext> create_web_context(const GeneratedContext& context) {
  auto web_context = adopt(webkit_web_context_new());
  register_asset_scheme(web_context.get(), context.settings.scheme, context.settings.page_origin(), context.assets);
  trust_node_certificate(web_context.get(), context);
  load_web_extension(web_context.get());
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
  // The closure's destroy notify frees `data` when the handler goes away with the context. The
  // session's own handler borrows the same pointer and frees nothing.
  g_signal_connect_data(
      web_context, "automation-started", G_CALLBACK(on_automation_started), data,
      [](gpointer p, GClosure*) { delete static_cast<AutomationData*>(p); }, static_cast<GConnectFlags>(0));
#endif
}

}  // namespace corvane::gtk
