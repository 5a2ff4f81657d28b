/*
 * Builds the box that asks whether to leave with changes still unstored; the caller connects to
 * its response and shows it.
 */
#include "platform/gtk/leave_question.hpp"

#include "platform/gtk/message_box.hpp"

namespace corvane::gtk {

GtkWidget* leave_question(GtkWindow* window) {
  GtkWidget* box = modal_message_box(window, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE,
                                     "Some changes are not stored on the storage nodes yet. Leaving now loses them.");
  gtk_dialog_add_buttons(GTK_DIALOG(box), "_Stay", GTK_RESPONSE_CANCEL, "_Leave Anyway", GTK_RESPONSE_ACCEPT, nullptr);
  // Enter thus keeps the page. Escape gives GTK_RESPONSE_DELETE_EVENT, so callers should test for
  // GTK_RESPONSE_ACCEPT and not for GTK_RESPONSE_CANCEL.
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_CANCEL);
  return box;
}

}  // namespace corvane::gtk
