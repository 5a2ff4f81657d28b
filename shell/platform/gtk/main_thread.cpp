/*
 * Passes work from any thread to the default main context, keeping it on the heap until it has
 * run.
 */
#include "platform/gtk/main_thread.hpp"

#include <glib.h>

#include <memory>

namespace corvane::gtk {

void GtkMainThread::post(std::function<void()> work) {
  using Work = std::function<void()>;
  auto owned = std::make_unique<Work>(std::move(work));
  // When the calling thread already owns the default context, the work runs before post returns.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<Work*>(data))();
        return G_SOURCE_REMOVE;
      },
      owned.release(), [](gpointer data) { std::unique_ptr<Work>(static_cast<Work*>(data)); });
}

}  // namespace corvane::gtk
