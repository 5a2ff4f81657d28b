#pragma once
// Carries out `corvane-node token add|list|revoke` and reports on the two streams: what a script
// may read (the new token, the list) on `out`, what a person reads on `err`.

#include <ostream>

#include "command_line.hpp"

namespace corvane::node {

// 0 when done; 1 when the token file could not be read or changed, or no token has the label.
int run_token_command(const TokenCommand& command, std::ostream& out, std::ostream& err);

}  // namespace corvane::node
