#include "sqlite_record_store.hpp"

#include <chrono>
#include <string>
#include <string_view>

#include "wal_write_gathering.hpp"

namespace corvane::node {
namespace {

constexpr int kBusyTimeoutMs = 30'000;
// Read the database file through a memory map rather than a copy per page: a reader's own page
// cache is dropped at every commit of another connection, and a large record's body spans
// hundreds of pages. SQLite caps the map at its build's limit (2 GiB in Debian's); beyond that it
// reads as before.
constexpr const char* kMapDatabaseFile = "PRAGMA mmap_size=2147483648";
// The writer folds the write-ahead log back into the database file once it holds this many pages
// (16 MiB at 4 KiB pages) rather than SQLite's 1,000. Records written often are the same pages
// again and again, and a checkpoint writes each page once however many versions the log holds,
// with a sync of the database file each time: fewer checkpoints, fewer syncs.
constexpr const char* kCheckpointPages = "PRAGMA wal_autocheckpoint=4000";

// For SQL that needs no parameters and whose rows do not matter. The message from sqlite3_exec is
// allocated by SQLite, so it is copied and freed before the throw.
void execute(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message != nullptr ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    throw StoreError(std::string("SQLite: ") + text);
  }
}

// The length is passed explicitly, so the view need not end in a null character. The persistent
// flag tells SQLite that the statement will be kept and reused.
SqliteStatement prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &raw, nullptr) !=
      SQLITE_OK) {
    throw StoreError(std::string("SQLite: ") + sqlite3_errmsg(db));
  }
  return SqliteStatement(raw);
}

// SQLITE_STATIC makes SQLite keep the pointer instead of copying, so the text must stay alive and
// unchanged until the statement has been stepped and its bindings cleared.
void bind_text(sqlite3_stmt* statement, int position, std::string_view text) {
  if (sqlite3_bind_text64(statement, position, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8) != SQLITE_OK) {
    throw StoreError(std::string("SQLite: ") + sqlite3_errmsg(sqlite3_db_handle(statement)));
  }
}

// Runs a statement that returns no rows; a row counts as a failure. The error text is read while
// the exception is built, before StatementUse resets the statement.
void step_to_done(sqlite3_stmt* statement) {
  StatementUse use(statement);
  if (sqlite3_step(use.get()) != SQLITE_DONE) {
    throw StoreError(std::string("SQLite: ") + sqlite3_errmsg(sqlite3_db_handle(statement)));
  }
}

bool has_column(sqlite3* db, std::string_view table, std::string_view column) {
  const auto info = prepare(db, "SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2");
  StatementUse use(info.get());
  bind_text(use.get(), 1, table);
  bind_text(use.get(), 2, column);
  return sqlite3_step(use.get()) == SQLITE_ROW;
}

std::string column_text(sqlite3_stmt* statement, int column) {
  // The text is fetched before its length, because fetching may convert the value and change its
  // byte count. A NULL column gives an empty string, and the explicit length keeps embedded null
  // characters.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  const auto length = static_cast<std::size_t>(sqlite3_column_bytes(statement, column));
  return std::string(text != nullptr ? text : "", length);
}

