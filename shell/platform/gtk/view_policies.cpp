#include "platform/gtk/view_policies.hpp"

#include <memory>
#include <string>

#include "core/assets/dialog_text.hpp"
#include "core/policy/policy.hpp"
#include "platform/gtk/leave_question.hpp"
#include "platform/gtk/message_box.hpp"

namespace corvane::gtk {
namespace {

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  const auto* page_origin = static_cast<const std::string*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Links with a new browsing context as target open nothing here; the link script
    // hands external ones to the system.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  // No frame may leave the page origin, so that no foreign page can reach the bridge.
  if (uri == nullptr || !is_local_page(uri, *page_origin)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void close_script_dialog(GtkDialog* dialog, gint, gpointer data) {
  auto* script_dialog = static_cast<WebKitScriptDialog*>(data);
  webkit_script_dialog_close(script_dialog);
  webkit_script_dialog_unref(script_dialog);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void on_leave_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* script_dialog = static_cast<WebKitScriptDialog*>(data);
  webkit_script_dialog_confirm_set_confirmed(script_dialog, response == GTK_RESPONSE_ACCEPT ? TRUE : FALSE);
  close_script_dialog(dialog, response, data);
}

GtkWidget* alert_box(GtkWindow* window, WebKitScriptDialog* dialog) {
  const char* message = webkit_script_dialog_get_message(dialog);
  return modal_message_box(window, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, dialog_text(message != nullptr ? message : ""));
}

gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer window) {
  if (webkit_web_view_is_controlled_by_automation(view)) return FALSE;  // WebDriver answers it
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  GtkWidget* box = nullptr;
  GCallback answered = nullptr;
  if (type == WEBKIT_SCRIPT_DIALOG_ALERT) {
    box = alert_box(GTK_WINDOW(window), dialog);
    answered = G_CALLBACK(close_script_dialog);
  } else if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
    // The page asks only while changes wait to be stored, and it gives no text of its own
    // (browsers no longer show one), so the question is the shell's.
    box = leave_question(GTK_WINDOW(window));
    answered = G_CALLBACK(on_leave_response);
  } else {
    return FALSE;
  }
  g_signal_connect(box, "response", answered, webkit_script_dialog_ref(dialog));
  gtk_widget_show_all(box);
  return TRUE;
}

// Desktop notifications are granted to the page origin only; any other permission, or a request
// from anywhere else, is refused.
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
  const auto* page_origin = static_cast<const std::string*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request) && uri != nullptr && is_local_page(uri, *page_origin)) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

void on_notification_clicked(WebKitNotification*, gpointer window) {
  gtk_window_present_with_time(GTK_WINDOW(window), GDK_CURRENT_TIME);
}

// WebKit shows the notification through the desktop's notification service; a click on it
// brings the window to the front before the page opens the chat.
gboolean on_show_notification(WebKitWebView*, WebKitNotification* notification, gpointer window) {
  g_signal_connect_object(notification, "clicked", G_CALLBACK(on_notification_clicked), window,
                          static_cast<GConnectFlags>(0));
  return FALSE;
}

void delete_origin(gpointer data, GClosure*) { std::unique_ptr<std::string>(static_cast<std::string*>(data)); }

}  // namespace

void install_view_policies(WebKitWebView* view, GtkWindow* window, std::string page_origin) {
  auto origin = std::make_unique<std::string>(page_origin);
  g_signal_connect_data(view, "decide-policy", G_CALLBACK(on_decide_policy), origin.release(), delete_origin,
                        static_cast<GConnectFlags>(0));
  auto permission_origin = std::make_unique<std::string>(std::move(page_origin));
  g_signal_connect_data(view, "permission-request", G_CALLBACK(on_permission_request), permission_origin.release(),
                        delete_origin, static_cast<GConnectFlags>(0));
  g_signal_connect(view, "show-notification", G_CALLBACK(on_show_notification), window);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), window);
}

}  // namespace corvane::gtk
