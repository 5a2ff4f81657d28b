#pragma once
// The record store in a PostgreSQL database, for a node that runs as several processes (on one
// machine or many) over one database. The table has the shape of the SQLite one; the record id is
// kept as bytes (bytea), since an id may hold a NUL, which PostgreSQL's text cannot. A batch of
// writes is one transaction, sent in one round trip (libpq's pipeline mode), and answered once
// the commit has returned, which with synchronous_commit=on (set for the writing connection) means
// that it is on the database server's disk. Each stored write also tells the other node processes
// through NOTIFY, in the same transaction, so they hear of it exactly when it is visible.

#include <string>
#include <vector>

#include "connection_pool.hpp"
#include "postgres_connection.hpp"
#include "record_store.hpp"

namespace corvane::node {

// The channel of change announcements between node processes sharing one database.
inline constexpr const char* kChangeChannel = "corvane_record_changes";
// A batch that the database aborted for a deadlock or a serialisation failure (it stored nothing)
// is sent again this many times before its writes fail.
inline constexpr int kBatchRetries = 3;

class PostgresRecordStore final : public RecordStore {
 public:
  // Connects `read_connections` + 1 connections and creates the table when absent. `origin`
  // names this node process in its announcements, so that it can skip its own. Throws StoreError.
  PostgresRecordStore(const std::string& url, std::size_t read_connections, std::string origin);

  std::optional<StoredRecord> read(std::string_view name_space, std::string_view record_id) override;
  std::string read_tag(std::string_view name_space, std::string_view record_id) override;
  std::vector<WriteResult> write_batch(std::span<const RecordWrite> writes) override;

  // Settings of the database server that weaken what a stored write promises; empty when none.
  const std::vector<std::string>& durability_warnings() const { return warnings_; }

 private:
  // Runs a read statement on (namespace, record id), once more after a lost server connection.
  PgResult run_read(const char* statement, std::string_view name_space, std::string_view record_id);
  std::vector<WriteResult> send_batch(std::span<const RecordWrite> writes, const std::vector<std::size_t>& order);
  std::vector<WriteResult> pipeline_batch(std::span<const RecordWrite> writes, const std::vector<std::size_t>& order);

  std::string origin_;
  PgConnection writer_;
  ConnectionPool<PgConnection> readers_;
  std::vector<std::string> warnings_;
};

// Creates the records table (and what it needs) when absent; safe when several node processes
// start at once. Throws StoreError.
void create_postgres_schema(PgConnection& connection);

// The payload of one change announcement, and its reading (nullopt for anything malformed). The
// record's new tag comes last; a payload without it (from a node process of an earlier version
// on the same database) reads with an empty tag.
std::string change_announcement(std::string_view origin, std::string_view name_space, std::string_view record_id,
                                std::string_view tag);
struct AnnouncedChange {
  std::string origin;
  std::string name_space;
  std::string record_id;
  std::string tag;
};
std::optional<AnnouncedChange> parse_change_announcement(std::string_view payload);

}  // namespace corvane::node
