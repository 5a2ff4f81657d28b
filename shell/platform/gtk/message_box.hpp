#pragma once
#include <gtk/gtk.h>

#include <string>

namespace corvane::gtk {

// A modal message box over `window`, titled as the window and gone with it; not yet shown. The
// text is shown as it is, never as markup.
GtkWidget* modal_message_box(GtkWindow* window, GtkMessageType type, GtkButtonsType buttons, const std::string& text);

}  // namespace corvane::gtk
