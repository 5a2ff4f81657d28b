/*
 * Chooses the kind of store from the prefix of the database string and bundles it with what a
 * change feed needs. For SQLite the shared database, origin and warnings stay empty.
 */
#include "record_store_factory.hpp"

#include <openssl/rand.h>

#include "postgres_record_store.hpp"
#include "sqlite_record_store.hpp"

namespace corvane::node {
namespace {

std::string random_origin() {
  unsigned char bytes[12];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw StoreError("RAND_bytes failed");
  static constexpr char hex[] = "0123456789abcdef";
  std::string origin;
  for (const unsigned char byte : bytes) {
    origin += hex[byte >> 4U];
    origin += hex[byte & 15U];
  }
  return origin;
}

}  // namespace

bool names_postgresql(std::string_view database) {
  return database.starts_with("postgresql://") || database.starts_with("postgres://");
}

OpenedStore open_record_store(const std::filesystem::path& database, std::size_t read_connections,
                              const StoreNote& note) {
  // native() keeps the text as given, including the double slash of a URL.
  if (!names_postgresql(database.native())) {
    return {std::make_unique<SqliteRecordStore>(database, read_connections, note), std::nullopt, {}, {}};
  }
  auto origin = random_origin();
  auto store = std::make_unique<PostgresRecordStore>(database.native(), read_connections, origin);
  // Taken before the return moves the store away, which leaves this pointer null.
  auto warnings = store->durability_warnings();
  return {std::move(store), database.native(), std::move(origin), std::move(warnings)};
}

}  // namespace corvane::node
