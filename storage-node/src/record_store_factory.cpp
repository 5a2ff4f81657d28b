#include "record_store_factory.hpp"

#include "sqlite_record_store.hpp"

namespace corvane::node {

bool names_postgresql(std::string_view database) {
    return database.starts_with("postgresql://") || database.starts_with("postgres://");
}

std::unique_ptr<RecordStore> open_record_store(const std::filesystem::path& database, std::size_t read_connections) {
    return std::make_unique<SqliteRecordStore>(database, read_connections);
}

}  // namespace corvane::node
