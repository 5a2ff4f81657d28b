#pragma once
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/bridge/command_result.hpp"
#include "core/bridge/window_control.hpp"
#include "core/settings/identity.hpp"

namespace corvane {

// The window a call is about: the platform's window, its label and its configuration.
struct WindowTarget {
  WindowControl& window;
  std::string_view label;
  const MainWindowConfig& config;
};

// Runs "window|<operation>": the controls and queries the grant table names. Positions
// and sizes are physical pixels, as the page expects them; a "label" argument must name
// this window.
CommandResult run_window_command(std::string_view operation, const nlohmann::json& arguments,
                                 const WindowTarget& target);

}  // namespace corvane
