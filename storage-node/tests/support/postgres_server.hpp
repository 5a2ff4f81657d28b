#pragma once
// A real PostgreSQL server for the node tests: a cluster made with initdb in a temporary directory,
// listening on a Unix socket in that directory only, run by an unprivileged user (the "postgres"
// account when the tests run as root, which the server refuses to be). The ctest run starts one
// server for all test processes (a fixture, see tests/CMakeLists.txt, which names it in
// CORVANE_TEST_POSTGRES); a test binary run on its own starts one of its own on first use, which
// ends with the test process. Each test gets a database of its own.

#include <filesystem>
#include <memory>
#include <string>

#include <sys/types.h>

#include "temp_dir.hpp"

namespace corvane::node::testing {

class PostgresServer {
 public:
  // The server of this test run.
  static PostgresServer& shared();

  // For the ctest fixture: starts a detached server and writes where it is to `location_file`;
  // stops it and removes its cluster.
  static void start_detached(const std::filesystem::path& location_file);
  static void stop_detached(const std::filesystem::path& location_file);

  // A libpq URL of `database` as the superuser.
  std::string url(const std::string& database) const;
  // Runs SQL as the superuser in `database`; throws with the server's message on failure.
  void execute(const std::string& database, const std::string& sql) const;
  // The first column of the first row of a query, as text.
  std::string query_value(const std::string& database, const std::string& sql) const;

  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

 private:
  explicit PostgresServer(std::filesystem::path socket_directory) : socket_directory_(std::move(socket_directory)) {}
  static std::unique_ptr<PostgresServer> start_private();

  std::filesystem::path socket_directory_;
  std::unique_ptr<TempDir> owned_directory_;  // a private server's cluster
  pid_t postmaster_ = -1;                     // a private server's process
};

// A fresh, empty database on the shared server for one test, dropped (with any connection still
// open to it) when it goes.
class TestDatabase {
 public:
  TestDatabase();
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& name() const { return name_; }
  std::string url() const { return PostgresServer::shared().url(name_); }
  void execute(const std::string& sql) const { PostgresServer::shared().execute(name_, sql); }
  std::string query_value(const std::string& sql) const { return PostgresServer::shared().query_value(name_, sql); }

 private:
  std::string name_;
};

}  // namespace corvane::node::testing
