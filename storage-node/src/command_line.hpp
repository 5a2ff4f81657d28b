#pragma once

#include <variant>

#include "node_config.hpp"

namespace corvane::node {

struct ExitRequest {
    int status;  // the program ends at once with this status (help, or a bad command line)
};

std::variant<NodeConfig, ExitRequest> parse_command_line(int argc, char** argv);

}  // namespace corvane::node
