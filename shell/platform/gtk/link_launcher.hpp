#pragma once
#include <gtk/gtk.h>

#include <string>

#include "core/bridge/link_opener.hpp"
#include "platform/gtk/gobject_ptr.hpp"

namespace corvane::gtk {

// Opens an address with the desktop's default handler for it, on the window's display.
class GtkLinkLauncher final : public LinkOpener {
 public:
  explicit GtkLinkLauncher(GtkWindow* window);
  void open(const std::string& url, Done done) override;

 private:
  GObjectPtr<GtkWindow> window_;
};

}  // namespace corvane::gtk
