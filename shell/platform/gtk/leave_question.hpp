#pragma once
#include <gtk/gtk.h>

namespace corvane::gtk {

// The question before the page goes while its changes wait to be stored: a modal box over
// `window`, not yet shown, answering GTK_RESPONSE_ACCEPT for "Leave Anyway" and
// GTK_RESPONSE_CANCEL for "Stay" (the default).
GtkWidget* leave_question(GtkWindow* window);

}  // namespace corvane::gtk
