#pragma once
// Opens the store that --db names: a postgresql:// (or postgres://) URL names a PostgreSQL
// database, anything else a SQLite file.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record_store.hpp"

namespace corvane::node {

bool names_postgresql(std::string_view database);

struct OpenedStore {
  std::unique_ptr<RecordStore> store;
  // A database that other node processes may share: their changes are heard through it.
  std::optional<std::string> shared_database;
  std::string origin;                 // this process's name in the announcements of its changes
  std::vector<std::string> warnings;  // for the log
};

// Throws StoreError when the store cannot be opened or set up.
OpenedStore open_record_store(const std::filesystem::path& database, std::size_t read_connections,
                              const StoreNote& note = {});

}  // namespace corvane::node
