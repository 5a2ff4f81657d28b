// What a node keeps: whole records under parallel writes, after kill -9 and across restarts.

#include <atomic>
#include <csignal>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <sqlite3.h>
#include <sys/resource.h>

#include "node_fixture.hpp"
#include "write_burst.hpp"

namespace corvane::node::testing {
namespace {

// Tests stop one node and start another on the same data, then compare what it serves with what
// the writers sent. GetParam() tells which store is in use.
class NodeDurabilityTest : public StoreNodeFixture {
 protected:
  void expect_sound_sqlite_file() {
    sqlite3* raw = nullptr;
    // Without SQLITE_OPEN_CREATE a missing file is an error, not a new empty database that would
    // pass the check. Write access lets SQLite recover a journal left by the killed node.
    ASSERT_EQ(sqlite3_open_v2(database().c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
    std::string verdict;
    // The lambda captures nothing, so it converts to the C callback that sqlite3_exec takes;
    // verdict arrives through the void pointer. A sound file yields the single row "ok".
    const auto keep_first_column = [](void* out, int, char** values, char**) {
      *static_cast<std::string*>(out) = values[0] != nullptr ? values[0] : "";
      // Any other value would make sqlite3_exec abort the query.
      return 0;
    };
    ASSERT_EQ(sqlite3_exec(db.get(), "PRAGMA integrity_check", keep_first_column, &verdict, nullptr), SQLITE_OK);
    EXPECT_EQ(verdict, "ok");
  }

  std::string read(const std::string& record_id, const std::string& token) {
    const auto answer = client().get("/api/getcurrent?recordId=" + record_id, token);
    // A record that does not exist also answers 200, with "{}" as its body. ASSERT cannot be used
    // here because the method returns a value.
    EXPECT_EQ(answer.status, 200) << answer.error << failure_context();
    return answer.body;
  }
};
CORVANE_FOR_EACH_STORE(NodeDurabilityTest);

TEST_P(NodeDurabilityTest, ParallelWritesOfOneRecordLeaveOneWholeWrite) {
  start_node({"--threads", "4"});
  // Six writers with 15 writes each make the 90 acknowledgements expected below.
  WriteBurst burst({node().base_url()}, kit().ca_file, kit().token_a, 6, 15);
  burst.join();
  EXPECT_EQ(burst.acknowledged(), 90) << failure_context();
  EXPECT_EQ(burst.refused(), 0);
  const auto tag = tag_of_whole_record(read("burst", kit().token_b));
  ASSERT_FALSE(tag.empty()) << "the stored record mixes writes";
  EXPECT_TRUE(burst.sent().contains(tag)) << tag;
}

TEST_P(NodeDurabilityTest, AfterKillNineDuringABurstTheDatabaseOpensAndHoldsAWholeRecord) {
  start_node();
  // A count of 0 lets the writers go on until the node is gone, so the kill lands among writes.
  // Hence join comes after the stop.
  WriteBurst burst({node().base_url()}, kit().ca_file, kit().token_a, 4, 0);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The deadline keeps a node that stops answering from hanging the test; the assertion after the
  // loop then reports it.
  while (burst.acknowledged() < 40 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(burst.acknowledged(), 40) << failure_context();
  EXPECT_EQ(node().stop(SIGKILL), 128 + SIGKILL);
  burst.join();

  // Checked before the next node opens the file, since that node would recover it and write to it.
  if (GetParam() == Backend::sqlite) expect_sound_sqlite_file();
  start_node();
  const auto tag = tag_of_whole_record(read("burst", kit().token_a));
  ASSERT_FALSE(tag.empty()) << "the record after the crash is not one whole write";
  // Compared with the writes sent, not only the acknowledged ones: the kill may strike after a
  // write was stored but before its answer went out.
  EXPECT_TRUE(burst.sent().contains(tag)) << tag;
}

// Writers that each wait for their answer before the next write: with sixteen of them, writes
// arrive while a commit is under way and share the next.
TEST_P(NodeDurabilityTest, ConcurrentWritesShareCommits) {
  start_node();
  WriteBurst burst({node().base_url()}, kit().ca_file, kit().token_a, 16, 10, "shared", true);
  burst.join();
  ASSERT_EQ(burst.acknowledged(), 160) << failure_context();
  // The totals are logged on an orderly stop, so this test must not use SIGKILL.
  EXPECT_EQ(node().stop(SIGTERM), 0);
  const std::regex counts(R"(stopped; (\d+) write\(s\) in (\d+) commit\(s\))");
  std::smatch found;
  const auto log = node().log();
  ASSERT_TRUE(std::regex_search(log, found, counts)) << log;
  EXPECT_EQ(std::stoi(found[1]), 160);
  // 16 writers with 10 writes each make 160, so any smaller number of commits means that at least
  // one carried several writes.
  EXPECT_LT(std::stoi(found[2]), 160) << "every write had a commit of its own";
  EXPECT_GE(std::stoi(found[2]), 1);
}

// A write is answered only once its batch is on disk: after kill -9 in the middle of many
// batches, every record holds its writer's last acknowledged write, or the one after it that was
// under way, whole.
TEST_P(NodeDurabilityTest, AfterKillNineEveryAcknowledgedWriteIsStored) {
  constexpr int writers = 16;
  start_node();
  WriteBurst burst({node().base_url()}, kit().ca_file, kit().token_a, writers, 0, "kept", true);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (burst.acknowledged() < 200 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(burst.acknowledged(), 200) << failure_context();
  EXPECT_EQ(node().stop(SIGKILL), 128 + SIGKILL);
  burst.join();
  if (GetParam() == Backend::sqlite) expect_sound_sqlite_file();

  start_node();
  for (int writer = 0; writer < writers; ++writer) {
    const auto acknowledged = burst.last_acknowledged(writer);
    const auto body = read(burst.record_of(writer), kit().token_b);
    // A negative number means that the writer had no answer yet, so an absent record loses nothing
    // that was promised.
    if (acknowledged < 0 && body == "{}") continue;
    const auto tag = tag_of_whole_record(body);
    // If write 12 was the last acknowledged, the record may hold 12, or 13 when its answer was
    // lost in the kill. Holding 11 would mean a lost write, and 14 cannot have been sent, as the
    // writer waits for each answer.
    EXPECT_TRUE(tag == WriteBurst::tag(writer, acknowledged) || tag == WriteBurst::tag(writer, acknowledged + 1))
        << "writer " << writer << " was last acknowledged for " << WriteBurst::tag(writer, acknowledged)
        << ", the node holds " << (tag.empty() ? body.substr(0, 80) : tag);
  }
}

TEST_P(NodeDurabilityTest, RecordsSurviveAnOrderlyRestart) {
  start_node();
  const auto chat = tagged_body("chat", 10);
  const auto keychain = tagged_body("keys", 10);
  ASSERT_EQ(client().post("/api/hereyouare?recordId=chat-9", kit().token_a, chat).status, 200);
  ASSERT_EQ(client().post("/api/hereyouare?recordId=keychain", kit().token_b, keychain).status, 200);
  EXPECT_EQ(node().stop(SIGTERM), 0);

  start_node();
  EXPECT_EQ(read("chat-9", kit().token_b), chat);
  EXPECT_EQ(read("keychain", kit().token_b), keychain);
  // The keychain record belongs to the token that wrote it, unlike chat-9, which the other token
  // can read. The restart must keep that separation.
  EXPECT_EQ(read("keychain", kit().token_a), "{}");
}

TEST_P(NodeDurabilityTest, StopSignalsEndOpenStreamsAndExitZero) {
  for (const int signal_number : {SIGTERM, SIGINT}) {
    start_node();
    auto stream = listen("chat-1", kit().token_a);
    ASSERT_EQ(stream->wait_for_status(), 200) << failure_context();
    ASSERT_TRUE(stream->wait_for(": listening\n\n"));
    // Held in a variable so that its connection is still open at the stop; a temporary client
    // would have closed it by then.
    HttpsClient idle_client = client();
    ASSERT_EQ(idle_client.request("GET", "/healthz").status, 200);  // leaves a kept-alive idle connection
    EXPECT_EQ(node().stop(signal_number), 0) << "signal " << signal_number;
    EXPECT_TRUE(stream->wait_for_end()) << "signal " << signal_number;
  }
}

// A node whose disk fills up (here: a file size limit; SQLite then says "disk I/O error" where a
// full disk gives "database or disk is full", and the node does the same for both) answers writes
// with an error and keeps serving what it acknowledged; once there is room again it stores writes
// as before, without a restart, and everything acknowledged is still there after one.
class FullDiskTest : public NodeFixture {};

TEST_F(FullDiskTest, WritesFailClearlyWhileTheDiskIsFullAndAreStoredAgainOnceThereIsRoom) {
  constexpr std::uint64_t kRoom = 512 * 1024;
  start_node({}, ProcessLimits{.soft = std::nullopt, .hard = std::nullopt, .file_size = kRoom});
  auto http = client();
  const auto body_of = [](int n) { return tagged_body("w" + std::to_string(n), 4000); };
  std::vector<int> acknowledged;
  HttpAnswer refused;
  for (int n = 0; n < 400 && refused.status == 0; ++n) {
    auto answer = http.post("/api/hereyouare?recordId=full-" + std::to_string(n), kit().token_a, body_of(n));
    if (answer.status == 200) acknowledged.push_back(n);
    else refused = std::move(answer);
  }
  ASSERT_EQ(refused.status, 500) << "no write failed past the limit" << refused.error << failure_context();
  EXPECT_EQ(nlohmann::json::parse(refused.body).at("error"), "the record could not be stored");
  ASSERT_GE(acknowledged.size(), 5U) << failure_context();
  EXPECT_TRUE(node().wait_for_log("store write failed")) << failure_context();
  // Reads go on, and so do writes refused for lack of room.
  EXPECT_EQ(http.get("/api/getcurrent?recordId=full-0", kit().token_b).body, body_of(0));
  EXPECT_EQ(http.post("/api/hereyouare?recordId=full-again", kit().token_a, body_of(-1)).status, 500);

  const rlimit room{RLIM_INFINITY, RLIM_INFINITY};
  ASSERT_EQ(prlimit(node().pid(), RLIMIT_FSIZE, &room, nullptr), 0);
  EXPECT_EQ(http.post("/api/hereyouare?recordId=full-again", kit().token_a, body_of(-1)).status, 200)
      << failure_context();
  EXPECT_EQ(node().stop(SIGTERM), 0);

  start_node();
  auto after_restart = client();
  for (const int n : acknowledged) {
    EXPECT_EQ(after_restart.get("/api/getcurrent?recordId=full-" + std::to_string(n), kit().token_b).body, body_of(n))
        << "acknowledged write " << n;
  }
  EXPECT_EQ(after_restart.get("/api/getcurrent?recordId=full-again", kit().token_b).body, body_of(-1));
}

}  // namespace
}  // namespace corvane::node::testing
