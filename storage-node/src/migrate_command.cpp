/*
 * Copies the records table of a SQLite file row by row into PostgreSQL. The target must be empty,
 * and both that check and the inserts run in one target transaction. COMMIT is sent only after the
 * row count matches the number copied; a StoreError before that leaves the transaction
 * uncommitted.
 */
#include "migrate_command.hpp"

#include <filesystem>
#include <string>

#include <CLI/CLI.hpp>

#include "entity_tag.hpp"
#include "postgres_record_store.hpp"
#include "record_store_factory.hpp"
#include "sqlite_handles.hpp"

namespace corvane::node {
namespace {

// The parameter order must match the list in copy_records. The casts let updated_at travel as
// decimal text.
constexpr const char* kInsertSql =
    "INSERT INTO records (namespace, record_id, body, updated_at, etag) "
    "VALUES ($1::text, $2::bytea, $3::text, $4::bigint, $5::text)";

std::string column_text(sqlite3_stmt* statement, int column) {
  // The text is fetched before its length, because the fetch may convert the value and change its
  // size. Using the length keeps zero bytes inside a value; NULL becomes an empty string.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  return std::string(text != nullptr ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

SqliteDatabase open_source(const std::filesystem::path& file) {
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  // Takes ownership before the check, since SQLite can hand back a handle even when opening
  // failed, and that one needs closing too.
  SqliteDatabase db(raw);
  if (opened != SQLITE_OK) {
    throw StoreError("cannot open " + file.string() + ": " + (raw != nullptr ? sqlite3_errmsg(raw) : "out of memory"));
  }
  return db;
}

// Run inside the open transaction it also sees the rows inserted there, so it serves both the
// check for an empty target and the final comparison.
long long count_rows(PgConnection& target) {
  PgResult count(PQexec(target.get(), "SELECT count(*) FROM records"));
  if (!succeeded(count.get())) throw StoreError("PostgreSQL: " + target.error_text());
  return std::stoll(PQgetvalue(count.get(), 0, 0));
}

// Copies inside the target's open transaction; returns the number of records.
long long copy_records(sqlite3* source, PgConnection& target) {
  sqlite3_stmt* raw = nullptr;
  // A database from before tags has none in its rows: they get theirs here, as a node would give them.
  if (sqlite3_prepare_v2(source, "SELECT namespace, record_id, body, updated_at, etag FROM records", -1, &raw,
                         nullptr) != SQLITE_OK) {
    throw StoreError(std::string("SQLite: ") + sqlite3_errmsg(source));
  }
  SqliteStatement rows(raw);
  long long copied = 0;
  for (;;) {
    const int step = sqlite3_step(rows.get());
    if (step == SQLITE_DONE) break;
    // A read error must not pass for the end of the table, or a partial copy would look complete.
    if (step != SQLITE_ROW) throw StoreError(std::string("SQLite: ") + sqlite3_errmsg(source));
    const auto name_space = column_text(rows.get(), 0);
    const auto record_id = column_text(rows.get(), 1);
    const auto body = column_text(rows.get(), 2);
    const auto updated_at = std::to_string(sqlite3_column_int64(rows.get(), 3));
    // Decided by the column's type, as column_text returns the same empty string for NULL and for
    // an empty tag.
    const auto tag =
        sqlite3_column_type(rows.get(), 4) == SQLITE_NULL ? entity_tag_of(body) : column_text(rows.get(), 4);
    target.run_prepared("insert", {{name_space}, {record_id, true}, {body}, {updated_at}, {tag}});
    ++copied;
  }
  return copied;
}

}  // namespace

int run_migrate_command(int argc, char** argv, std::ostream& out, std::ostream& err) {
  CLI::App app{"corvane-node migrate: copy a SQLite node database into an empty PostgreSQL database"};
  std::filesystem::path from;
  std::string to;
  app.add_option("--from", from, "the SQLite database of a stopped node")->required()->check(CLI::ExistingFile);
  app.add_option("--to", to, "postgresql:// URL of the target database")->required();
  try {
    app.parse(argc, argv);
    // Thrown inside the try, so a wrong URL is reported and given an exit status like any other
    // command line error.
    if (!names_postgresql(to)) throw CLI::ValidationError("--to must be a postgresql:// URL");
  } catch (const CLI::ParseError& error) {
    return app.exit(error, out, err);
  }
  try {
    const auto source = open_source(from);
    PgConnection target(to);
    // Runs before BEGIN, so the tables are not part of the copy's transaction and can remain,
    // without rows, after a failed run.
    create_postgres_schema(target);
    // COMMIT then returns only once the data is flushed to disk, so success is not reported for a
    // copy that a crash could still undo.
    target.execute("SET synchronous_commit = on");
    // The whole copy is one transaction: all of it or nothing, and nobody sees half of it.
    target.execute("BEGIN");
    if (const auto present = count_rows(target); present != 0) {
      target.execute("ROLLBACK");
      err << "corvane-node migrate: the target database already holds " << present
          << " record(s); migrate only into an empty one\n";
      return 1;
    }
    target.prepare("insert", kInsertSql);
    // Keeps the source on one read transaction; nothing is written there, so it needs no commit.
    if (sqlite3_exec(source.get(), "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
      throw StoreError(std::string("SQLite: ") + sqlite3_errmsg(source.get()));
    }
    const auto copied = copy_records(source.get(), target);
    // With 500 rows copied and 499 counted this throws before COMMIT, and none of them stay.
    if (count_rows(target) != copied) throw StoreError("the target does not hold every record copied");
    target.execute("COMMIT");
    out << "corvane-node migrate: copied " << copied << " record(s) from " << from.string()
        << " into the PostgreSQL database\n";
    return 0;
  } catch (const StoreError& failure) {
    err << "corvane-node migrate: " << failure.what() << "; nothing was copied\n";
    return 1;
  }
}

}  // namespace corvane::node
