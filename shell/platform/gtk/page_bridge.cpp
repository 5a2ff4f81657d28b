#include "platform/gtk/page_bridge.hpp"

#include <memory>
#include <string>

#include "core/policy/policy.hpp"
#include "core/policy/policy_grants.hpp"
#include "platform/gtk/opener_command.hpp"

namespace corvane::gtk {
namespace {

struct GFreeText {
  void operator()(char* text) const { g_free(text); }
};

}  // namespace

PageBridge::PageBridge(const GeneratedContext& context, GtkWindow* window, WebKitWebView* view)
    : context_(context),
      page_origin_(context.settings.page_origin()),
      label_(context.main_window.label),
      window_(retain(window)),
      view_(retain(view)),
      content_(retain(webkit_web_view_get_user_content_manager(view))),
      fetch_(context) {
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(), kBridgeHandlerName,
                                                                              nullptr)) {
    throw std::runtime_error("cannot register the bridge's message handler");
  }
  const std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandlerName;
  message_handler_ = g_signal_connect(content_.get(), signal.c_str(), G_CALLBACK(on_script_message), this);
  press_handler_ = g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), this);
  load_handler_ = g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
}

PageBridge::~PageBridge() {
  g_signal_handler_disconnect(content_.get(), message_handler_);
  g_signal_handler_disconnect(view_.get(), press_handler_);
  g_signal_handler_disconnect(view_.get(), load_handler_);
  webkit_user_content_manager_unregister_script_message_handler(content_.get(), kBridgeHandlerName);
}

gboolean PageBridge::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                       gpointer self) {
  PendingReply answer(reply, jsc_value_get_context(value));
  if (!jsc_value_is_string(value)) {
    answer.reject("bridge message must be JSON text");
    return TRUE;
  }
  std::unique_ptr<char, GFreeText> text(jsc_value_to_string(value));
  static_cast<PageBridge*>(self)->handle(text ? std::string_view(text.get()) : std::string_view(), std::move(answer));
  return TRUE;
}

gboolean PageBridge::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
  if (event->type == GDK_BUTTON_PRESS) {
    static_cast<PageBridge*>(self)->last_press_ = MousePress{event->button, event->x_root, event->y_root, event->time};
  }
  return FALSE;  // the page gets the press as usual
}

void PageBridge::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  // A new document: whatever the old one was fetching is of no use to anyone.
  if (event == WEBKIT_LOAD_STARTED) static_cast<PageBridge*>(self)->fetch_.page_changed();
}

void PageBridge::handle(std::string_view message, PendingReply reply) {
  const auto decoded = decode_bridge_message(message);
  if (!decoded) return reply.reject(decoded.error());
  const BridgeCall& call = *decoded;

  const char* uri = webkit_web_view_get_uri(view_.get());
  const Caller caller{uri != nullptr ? uri : "", page_origin_, label_, label_};
  const auto check = context_.policy.check(call.command, caller);
  if (!check) return reply.reject(check.error());
  dispatch(call, std::move(reply));
}

void PageBridge::dispatch(const BridgeCall& call, PendingReply reply) {
  if (call.command == kInternalTransportCommand) return reply.resolve(nlohmann::json::array());  // nothing is queued
  if (call.module == "http") return fetch_.run(call.operation, call.arguments, std::move(reply));
  if (call.module == "opener" && call.operation == "open_url") {
    return open_url(call.arguments, window_.get(), std::move(reply));
  }
  CommandOutcome outcome;
  if (call.module == "window") outcome = run_window(call);
  else if (call.module == "app") outcome = run_app(call);
  else outcome = CommandOutcome::fail(not_supported(call.command));
  if (!outcome.error.empty()) return reply.reject(outcome.error);
  // Answer before acting on "close": the page may be gone afterwards.
  reply.resolve(outcome.value);
}

CommandOutcome PageBridge::run_window(const BridgeCall& call) {
  // A handle names its window by label; there is only this one.
  const auto label = string_argument(call.arguments, "label");
  if (label && *label != label_) return CommandOutcome::fail("window not found: " + *label);
  const WindowTarget target{window_.get(), label_, context_.main_window, last_press_};
  return run_window_command(call.operation, call.arguments, target);
}

CommandOutcome PageBridge::run_app(const BridgeCall& call) const {
  const AppIdentity& identity = context_.identity;
  if (call.operation == "name") return CommandOutcome::ok(identity.product_name);
  if (call.operation == "version") return CommandOutcome::ok(identity.version);
  if (call.operation == "identifier") return CommandOutcome::ok(identity.identifier);
  if (call.operation == "shell_version") return CommandOutcome::ok(identity.version);
  if (call.operation == "bundle_type") return CommandOutcome::ok(nullptr);  // not packaged
  return CommandOutcome::fail(not_supported(call.command));
}

}  // namespace corvane::gtk
