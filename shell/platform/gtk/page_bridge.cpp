/*
 * Connects one view's page to the bridge host. A script message reaches on_script_message, which
 * pairs it with a PendingReply and hands both to `host_`; the host owns the reply from then on.
 * Requests of the private scheme come in another way: of() finds the bridge through a pointer kept
 * on the view, and answer_fetch_route passes them to the same host. The callbacks get a raw
 * `self`, so the destructor has to take back the pointer and the handlers.
 */
#include "platform/gtk/page_bridge.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/bridge/bridge_setup.hpp"
#include "platform/gtk/body_bytes_message.hpp"
#include "platform/gtk/bridge_world.hpp"
#include "platform/gtk/fetch_route_request.hpp"
#include "platform/gtk/pending_reply.hpp"

namespace corvane::gtk {
namespace {

// Where a view keeps its bridge, for the requests its page makes of the private scheme.
constexpr const char* kBridgeOfView = "corvane-page-bridge";

// jsc_value_to_string returns memory of GLib's allocator, which must go back through g_free and
// not delete.
struct GFreeText {
  void operator()(char* text) const { g_free(text); }
};

}  // namespace

// If the registration fails, the throw comes before a signal is connected or the pointer is
// stored. That matters because the destructor does not run for an object whose constructor threw.
PageBridge::PageBridge(const GeneratedContext& context, GtkWindow* window, WebKitWebView* view)
    : view_(retain(view)),
      page_origin_(context.settings.page_origin()),
      content_(retain(webkit_web_view_get_user_content_manager(view))),
      window_(window, view),
      launcher_(window),
      host_(bridge_setup(context), BridgePlatform{window_, main_thread_, launcher_}) {
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(), kBridgeHandlerName,
                                                                              kBridgeWorldName)) {
    throw std::runtime_error("cannot register the bridge's message handler");
  }
  // The message handler exists only in the script world it was registered for, so this script has
  // to run in that same world to reach it. Scripts in the page's own world do not see the handler.
  WebKitUserScript* relay =
      webkit_user_script_new_for_world(kBridgeRelayScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorldName, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_.get(), relay);
  webkit_user_script_unref(relay);
  const std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandlerName;
  message_handler_ = g_signal_connect(content_.get(), signal.c_str(), G_CALLBACK(on_script_message), this);
  load_handler_ = g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  user_message_handler_ = g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), this);
  g_object_set_data(G_OBJECT(view), kBridgeOfView, this);
}

PageBridge::~PageBridge() {
  // Cleared first, so that of() gives null from here on and not a bridge half torn down.
  g_object_set_data(G_OBJECT(view_.get()), kBridgeOfView, nullptr);
  disconnect_handler(content_.get(), message_handler_);
  disconnect_handler(view_.get(), load_handler_);
  disconnect_handler(view_.get(), user_message_handler_);
  webkit_user_content_manager_unregister_script_message_handler_in_world(content_.get(), kBridgeHandlerName,
                                                                         kBridgeWorldName);
}

PageBridge* PageBridge::of(WebKitWebView* view) {
  return view != nullptr ? static_cast<PageBridge*>(g_object_get_data(G_OBJECT(view), kBridgeOfView)) : nullptr;
}

void PageBridge::answer_fetch_route(WebKitURISchemeRequest* request) {
  gtk::answer_fetch_route(request, host_, page_origin_);
}

gboolean PageBridge::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                       gpointer self) {
  auto* bridge = static_cast<PageBridge*>(self);
  // The view goes along only after on_user_message has heard that the bytes can be taken; with
  // null, send_body_bytes does nothing.
  auto answer = std::make_unique<PendingReply>(reply, jsc_value_get_context(value),
                                               bridge->page_takes_bytes_ ? bridge->view_.get() : nullptr);
  if (!jsc_value_is_string(value)) {
    // The reject uses up the reply, so the destructor of `answer` sends nothing more. TRUE tells
    // WebKit that the message was handled.
    answer->reject("bridge message must be JSON text");
    return TRUE;
  }
  const std::unique_ptr<char, GFreeText> text(jsc_value_to_string(value));
  const char* uri = webkit_web_view_get_uri(bridge->view_.get());
  // The host gets only a view of `text`, which is freed when this function returns. A web view
  // with no address yet has a null URI, passed on as an empty one.
  bridge->host_.handle(text ? std::string_view(text.get()) : std::string_view(), uri != nullptr ? uri : "",
                       std::move(answer));
  return TRUE;
}

void PageBridge::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  // A new document: whatever the old one was fetching is of no use to anyone.
  if (event == WEBKIT_LOAD_STARTED) static_cast<PageBridge*>(self)->host_.page_changed();
}

gboolean PageBridge::on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer self) {
  // The string_view makes this compare the characters, not the pointers. FALSE leaves other
  // messages to further handlers.
  if (std::string_view(webkit_user_message_get_name(message)) != kBodyBytesReadyMessage) return FALSE;
  static_cast<PageBridge*>(self)->page_takes_bytes_ = true;
  return TRUE;
}

}  // namespace corvane::gtk
