#include "postgres_record_store.hpp"

#include <algorithm>
#include <chrono>
#include <numeric>
#include <tuple>

#include <nlohmann/json.hpp>

#include "request_parsing.hpp"

namespace corvane::node {
namespace {

// One write, conditional or not, as one statement: an upsert that only replaces a row whose tag
// the condition accepts ($7 any existing row, else a tag in $8), and only creates a row when the
// condition accepts a record never written ($6). The conflict check sees the newest committed
// row even if it came after the statement began, so two processes writing one record cannot both
// pass one condition. A stored write is announced (pg_notify, delivered at commit); a refused one
// answers the record's current tag, read with a row lock so that it is the newest one even when
// another process changed the row after the statement began.
constexpr const char* kWriteSql = R"sql(
WITH attempt AS (
  INSERT INTO records AS r (namespace, record_id, body, updated_at, etag)
  SELECT $1::text, $2::bytea, $3::text, $4::bigint, $5::text
  WHERE $6::boolean OR EXISTS (SELECT 1 FROM records WHERE namespace = $1::text AND record_id = $2::bytea)
  ON CONFLICT (namespace, record_id) DO UPDATE
    SET body = excluded.body, updated_at = excluded.updated_at, etag = excluded.etag
    WHERE $7::boolean OR r.etag = ANY ($8::text[])
  RETURNING r.etag
)
SELECT true, etag, pg_notify($9::text, $10::text)::text FROM attempt
UNION ALL
SELECT false, coalesce((SELECT etag FROM records WHERE namespace = $1::text AND record_id = $2::bytea FOR SHARE),
                       $11::text), NULL
WHERE NOT EXISTS (SELECT 1 FROM attempt)
)sql";

constexpr const char* kReadSql = "SELECT body, etag FROM records WHERE namespace = $1::text AND record_id = $2::bytea";
constexpr const char* kReadTagSql = "SELECT etag FROM records WHERE namespace = $1::text AND record_id = $2::bytea";

constexpr const char* kSchemaSql = R"sql(
BEGIN;
SELECT pg_advisory_xact_lock(hashtext('corvane-node records schema'));
CREATE TABLE IF NOT EXISTS records (
  namespace text NOT NULL,
  record_id bytea NOT NULL,
  body text NOT NULL,
  updated_at bigint NOT NULL,
  etag text NOT NULL,
  PRIMARY KEY (namespace, record_id));
COMMIT;
)sql";

// Failures after which the database has rolled the transaction back and it may simply be sent again.
bool worth_retrying(const std::string& state) { return state == "40P01" || state == "40001"; }

class RetryBatch : public StoreError {
 public:
  using StoreError::StoreError;
};

long long unix_millis_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An array literal of the tags that can equal a stored tag: strong, printable ASCII (the others
// can never match, and bytes that are not UTF-8 would make the database refuse the statement).
std::string tag_array(const IfMatch& condition) {
  std::string array = "{";
  for (const auto& tag : condition.tags) {
    if (tag.starts_with("W/")) continue;
    if (!std::all_of(tag.begin(), tag.end(), [](unsigned char c) { return c >= 0x20 && c < 0x7F; })) continue;
    if (array.size() > 1) array += ',';
    array += '"';
    for (const char c : tag) {
      if (c == '"' || c == '\\') array += '\\';
      array += c;
    }
    array += '"';
  }
  return array + "}";
}

struct WriteParameters {
  std::string updated_at;
  std::string tags;
  std::string announcement;
  bool may_create = true;
  bool any_existing = true;
};

WriteParameters parameters_for(const RecordWrite& write, std::string_view origin, long long now_ms) {
  WriteParameters parameters{std::to_string(now_ms), "{}",
                             change_announcement(origin, write.name_space, write.record_id, write.tag)};
  if (write.condition == nullptr) return parameters;
  if (write.condition->any) {
    parameters.may_create = false;
    return parameters;
  }
  parameters.any_existing = false;
  parameters.may_create = write.condition->matches(kNeverWrittenTag, false);
  parameters.tags = tag_array(*write.condition);
  return parameters;
}

// Leaves pipeline mode when a batch is over, however it ended.
class Pipeline {
 public:
  explicit Pipeline(PGconn* connection) : connection_(connection) {
    if (PQenterPipelineMode(connection_) != 1) throw StoreError("PostgreSQL: cannot enter pipeline mode");
  }
  ~Pipeline() { PQexitPipelineMode(connection_); }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

 private:
  PGconn* connection_;
};

}  // namespace

