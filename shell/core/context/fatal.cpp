/*
 * Flattens line breaks so that the message stays on one line, writes it to standard error and ends
 * the process.
 */
#include "core/context/fatal.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace corvane {

void fatal(std::string_view message) {
  std::string line(message);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  // _Exit runs no destructors or exit handlers, so other threads cannot be caught by a teardown of
  // shared state.
  std::_Exit(kFatalExitStatus);
}

}  // namespace corvane
