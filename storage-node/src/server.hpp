#pragma once
// A running node: listening sockets, the network threads, the store and its threads, and the
// orderly stop on SIGTERM or SIGINT (stop accepting, end the change streams, finish the requests
// in flight, close idle connections), and the token file read again on SIGHUP or when it changes.

#include <ostream>

#include "node_config.hpp"
#include "token_registry.hpp"

namespace corvane::node {

// Runs until stopped by a signal; returns the exit status. Throws when the node cannot start
// (database, certificate, address, web client directory).
int run_server(const NodeConfig& config, TokenRegistry tokens, std::ostream& log_output);

}  // namespace corvane::node
