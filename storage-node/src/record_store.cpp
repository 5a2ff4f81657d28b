/*
 * Keeps record bodies in a SQLite table and shares a fixed set of connections between threads.
 * Each read() or write() borrows a connection through a Lease, waiting while none is idle, runs
 * one of its prepared statements, and returns it when the Lease is destroyed, also after an
 * exception. mutex_ guards the idle list and is not held while SQL runs, so operations on
 * different connections can overlap. All operations must have ended before the store is destroyed.
 */
#include "record_store.hpp"

#include <chrono>

namespace corvane::node {
namespace {

// How long a call keeps trying for a lock that another connection holds before it fails with
// SQLITE_BUSY.
constexpr int busy_timeout_ms = 30'000;

void execute(sqlite3* db, const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        // The text is copied first because SQLite allocated the message and it must be freed
        // before the throw.
        std::string text = message != nullptr ? message : sqlite3_errmsg(db);
        sqlite3_free(message);
        throw StoreError(std::string("SQLite: ") + text);
    }
}

SqliteStatement prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    // The length is passed because a string_view need not end with a NUL. The flag tells SQLite
    // that the statement will be kept and reused many times.
    if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &raw, nullptr) !=
        SQLITE_OK) {
        throw StoreError(std::string("SQLite: ") + sqlite3_errmsg(db));
    }
    return SqliteStatement(raw);
}

void bind_text(sqlite3_stmt* statement, int position, std::string_view text) {
    // SQLITE_STATIC makes SQLite keep the pointer without copying, so the caller's bytes must stay
    // unchanged until the statement has been stepped.
    if (sqlite3_bind_text64(statement, position, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8) != SQLITE_OK) {
        throw StoreError(std::string("SQLite: ") + sqlite3_errmsg(sqlite3_db_handle(statement)));
    }
}

long long unix_millis_now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Takes a connection from the pool for one operation and returns it afterwards.
class RecordStore::Lease {
public:
    explicit Lease(RecordStore& store) : store_(store), connection_(store.take()) {}
    ~Lease() { store_.give_back(std::move(connection_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Connection* operator->() { return &connection_; }

private:
    RecordStore& store_;
    Connection connection_;
};

RecordStore::RecordStore(const std::filesystem::path& database, std::size_t connections) {
    // With no connections, take() would wait forever. The first one opened creates the table,
    // which must exist before any connection can prepare statements on it.
    if (connections == 0) connections = 1;
    for (std::size_t i = 0; i < connections; ++i) idle_.push_back(open_connection(database, i == 0));
}

RecordStore::~RecordStore() {
    // Fold the write-ahead log back into the database file so it is whole on its own.
    std::lock_guard lock(mutex_);
    // The result is not checked: if the checkpoint fails, the log stays beside the database and
    // SQLite reads it at the next open.
    if (!idle_.empty()) sqlite3_wal_checkpoint_v2(idle_.front().db.get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
}

RecordStore::Connection RecordStore::open_connection(const std::filesystem::path& database, bool create_schema) {
    sqlite3* raw = nullptr;
    // NOMUTEX turns off SQLite's own locking of a connection, so two threads must not use one at
    // the same time. take() ensures this by removing it from idle_.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    const int opened = sqlite3_open_v2(database.c_str(), &raw, flags, nullptr);
    // Owned before the check, because a failed open usually returns a handle too, and that has to
    // be closed.
    SqliteDatabase db(raw);
    if (opened != SQLITE_OK) {
        throw StoreError("cannot open the database " + database.string() + ": " +
                         (raw != nullptr ? sqlite3_errmsg(raw) : "out of memory"));
    }
    sqlite3_busy_timeout(db.get(), busy_timeout_ms);
    sqlite3_extended_result_codes(db.get(), 1);
    // WAL lets reads continue during a write, and FULL syncs the log at each commit. The busy
    // timeout is set earlier because changing the journal mode may itself have to wait for a lock.
    execute(db.get(), "PRAGMA journal_mode=WAL");
    execute(db.get(), "PRAGMA synchronous=FULL");
    if (create_schema) {
        execute(db.get(),
                "CREATE TABLE IF NOT EXISTS records ("
                " namespace TEXT NOT NULL,"
                " record_id TEXT NOT NULL,"
                " body TEXT NOT NULL,"
                " updated_at INTEGER NOT NULL,"
                " PRIMARY KEY (namespace, record_id)) WITHOUT ROWID");
    }
    Connection connection{std::move(db), nullptr, nullptr};
    connection.select = prepare(connection.db.get(), "SELECT body FROM records WHERE namespace = ?1 AND record_id = ?2");
    // One statement is one transaction: the old body is replaced whole or not at all.
    connection.upsert = prepare(connection.db.get(),
                                "INSERT INTO records (namespace, record_id, body, updated_at) VALUES (?1, ?2, ?3, ?4) "
                                "ON CONFLICT (namespace, record_id) DO UPDATE SET body = excluded.body, "
                                "updated_at = excluded.updated_at");
    return connection;
}

RecordStore::Connection RecordStore::take() {
    std::unique_lock lock(mutex_);
    // The condition is tested again after each wake-up, since another thread may have taken the
    // connection first.
    available_.wait(lock, [this] { return !idle_.empty(); });
    Connection connection = std::move(idle_.back());
    idle_.pop_back();
    return connection;
}

void RecordStore::give_back(Connection connection) {
    {
        std::lock_guard lock(mutex_);
        idle_.push_back(std::move(connection));
    }
    // One returned connection can serve one waiter. Notifying after the lock is released lets that
    // thread take the mutex without blocking on this one.
    available_.notify_one();
}

std::optional<std::string> RecordStore::read(std::string_view name_space, std::string_view record_id) {
    Lease lease(*this);
    // Declared after the lease, so it is destroyed before the connection goes back to the pool.
    StatementUse use(lease->select.get());
    bind_text(use.get(), 1, name_space);
    bind_text(use.get(), 2, record_id);
    const int step = sqlite3_step(use.get());
    if (step == SQLITE_DONE) return std::nullopt;
    if (step != SQLITE_ROW) throw StoreError(std::string("SQLite: ") + sqlite3_errmsg(lease->db.get()));
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(use.get(), 0));
    // Asked for after the text, so it counts the bytes of the UTF-8 form. Using it keeps a body
    // with a NUL inside whole, and the copy is needed because the pointer is valid only while the
    // statement stays on this row.
    const auto length = static_cast<std::size_t>(sqlite3_column_bytes(use.get(), 0));
    return std::string(text != nullptr ? text : "", length);
}

void RecordStore::write(std::string_view name_space, std::string_view record_id, std::string_view body) {
    Lease lease(*this);
    StatementUse use(lease->upsert.get());
    bind_text(use.get(), 1, name_space);
    bind_text(use.get(), 2, record_id);
    bind_text(use.get(), 3, body);
    // The upsert runs outside any explicit transaction, so SQLITE_DONE means it has been
    // committed. A failed bind skips the step, and nothing is stored.
    if (sqlite3_bind_int64(use.get(), 4, unix_millis_now()) != SQLITE_OK || sqlite3_step(use.get()) != SQLITE_DONE) {
        throw StoreError(std::string("SQLite: ") + sqlite3_errmsg(lease->db.get()));
    }
}

}  // namespace corvane::node
