#pragma once
#include <functional>

#include "core/bridge/ui_thread.hpp"

namespace corvane::gtk {

// The GTK main loop (the default main context) as the bridge's UI thread.
class GtkMainThread final : public UiThread {
 public:
  void post(std::function<void()> work) override;
};

}  // namespace corvane::gtk
