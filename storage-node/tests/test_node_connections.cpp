// How a real node over TLS on loopback treats connections as such: the time a connection may take
// to send its request, the caps on open connections in total and per client address, and the
// open-file limit those caps must fit in. Clients from 127.0.0.2, 127.0.0.3, ... stand for other
// hosts.

#include <algorithm>
#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <sys/resource.h>

#include "node_fixture.hpp"
#include "raw_socket.hpp"
#include "tls_connection.hpp"

namespace corvane::node::testing {
namespace {

using namespace std::chrono_literals;
constexpr auto guard = TlsConnection::guard;  // every wait below only guards against a hang
constexpr auto kLongTime = "600000";          // a time-out that no test reaches
// Also marks the end of an answer on a kept-alive connection, where no close tells the reader that
// the body is complete.
constexpr auto kHealthAnswer = R"({"status":"ok"})";

// A process may raise its soft limit up to this value without privileges. If getrlimit fails, the
// zeroed struct gives 0, and the test that asks for it skips itself.
std::uint64_t own_hard_descriptor_limit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_max;
}

// The soft "Max open files" of a running process.
std::string soft_descriptor_limit_of(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (line.rfind("Max open files", 0) == 0) {
      // The label itself holds spaces, so it is cut off before splitting: from "Max open files 256
      // 4096 files" the first field left is the soft limit, "256". It stays text because the
      // kernel may also write "unlimited".
      std::istringstream fields(line.substr(std::string("Max open files").size()));
      std::string soft;
      fields >> soft;
      return soft;
    }
  }
  return "";
}

std::size_t count_closed(const std::vector<std::unique_ptr<RawConnection>>& connections) {
  // count_if returns a signed type; the cast lets the tests compare the count with 0U without
  // mixing signs.
  return static_cast<std::size_t>(std::count_if(connections.begin(), connections.end(),
                                                [](const auto& connection) { return connection->closed_by_peer(); }));
}

// Tests fill places with raw sockets that send nothing, then use health requests from chosen
// source addresses to see whether a further client gets in.
class NodeConnectionsTest : public NodeFixture {
 protected:
  bool health(const std::string& source = {}) { return health_answered(node().port(), kit().ca_file, source); }

