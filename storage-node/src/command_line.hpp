#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "node_config.hpp"

namespace corvane::node {

struct ExitRequest {
  int status;  // the program ends at once with this status (help, or a bad command line)
};

// `corvane-node token add|list|revoke`: a change to the token file, not a node to run.
struct TokenCommand {
  enum class Action { add, list, revoke };
  Action action = Action::list;
  std::filesystem::path tokens_file;
  std::optional<std::string> label;  // add: the label asked for; revoke: the label to remove
};

using ParsedCommandLine = std::variant<NodeConfig, TokenCommand, ExitRequest>;

// Options come from the command line and from the configuration file (--config, or the build's
// default file when it exists); the command line wins.
ParsedCommandLine parse_command_line(int argc, char** argv);

}  // namespace corvane::node
