// Several node processes on one PostgreSQL database act as one node: a write through one is read
// and announced through the others, conditions hold across them, a process killed with -9 loses
// nothing it acknowledged, and a process that loses its database connection tells its streams
// once it is back. And a SQLite node's records move into PostgreSQL with `corvane-node migrate`.

#include <barrier>
#include <csignal>
#include <cstdio>
#include <map>
#include <thread>

#include <sqlite3.h>
#include <sys/wait.h>

#include "entity_tag.hpp"
#include "node_fixture.hpp"
#include "write_burst.hpp"

namespace corvane::node::testing {
namespace {

using namespace std::chrono_literals;

class SharedDatabaseTest : public NodeFixture {
 protected:
  ~SharedDatabaseTest() override {
    others_.clear();
    end_node();  // before the database goes
  }
  std::string store() const override { return database_.url(); }

  // Another node process on the same database.
  NodeProcess& start_other(std::vector<std::string> extra = {}) {
    others_.push_back(std::make_unique<NodeProcess>(kit(), store(), std::move(extra)));
    return *others_.back();
  }
  HttpsClient client_of(const NodeProcess& process) const { return HttpsClient(process.base_url(), kit().ca_file); }
  std::unique_ptr<ListenStream> listen_on(const NodeProcess& process, const std::string& record_id,
                                          const std::string& token) const {
    auto stream =
        std::make_unique<ListenStream>(process.base_url() + "/api/listen?recordId=" + percent_encode(record_id),
                                       kit().ca_file, Headers{bearer(token), "Accept: text/event-stream"});
    EXPECT_EQ(stream->wait_for_status(), 200);
    EXPECT_TRUE(stream->wait_for(": listening"));
    return stream;
  }
  std::string logs() const {
    std::string text = failure_context();
    for (const auto& other : others_) text += "\nother node log:\n" + other->log();
    return text;
  }

