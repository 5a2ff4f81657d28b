/*
 * Chooses between migration, a token command and the server, and turns the result into the exit
 * status.
 */
#include <exception>
#include <iostream>
#include <string_view>

#include "command_line.hpp"
#include "migrate_command.hpp"
#include "server.hpp"
#include "token_command.hpp"

int main(int argc, char** argv) {
  using namespace corvane::node;
  // Tested before the general parser, as migrate has its own options; the shift by one makes
  // "migrate" its argv[0].
  if (argc >= 2 && std::string_view(argv[1]) == "migrate")
    return run_migrate_command(argc - 1, argv + 1, std::cout, std::cerr);
  auto parsed = parse_command_line(argc, argv);
  if (const auto* exit_request = std::get_if<ExitRequest>(&parsed)) return exit_request->status;
  if (const auto* token_command = std::get_if<TokenCommand>(&parsed)) {
    return run_token_command(*token_command, std::cout, std::cerr);
  }
  const auto& config = std::get<NodeConfig>(parsed);

  // An unreadable token file ends the process with 2 before the server starts; an exception from
  // the server gives 1.
  auto tokens = TokenRegistry::from_file(config.tokens_file);
  if (!tokens) {
    std::cerr << "corvane-node: " << tokens.error() << "\n";
    return 2;
  }
  try {
    return run_server(config, std::move(tokens).value(), std::cerr);
  } catch (const std::exception& failure) {
    std::cerr << "corvane-node: " << failure.what() << "\n";
    return 1;
  }
}
