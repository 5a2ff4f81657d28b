/*
 * Builds the box that the shell's questions and error notices share, hidden so that the caller can
 * finish and connect it first.
 */
#include "platform/gtk/message_box.hpp"

namespace corvane::gtk {

GtkWidget* modal_message_box(GtkWindow* window, GtkMessageType type, GtkButtonsType buttons, const std::string& text) {
  // The "%s" keeps a percent sign in `text` from being read as a format.
  GtkWidget* box =
      gtk_message_dialog_new(window, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                             type, buttons, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(box), gtk_window_get_title(window));
  return box;
}

}  // namespace corvane::gtk