void create_postgres_schema(PgConnection& connection) {
  try {
    connection.execute(kSchemaSql);
  } catch (const StoreError&) {
    connection.execute("ROLLBACK");
    throw;
  }
}

std::string change_announcement(std::string_view origin, std::string_view name_space, std::string_view record_id,
                                std::string_view tag) {
  const nlohmann::json payload = {std::string(origin), std::string(name_space), std::string(record_id),
                                  std::string(tag)};
  return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<AnnouncedChange> parse_change_announcement(std::string_view payload) {
  const auto parsed = nlohmann::json::parse(payload, nullptr, false);
  if (!parsed.is_array() || parsed.size() < 3 || parsed.size() > 4) return std::nullopt;
  for (const auto& part : parsed) {
    if (!part.is_string()) return std::nullopt;
  }
  AnnouncedChange change{parsed[0].get<std::string>(), parsed[1].get<std::string>(), parsed[2].get<std::string>(),
                         parsed.size() == 4 ? parsed[3].get<std::string>() : std::string()};
  if (change.name_space.empty() || change.record_id.size() > kMaxRecordIdBytes) return std::nullopt;
  return change;
}

PostgresRecordStore::PostgresRecordStore(const std::string& url, std::size_t read_connections, std::string origin)
    : origin_(std::move(origin)), writer_(url) {
  create_postgres_schema(writer_);
  // A write is answered once its commit is on the database server's disk, whatever the
  // server's default for this setting.
  writer_.execute("SET synchronous_commit = on");
  {
    PgResult fsync(PQexec(writer_.get(), "SHOW fsync"));
    if (succeeded(fsync.get()) && PQntuples(fsync.get()) == 1 &&
        std::string_view(PQgetvalue(fsync.get(), 0, 0)) == "off") {
      warnings_.push_back("the PostgreSQL server runs with fsync=off: a crash of its machine can lose stored writes");
    }
  }
  writer_.prepare("write", kWriteSql);
  if (read_connections == 0) read_connections = 1;
  for (std::size_t i = 0; i < read_connections; ++i) {
    PgConnection reader(url);
    reader.prepare("read", kReadSql);
    reader.prepare("read_tag", kReadTagSql);
    readers_.add(std::move(reader));
  }
}

PgResult PostgresRecordStore::run_read(const char* statement, std::string_view name_space, std::string_view record_id) {
  ConnectionPool<PgConnection>::Lease lease(readers_);
  const std::vector<PgParameter> parameters{{name_space}, {record_id, true}};
  try {
    return lease->run_prepared(statement, parameters);
  } catch (const StoreError&) {
    if (!lease->broken()) throw;
    // The server went away and may be back (a restart): a read is safe to try once more.
    lease->reconnect();
    return lease->run_prepared(statement, parameters);
  }
}

std::optional<StoredRecord> PostgresRecordStore::read(std::string_view name_space, std::string_view record_id) {
  const auto result = run_read("read", name_space, record_id);
  if (PQntuples(result.get()) == 0) return std::nullopt;
  return StoredRecord{PQgetvalue(result.get(), 0, 0), PQgetvalue(result.get(), 0, 1)};
}

std::string PostgresRecordStore::read_tag(std::string_view name_space, std::string_view record_id) {
  const auto result = run_read("read_tag", name_space, record_id);
  if (PQntuples(result.get()) == 0) return std::string(kNeverWrittenTag);
  return PQgetvalue(result.get(), 0, 0);
}

std::vector<WriteResult> PostgresRecordStore::write_batch(std::span<const RecordWrite> writes) {
  // Every process locks the rows of a batch in one order (by record), so that two batches
  // never wait for each other; the writes of one record keep their order.
  std::vector<std::size_t> order(writes.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return std::tie(writes[a].name_space, writes[a].record_id) < std::tie(writes[b].name_space, writes[b].record_id);
  });
  for (int attempt = 1;; ++attempt) {
    try {
      return send_batch(writes, order);
    } catch (const RetryBatch& failure) {
      if (attempt >= kBatchRetries) throw StoreError(failure.what());
    }
  }
}

