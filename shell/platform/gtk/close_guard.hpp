#pragma once
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>

#include "platform/gtk/gobject_ptr.hpp"

namespace corvane::gtk {

// Closes of the window (the page's button, the window manager's). While the page has said that
// changes of its wait to be stored, the shell asks at once, "Stay" or "Leave Anyway": WebKit lets
// a page answer a close for 50 ms only and then closes it unasked, so a page busy drawing a large
// room could not ask in time. Otherwise the page is asked (its beforeunload), which covers a change
// made too recently for its report to have arrived. Under WebDriver the page is always asked, as
// the driver answers the page's questions and no box of the shell's. Main thread only.
class CloseGuard {
 public:
  CloseGuard(GtkWindow* window, WebKitWebView* view, std::function<bool()> changes_wait);
  ~CloseGuard();
  CloseGuard(const CloseGuard&) = delete;
  CloseGuard& operator=(const CloseGuard&) = delete;

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_answer(GtkDialog* question, gint response, gpointer self);
  static void on_question_gone(GtkWidget*, gpointer self);

  GObjectPtr<GtkWindow> window_;
  GObjectPtr<WebKitWebView> view_;
  std::function<bool()> changes_wait_;
  GtkWidget* question_ = nullptr;  // the shell's question while it is shown
  gulong delete_handler_ = 0;
};

}  // namespace corvane::gtk
