#pragma once
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>

#include "core/bridge/bridge_protocol.hpp"
#include "core/context/context.hpp"
#include "platform/gtk/fetch_commands.hpp"
#include "platform/gtk/gobject_ptr.hpp"
#include "platform/gtk/pending_reply.hpp"
#include "platform/gtk/window_commands.hpp"

namespace corvane::gtk {

// Name of the script message handler the page scripts post to.
inline constexpr const char* kBridgeHandlerName = "corvane";

// The native end of __HOST__ for one window: receives the page's calls, checks each one
// against the access policy (the view's current address must be on the page origin and
// the window must be the one the grant names), and runs it. Main thread only.
class PageBridge {
 public:
  PageBridge(const GeneratedContext& context, GtkWindow* window, WebKitWebView* view);
  ~PageBridge();
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;

 private:
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self);
  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);

  void handle(std::string_view message, PendingReply reply);
  void dispatch(const BridgeCall& call, PendingReply reply);
  CommandOutcome run_window(const BridgeCall& call);
  CommandOutcome run_app(const BridgeCall& call) const;

  const GeneratedContext& context_;
  const std::string page_origin_;
  const std::string label_;
  GObjectPtr<GtkWindow> window_;
  GObjectPtr<WebKitWebView> view_;
  GObjectPtr<WebKitUserContentManager> content_;
  std::optional<MousePress> last_press_;
  FetchCommands fetch_;
  gulong message_handler_ = 0;
  gulong press_handler_ = 0;
  gulong load_handler_ = 0;
};

}  // namespace corvane::gtk
