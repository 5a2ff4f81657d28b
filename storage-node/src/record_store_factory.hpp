#pragma once
// Opens the store that --db names: a postgresql:// (or postgres://) URL names a PostgreSQL
// database, anything else a SQLite file.

#include <filesystem>
#include <memory>
#include <string_view>

#include "record_store.hpp"

namespace corvane::node {

bool names_postgresql(std::string_view database);

// Throws StoreError when the store cannot be opened or set up.
std::unique_ptr<RecordStore> open_record_store(const std::filesystem::path& database, std::size_t read_connections);

}  // namespace corvane::node
