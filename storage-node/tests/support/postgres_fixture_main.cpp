// The ctest fixture around the node tests: one PostgreSQL server for the whole test run.
//   corvane_node_test_postgres start|stop LOCATION_FILE

#include <iostream>
#include <string_view>

#include "postgres_server.hpp"

int main(int argc, char** argv) {
  using corvane::node::testing::PostgresServer;
  if (argc != 3) {
    std::cerr << "usage: corvane_node_test_postgres start|stop LOCATION_FILE\n";
    return 2;
  }
  try {
    const std::string_view command = argv[1];
    if (command == "start") {
      PostgresServer::start_detached(argv[2]);
    } else if (command == "stop") {
      PostgresServer::stop_detached(argv[2]);
    } else {
      std::cerr << "corvane_node_test_postgres: unknown command " << command << "\n";
      return 2;
    }
  } catch (const std::exception& failure) {
    std::cerr << "corvane_node_test_postgres: " << failure.what() << "\n";
    return 1;
  }
  return 0;
}
