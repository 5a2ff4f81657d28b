#pragma once
// Holds a store's write lock from outside the node, as another program would, so that a test can
// make the node's writer wait at a moment of its choosing: a SQLite write transaction on the file,
// or a PostgreSQL lock on the records table that lets reads through and holds every write.

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <libpq-fe.h>
#include <sqlite3.h>

namespace corvane::node::testing {

class StoreWriteLock {
 public:
  // `store` is a SQLite file or a postgresql:// URL, as given to --db. The records table must exist.
  explicit StoreWriteLock(const std::string& store) {
    if (store.starts_with("postgresql://")) {
      postgres_ = PQconnectdb(store.c_str());
      if (PQstatus(postgres_) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(postgres_));
      run_postgres("BEGIN");
      run_postgres("LOCK TABLE records IN EXCLUSIVE MODE");
    } else {
      if (sqlite3_open(store.c_str(), &sqlite_) != SQLITE_OK) throw std::runtime_error("cannot open " + store);
      if (sqlite3_exec(sqlite_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        throw std::runtime_error(std::string("BEGIN IMMEDIATE: ") + sqlite3_errmsg(sqlite_));
      }
    }
  }
  ~StoreWriteLock() {
    release();
    if (postgres_ != nullptr) PQfinish(postgres_);
    if (sqlite_ != nullptr) sqlite3_close(sqlite_);
  }
  StoreWriteLock(const StoreWriteLock&) = delete;
  StoreWriteLock& operator=(const StoreWriteLock&) = delete;

  void release() {
    if (released_) return;
    released_ = true;
    if (postgres_ != nullptr) run_postgres("ROLLBACK");
    if (sqlite_ != nullptr) sqlite3_exec(sqlite_, "ROLLBACK", nullptr, nullptr, nullptr);
  }

 private:
  void run_postgres(const char* sql) {
    PGresult* result = PQexec(postgres_, sql);
    const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
    PQclear(result);
    if (!ok) throw std::runtime_error(std::string(sql) + ": " + PQerrorMessage(postgres_));
  }

  PGconn* postgres_ = nullptr;
  sqlite3* sqlite_ = nullptr;
  bool released_ = false;
};

}  // namespace corvane::node::testing
