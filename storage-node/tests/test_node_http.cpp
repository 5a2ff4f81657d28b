// The node's HTTP interface, spoken to over real TLS on loopback.

#include <algorithm>
#include <thread>

#include "node_fixture.hpp"
#include "raw_socket.hpp"

namespace corvane::node::testing {
namespace {

using json = nlohmann::json;

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

class NodeHttpTest : public StoreNodeFixture {
 protected:
  void SetUp() override { start_node({"--keepalive-ms", "200", "--body-limit", "4096"}); }
  std::string read(const std::string& record_id, const std::string& token) {
    const auto answer = client().get("/api/getcurrent?recordId=" + percent_encode(record_id), token);
    EXPECT_EQ(answer.status, 200) << answer.body << answer.error;
    return answer.body;
  }
  long write(const std::string& record_id, const std::string& token, const std::string& body) {
    return client().post("/api/hereyouare?recordId=" + percent_encode(record_id), token, body).status;
  }
};
CORVANE_FOR_EACH_STORE(NodeHttpTest);

TEST_P(NodeHttpTest, WriteThenReadGivesTheFragmentsBackAndASecondWriteReplacesTheFirst) {
  EXPECT_EQ(read("chat-1", kit().token_a), "{}");
  const auto first = R"({"parts":[{"i":0,"d":"abc"},{"i":1,"d":"def"}]})";
  auto client_a = client();
  const auto written = client_a.post("/api/hereyouare?recordId=chat-1", kit().token_a, first);
  ASSERT_EQ(written.status, 200) << written.body << failure_context();
  EXPECT_EQ(written.headers.at("content-type"), "application/json");
  EXPECT_TRUE(json::accept(written.body));
  EXPECT_EQ(read("chat-1", kit().token_a), first);

  const auto second = R"({"parts":[{"i":2,"d":"ghi"}]})";
  ASSERT_EQ(write("chat-1", kit().token_a, second), 200);
  EXPECT_EQ(read("chat-1", kit().token_a), second);
  EXPECT_EQ(read("chat-2", kit().token_a), "{}");
}

TEST_P(NodeHttpTest, AnEmptyOrAbsentRecordIdMeansDefault) {
  auto c = client();
  ASSERT_EQ(c.post("/api/hereyouare", kit().token_a, R"({"parts":[{"i":0,"d":"d0"}]})").status, 200);
  for (const auto* target : {"/api/getcurrent?recordId=default", "/api/getcurrent?recordId=", "/api/getcurrent"}) {
    const auto answer = c.get(target, kit().token_a);
    EXPECT_EQ(answer.status, 200) << target;
    EXPECT_EQ(answer.body, R"({"parts":[{"i":0,"d":"d0"}]})") << target;
  }
}

TEST_P(NodeHttpTest, AnIdWithSpaceAmpersandAndNonAsciiTextIsOneRecord) {
  const std::string id = "chat a&recordId=b \xC3\xBC\xE2\x82\xAC\xF0\x9F\x90\xA6";
  const auto body = R"({"parts":[{"i":1,"d":"x"}]})";
  ASSERT_EQ(write(id, kit().token_a, body), 200);
  EXPECT_EQ(read(id, kit().token_a), body);
  for (const std::string part : {"chat a", "b \xC3\xBC\xE2\x82\xAC\xF0\x9F\x90\xA6", "default", "chat a&recordId=b"}) {
    EXPECT_EQ(read(part, kit().token_a), "{}") << part;
  }
}

TEST_P(NodeHttpTest, RequestsWithoutAValidTokenGet401AndNoData) {
  ASSERT_EQ(write("chat-1", kit().token_a, R"({"parts":[{"i":0,"d":"secret"}]})"), 200);
  const std::vector<Headers> refused{
      {},
      {"Authorization: Bearer " + kit().token_a.substr(1)},
      {"Authorization: Bearer " + kit().token_a + "x"},
      {"Authorization: Bearer wrong-token-of-enough-length"},
      {"Authorization: Basic " + kit().token_a},
      {"Authorization: " + kit().token_a},
      {"Authorization: Bearer "},
  };
  auto c = client();
  for (const auto& headers : refused) {
    for (const auto& [method, target] :
         std::vector<std::pair<std::string, std::string>>{{"GET", "/api/getcurrent?recordId=chat-1"},
                                                          {"POST", "/api/hereyouare?recordId=chat-1"},
                                                          {"GET", "/api/listen?recordId=chat-1"}}) {
      auto with_type = headers;
      with_type.push_back("Content-Type: application/json");
      const auto answer = c.request(method, target, with_type, method == "POST" ? R"({"parts":[]})" : "");
      const auto described = method + " " + target + " " + (headers.empty() ? "(none)" : headers.front());
      EXPECT_EQ(answer.status, 401) << described;
      ASSERT_TRUE(json::accept(answer.body)) << described;
      EXPECT_TRUE(json::parse(answer.body).contains("error")) << described;
      EXPECT_EQ(answer.body.find("secret"), std::string::npos) << described;
    }
  }
  EXPECT_EQ(read("chat-1", kit().token_a), R"({"parts":[{"i":0,"d":"secret"}]})");
}

TEST_P(NodeHttpTest, AKeychainIsPrivateToItsTokenWhileAChatIsShared) {
  const auto keychain_a = R"({"parts":[{"i":0,"d":"keys of a"}]})";
  const auto chat = R"({"parts":[{"i":0,"d":"chat text"}]})";
  ASSERT_EQ(write("keychain", kit().token_a, keychain_a), 200);
  ASSERT_EQ(write("chat-shared", kit().token_a, chat), 200);

  EXPECT_EQ(read("keychain", kit().token_b), "{}");
  EXPECT_EQ(read("chat-shared", kit().token_b), chat);

  const auto keychain_b = R"({"parts":[{"i":0,"d":"keys of b"}]})";
  ASSERT_EQ(write("keychain", kit().token_b, keychain_b), 200);
  EXPECT_EQ(read("keychain", kit().token_a), keychain_a);
  EXPECT_EQ(read("keychain", kit().token_b), keychain_b);
}

TEST_P(NodeHttpTest, EachBadRequestGetsItsStatusAndLeavesTheRecordAsItWas) {
  const auto stored = R"({"parts":[{"i":0,"d":"kept"},{"i":1,"d":"also kept"}]})";
  ASSERT_EQ(write("chat-1", kit().token_a, stored), 200);

  const std::string framing = R"({"parts":[{"i":0,"d":""}]})";
  const std::string largest = R"({"parts":[{"i":0,"d":")" + std::string(4096 - framing.size(), 'x') + R"("}]})";
  ASSERT_EQ(largest.size(), 4096U);
  struct Case {
    std::string name, record_target, body;
    long status;
  };
  const std::vector<Case> cases{
      {"not JSON", "recordId=chat-1", "not json", 400},
      {"parts not a list", "recordId=chat-1", R"({"parts":{"i":0,"d":"x"}})", 400},
      {"no parts", "recordId=chat-1", R"({})", 400},
      {"four entries", "recordId=chat-1",
       R"({"parts":[{"i":0,"d":"a"},{"i":1,"d":"b"},{"i":2,"d":"c"},{"i":0,"d":"d"}]})", 400},
      {"index 3", "recordId=chat-1", R"({"parts":[{"i":3,"d":"x"}]})", 400},
      {"index not integer", "recordId=chat-1", R"({"parts":[{"i":"0","d":"x"}]})", 400},
      {"text not string", "recordId=chat-1", R"({"parts":[{"i":0,"d":7}]})", 400},
      {"one byte over the body limit", "recordId=chat-1", largest + " ", 413},
      {"far over the body limit", "recordId=chat-1", std::string(100'000, ' '), 413},
      {"bad escape in id", "recordId=chat%2", R"({"parts":[]})", 400},
      {"id over 256 bytes", "recordId=" + std::string(257, 'c'), R"({"parts":[]})", 414},
  };
  for (const auto& c : cases) {
    auto fresh = client();
    const auto answer = fresh.post("/api/hereyouare?" + c.record_target, kit().token_a, c.body);
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
    ASSERT_TRUE(json::accept(answer.body)) << c.name << ": " << answer.body;
    EXPECT_FALSE(json::parse(answer.body).value("error", "").empty()) << c.name;
    EXPECT_EQ(read("chat-1", kit().token_a), stored) << c.name;
  }

  // The largest accepted body, exactly at the limit, is stored.
  ASSERT_EQ(write("chat-1", kit().token_a, largest), 200) << failure_context();
  EXPECT_EQ(read("chat-1", kit().token_a), largest);
  EXPECT_EQ(read(std::string(256, 'c'), kit().token_a), "{}");
}

TEST_P(NodeHttpTest, UnknownPathsAndWrongMethodsAreRefused) {
  auto c = client();
  struct Case {
    std::string method, target;
    long status;
    std::string allow;
  };
  for (const auto& e : std::vector<Case>{{"GET", "/api/nothing", 404, ""},
                                         {"GET", "/", 404, ""},
                                         {"GET", "/api/getcurrent/x", 404, ""},
                                         {"POST", "/api/getcurrent?recordId=a", 405, "GET, OPTIONS"},
                                         {"DELETE", "/api/getcurrent?recordId=a", 405, "GET, OPTIONS"},
                                         {"GET", "/api/hereyouare?recordId=a", 405, "POST, OPTIONS"},
                                         {"PUT", "/api/hereyouare?recordId=a", 405, "POST, OPTIONS"},
                                         {"POST", "/api/listen?recordId=a", 405, "GET, OPTIONS"},
                                         {"POST", "/healthz", 405, "GET, HEAD"}}) {
    const auto answer = c.request(e.method, e.target, {bearer(kit().token_a)}, e.method == "GET" ? "" : "{}");
    EXPECT_EQ(answer.status, e.status) << e.method << " " << e.target;
    EXPECT_TRUE(json::accept(answer.body)) << e.method << " " << e.target;
    if (!e.allow.empty()) {
      EXPECT_EQ(answer.header("allow"), e.allow) << e.method << " " << e.target;
    }
  }
  const auto health = c.request("GET", "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(json::parse(health.body).value("status", ""), "ok");
}

TEST_P(NodeHttpTest, PreflightsPassWithoutATokenAndAnswersCarryTheOrigin) {
  struct Case {
    std::string origin, target, method, headers;
  };
  auto c = client();
  for (const auto& p : std::vector<Case>{
           {"corvane://localhost", "/api/listen?recordId=chat-1", "GET", "authorization, accept"},
           {"http://127.0.0.1:43210", "/api/hereyouare?recordId=chat-1", "POST", "authorization, content-type"},
           {"http://127.0.0.1:43210", "/api/getcurrent?recordId=chat-1", "GET", "authorization"}}) {
    const auto answer = c.request("OPTIONS", p.target,
                                  {"Origin: " + p.origin, "Access-Control-Request-Method: " + p.method,
                                   "Access-Control-Request-Headers: " + p.headers});
    EXPECT_GE(answer.status, 200) << p.origin << " " << p.target;
    EXPECT_LT(answer.status, 300) << p.origin << " " << p.target;
    EXPECT_EQ(answer.header("access-control-allow-origin"), "*");
    const auto allowed_headers = lower(answer.header("access-control-allow-headers"));
    for (const auto* header : {"authorization", "content-type", "accept"}) {
      EXPECT_NE(allowed_headers.find(header), std::string::npos) << header;
    }
    EXPECT_NE(answer.header("access-control-allow-methods").find(p.method), std::string::npos);
  }
  const auto read_answer =
      c.request("GET", "/api/getcurrent?recordId=chat-1", {bearer(kit().token_a), "Origin: corvane://localhost"});
  EXPECT_EQ(read_answer.header("access-control-allow-origin"), "*");
  const auto refused = c.request("GET", "/api/getcurrent?recordId=chat-1", {"Origin: http://127.0.0.1:43210"});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.header("access-control-allow-origin"), "*") << "a page must be able to read the refusal";
}

TEST_P(NodeHttpTest, AListenerHearsWritesOfItsOwnRecordOnlyAndKeepAlivesArrive) {
  auto on_one = listen("chat-1", kit().token_a);
  auto on_two = listen("chat-2", kit().token_b);
  ASSERT_EQ(on_one->wait_for_status(), 200) << failure_context();
  ASSERT_EQ(on_two->wait_for_status(), 200);
  const auto headers = on_one->headers();
  EXPECT_EQ(headers.at("content-type"), "text/event-stream");
  EXPECT_EQ(headers.at("cache-control"), "no-cache");
  ASSERT_TRUE(on_one->wait_for(": listening\n\n"));
  ASSERT_TRUE(on_two->wait_for(": listening\n\n"));

  // A write of chat-2 from another connection: its listener hears it, chat-1's does not, and
  // two keep-alives later there is still nothing for chat-1.
  ASSERT_EQ(write("chat-2", kit().token_a, R"({"parts":[]})"), 200);
  ASSERT_TRUE(on_two->wait_for("data: UPDATE\n\n")) << failure_context();
  ASSERT_TRUE(on_one->wait_for(": keep-alive\n\n", 2)) << failure_context();
  EXPECT_EQ(on_one->taken_text().find("UPDATE"), std::string::npos) << on_one->taken_text();

  ASSERT_EQ(write("chat-1", kit().token_b, R"({"parts":[{"i":0,"d":"a"}]})"), 200);
  ASSERT_TRUE(on_one->wait_for("data: UPDATE\n\n")) << failure_context();
  // A refused write announces nothing.
  EXPECT_EQ(write("chat-1", kit().token_a, R"({"parts":7})"), 400);
  ASSERT_TRUE(on_one->wait_for(": keep-alive\n\n", 2));
  EXPECT_EQ(on_one->taken_text().find("UPDATE"), std::string::npos) << on_one->taken_text();
}

TEST_P(NodeHttpTest, KeychainAnnouncementsStayWithTheirToken) {
  auto keychain_b = listen("keychain", kit().token_b);
  auto keychain_a = listen("keychain", kit().token_a);
  ASSERT_EQ(keychain_b->wait_for_status(), 200);
  ASSERT_EQ(keychain_a->wait_for_status(), 200);
  ASSERT_TRUE(keychain_a->wait_for(": listening\n\n"));
  ASSERT_TRUE(keychain_b->wait_for(": listening\n\n"));
  ASSERT_EQ(write("keychain", kit().token_a, R"({"parts":[]})"), 200);
  ASSERT_TRUE(keychain_a->wait_for("data: UPDATE\n\n")) << failure_context();
  ASSERT_TRUE(keychain_b->wait_for(": keep-alive\n\n", 2)) << failure_context();
  EXPECT_EQ(keychain_b->taken_text().find("UPDATE"), std::string::npos);
}

class NodeLimitsTest : public StoreNodeFixture {};
CORVANE_FOR_EACH_STORE(NodeLimitsTest);

TEST_P(NodeLimitsTest, StreamsPastTheLimitsGet429AndAClosedStreamFreesItsPlace) {
  start_node({"--max-streams", "3", "--max-streams-per-token", "2"});
  auto a1 = listen("chat-1", kit().token_a);
  auto a2 = listen("chat-2", kit().token_a);
  ASSERT_EQ(a1->wait_for_status(), 200);
  ASSERT_EQ(a2->wait_for_status(), 200);
  ASSERT_TRUE(a1->wait_for(": listening") && a2->wait_for(": listening"));
  EXPECT_EQ(client().get("/api/listen?recordId=chat-3", kit().token_a).status, 429);
  auto b1 = listen("chat-1", kit().token_b);
  ASSERT_EQ(b1->wait_for_status(), 200);
  ASSERT_TRUE(b1->wait_for(": listening"));
  EXPECT_EQ(client().get("/api/listen?recordId=chat-1", kit().token_b).status, 429);

  a1.reset();  // the client hangs up; the node notices and frees the place
  std::unique_ptr<ListenStream> again;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    again = listen("chat-1", kit().token_a);
    if (again->wait_for_status() == 200) break;
    again.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < give_up);
  ASSERT_TRUE(again) << failure_context();
  EXPECT_TRUE(again->wait_for(": listening"));
}

TEST_P(NodeLimitsTest, ASlowClientIsCutOffByTheHeaderTimeout) {
  start_node({"--plain-http", "--header-timeout-ms", "300", "--idle-timeout-ms", "300"});
  RawConnection slow(node().port());
  slow.send("GET /healthz HTTP/1.1\r\nHost: x\r\n");
  std::string received;
  EXPECT_TRUE(slow.read_until_closed(received, std::chrono::seconds(20))) << failure_context();
  EXPECT_EQ(received, "");

  RawConnection silent(node().port());
  EXPECT_TRUE(silent.read_until_closed(received, std::chrono::seconds(20)));

  RawConnection prompt(node().port());
  prompt.send("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(prompt.read_until_closed(received, std::chrono::seconds(20)));
  EXPECT_EQ(received.rfind("HTTP/1.1 200 OK\r\n", 0), 0U) << received;
}

TEST_P(NodeLimitsTest, MalformedRequestsGet400OrTheirLimitStatus) {
  start_node({"--plain-http"});
  struct Case {
    std::string request, status_line;
  };
  for (const auto& c :
       std::vector<Case>{{"GARBAGE\r\n\r\n", "HTTP/1.1 400"},
                         {"GET /healthz HTTP/1.1\r\nBad Header\r\n\r\n", "HTTP/1.1 400"},
                         {"GET /healthz HTTP/1.1\r\nX: " + std::string(20'000, 'a') + "\r\n\r\n", "HTTP/1.1 431"},
                         {"POST /api/hereyouare HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n", "HTTP/1.1 413"}}) {
    RawConnection connection(node().port());
    connection.send(c.request);
    std::string received;
    ASSERT_TRUE(connection.read_until_closed(received, std::chrono::seconds(20)));
    EXPECT_EQ(received.rfind(c.status_line, 0), 0U) << c.request.substr(0, 60) << " -> " << received;
  }
}

}  // namespace
}  // namespace corvane::node::testing
