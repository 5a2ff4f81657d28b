#pragma once
// Runs a program to its end, as an operator would from a shell, and keeps what it printed.

#include <string>
#include <vector>

namespace corvane::node::testing {

struct ProgramResult {
  int status = -1;  // the exit status, or 128 + signal
  std::string out;
  std::string err;
};

ProgramResult run_program(const std::vector<std::string>& arguments);

// corvane-node with these arguments.
ProgramResult run_node_command(std::vector<std::string> arguments);

}  // namespace corvane::node::testing
