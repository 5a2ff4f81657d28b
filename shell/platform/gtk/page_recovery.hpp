#pragma once
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <deque>
#include <string>

#include "platform/gtk/gobject_ptr.hpp"

namespace corvane::gtk {

// A page whose web process ended (it crashed, or WebKit ended it past its memory limit) is loaded
// anew from `start_page`: the window is frameless, so without its page it would be an empty
// rectangle with no controls at all. What the page held only in memory is gone with it. A page
// that keeps ending is not loaded in a loop: past kMaxLoads within kLoadWindow the shell says so
// in a modal box, and the window closes when it is dismissed. Main thread only.
class PageRecovery {
 public:
  static constexpr int kMaxLoads = 3;
  static constexpr std::chrono::seconds kLoadWindow{60};

  PageRecovery(GtkWindow* window, WebKitWebView* view, std::string start_page);
  ~PageRecovery();
  PageRecovery(const PageRecovery&) = delete;
  PageRecovery& operator=(const PageRecovery&) = delete;

 private:
  static void on_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self);
  static void on_give_up_answered(GtkDialog* box, gint, gpointer self);
  bool may_load_again();
  void give_up();

  GObjectPtr<GtkWindow> window_;
  GObjectPtr<WebKitWebView> view_;
  std::string start_page_;
  std::deque<std::chrono::steady_clock::time_point> loads_;  // the recent loads after an end
  gulong terminated_handler_ = 0;
};

}  // namespace corvane::gtk
