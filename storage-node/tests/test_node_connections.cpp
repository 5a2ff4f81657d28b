// How a real node over TLS on loopback treats connections as such: the time a connection may take
// to send its request.

#include <thread>

#include "node_fixture.hpp"
#include "raw_socket.hpp"
#include "tls_connection.hpp"

namespace corvane::node::testing {
namespace {

using namespace std::chrono_literals;
constexpr auto guard = TlsConnection::guard;  // every wait below only guards against a hang
constexpr auto long_time = "600000";          // a time-out that no test reaches
constexpr auto health_answer = R"({"status":"ok"})";

class NodeConnectionsTest : public NodeFixture {
protected:
    bool health(const std::string& source = {}) { return health_answered(node().port(), kit().ca_file, source); }
};

TEST_F(NodeConnectionsTest, AFirstRequestNotCompleteWithinTheHeaderTimeEndsItsConnectionWhateverTheIdleTime) {
    start_node({"--header-timeout-ms", "300", "--idle-timeout-ms", long_time});
    {
        RawConnection nothing_sent(node().port());
        std::string received;
        EXPECT_TRUE(nothing_sent.read_until_closed(received, guard)) << "TCP only" << failure_context();
        EXPECT_EQ(received, "");
    }
    for (const std::string& sent : {std::string(), std::string("GET /healthz HTTP/1.1\r\nHost: localhost\r\n")}) {
        TlsConnection connection(node().port(), kit().ca_file);
        ASSERT_TRUE(connection.handshake()) << failure_context();
        if (!sent.empty()) connection.send(sent);
        std::string received;
        EXPECT_TRUE(connection.read_until_closed(received, guard)) << "after the handshake: '" << sent << "'"
                                                                   << failure_context();
        EXPECT_EQ(received, "") << sent;
    }
    EXPECT_TRUE(health()) << "a prompt client is answered" << failure_context();

    start_node({"--plain-http", "--header-timeout-ms", "300", "--idle-timeout-ms", long_time});
    RawConnection silent_plain(node().port());
    std::string received;
    EXPECT_TRUE(silent_plain.read_until_closed(received, guard)) << "plain HTTP" << failure_context();
    EXPECT_EQ(received, "");
}

TEST_F(NodeConnectionsTest, AKeptAliveConnectionMayWaitTheIdleTimeButItsNextHeaderHasTheHeaderTime) {
    start_node({"--header-timeout-ms", "300", "--idle-timeout-ms", long_time});

    TlsConnection patient(node().port(), kit().ca_file);
    ASSERT_TRUE(patient.handshake());
    patient.send(health_request(true));
    std::string first;
    ASSERT_TRUE(patient.read_until(health_answer, first)) << first << failure_context();
    std::this_thread::sleep_for(1s);  // well past the header time, far within the idle time
    patient.send(health_request(false));
    std::string second;
    EXPECT_TRUE(patient.read_until_closed(second, guard));
    EXPECT_EQ(second.rfind("HTTP/1.1 200 OK\r\n", 0), 0U) << second << failure_context();

    TlsConnection slow(node().port(), kit().ca_file);
    ASSERT_TRUE(slow.handshake());
    slow.send(health_request(true));
    std::string answered;
    ASSERT_TRUE(slow.read_until(health_answer, answered));
    slow.send("GET /healthz HTTP/1.1\r\nHost: localhost\r\n");
    std::string after;
    EXPECT_TRUE(slow.read_until_closed(after, guard)) << "a half-sent second header" << failure_context();
    EXPECT_EQ(after, "");
}

}  // namespace
}  // namespace corvane::node::testing
