#include "platform/gtk/leave_question.hpp"

namespace corvane::gtk {

GtkWidget* leave_question(GtkWindow* window) {
  GtkWidget* box = gtk_message_dialog_new(
      window, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), GTK_MESSAGE_WARNING,
      GTK_BUTTONS_NONE, "Some changes are not stored on the storage nodes yet. Leaving now loses them.");
  gtk_dialog_add_buttons(GTK_DIALOG(box), "_Stay", GTK_RESPONSE_CANCEL, "_Leave Anyway", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_CANCEL);
  gtk_window_set_title(GTK_WINDOW(box), gtk_window_get_title(window));
  return box;
}

}  // namespace corvane::gtk
