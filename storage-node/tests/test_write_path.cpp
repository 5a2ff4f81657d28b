// The write path and the change streams of a real node on each store: the bound on waiting
// writes, announcements to many streams of one record, and how a stream ends.

#include <atomic>
#include <thread>

#include "change_fan_out.hpp"
#include "node_fixture.hpp"
#include "store_lock.hpp"
#include "tls_connection.hpp"

namespace corvane::node::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

class WritePathTest : public StoreNodeFixture {};
CORVANE_FOR_EACH_STORE(WritePathTest);

std::string listen_request(const std::string& record_id, const std::string& token) {
  return "GET /api/listen?recordId=" + record_id + " HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + token +
         "\r\nAccept: text/event-stream\r\n\r\n";
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// Reads until `text` holds `needle` `count` times.
bool read_until_count(TlsConnection& connection, std::string& text, const std::string& needle, std::size_t count) {
  while (count_of(text, needle) < count) {
    std::string more;
    if (!connection.read_until(needle, more)) return false;
    text += more;
  }
  return true;
}

TEST_P(WritePathTest, PastThePendingLimitAWriteGets503WithRetryAfterAndTheOthersAreStored) {
  start_node({"--max-pending-writes", "3"});
  StoreWriteLock lock(store());  // the node's writer waits for it with what it has admitted
  constexpr int writers = 5;
  std::vector<HttpAnswer> answers(writers);
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < writers; ++i) {
    threads.emplace_back([&, i] {
      auto c = client();
      answers[static_cast<std::size_t>(i)] = c.post("/api/hereyouare?recordId=queued-" + std::to_string(i),
                                                    kit().token_a, tagged_body("q" + std::to_string(i)));
      ++answered;
    });
  }
  // Three are admitted and wait for the lock; the other two are refused without waiting.
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (answered < 2 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(200ms);  // room for a third answer, which must not come
  EXPECT_EQ(answered.load(), 2) << failure_context();
  lock.release();
  for (auto& thread : threads) thread.join();

  int stored = 0;
  for (int i = 0; i < writers; ++i) {
    const auto& answer = answers[static_cast<std::size_t>(i)];
    const auto record = client().get("/api/getcurrent?recordId=queued-" + std::to_string(i), kit().token_a);
    if (answer.status == 200) {
      ++stored;
      EXPECT_EQ(tag_of_whole_record(record.body), "q" + std::to_string(i));
    } else {
      EXPECT_EQ(answer.status, 503) << answer.body;
      EXPECT_EQ(answer.header("retry-after"), "1");
      EXPECT_FALSE(json::parse(answer.body).value("error", "").empty());
      EXPECT_EQ(record.body, "{}") << "a refused write was stored";
    }
  }
  EXPECT_EQ(stored, 3);
}

// More streams than one share of the fan-out holds: every stream of the record hears each change
// once, none of another record hears it.
TEST_P(WritePathTest, EveryStreamOfARecordHearsEachChangeOnce) {
  constexpr std::size_t listeners = 2 * kMinFanOutShare + 1;
  start_node({"--threads", "2"});
  std::vector<std::unique_ptr<TlsConnection>> streams;
  for (std::size_t i = 0; i < listeners + 1; ++i) {
    auto stream = std::make_unique<TlsConnection>(node().port(), kit().ca_file);
    ASSERT_TRUE(stream->handshake()) << failure_context();
    stream->send(listen_request(i < listeners ? "crowded" : "quiet", kit().token_a));
    streams.push_back(std::move(stream));
  }
  std::vector<std::string> received(streams.size());
  for (std::size_t i = 0; i < streams.size(); ++i) ASSERT_TRUE(streams[i]->read_until(": listening", received[i]));
  auto c = client();
  ASSERT_EQ(c.post("/api/hereyouare?recordId=crowded", kit().token_b, tagged_body("one")).status, 200);
  ASSERT_EQ(c.post("/api/hereyouare?recordId=crowded", kit().token_b, tagged_body("two")).status, 200);
  for (std::size_t i = 0; i < listeners; ++i) {
    ASSERT_TRUE(read_until_count(*streams[i], received[i], "data: UPDATE", 2)) << i << failure_context();
  }
  ASSERT_EQ(c.post("/api/hereyouare?recordId=quiet", kit().token_b, tagged_body("three")).status, 200);
  ASSERT_TRUE(streams[listeners]->read_until("data: UPDATE", received[listeners]));
  EXPECT_EQ(count_of(received[listeners], "UPDATE"), 1U) << received[listeners];
  for (std::size_t i = 0; i < listeners; ++i) {
    EXPECT_EQ(count_of(received[i], "UPDATE"), 2U) << i;
  }
}

// A listener sends nothing after its request: a byte from it ends its stream (with the end of the
// body), and a client that stays silent keeps its stream past keep-alives.
TEST_P(WritePathTest, AStreamEndsWhenItsClientSendsAnythingAndLastsWhileItIsSilent) {
  start_node({"--keepalive-ms", "100", "--max-streams", "2"});
  TlsConnection talker(node().port(), kit().ca_file);
  TlsConnection silent(node().port(), kit().ca_file);
  ASSERT_TRUE(talker.handshake() && silent.handshake());
  talker.send(listen_request("chat", kit().token_a));
  silent.send(listen_request("chat", kit().token_a));
  std::string from_talker;
  std::string from_silent;
  ASSERT_TRUE(talker.read_until(": listening", from_talker));
  ASSERT_TRUE(silent.read_until(": listening", from_silent));
  talker.send("x");
  std::string rest;
  ASSERT_TRUE(talker.read_until_closed(rest)) << failure_context();
  EXPECT_NE(rest.find("0\r\n\r\n"), std::string::npos) << "the body did not end: " << rest;

  ASSERT_TRUE(read_until_count(silent, from_silent, ": keep-alive", 2)) << failure_context();
  // The place of the ended stream is free again; the silent one still holds its own.
  auto third = listen("chat", kit().token_b);
  ASSERT_EQ(third->wait_for_status(), 200) << failure_context();
  EXPECT_EQ(client().get("/api/listen?recordId=chat", kit().token_b).status, 429);
  ASSERT_EQ(client().post("/api/hereyouare?recordId=chat", kit().token_b, tagged_body("x")).status, 200);
  EXPECT_TRUE(silent.read_until("data: UPDATE", from_silent));
  EXPECT_TRUE(third->wait_for("data: UPDATE"));
}

TEST(ChangeFanOut, SharesAreNeverSmallerThanTheMinimumAndFewEnoughPerThread) {
  struct Case {
    std::size_t listeners;
    unsigned threads;
    std::size_t share;
  };
  for (const auto& c :
       {Case{0, 2, kMinFanOutShare}, Case{1, 2, kMinFanOutShare}, Case{8 * kMinFanOutShare, 2, kMinFanOutShare},
        Case{8 * kMinFanOutShare + 1, 2, kMinFanOutShare + 1}, Case{1000, 2, 125}, Case{10'000, 4, 625},
        Case{1000, 0, 250}}) {
    EXPECT_EQ(fan_out_share(c.listeners, c.threads), c.share) << c.listeners << " on " << c.threads;
  }
}

}  // namespace
}  // namespace corvane::node::testing