// Databases made before records carried tags get the column, and every row its tag, once.
void add_entity_tags(sqlite3* db) {
  if (!has_column(db, "records", "etag")) execute(db, "ALTER TABLE records ADD COLUMN etag TEXT");
  // Tagging is all or nothing. If it fails, the rows keep their NULL tags and the next opening
  // finds them again, even though the column already exists by then.
  execute(db, "BEGIN IMMEDIATE");
  try {
    // An updated row no longer matches etag IS NULL, so changing the table during the scan does
    // not bring the same row back.
    const auto untagged = prepare(db, "SELECT namespace, record_id, body FROM records WHERE etag IS NULL");
    const auto tag = prepare(db, "UPDATE records SET etag = ?3 WHERE namespace = ?1 AND record_id = ?2");
    while (true) {
      const int step = sqlite3_step(untagged.get());
      if (step == SQLITE_DONE) break;
      if (step != SQLITE_ROW) throw StoreError(std::string("SQLite: ") + sqlite3_errmsg(db));
      // Bound without a copy: the texts must outlive the step.
      const auto name_space = column_text(untagged.get(), 0);
      const auto record_id = column_text(untagged.get(), 1);
      const auto entity_tag = entity_tag_of(column_text(untagged.get(), 2));
      StatementUse use(tag.get());
      bind_text(use.get(), 1, name_space);
      bind_text(use.get(), 2, record_id);
      bind_text(use.get(), 3, entity_tag);
      if (sqlite3_step(use.get()) != SQLITE_DONE) throw StoreError(std::string("SQLite: ") + sqlite3_errmsg(db));
    }
    execute(db, "COMMIT");
  } catch (...) {
    // Both statements were finalized when the try block unwound. The result is ignored, and
    // execute is not used, so that the first error is the one that gets out.
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

// One row per record, found through the key's own index. The tag and the time come before the
// body, so that reading a record's tag reads only the first page of its row.
constexpr std::string_view kRecordColumns =
    " (namespace TEXT NOT NULL, record_id TEXT NOT NULL, etag TEXT, updated_at INTEGER NOT NULL,"
    " body TEXT NOT NULL, PRIMARY KEY (namespace, record_id))";

long long count_records(sqlite3* db) {
  const auto count = prepare(db, "SELECT count(*) FROM records");
  StatementUse use(count.get());
  if (sqlite3_step(use.get()) != SQLITE_ROW) throw StoreError(std::string("SQLite: ") + sqlite3_errmsg(db));
  return sqlite3_column_int64(use.get(), 0);
}

bool has_row_ids(sqlite3* db) {
  sqlite3_stmt* raw = nullptr;
  const int prepared = sqlite3_prepare_v2(db, "SELECT rowid FROM records LIMIT 0", -1, &raw, nullptr);
  const SqliteStatement probe(raw);
  return prepared == SQLITE_OK;
}

// Databases of earlier nodes keep each row whole in its key (WITHOUT ROWID). Finding a row then
// copies the whole of every large row the search compares with, and the tag comes after the body,
// so that reading it walks every page of a large record. Such a table is copied once into the
// present shape, in one transaction: a node stopped on the way starts from the old table again.
void give_rows_their_own_ids(sqlite3* db, const StoreNote& note) {
  const auto started = std::chrono::steady_clock::now();
  execute(db, "BEGIN IMMEDIATE");
  try {
    if (note) {
      note("converting the records table of an earlier node (" + std::to_string(count_records(db)) +
           " records) to the present shape; this happens once and takes as long as copying them");
    }
    execute(db, ("CREATE TABLE records_reshaped" + std::string(kRecordColumns)).c_str());
    execute(db,
            "INSERT INTO records_reshaped (namespace, record_id, etag, updated_at, body)"
            " SELECT namespace, record_id, etag, updated_at, body FROM records");
    execute(db, "DROP TABLE records");
    execute(db, "ALTER TABLE records_reshaped RENAME TO records");
    execute(db, "COMMIT");
  } catch (...) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  if (note) {
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    note("converted the records table in " + std::to_string(took.count()) + " ms");
  }
}

long long unix_millis_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

SqliteRecordStore::SqliteRecordStore(const std::filesystem::path& database, std::size_t read_connections,
                                     const StoreNote& note)
    : writer_(open_connection(database, true, note)) {
  if (read_connections == 0) read_connections = 1;
  for (std::size_t i = 0; i < read_connections; ++i) readers_.add(open_connection(database, false));
}

SqliteRecordStore::~SqliteRecordStore() {
  // Fold the write-ahead log back into the database file so it is whole on its own.
  sqlite3_wal_checkpoint_v2(writer_.db.get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
}

SqliteRecordStore::Connection SqliteRecordStore::open_connection(const std::filesystem::path& database,
                                                                 bool create_schema, const StoreNote& note) {
  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  const int opened = sqlite3_open_v2(database.c_str(), &raw, flags, wal_write_gathering_vfs());
  SqliteDatabase db(raw);
  if (opened != SQLITE_OK) {
    throw StoreError("cannot open the database " + database.string() + ": " +
                     (raw != nullptr ? sqlite3_errmsg(raw) : "out of memory"));
  }
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  sqlite3_extended_result_codes(db.get(), 1);
  // FULL before anything is written: the log-gathering VFS relies on every commit's sync.
  execute(db.get(), "PRAGMA synchronous=FULL");
  execute(db.get(), "PRAGMA journal_mode=WAL");
  execute(db.get(), kMapDatabaseFile);
  if (create_schema) {
    execute(db.get(), kCheckpointPages);
    execute(db.get(), ("CREATE TABLE IF NOT EXISTS records" + std::string(kRecordColumns)).c_str());
    add_entity_tags(db.get());
    if (!has_row_ids(db.get())) give_rows_their_own_ids(db.get(), note);
  }
  Connection connection{std::move(db), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  auto* raw_db = connection.db.get();
  connection.select = prepare(raw_db, "SELECT body, etag FROM records WHERE namespace = ?1 AND record_id = ?2");
  connection.select_tag = prepare(raw_db, "SELECT etag FROM records WHERE namespace = ?1 AND record_id = ?2");
  connection.upsert = prepare(raw_db,
                              "INSERT INTO records (namespace, record_id, body, updated_at, etag) "
                              "VALUES (?1, ?2, ?3, ?4, ?5) "
                              "ON CONFLICT (namespace, record_id) DO UPDATE SET body = excluded.body, "
                              "updated_at = excluded.updated_at, etag = excluded.etag");
  // IMMEDIATE takes the write lock before any condition is read, so no other write comes between.
  connection.begin = prepare(raw_db, "BEGIN IMMEDIATE");
  connection.commit = prepare(raw_db, "COMMIT");
  connection.rollback = prepare(raw_db, "ROLLBACK");
  return connection;
}

std::optional<StoredRecord> SqliteRecordStore::read(std::string_view name_space, std::string_view record_id) {
  // The lease is declared before the use, so the statement is reset, which also ends its read
  // transaction, before the connection returns to the pool.
  ConnectionPool<Connection>::Lease lease(readers_);
  StatementUse use(lease->select.get());
  bind_text(use.get(), 1, name_space);
  bind_text(use.get(), 2, record_id);
  const int step = sqlite3_step(use.get());
  if (step == SQLITE_DONE) return std::nullopt;
  if (step != SQLITE_ROW) throw StoreError(std::string("SQLite: ") + sqlite3_errmsg(lease->db.get()));
  return StoredRecord{column_text(use.get(), 0), column_text(use.get(), 1)};
}

std::string SqliteRecordStore::read_tag(std::string_view name_space, std::string_view record_id) {
  ConnectionPool<Connection>::Lease lease(readers_);
  return current_tag(*lease, name_space, record_id);
}

// Ends a write transaction with ROLLBACK unless it was committed.
class SqliteRecordStore::WriteTransaction {
 public:
  // If BEGIN fails the constructor throws and the destructor does not run, so no ROLLBACK is sent
  // for a transaction that never started.
  explicit WriteTransaction(Connection& connection) : connection_(connection) { step_to_done(connection.begin.get()); }
  ~WriteTransaction() {
    if (!finished_) {
      StatementUse use(connection_.rollback.get());
      // The result is ignored: SQLite may have rolled back by itself after some errors, and a
      // destructor has no way to report one.
      sqlite3_step(use.get());
    }
  }
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  void commit() {
    step_to_done(connection_.commit.get());
    // Set only after COMMIT succeeded, so a failed commit still leads to ROLLBACK.
    finished_ = true;
  }

 private:
  Connection& connection_;
  bool finished_ = false;
};

// A missing row is reported as kNeverWrittenTag rather than as an error, which lets apply tell
// existence from the tag alone.
std::string SqliteRecordStore::current_tag(Connection& connection, std::string_view name_space,
                                           std::string_view record_id) {
  StatementUse use(connection.select_tag.get());
  bind_text(use.get(), 1, name_space);
  bind_text(use.get(), 2, record_id);
  const int step = sqlite3_step(use.get());
  if (step == SQLITE_DONE) return std::string(kNeverWrittenTag);
  if (step != SQLITE_ROW) throw StoreError(std::string("SQLite: ") + sqlite3_errmsg(connection.db.get()));
  return column_text(use.get(), 0);
}

void SqliteRecordStore::upsert(Connection& connection, const RecordWrite& write, long long now_ms) {
  StatementUse use(connection.upsert.get());
  bind_text(use.get(), 1, write.name_space);
  bind_text(use.get(), 2, write.record_id);
  bind_text(use.get(), 3, write.body);
  bind_text(use.get(), 5, write.tag);
  if (sqlite3_bind_int64(use.get(), 4, now_ms) != SQLITE_OK || sqlite3_step(use.get()) != SQLITE_DONE) {
    throw StoreError(std::string("SQLite: ") + sqlite3_errmsg(connection.db.get()));
  }
}

// One write inside the batch's transaction: the condition sees what the earlier writes left.
WriteResult SqliteRecordStore::apply(Connection& connection, const RecordWrite& write, long long now_ms) {
  // A null condition means an unconditional write. If two writes in a batch both require tag A,
  // the first is stored with tag B, and the second then finds B and returns {false, B}. A refusal
  // does not undo the other writes.
  if (write.condition != nullptr) {
    auto current = current_tag(connection, write.name_space, write.record_id);
    if (!write.condition->matches(current, current != kNeverWrittenTag)) return {false, std::move(current)};
  }
  upsert(connection, write, now_ms);
  return {true, std::string(write.tag)};
}

// Results are in the order of the writes. An exception rolls back the whole batch and no result is
// returned, so results mean something only after the commit. All rows of a batch share one
// timestamp, and an empty batch commits an empty transaction.
std::vector<WriteResult> SqliteRecordStore::write_batch(std::span<const RecordWrite> writes) {
  std::vector<WriteResult> results;
  results.reserve(writes.size());
  const auto now_ms = unix_millis_now();
  WriteTransaction transaction(writer_);
  for (const auto& write : writes) results.push_back(apply(writer_, write, now_ms));
  transaction.commit();
  return results;
}

}  // namespace corvane::node