  // For a place that the node frees once it has noticed that a client went away.
  bool health_soon(const std::string& source = {}) {
    // Places are freed only after the node sees the close, so a single try could come too early.
    // The deadline is checked after a failed try, so at least one request is made.
    const auto give_up = std::chrono::steady_clock::now() + guard;
    while (!health(source)) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  // The connections last as long as the returned vector holds them: pop_back or clear closes them
  // and gives their places back. Tests set a long header time so that the node does not drop them
  // for their silence.
  std::vector<std::unique_ptr<RawConnection>> open_silent(std::size_t count, const std::string& source) {
    std::vector<std::unique_ptr<RawConnection>> connections;
    for (std::size_t i = 0; i < count; ++i)
      connections.push_back(std::make_unique<RawConnection>(node().port(), source));
    return connections;
  }

  // A connection refused at once: closed before the node sent anything, the TLS handshake included.
  void expect_refused(const std::string& source) {
    // Call this only once the cap is full; otherwise this probe would take a free place itself and
    // wait out the guard. The raw socket proves that no byte came, the TLS client that no
    // handshake succeeds.
    RawConnection refused(node().port(), source);
    std::string received;
    EXPECT_TRUE(refused.read_until_closed(received, guard)) << "from " << source << failure_context();
    EXPECT_EQ(received, "") << "from " << source;
    TlsConnection tls(node().port(), kit().ca_file, source);
    EXPECT_FALSE(tls.handshake()) << "from " << source;
  }
};

TEST_F(NodeConnectionsTest, AFirstRequestNotCompleteWithinTheHeaderTimeEndsItsConnectionWhateverTheIdleTime) {
  // With the idle time at 600 s, a close after a fraction of a second cannot be the idle timer's
  // work.
  start_node({"--header-timeout-ms", "300", "--idle-timeout-ms", kLongTime});
  {
    RawConnection nothing_sent(node().port());
    std::string received;
    EXPECT_TRUE(nothing_sent.read_until_closed(received, guard)) << "TCP only" << failure_context();
    EXPECT_EQ(received, "");
  }
  // The empty string stands for a client that goes quiet after the handshake. The other lacks the
  // blank line that ends a header, so its request never becomes complete.
  for (const std::string& sent : {std::string(), std::string("GET /healthz HTTP/1.1\r\nHost: localhost\r\n")}) {
    TlsConnection connection(node().port(), kit().ca_file);
    ASSERT_TRUE(connection.handshake()) << failure_context();
    if (!sent.empty()) connection.send(sent);
    std::string received;
    EXPECT_TRUE(connection.read_until_closed(received, guard))
        << "after the handshake: '" << sent << "'" << failure_context();
    // The node closes without an error answer, so nothing may have been read.
    EXPECT_EQ(received, "") << sent;
  }
  EXPECT_TRUE(health()) << "a prompt client is answered" << failure_context();

  // From here on node() is the plain HTTP node, where no TLS layer could be what ends the silent
  // connection.
  start_node({"--plain-http", "--header-timeout-ms", "300", "--idle-timeout-ms", kLongTime});
  RawConnection silent_plain(node().port());
  std::string received;
  EXPECT_TRUE(silent_plain.read_until_closed(received, guard)) << "plain HTTP" << failure_context();
  EXPECT_EQ(received, "");
}

TEST_F(NodeConnectionsTest, AKeptAliveConnectionMayWaitTheIdleTimeButItsNextHeaderHasTheHeaderTime) {
  start_node({"--header-timeout-ms", "300", "--idle-timeout-ms", kLongTime});

  TlsConnection patient(node().port(), kit().ca_file);
  ASSERT_TRUE(patient.handshake());
  patient.send(health_request(true));
  std::string first;
  ASSERT_TRUE(patient.read_until(kHealthAnswer, first)) << first << failure_context();
  std::this_thread::sleep_for(1s);  // well past the header time, far within the idle time
  // This request asks for the connection to be closed after the answer, which lets
  // read_until_closed collect the whole of it. Had the node hung up during the pause, the status
  // line would be missing.
  patient.send(health_request(false));
  std::string second;
  EXPECT_TRUE(patient.read_until_closed(second, guard));
  EXPECT_EQ(second.rfind("HTTP/1.1 200 OK\r\n", 0), 0U) << second << failure_context();

  TlsConnection slow(node().port(), kit().ca_file);
  ASSERT_TRUE(slow.handshake());
  slow.send(health_request(true));
  std::string answered;
  // The first answer has to be read to its end, or its remains would turn up in the later read
  // that expects nothing.
  ASSERT_TRUE(slow.read_until(kHealthAnswer, answered));
  slow.send("GET /healthz HTTP/1.1\r\nHost: localhost\r\n");
  std::string after;
  EXPECT_TRUE(slow.read_until_closed(after, guard)) << "a half-sent second header" << failure_context();
  EXPECT_EQ(after, "");
}

TEST_F(NodeConnectionsTest, PastTheTotalCapANewConnectionIsClosedBeforeTheHandshakeAndAClosedOneFreesItsPlace) {
  start_node({"--max-connections", "3", "--header-timeout-ms", kLongTime, "--idle-timeout-ms", kLongTime});
  std::vector<std::unique_ptr<RawConnection>> held;
  // Three different addresses, and a fourth for the refused client, keep the per-address cap out
  // of play.
  for (const auto* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    held.push_back(std::make_unique<RawConnection>(node().port(), source));
  }
  expect_refused("127.0.0.5");
  EXPECT_EQ(count_closed(held), 0U) << "the three within the cap stay open";
  EXPECT_TRUE(node().wait_for_log("at the connection cap (3)")) << failure_context();

  held.pop_back();
  EXPECT_TRUE(health_soon("127.0.0.5")) << failure_context();
  EXPECT_EQ(count_closed(held), 0U);
}

TEST_F(NodeConnectionsTest, ChangeStreamsCountAsConnections) {
  start_node({"--max-connections", "2"});
  // One stream for each token, so that a limit on streams per token cannot be what refuses the
  // next client.
  auto first = listen("chat-1", kit().token_a);
  auto second = listen("chat-2", kit().token_b);
  ASSERT_EQ(first->wait_for_status(), 200) << failure_context();
  ASSERT_EQ(second->wait_for_status(), 200) << failure_context();
  ASSERT_TRUE(first->wait_for(": listening") && second->wait_for(": listening"));
  EXPECT_FALSE(health()) << failure_context();

  first.reset();
  EXPECT_TRUE(health_soon()) << failure_context();
  // Zero wait asks only whether the stream has ended by now, which is telling because the node has
  // already dealt with the other one's close.
  EXPECT_FALSE(second->wait_for_end(0ms)) << "the other stream goes on";
}

TEST_F(NodeConnectionsTest, ThePerAddressCapRefusesOnlyTheAddressPastIt) {
  start_node({"--max-connections-per-address", "2", "--header-timeout-ms", kLongTime});
  auto held = open_silent(2, "127.0.0.2");
  expect_refused("127.0.0.2");
  EXPECT_TRUE(health("127.0.0.3")) << failure_context();
  EXPECT_TRUE(health("127.0.0.1")) << failure_context();
  EXPECT_EQ(count_closed(held), 0U);
  EXPECT_TRUE(node().wait_for_log("at the per-address connection cap (2)")) << failure_context();

  held.pop_back();
  EXPECT_TRUE(health_soon("127.0.0.2")) << failure_context();

  start_node({"--max-connections-per-address", "0", "--max-connections", "4", "--header-timeout-ms", kLongTime});
  // Four connections from one address would break the cap of 2 used above. The fifth meets the
  // total cap of 4, and the log line confirms which cap refused it.
  auto unlimited = open_silent(4, "127.0.0.2");
  expect_refused("127.0.0.2");
  EXPECT_EQ(count_closed(unlimited), 0U) << "0 turns the per-address cap off";
  EXPECT_TRUE(node().wait_for_log("at the connection cap (4)")) << failure_context();
}

TEST_F(NodeConnectionsTest, TheNodeRaisesItsOpenFileLimitToTheHardLimitAndHoldsConnectionsPastTheOldOne) {
  constexpr std::uint64_t kStartedWith = 256;
  const auto hard = own_hard_descriptor_limit();
  if (hard != RLIM_INFINITY && hard < 2 * kStartedWith) GTEST_SKIP() << "the hard open-file limit is only " << hard;
  start_node({"--header-timeout-ms", kLongTime},
             {.soft = kStartedWith, .hard = std::nullopt, .file_size = std::nullopt});
  const auto expected = hard == RLIM_INFINITY ? std::to_string(1U << 20) : std::to_string(hard);
  EXPECT_EQ(soft_descriptor_limit_of(node().pid()), expected) << failure_context();
  EXPECT_NE(node().log().find("open-file limit " + expected), std::string::npos) << failure_context();
  EXPECT_NE(node().log().find("raised from " + std::to_string(kStartedWith)), std::string::npos) << failure_context();

  // More silent connections than the old limit has room for, from two hosts within the
  // per-address cap; a client after them is still answered.
  auto held = open_silent(200, "127.0.0.2");
  auto more = open_silent(200, "127.0.0.3");
  EXPECT_TRUE(health("127.0.0.4")) << failure_context();
  EXPECT_EQ(count_closed(held) + count_closed(more), 0U);
}

TEST_F(NodeConnectionsTest, ACapBeyondTheOpenFileLimitIsLoweredSoThatConnectionsPastItAreRefusedCleanly) {
  constexpr std::uint64_t limit = 200;
  start_node({"--max-connections", "1000", "--header-timeout-ms", kLongTime},
             {.soft = limit, .hard = limit, .file_size = std::nullopt});
  ASSERT_TRUE(node().wait_for_log("--max-connections 1000 does not fit the open-file limit 200")) << failure_context();
  std::smatch found;
  const auto log = node().log();
  ASSERT_TRUE(std::regex_search(log, found, std::regex("at most ([0-9]+) connections"))) << log;
  const auto cap = std::stoul(found[1]);
  EXPECT_GT(cap, 0U);
  EXPECT_LT(cap, limit);

  // Accepted in the order they were made: those past the cap are closed at once, the others held.
  // Without the lower cap the node would run out of descriptors and leave the rest unanswered.
  auto connections = open_silent(cap + 50, "127.0.0.2");
  for (std::size_t i = cap; i < connections.size(); ++i) {
    std::string received;
    ASSERT_TRUE(connections[i]->read_until_closed(received, guard)) << "connection " << i << failure_context();
  }
  connections.resize(cap);
  EXPECT_EQ(count_closed(connections), 0U);
  connections.clear();
  EXPECT_TRUE(health_soon()) << failure_context();
}

TEST_F(NodeConnectionsTest, ANodeForcedToStopWithConnectionsStillOpenExitsCleanly) {
  // Only the grace period is short. The other time-outs are out of reach, so neither connection
  // can end by itself before the stop.
  start_node({"--shutdown-grace-ms", "300", "--request-timeout-ms", kLongTime, "--header-timeout-ms", kLongTime});
  RawConnection silent(node().port(), "127.0.0.2");
  TlsConnection in_flight(node().port(), kit().ca_file, "127.0.0.3");
  ASSERT_TRUE(in_flight.handshake());
  // The header is complete but only 9 of the 1000 announced body bytes follow, so the node is left
  // waiting in the middle of a request.
  in_flight.send("POST /api/hereyouare?recordId=chat-1 HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " +
                 kit().token_a + "\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{\"parts\":");
  ASSERT_TRUE(health("127.0.0.4")) << failure_context();  // the node has taken both by now
  const auto log_before_stop = node().log();
  // A crash or a death by signal during the forced close would give another status than 0.
  EXPECT_EQ(node().stop(SIGTERM), 0) << log_before_stop;
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

// Records that arrive together are taken from the socket in one read, so the node must answer
// what OpenSSL already holds rather than wait for the socket again; and a client's request for
// new keys makes the node write in the middle of a read.
TEST_F(NodeConnectionsTest, RequestsInRecordsThatArriveTogetherAndAfterAKeyUpdateAreAllAnswered) {
  start_node();
  TlsConnection together(node().port(), kit().ca_file);
  ASSERT_TRUE(together.handshake());
  together.send_records_together({health_request(true), health_request(true), health_request(false)});
  std::string received;
  EXPECT_TRUE(together.read_until_closed(received, guard)) << failure_context();
  EXPECT_EQ(count_of(received, "HTTP/1.1 200 OK\r\n"), 3U) << received;

  TlsConnection rekeyed(node().port(), kit().ca_file);
  ASSERT_TRUE(rekeyed.handshake());
  rekeyed.send(health_request(true));
  std::string first;
  ASSERT_TRUE(rekeyed.read_until(kHealthAnswer, first)) << failure_context();
  rekeyed.request_key_update();
  rekeyed.send(health_request(false));
  std::string second;
  EXPECT_TRUE(rekeyed.read_until_closed(second, guard)) << failure_context();
  EXPECT_EQ(count_of(second, "HTTP/1.1 200 OK\r\n"), 1U) << second;
}

// A client that stops reading an answer far larger than the sockets hold keeps the node's write
// waiting no longer than the request time; then its connection ends, the answer cut short.
TEST_F(NodeConnectionsTest, AClientThatStopsReadingAnAnswerIsCutOffAtTheRequestTime) {
  start_node({"--request-timeout-ms", "400", "--body-limit", std::to_string(40 * 1024 * 1024)});
  const auto body = tagged_body("large", 10 * 1024 * 1024);
  ASSERT_EQ(client().post("/api/hereyouare?recordId=large", kit().token_a, body).status, 200) << failure_context();

  TlsConnection stalled(node().port(), kit().ca_file);
  ASSERT_TRUE(stalled.handshake());
  stalled.send("GET /api/getcurrent?recordId=large HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " +
               kit().token_a + "\r\n\r\n");
  std::this_thread::sleep_for(1500ms);  // the node's write has waited past the request time
  std::string received;
  EXPECT_TRUE(stalled.read_until_closed(received, guard)) << failure_context();
  EXPECT_EQ(received.rfind("HTTP/1.1 200 OK\r\n", 0), 0U);
  EXPECT_LT(received.size(), body.size()) << "the whole answer arrived";
  EXPECT_TRUE(health()) << failure_context();
}

// Clients that break off or never speak TLS end only their own connection: plain HTTP to the TLS
// port, half a handshake, a request cut off without the close alert, and a client that goes away
// while the node is still writing a large answer to it (its next write fails, raising no signal).
TEST_F(NodeConnectionsTest, ClientsThatBreakTheirTlsConnectionEndOnlyTheirOwn) {
  start_node({"--body-limit", std::to_string(40 * 1024 * 1024)});
  ASSERT_EQ(
      client().post("/api/hereyouare?recordId=large", kit().token_a, tagged_body("large", 10 * 1024 * 1024)).status,
      200)
      << failure_context();

  RawConnection plain(node().port());
  plain.send(health_request(false));
  std::string refused;
  EXPECT_TRUE(plain.read_until_closed(refused, guard)) << "plain HTTP" << failure_context();
  EXPECT_EQ(refused.find("HTTP/1.1"), std::string::npos) << refused;
  {
    RawConnection half_handshake(node().port());
    half_handshake.send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11));
  }
  {
    TlsConnection cut_off(node().port(), kit().ca_file);
    ASSERT_TRUE(cut_off.handshake());
    cut_off.send("GET /healthz HTTP/1.1\r\nHost: local");
  }
  for (int i = 0; i < 3; ++i) {
    TlsConnection gone(node().port(), kit().ca_file);
    ASSERT_TRUE(gone.handshake());
    gone.send("GET /api/getcurrent?recordId=large HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " +
              kit().token_a + "\r\n\r\n");
    std::string started;
    ASSERT_TRUE(gone.read_until("HTTP/1.1 200 OK", started)) << failure_context();
  }  // closed with the answer's bytes unread: the kernel resets the connection under the node's writes

  EXPECT_TRUE(health()) << failure_context();
  const auto log = node().log();
  EXPECT_EQ(node().stop(SIGTERM), 0) << log;
}

}  // namespace
}  // namespace corvane::node::testing