  TestDatabase database_;
  std::vector<std::unique_ptr<NodeProcess>> others_;
};

TEST_F(SharedDatabaseTest, AWriteThroughOneProcessIsReadAndAnnouncedThroughTheOther) {
  auto& one = start_node();
  auto& other = start_other({"--keepalive-ms", "200"});
  auto chat_on_other = listen_on(other, "chat-1", kit().token_b);
  auto chat_on_one = listen_on(one, "chat-1", kit().token_b);
  auto keychain_a_on_other = listen_on(other, "keychain", kit().token_a);
  auto keychain_b_on_other = listen_on(other, "keychain", kit().token_b);

  auto writer = client_of(one);
  const auto written = writer.post("/api/hereyouare?recordId=chat-1", kit().token_a, tagged_body("first"));
  ASSERT_EQ(written.status, 200) << logs();
  // Both name the version written, the other process from the database's announcement.
  const auto announced = "id: " + written.header("etag") + "\ndata: UPDATE";
  EXPECT_TRUE(chat_on_other->wait_for(announced)) << logs();
  EXPECT_TRUE(chat_on_one->wait_for(announced)) << logs();
  const auto read = client_of(other).get("/api/getcurrent?recordId=chat-1", kit().token_b);
  EXPECT_EQ(tag_of_whole_record(read.body), "first");
  EXPECT_EQ(read.header("etag"), written.header("etag"));

  // A keychain stays with its token across processes too.
  ASSERT_EQ(writer.post("/api/hereyouare?recordId=keychain", kit().token_a, tagged_body("keys")).status, 200);
  EXPECT_TRUE(keychain_a_on_other->wait_for("data: UPDATE")) << logs();
  ASSERT_TRUE(keychain_b_on_other->wait_for(": keep-alive", 2)) << logs();
  EXPECT_EQ(keychain_b_on_other->taken_text().find("UPDATE"), std::string::npos);
  EXPECT_EQ(client_of(other).get("/api/getcurrent?recordId=keychain", kit().token_b).body, "{}");
  EXPECT_EQ(tag_of_whole_record(client_of(other).get("/api/getcurrent?recordId=keychain", kit().token_a).body), "keys");

  // Each process announces its own writes once: the one that stored it does not hear it again.
  ASSERT_EQ(client_of(other).post("/api/hereyouare?recordId=chat-1", kit().token_a, tagged_body("second")).status, 200);
  EXPECT_TRUE(chat_on_one->wait_for("data: UPDATE")) << logs();
  EXPECT_TRUE(chat_on_other->wait_for("data: UPDATE")) << logs();
  ASSERT_TRUE(chat_on_other->wait_for(": keep-alive", 2)) << logs();
  EXPECT_EQ(chat_on_other->taken_text().find("UPDATE"), std::string::npos) << "announced twice";
}

TEST_F(SharedDatabaseTest, OfWritesOnOneTagThroughBothProcessesExactlyOneIsStored) {
  auto& one = start_node();
  auto& other = start_other();
  const auto base = client_of(one).post("/api/hereyouare?recordId=race", kit().token_a, tagged_body("base"));
  ASSERT_EQ(base.status, 200) << logs();
  const auto tag = base.header("etag");

  constexpr int writers = 20;
  std::vector<HttpsClient> clients;
  for (int i = 0; i < writers; ++i) {
    clients.push_back(client_of(i % 2 == 0 ? one : other));
    ASSERT_EQ(clients.back().request("GET", "/healthz").status, 200);  // connected before the race
  }
  std::barrier start(writers);
  std::vector<HttpAnswer> answers(writers);
  std::vector<std::thread> threads;
  for (int i = 0; i < writers; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      answers[static_cast<std::size_t>(i)] = clients[static_cast<std::size_t>(i)].request(
          "POST", "/api/hereyouare?recordId=race",
          {bearer(kit().token_a), "Content-Type: application/json", "If-Match: " + tag},
          tagged_body("w" + std::to_string(i)));
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<int> stored;
  for (int i = 0; i < writers; ++i) {
    const auto status = answers[static_cast<std::size_t>(i)].status;
    if (status == 200) {
      stored.push_back(i);
    } else {
      EXPECT_EQ(status, 412) << answers[static_cast<std::size_t>(i)].body;
    }
  }
  ASSERT_EQ(stored.size(), 1U) << logs();
  const auto winner_tag = answers[static_cast<std::size_t>(stored.front())].header("etag");
  for (const auto& answer : answers) {
    if (answer.status == 412) {
      EXPECT_EQ(answer.header("etag"), winner_tag);
    }
  }
  const auto now = client_of(other).get("/api/getcurrent?recordId=race", kit().token_a);
  EXPECT_EQ(tag_of_whole_record(now.body), "w" + std::to_string(stored.front()));
}

TEST_F(SharedDatabaseTest, KillingOneProcessLosesNothingItAcknowledged) {
  constexpr int writers = 16;
  auto& one = start_node();
  auto& other = start_other();
  WriteBurst burst({one.base_url(), other.base_url()}, kit().ca_file, kit().token_a, writers, 0, "kept", true);
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (burst.acknowledged() < 200 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
  ASSERT_GE(burst.acknowledged(), 200) << logs();
  EXPECT_EQ(one.stop(SIGKILL), 128 + SIGKILL);
  EXPECT_EQ(other.stop(SIGTERM), 0);  // its writers' last writes are answered, then it ends
  burst.join();

  auto& reader = start_other();
  for (int writer = 0; writer < writers; ++writer) {
    const auto acknowledged = burst.last_acknowledged(writer);
    const auto body = client_of(reader).get("/api/getcurrent?recordId=" + burst.record_of(writer), kit().token_b).body;
    if (acknowledged < 0 && body == "{}") continue;
    const auto tag = tag_of_whole_record(body);
    EXPECT_TRUE(tag == WriteBurst::tag(writer, acknowledged) || tag == WriteBurst::tag(writer, acknowledged + 1))
        << "writer " << writer << " (through process " << writer % 2 << ") was last acknowledged for "
        << WriteBurst::tag(writer, acknowledged) << ", the database holds " << (tag.empty() ? body.substr(0, 80) : tag);
  }
}

TEST_F(SharedDatabaseTest, AProcessThatLostItsAnnouncementsTellsEveryStreamWhenBack) {
  auto& one = start_node();
  auto& other = start_other();
  auto quiet = listen_on(other, "untouched", kit().token_a);
  // The database ends the process's listening connection, as a restart of the server would.
  database_.execute(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() "
      "AND query = 'LISTEN corvane_record_changes'");
  EXPECT_TRUE(quiet->wait_for("data: UPDATE")) << "announcements lost meanwhile were not made up for" << logs();
  ASSERT_TRUE(other.wait_for_log("listening again")) << logs();
  // And it hears the other process again.
  auto chat = listen_on(other, "chat", kit().token_a);
  ASSERT_EQ(client_of(one).post("/api/hereyouare?recordId=chat", kit().token_a, tagged_body("after")).status, 200);
  EXPECT_TRUE(chat->wait_for("data: UPDATE")) << logs();
}

// ---- migrate ----

struct MigrateRun {
  int status;
  std::string output;
};

MigrateRun migrate(const std::vector<std::string>& arguments) {
  std::string command = std::string(CORVANE_NODE_BINARY) + " migrate";
  for (const auto& argument : arguments) command += " '" + argument + "'";
  command += " 2>&1";
  MigrateRun run{-1, {}};
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) run.output += buffer;
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return run;
}

class MigrateTest : public NodeFixture {
 protected:
  ~MigrateTest() override { end_node(); }
  TestDatabase target_;
};

TEST_F(MigrateTest, EveryRecordMovesWithItsTagIntoAnEmptyDatabaseOnly) {
  // A SQLite node with shared chats, keychains of two tokens and awkward ids.
  const std::vector<std::string> ids{"chat-1", "keychain", "chat a&b \xC3\xBC", std::string("nul\0inside", 10),
                                     std::string(256, 'c')};
  start_node();
  std::map<std::string, std::string> tags;
  for (const auto& id : ids) {
    for (const auto* token : {&kit().token_a, &kit().token_b}) {
      const auto answer = client().post("/api/hereyouare?recordId=" + percent_encode(id), *token,
                                        tagged_body("m-" + std::to_string(tags.size())));
      ASSERT_EQ(answer.status, 200) << failure_context();
      tags[id + (token == &kit().token_a ? "/a" : "/b")] = answer.header("etag");
    }
  }
  EXPECT_EQ(node().stop(SIGTERM), 0);
  // A row from before tags, as an old node left it: it gets its tag on the way.
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(database().c_str(), &raw), SQLITE_OK);
    const auto old_body = tagged_body("old");
    const std::string sql =
        "INSERT INTO records (namespace, record_id, body, updated_at, etag) VALUES ('shared', 'old', '" + old_body +
        "', 1, NULL)";
    EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
  }

