#pragma once
// The embedded record store: one SQLite row per (namespace, record id), holding the canonical
// fragment body of the last accepted write and its entity tag. WAL with synchronous=FULL, so a
// write that has returned survives a crash or a power cut. Blocking; the server calls it off its
// network threads.

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "entity_tag.hpp"
#include "sqlite_handles.hpp"

namespace corvane::node {

struct StoredRecord {
    std::string body;
    std::string tag;
};

struct WriteResult {
    bool stored = false;
    // After a stored write the record's new tag; after a refused one the tag it still has.
    std::string tag;
};

class RecordStore {
public:
    // Opens (creating when absent) the database with `connections` connections for parallel
    // reads. Throws StoreError when the file cannot be opened or set up.
    RecordStore(const std::filesystem::path& database, std::size_t connections);
    ~RecordStore();
    RecordStore(const RecordStore&) = delete;
    RecordStore& operator=(const RecordStore&) = delete;

    std::optional<StoredRecord> read(std::string_view name_space, std::string_view record_id);
    // Replaces the record whole in one transaction, unless a condition is given that the record's
    // current tag does not meet; the check and the write are one transaction, so two writes
    // conditioned on one tag never both succeed. Throws StoreError when it was not stored.
    WriteResult write(std::string_view name_space, std::string_view record_id, std::string_view body,
                      const IfMatch* condition = nullptr);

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
    class Lease;
    class WriteTransaction;

    static std::string current_tag(Connection& connection, std::string_view name_space, std::string_view record_id);
    static void upsert(Connection& connection, std::string_view name_space, std::string_view record_id,
                       std::string_view body, std::string_view tag);

    Connection open_connection(const std::filesystem::path& database, bool create_schema);
    Connection take();
    void give_back(Connection connection);

    std::mutex mutex_;
    std::condition_variable available_;
    std::vector<Connection> idle_;
};

}  // namespace corvane::node
