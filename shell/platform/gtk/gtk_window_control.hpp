#pragma once
#include <gtk/gtk.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "core/settings/identity.hpp"
#include "platform/gtk/command_outcome.hpp"

namespace corvane::gtk {

// The last mouse press the web view received: a system move starts from it.
struct MousePress {
  guint button = 0;
  gdouble x_root = 0;
  gdouble y_root = 0;
  guint32 time = 0;
};

struct WindowTarget {
  GtkWindow* window;
  std::string_view label;
  const MainWindowConfig& config;
  const std::optional<MousePress>& last_press;
};

// Runs "window|<operation>" on the window: the controls and queries the grant table
// names. Positions and sizes are physical pixels, as the page expects them.
CommandOutcome run_window_command(std::string_view operation, const nlohmann::json& arguments,
                                  const WindowTarget& target);

}  // namespace corvane::gtk
