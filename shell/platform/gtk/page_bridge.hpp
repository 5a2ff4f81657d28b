#pragma once
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "core/bridge/bridge_host.hpp"
#include "core/context/context.hpp"
#include "platform/gtk/gobject_ptr.hpp"
#include "platform/gtk/gtk_window_control.hpp"
#include "platform/gtk/link_launcher.hpp"
#include "platform/gtk/main_thread.hpp"

namespace corvane::gtk {

// Name of the script message handler the page scripts post to.
inline constexpr const char* kBridgeHandlerName = "corvane";

// Carries the page's calls for one window between WebKit and the bridge host: the
// script messages in, the replies out, and the start of every new document. Main
// thread only.
class PageBridge {
 public:
  PageBridge(const GeneratedContext& context, GtkWindow* window, WebKitWebView* view);
  ~PageBridge();
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;

  // The bridge of the window that shows `view`, or null.
  static PageBridge* of(WebKitWebView* view);
  // Answers a request of the private scheme's fetch route that the page made.
  void answer_fetch_route(WebKitURISchemeRequest* request);
  // Whether the page said that changes of its wait to be stored.
  bool page_has_unstored_changes() const { return host_.page_has_unstored_changes(); }

 private:
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer self);

  GObjectPtr<WebKitWebView> view_;
  std::string page_origin_;
  GObjectPtr<WebKitUserContentManager> content_;
  // What the host borrows; declared before it so that it goes after it.
  GtkMainThread main_thread_;
  GtkWindowControl window_;
  GtkLinkLauncher launcher_;
  BridgeHost host_;
  gulong message_handler_ = 0;
  gulong load_handler_ = 0;
  gulong user_message_handler_ = 0;
  // Whether the view's web process has the extension that takes answer bodies as bytes.
  bool page_takes_bytes_ = false;
};

}  // namespace corvane::gtk