std::vector<WriteResult> PostgresRecordStore::send_batch(std::span<const RecordWrite> writes,
                                                         const std::vector<std::size_t>& order) {
  if (writer_.broken()) writer_.reconnect();
  try {
    return pipeline_batch(writes, order);
  } catch (const RetryBatch&) {
    throw;
  } catch (const StoreError&) {
    writer_.discard();  // whatever state the failure left it in, the next batch starts afresh
    throw;
  }
}

std::vector<WriteResult> PostgresRecordStore::pipeline_batch(std::span<const RecordWrite> writes,
                                                             const std::vector<std::size_t>& order) {
  PGconn* connection = writer_.get();
  const auto now_ms = unix_millis_now();
  const std::string tag_of_nothing(kNeverWrittenTag);
  std::vector<WriteResult> results(writes.size());
  std::string failure;
  std::string failure_state;
  bool committed = false;
  {
    Pipeline pipeline(connection);
    bool sent = PQsendQueryParams(connection, "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
    for (const auto i : order) {
      const auto& write = writes[i];
      const auto extra = parameters_for(write, origin_, now_ms);
      sent = sent && send_prepared(connection, "write",
                                   {{write.name_space},
                                    {write.record_id, true},
                                    {write.body},
                                    {extra.updated_at},
                                    {write.tag},
                                    {extra.may_create ? "t" : "f"},
                                    {extra.any_existing ? "t" : "f"},
                                    {extra.tags},
                                    {kChangeChannel},
                                    {extra.announcement},
                                    {tag_of_nothing}});
    }
    sent = sent && PQsendQueryParams(connection, "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
    sent = sent && PQpipelineSync(connection) == 1;
    if (!sent) {
      throw StoreError("PostgreSQL: sending the batch failed: " + writer_.error_text(), StoreError::Commit::unknown);
    }
    std::size_t position = 0;  // 0: BEGIN, 1..n: the writes in `order`, n + 1: COMMIT
    int empty_in_a_row = 0;
    for (;;) {
      PgResult result(PQgetResult(connection));
      if (!result) {
        // One empty result ends each statement's results; more means the connection is gone.
        if (++empty_in_a_row > 1 || writer_.broken()) {
          throw StoreError("PostgreSQL: the connection ended during a commit: " + writer_.error_text(),
                           StoreError::Commit::unknown);
        }
        continue;
      }
      empty_in_a_row = 0;
      const auto status = PQresultStatus(result.get());
      if (status == PGRES_PIPELINE_SYNC) break;
      if (status == PGRES_FATAL_ERROR && failure.empty()) {
        failure = PQresultErrorMessage(result.get());
        failure_state = sql_state(result.get());
      }
      if (position >= 1 && position <= order.size() && status == PGRES_TUPLES_OK && PQntuples(result.get()) == 1) {
        results[order[position - 1]] =
            WriteResult{PQgetvalue(result.get(), 0, 0)[0] == 't', PQgetvalue(result.get(), 0, 1)};
      }
      if (position == order.size() + 1) {
        committed = status == PGRES_COMMAND_OK && std::string_view(PQcmdStatus(result.get())) == "COMMIT";
      }
      ++position;
    }
  }
  if (committed) return results;
  if (PQtransactionStatus(connection) != PQTRANS_IDLE) {
    PgResult rollback(PQexec(connection, "ROLLBACK"));
  }
  if (writer_.broken()) {
    throw StoreError("PostgreSQL: the connection ended during a commit: " + writer_.error_text(),
                     StoreError::Commit::unknown);
  }
  if (worth_retrying(failure_state)) throw RetryBatch("PostgreSQL: " + failure);
  throw StoreError("PostgreSQL: " + (failure.empty() ? std::string("the batch did not commit") : failure));
}

}  // namespace corvane::node
