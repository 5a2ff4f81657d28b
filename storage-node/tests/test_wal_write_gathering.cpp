// The store's log appends are gathered in memory between SQLite's calls: what a commit wrote must
// be in the file itself by the time the commit returns, for any size of commit, before and after
// the log starts again from its beginning.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "entity_tag.hpp"
#include "sqlite_record_store.hpp"
#include "temp_dir.hpp"

namespace corvane::node {
namespace {

struct Written {
  std::string id;
  std::string body;
  std::string tag;
};

// A connection through SQLite's own VFS, which sees only what is in the files.
class PlainReader {
 public:
  explicit PlainReader(const std::filesystem::path& database) {
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(database.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    db_.reset(raw);
    if (opened != SQLITE_OK) throw std::runtime_error("cannot open the database to read it");
  }
  std::string body(const std::string& id) {
    sqlite3_stmt* raw = nullptr;
    sqlite3_prepare_v2(db_.get(), "SELECT body FROM records WHERE namespace = 'chat' AND record_id = ?1", -1, &raw,
                       nullptr);
    SqliteStatement statement(raw);
    sqlite3_bind_text(raw, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(raw) != SQLITE_ROW) return "(absent)";
    return {reinterpret_cast<const char*>(sqlite3_column_text(raw, 0)),
            static_cast<std::size_t>(sqlite3_column_bytes(raw, 0))};
  }

 private:
  SqliteDatabase db_;
};

std::vector<Written> records(const std::string& prefix, std::size_t count, std::size_t bytes) {
  std::vector<Written> made;
  for (std::size_t i = 0; i < count; ++i) {
    auto id = prefix + "-" + std::to_string(i);
    std::string body(bytes, static_cast<char>('a' + (i % 26)));
    body.replace(0, id.size(), id);
    auto tag = entity_tag_of(body);
    made.push_back({std::move(id), std::move(body), std::move(tag)});
  }
  return made;
}

void store(SqliteRecordStore& store, const std::vector<Written>& batch) {
  std::vector<RecordWrite> writes;
  for (const auto& record : batch) writes.push_back({"chat", record.id, record.body, record.tag, nullptr});
  for (const auto& result : store.write_batch(writes)) ASSERT_TRUE(result.stored);
}

TEST(WalWriteGathering, WhatACommitWroteIsInTheFileWhenItReturnsWhateverItsSize) {
  testing::TempDir dir;
  const auto database = dir / "node.sqlite";
  auto node_store = std::make_unique<SqliteRecordStore>(database, 1);
  PlainReader reader(database);

  struct Batch {
    const char* what;
    std::size_t count;
    std::size_t bytes;
  };
  const std::vector<Batch> batches = {
      {"one small write", 1, 2048},
      {"a full batch, past what one system write may carry", 64, 4096},
      {"one record past the gathered limit", 1, 3 * 1024 * 1024},
      // Past the log's checkpoint size: the log starts again from its beginning.
      {"batches past the checkpoint", 40, 64 * 1024},
      {"after the log started again", 16, 2048},
  };
  std::vector<Written> all;
  for (const auto& batch : batches) {
    auto made = records(batch.what, batch.count, batch.bytes);
    store(*node_store, made);
    for (const auto& record : made) EXPECT_EQ(reader.body(record.id), record.body) << batch.what;
    all.insert(all.end(), made.begin(), made.end());
  }

  node_store.reset();
  SqliteRecordStore reopened(database, 1);
  for (const auto& record : all) {
    const auto stored = reopened.read("chat", record.id);
    ASSERT_TRUE(stored.has_value()) << record.id;
    EXPECT_EQ(stored->body, record.body) << record.id;
    EXPECT_EQ(stored->tag, record.tag) << record.id;
  }
}

}  // namespace
}  // namespace corvane::node
