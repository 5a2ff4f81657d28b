#pragma once
#include <string_view>

#include "core/bridge/command_result.hpp"
#include "core/settings/identity.hpp"

namespace corvane {

// Runs "app|<operation>": what the page may learn about the application.
CommandResult run_app_command(std::string_view operation, const AppIdentity& identity);

}  // namespace corvane
