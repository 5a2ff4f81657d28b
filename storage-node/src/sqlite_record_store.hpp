#pragma once
// The embedded record store: a SQLite file in WAL mode with synchronous=FULL, so that a batch that
// has committed survives a crash or a power cut. Reads share a pool of connections (WAL lets them
// run beside a write); writes have one connection of their own.

#include <filesystem>
#include <vector>

#include "connection_pool.hpp"
#include "record_store.hpp"
#include "sqlite_handles.hpp"

namespace corvane::node {

class SqliteRecordStore final : public RecordStore {
 public:
  // Opens (creating when absent) the database with `read_connections` connections for parallel
  // reads and one for writes; `note` hears of the conversion of an earlier node's table. Throws
  // StoreError when the file cannot be opened or set up.
  SqliteRecordStore(const std::filesystem::path& database, std::size_t read_connections, const StoreNote& note = {});
  ~SqliteRecordStore() override;
  SqliteRecordStore(const SqliteRecordStore&) = delete;
  SqliteRecordStore& operator=(const SqliteRecordStore&) = delete;

  std::optional<StoredRecord> read(std::string_view name_space, std::string_view record_id) override;
  std::string read_tag(std::string_view name_space, std::string_view record_id) override;
  std::vector<WriteResult> write_batch(std::span<const RecordWrite> writes) override;

 private:
  struct Connection {
    SqliteDatabase db;
    SqliteStatement select;
    SqliteStatement select_tag;
    SqliteStatement upsert;
    SqliteStatement begin;
    SqliteStatement commit;
    SqliteStatement rollback;
  };
  class WriteTransaction;

  static Connection open_connection(const std::filesystem::path& database, bool create_schema,
                                    const StoreNote& note = {});
  static std::string current_tag(Connection& connection, std::string_view name_space, std::string_view record_id);
  static void upsert(Connection& connection, const RecordWrite& write, long long now_ms);
  static WriteResult apply(Connection& connection, const RecordWrite& write, long long now_ms);

  ConnectionPool<Connection> readers_;
  Connection writer_;  // used by the one thread that writes batches
};

}  // namespace corvane::node
