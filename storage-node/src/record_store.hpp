#pragma once
// The embedded record store: one SQLite row per (namespace, record id), holding the canonical
// fragment body of the last accepted write. WAL with synchronous=FULL, so a write that has
// returned survives a crash or a power cut. Blocking; the server calls it off its network threads.

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sqlite_handles.hpp"

namespace corvane::node {

class RecordStore {
public:
    // Opens (creating when absent) the database with `connections` connections for parallel
    // reads. Throws StoreError when the file cannot be opened or set up.
    RecordStore(const std::filesystem::path& database, std::size_t connections);
    ~RecordStore();
    RecordStore(const RecordStore&) = delete;
    RecordStore& operator=(const RecordStore&) = delete;

    std::optional<std::string> read(std::string_view name_space, std::string_view record_id);
    // Replaces the record whole in one transaction; throws StoreError when it was not stored.
    void write(std::string_view name_space, std::string_view record_id, std::string_view body);

private:
    struct Connection {
        SqliteDatabase db;
        SqliteStatement select;
        SqliteStatement upsert;
    };
    class Lease;

    Connection open_connection(const std::filesystem::path& database, bool create_schema);
    Connection take();
    void give_back(Connection connection);

    std::mutex mutex_;
    std::condition_variable available_;
    std::vector<Connection> idle_;
};

}  // namespace corvane::node
