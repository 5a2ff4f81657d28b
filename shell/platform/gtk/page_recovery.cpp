/*
 * Loads the start page again when the view's web process ends, up to a limit. on_terminated asks
 * may_load_again, which both checks the limit and records the load, so it must be called just once
 * for each end. On a refusal give_up shows a box whose answer destroys the window.
 */
#include "platform/gtk/page_recovery.hpp"

#include <cstdio>
#include <string>
#include <utility>

#include "platform/gtk/message_box.hpp"

namespace corvane::gtk {

PageRecovery::PageRecovery(GtkWindow* window, WebKitWebView* view, std::string start_page)
    : window_(retain(window)), view_(retain(view)), start_page_(std::move(start_page)) {
  terminated_handler_ = g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_terminated), this);
}

PageRecovery::~PageRecovery() { disconnect_handler(view_.get(), terminated_handler_); }

void PageRecovery::on_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self) {
  auto* recovery = static_cast<PageRecovery*>(self);
  // Ended on purpose (the shell never does so, WebDriver may): nothing to mend.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "went past its memory limit" : "crashed";
  if (!recovery->may_load_again()) {
    std::fprintf(stderr, "warning: the page's web process %s again; the page is not loaded again\n", why);
    recovery->give_up();
    return;
  }
  std::fprintf(stderr, "warning: the page's web process %s; loading the page again\n", why);
  webkit_web_view_load_uri(view, recovery->start_page_.c_str());
}

bool PageRecovery::may_load_again() {
  // Loads are kept oldest first, so expired ones leave from the front. Ends at 0, 10 and 20 s each
  // load the page, and one at 30 s finds three loads and is refused. Had it come at 61 s, the load
  // at 0 s would have been dropped and the page loaded again. A refusal is not recorded.
  const auto now = std::chrono::steady_clock::now();
  while (!loads_.empty() && now - loads_.front() > kLoadWindow) loads_.pop_front();
  if (loads_.size() >= static_cast<std::size_t>(kMaxLoads)) return false;
  loads_.push_back(now);
  return true;
}

void PageRecovery::give_up() {
  // The one added is the end that no load followed: 3 + 1 gives "4 times".
  GtkWidget* box = modal_message_box(
      window_.get(), GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE,
      "The page stopped working " + std::to_string(kMaxLoads + 1) + " times within a minute and is not loaded again.");
  g_signal_connect(box, "response", G_CALLBACK(on_give_up_answered), this);
  gtk_widget_show_all(box);
}

void PageRecovery::on_give_up_answered(GtkDialog* box, gint, gpointer self) {
  auto* recovery = static_cast<PageRecovery*>(self);
  gtk_widget_destroy(GTK_WIDGET(box));
  gtk_widget_destroy(GTK_WIDGET(recovery->window_.get()));
}

}  // namespace corvane::gtk