  const auto moved = migrate({"--from", database().string(), "--to", target_.url()});
  ASSERT_EQ(moved.status, 0) << moved.output;
  EXPECT_NE(moved.output.find("copied 7 record(s)"), std::string::npos) << moved.output;

  NodeProcess on_postgres(kit(), target_.url());
  HttpsClient reader(on_postgres.base_url(), kit().ca_file);
  for (const auto& id : ids) {
    for (const auto* token : {&kit().token_a, &kit().token_b}) {
      const auto answer = reader.get("/api/getcurrent?recordId=" + percent_encode(id), *token);
      // A chat is shared, so the second token's write replaced the first's; keychains are each token's.
      const auto key = id + (id == "keychain" && token == &kit().token_a ? "/a" : "/b");
      EXPECT_EQ(answer.header("etag"), tags[key]) << id;
      EXPECT_FALSE(tag_of_whole_record(answer.body).empty()) << id;
    }
  }
  const auto old = reader.get("/api/getcurrent?recordId=old", kit().token_a);
  EXPECT_EQ(tag_of_whole_record(old.body), "old");
  EXPECT_EQ(old.header("etag"), entity_tag_of(tagged_body("old")));

  // Never over records already there; and bad command lines are refused.
  const auto again = migrate({"--from", database().string(), "--to", target_.url()});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.output.find("already holds 7 record(s)"), std::string::npos) << again.output;
  EXPECT_NE(migrate({"--from", (database().parent_path() / "absent.sqlite").string(), "--to", target_.url()}).status,
            0);
  EXPECT_NE(migrate({"--from", database().string(), "--to", "/tmp/not-a-database-url"}).status, 0);
  EXPECT_NE(migrate({"--from", database().string()}).status, 0);
  EXPECT_EQ(target_.query_value("SELECT count(*) FROM records"), "7");
}

}  // namespace
}  // namespace corvane::node::testing
