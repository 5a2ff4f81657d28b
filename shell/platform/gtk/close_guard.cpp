/*
 * Turns a request to close the window into either a question by the shell or one put to the page.
 * on_delete answers every "delete-event" with TRUE, so GTK does not destroy the window itself;
 * that happens later, through the view's "close" or an accepted answer. `question_` ties the
 * handlers together: while it is set a further close only brings the box forward, and the box's
 * own "destroy" clears it.
 */
#include "platform/gtk/close_guard.hpp"

#include <utility>

#include "platform/gtk/leave_question.hpp"

namespace corvane::gtk {

CloseGuard::CloseGuard(GtkWindow* window, WebKitWebView* view, std::function<bool()> changes_wait)
    : window_(retain(window)), view_(retain(view)), changes_wait_(std::move(changes_wait)) {
  delete_handler_ = g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
}

CloseGuard::~CloseGuard() {
  // The handlers go before the box does, so its "destroy" does not call back into a guard that is
  // being torn down.
  if (question_ != nullptr) {
    GtkWidget* question = std::exchange(question_, nullptr);
    g_signal_handlers_disconnect_by_data(question, this);
    gtk_widget_destroy(question);
  }
  disconnect_handler(window_.get(), delete_handler_);
}

gboolean CloseGuard::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* guard = static_cast<CloseGuard*>(self);
  if (guard->question_ != nullptr) {
    gtk_window_present(GTK_WINDOW(guard->question_));
    return TRUE;
  }
  WebKitWebView* view = guard->view_.get();
  if (webkit_web_view_is_controlled_by_automation(view) || !guard->changes_wait_()) {
    // WebKit emits the view's "close" once the page lets go, and the window then goes.
    webkit_web_view_try_close(view);
    return TRUE;
  }
  guard->question_ = leave_question(guard->window_.get());
  g_signal_connect(guard->question_, "response", G_CALLBACK(on_answer), guard);
  // Also when the window takes it along.
  g_signal_connect(guard->question_, "destroy", G_CALLBACK(on_question_gone), guard);
  gtk_widget_show_all(guard->question_);
  return TRUE;
}

void CloseGuard::on_answer(GtkDialog* question, gint response, gpointer self) {
  auto* guard = static_cast<CloseGuard*>(self);
  // This runs on_question_gone at once, so `question_` is null before the window goes. A response
  // other than GTK_RESPONSE_ACCEPT, such as closing the box, keeps the window.
  gtk_widget_destroy(GTK_WIDGET(question));
  if (response == GTK_RESPONSE_ACCEPT) gtk_widget_destroy(GTK_WIDGET(guard->window_.get()));
}

void CloseGuard::on_question_gone(GtkWidget*, gpointer self) { static_cast<CloseGuard*>(self)->question_ = nullptr; }

}  // namespace corvane::gtk
