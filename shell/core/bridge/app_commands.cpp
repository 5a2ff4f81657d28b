/*
 * Answers the page's questions about the application from the given identity; both version
 * operations return the same value, and an unknown operation becomes an error text naming it.
 */
#include "core/bridge/app_commands.hpp"

#include <string>

namespace corvane {

CommandResult run_app_command(std::string_view operation, const AppIdentity& identity) {
  if (operation == "name") return nlohmann::json(identity.product_name);
  if (operation == "version") return nlohmann::json(identity.version);
  if (operation == "identifier") return nlohmann::json(identity.identifier);
  if (operation == "shell_version") return nlohmann::json(identity.version);
  if (operation == "bundle_type") return nlohmann::json(nullptr);  // not packaged
  return unexpected(not_supported("app|" + std::string(operation)));
}

}  // namespace corvane
