/*
 * Wraps libpq so that failures throw with the connection's error text, except in send_prepared(),
 * which only reports whether a statement was queued. Statements given to prepare() are remembered,
 * and reconnect() prepares them again in the new session, so callers keep using the same names.
 * bind() lays parameters out as the parallel arrays libpq takes.
 */
#include "postgres_connection.hpp"

namespace corvane::node {
namespace {

// A database server that does not answer fails the connection after this long, rather than
// holding the node's start or its writer forever. The URL may set its own.
constexpr const char* kConnectTimeoutSeconds = "10";

std::unique_ptr<PGconn, PgConnectionClose> connect(const std::string& url) {
  // Earlier keywords are defaults: whatever the URL (expanded from "dbname") says wins.
  const char* keywords[] = {"connect_timeout", "application_name", "dbname", nullptr};
  const char* values[] = {kConnectTimeoutSeconds, "corvane-node", url.c_str(), nullptr};
  // The last argument makes libpq expand a URL given as dbname. A failed attempt still returns a
  // handle, which the unique_ptr frees when the throw below leaves.
  std::unique_ptr<PGconn, PgConnectionClose> connection(PQconnectdbParams(keywords, values, 1));
  if (!connection) throw StoreError("PostgreSQL: out of memory");
  if (PQstatus(connection.get()) != CONNECTION_OK) {
    throw StoreError(std::string("PostgreSQL: cannot connect: ") + PQerrorMessage(connection.get()));
  }
  // The server's notices ("relation already exists, skipping") are not worth a log line.
  PQsetNoticeProcessor(
      connection.get(), [](void*, const char*) {}, nullptr);
  return connection;
}

// The pointers refer to the caller's bytes, which must outlive this. libpq uses the lengths for
// binary values only and reads text up to its NUL, so a text value must end with one.
struct Bound {
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
};

Bound bind(const std::vector<PgParameter>& parameters) {
  Bound bound;
  for (const auto& parameter : parameters) {
    bound.values.push_back(parameter.value.data());
    bound.lengths.push_back(static_cast<int>(parameter.value.size()));
    bound.formats.push_back(parameter.binary ? 1 : 0);
  }
  return bound;
}

std::string trimmed(const char* text) {
  std::string message = text != nullptr ? text : "";
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  return message;
}

}  // namespace

PgConnection::PgConnection(const std::string& url) : url_(url), connection_(connect(url)) {}

void PgConnection::reconnect() {
  // The old handle is replaced only after connect() has returned, so a failed attempt leaves it in
  // place.
  connection_ = connect(url_);
  for (const auto& [name, sql] : prepared_) {
    PgResult result(PQprepare(connection_.get(), name.c_str(), sql.c_str(), 0, nullptr));
    if (!succeeded(result.get())) throw StoreError("PostgreSQL: " + error_text());
  }
}

std::string PgConnection::error_text() const {
  return connection_ ? trimmed(PQerrorMessage(connection_.get())) : std::string("not connected");
}

void PgConnection::execute(const char* sql) {
  // PQexec stops at the first failing statement and returns the last result, so one check covers
  // the whole string. After discard() the handle is null, the result is null too, and the error
  // reads "not connected".
  PgResult result(PQexec(connection_.get(), sql));
  if (!succeeded(result.get())) throw StoreError("PostgreSQL: " + error_text());
}

void PgConnection::prepare(const char* name, const char* sql) {
  PgResult result(PQprepare(connection_.get(), name, sql, 0, nullptr));
  if (!succeeded(result.get())) throw StoreError("PostgreSQL: " + error_text());
  prepared_.emplace_back(name, sql);
}

PgResult PgConnection::run_prepared(const char* name, const std::vector<PgParameter>& parameters) {
  const auto bound = bind(parameters);
  PgResult result(PQexecPrepared(connection_.get(), name, static_cast<int>(parameters.size()), bound.values.data(),
                                 bound.lengths.data(), bound.formats.data(), 0));
  if (!succeeded(result.get())) throw StoreError("PostgreSQL: " + error_text());
  return result;
}

bool send_prepared(PGconn* connection, const char* name, const std::vector<PgParameter>& parameters) {
  const auto bound = bind(parameters);
  // libpq copies the values into its own buffer before it returns, so bound may end while the
  // statement is still under way.
  return PQsendQueryPrepared(connection, name, static_cast<int>(parameters.size()), bound.values.data(),
                             bound.lengths.data(), bound.formats.data(), 0) == 1;
}

bool succeeded(const PGresult* result) {
  const auto status = PQresultStatus(result);
  // A query that finds no rows still has PGRES_TUPLES_OK and counts as a success.
  return result != nullptr && (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK);
}

std::string sql_state(const PGresult* result) {
  // Failures that libpq detects itself, such as a lost connection, carry no SQLSTATE and give "".
  const char* state = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  return state != nullptr ? state : "";
}

}  // namespace corvane::node
