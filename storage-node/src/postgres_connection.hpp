#pragma once
// One libpq connection with its handles owned, and the few calls the node makes through it. Every
// failure becomes a StoreError with libpq's text (which never holds the password of the URL).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <libpq-fe.h>

#include "store_error.hpp"

namespace corvane::node {

struct PgConnectionClose {
  void operator()(PGconn* connection) const { PQfinish(connection); }
};
struct PgResultClear {
  void operator()(PGresult* result) const { PQclear(result); }
};
struct PgFree {
  void operator()(void* memory) const { PQfreemem(memory); }
};

using PgResult = std::unique_ptr<PGresult, PgResultClear>;
using PgNotification = std::unique_ptr<PGnotify, PgFree>;

// One parameter of a statement: text, or bytes sent as they are (bytea).
struct PgParameter {
  std::string_view value;
  bool binary = false;
};

class PgConnection {
 public:
  // Connects to `url` (a postgresql:// URL or any libpq connection string). Throws StoreError.
  explicit PgConnection(const std::string& url);

  PGconn* get() const { return connection_.get(); }
  bool broken() const { return !connection_ || PQstatus(connection_.get()) != CONNECTION_OK; }
  // Connects again after the connection broke; throws StoreError when that fails.
  void reconnect();
  // Drops a connection left in an unknown state; the next use connects again.
  void discard() { connection_.reset(); }
  std::string error_text() const;

  // Runs SQL without parameters, one or more statements; throws unless every one succeeded.
  void execute(const char* sql);
  void prepare(const char* name, const char* sql);
  // Runs a prepared statement; throws unless it succeeded. Results are text.
  PgResult run_prepared(const char* name, const std::vector<PgParameter>& parameters);

 private:
  std::string url_;
  std::unique_ptr<PGconn, PgConnectionClose> connection_;
  std::vector<std::pair<std::string, std::string>> prepared_;  // made again after a reconnect
};

// Sends a prepared statement without waiting for its result (in pipeline mode).
bool send_prepared(PGconn* connection, const char* name, const std::vector<PgParameter>& parameters);

bool succeeded(const PGresult* result);
// The SQLSTATE of a failed result, or "".
std::string sql_state(const PGresult* result);

}  // namespace corvane::node
