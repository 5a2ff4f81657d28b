#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/context/generated.hpp"
#include "core/fetch/cookie_jar.hpp"
#include "core/fetch/native_http_client.hpp"
#include "core/policy/fetch_scope.hpp"
#include "core/settings/settings.hpp"
#include "support/test_https_server.hpp"

namespace corvane {
namespace {

using testing_support::TempFolder;
using testing_support::TestHttpsServer;

constexpr const char* kAgent = "CorvaneHub/0.3.0";
// Only guards against a hung test; no assertion depends on it.
constexpr auto kGuard = std::chrono::seconds(30);

// Throws on a timeout instead of using an assertion, because a function that returns a value
// cannot use the ASSERT macros; GoogleTest reports the exception as a failure of the running test.
template <typename T>
T wait_for(std::future<T>& future) {
  if (future.wait_for(kGuard) != std::future_status::ready) throw std::runtime_error("no answer from the client");
  return future.get();
}

// A port on loopback on which nothing listens.
int closed_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the zeroed address is 0, so the kernel picks a free one; getsockname then reads
  // back which it was.
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  // The socket was bound but never listened, so after the close a connection to this port is
  // refused at once.
  close(fd);
  return ntohs(address.sin_port);
}

// Joins repeated headers with ", ", so values "a" and "b" give "a, b" and an unexpected second
// header shows up as a mismatch. Names are compared exactly, case included. A missing header and
// an empty one both give "", which is why absence is checked with has_header.
std::string header_value(const nlohmann::json& entry, const std::string& name) {
  std::string joined;
  for (const auto& pair : entry["headers"]) {
    if (pair[0] == name) joined += (joined.empty() ? "" : ", ") + pair[1].get<std::string>();
  }
  return joined;
}

bool has_header(const nlohmann::json& entry, const std::string& name) {
  return std::any_of(entry["headers"].begin(), entry["headers"].end(), [&](const auto& p) { return p[0] == name; });
}

class NativeFetchTest : public ::testing::Test {
 protected:
  // The certificates are made once for the whole suite, before any fixture object exists, so their
  // folder has to be a static member.
  static void SetUpTestSuite() {
    pki_ = std::make_unique<TempFolder>();
    testing_support::make_test_pki(pki_->path());
  }
  static void TearDownTestSuite() { pki_.reset(); }

  // The order matters: the server comes first because its origin, port included, goes into the
  // settings; the policy follows, and the client comes last because make_client reads policy_.
  void SetUp() override {
    server_ = std::make_unique<TestHttpsServer>(pki_->path() / "server.pem", pki_->path() / "server-key.pem",
                                                work_.path() / "server.log");
    // The product's allow-list, with the test server standing in for every node.
    BuildSettings settings;
    settings.scheme = "corvane";
    settings.nodes = {server_->origin(), server_->origin(), server_->origin()};
    settings.image_origin = server_->origin();
    policy_ = AccessPolicy::for_main_window(settings);
    client_ = make_client();
  }

  // The product's composition: the built-in roots plus the extra authority.
  std::unique_ptr<NativeHttpClient> make_client(std::size_t buffer_limit = kFetchBodyBufferLimit,
                                                std::chrono::milliseconds unsent_lifetime = kUnsentFetchLifetime) {
    NativeHttpClient::Options options;
    options.unsent_lifetime = unsent_lifetime;
    options.trusted_roots_pem =
        std::string(generated::root_certificates_pem()) + "\n" + testing_support::read_text(pki_->path() / "ca.pem");
    // The path is the same for each client made within one test, so a second client finds the
    // cookies the first one stored. The folder belongs to the fixture object, so cookies do not
    // pass from one test to the next.
    options.cookie_jar_path = (work_.path() / "cache" / "cookies.txt").string();
    options.user_agent = kAgent;
    options.url_allowed = fetch_scope(policy_);
    options.body_buffer_limit = buffer_limit;
    return std::make_unique<NativeHttpClient>(std::move(options));
  }

  // What fetch returns: the id for later reads, and either the response head or an error text. The
  // id is 0 if start refused the request.
  struct Started {
    std::uint64_t id = 0;
    FetchHeadResult outcome;
  };

  // Runs start and send and waits for the head only; the body stays unread and the request open
  // until the caller reads it to the end or cancels it. Without a client argument the fixture's
  // own client is used.
  Started fetch(FetchRequest request, NativeHttpClient* client = nullptr) {
    client = client != nullptr ? client : client_.get();
    const auto started = client->start(std::move(request));
    // A refusal by start is reported in the same place as a failed send, so callers need to check
    // only outcome.
    if (!started) return {0, unexpected(started.error())};
    std::promise<FetchHeadResult> head;
    auto future = head.get_future();
    client->send(*started, [&head](FetchHeadResult outcome) { head.set_value(std::move(outcome)); });
    return {*started, wait_for(future)};
  }

  // Asks for one piece and blocks until it comes: a chunk, the end or an error.
  BodyPiece read(std::uint64_t id, NativeHttpClient* client = nullptr) {
    client = client != nullptr ? client : client_.get();
    std::promise<BodyPiece> piece;
    auto future = piece.get_future();
    client->read_body(id, [&piece](BodyPiece p) { piece.set_value(std::move(p)); });
    return wait_for(future);
  }

  // Returns only when the end piece arrives. A transfer that breaks off halfway throws, so a
  // partial body is never taken for a whole one.
  std::string read_all(std::uint64_t id, NativeHttpClient* client = nullptr) {
    std::string body;
    for (;;) {
      BodyPiece piece = read(id, client);
      if (piece.kind == BodyPiece::Kind::end) return body;
      if (piece.kind == BodyPiece::Kind::error) throw std::runtime_error(piece.error);
      body += piece.bytes;
    }
  }

  // GET of `path`; the body read whole.
  std::string get_text(const std::string& path, HeaderList headers = {}, NativeHttpClient* client = nullptr) {
    const Started s = fetch({"GET", server_->origin() + path, std::move(headers), std::nullopt}, client);
    if (!s.outcome) throw std::runtime_error(s.outcome.error());
    return read_all(s.id, client);
  }

  std::vector<nlohmann::json> requests_to(const std::string& path_start) const {
    auto all = server_->requests();
    // Matches on the start of the path, so "/redirect" also finds requests with a query behind it.
    // The word template is needed because the type of e is a template parameter of the lambda.
    std::erase_if(all, [&](const auto& e) { return !e["path"].template get<std::string>().starts_with(path_start); });
    return all;
  }

  static inline std::unique_ptr<TempFolder> pki_;
  TempFolder work_;
  std::unique_ptr<TestHttpsServer> server_;
  AccessPolicy policy_;
  std::unique_ptr<NativeHttpClient> client_;
};

TEST_F(NativeFetchTest, ReadCarriesTheBridgeHeadersAndNothingForbidden) {
  // Three of these headers are not the caller's to set: cookie and sec-fetch-site are dropped, and
  // origin goes out as "null" whatever was given. The other two pass through unchanged.
  const auto echoed = nlohmann::json::parse(get_text("/echo", {{"authorization", "Bearer token-1"},
                                                               {"cookie", "stolen=1"},
                                                               {"origin", "https://evil"},
                                                               {"sec-fetch-site", "none"},
                                                               {"x-extra", "kept"}}));
  EXPECT_EQ(echoed["method"], "GET");
  EXPECT_EQ(header_value(echoed, "authorization"), "Bearer token-1");
  EXPECT_EQ(header_value(echoed, "user-agent"), kAgent);
  EXPECT_EQ(header_value(echoed, "origin"), "null");
  EXPECT_EQ(header_value(echoed, "accept"), "*/*");
  EXPECT_EQ(header_value(echoed, "x-extra"), "kept");
  EXPECT_EQ(header_value(echoed, "host"), "localhost:" + std::to_string(server_->port()));
  // The jar is still empty in this test, so no cookie header may appear at all.
  EXPECT_FALSE(has_header(echoed, "cookie"));
  EXPECT_FALSE(has_header(echoed, "sec-fetch-site"));
  EXPECT_FALSE(has_header(echoed, "content-type"));
}

TEST_F(NativeFetchTest, WriteCarriesContentTypeLengthAndBody) {
  const std::string body = R"({"parts":[{"i":0,"d":"abc"}]})";
  const Started s = fetch({"POST",
                           server_->origin() + "/echo",
                           {{"authorization", "Bearer t"}, {"content-type", "application/json"}},
                           body});
  ASSERT_TRUE(s.outcome) << s.outcome.error();
  const auto echoed = nlohmann::json::parse(read_all(s.id));
  EXPECT_EQ(echoed["method"], "POST");
  EXPECT_EQ(header_value(echoed, "content-type"), "application/json");
  EXPECT_EQ(header_value(echoed, "content-length"), std::to_string(body.size()));
  EXPECT_EQ(header_value(echoed, "origin"), "null");
  // libcurl can add "Expect: 100-continue" to a request with a body and then wait for the server's
  // go-ahead; no such header may go out.
  EXPECT_FALSE(has_header(echoed, "expect"));
  EXPECT_EQ(echoed["body"], body);

  // Without a content type of the caller's, none is invented.
  const Started bare = fetch({"PUT", server_->origin() + "/echo", {}, std::string("raw")});
  ASSERT_TRUE(bare.outcome) << bare.outcome.error();
  const auto echoed_bare = nlohmann::json::parse(read_all(bare.id));
  EXPECT_EQ(echoed_bare["method"], "PUT");
  EXPECT_FALSE(has_header(echoed_bare, "content-type"));
  EXPECT_EQ(echoed_bare["body"], "raw");
}

TEST_F(NativeFetchTest, CookiesComeBackAndSurviveARestart) {
  EXPECT_EQ(get_text("/set-cookie"), "set");
  auto echoed = nlohmann::json::parse(get_text("/echo", {{"cookie", "forged=1"}}));
  // Exactly the jar's cookie: a forged one sent beside it would make this value longer.
  EXPECT_EQ(header_value(echoed, "cookie"), "jar=kept");

  // The old client has to be destroyed before the new one is made. A plain assignment would build
  // the new client on the same jar file while the old one was still alive.
  client_.reset();
  client_ = make_client();
  echoed = nlohmann::json::parse(get_text("/echo"));
  EXPECT_EQ(header_value(echoed, "cookie"), "jar=kept");
}

TEST_F(NativeFetchTest, ConcurrentFetchesShareTheOneJar) {
  // Concurrent fetches share the one jar; every request that follows the Set-Cookie sees it.
  EXPECT_EQ(get_text("/set-cookie"), "set");
  std::vector<Started> started;
  // Each fetch returns once the head is in, so all three responses are open together before the
  // first body is read.
  for (int i = 0; i < 3; ++i) started.push_back(fetch({"GET", server_->origin() + "/echo", {}, std::nullopt}));
  for (const auto& s : started) {
    ASSERT_TRUE(s.outcome) << s.outcome.error();
    EXPECT_EQ(header_value(nlohmann::json::parse(read_all(s.id)), "cookie"), "jar=kept");
  }
}

TEST_F(NativeFetchTest, AddressOutsideTheListIsRefusedBeforeAnythingIsSent) {
  // The first two addresses lead to the running server itself, once by plain http and once by its
  // loopback number. They are refused all the same, since scheme and host must match the list as
  // written.
  for (const std::string& url :
       {"http://localhost:" + std::to_string(server_->port()) + "/echo", server_->origin("127.0.0.1") + "/echo",
        std::string("https://example.invalid/"), std::string("ftp://localhost/")}) {
    const auto started = client_->start({"GET", url, {}, std::nullopt});
    ASSERT_FALSE(started) << url;
    EXPECT_EQ(started.error(), "url not allowed on the configured scope: " + url);
  }
  // The server's own log confirms that none of the refused requests got through.
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(NativeFetchTest, BadHeaderFailsTheCallBeforeSending) {
  // Sent as it is, the CR LF in this value would begin a second header line, "x-b: two", so start
  // refuses the request.
  const auto started = client_->start({"GET", server_->origin() + "/echo", {{"x-a", "one\r\nx-b: two"}}, std::nullopt});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "invalid header value for \"x-a\": control character");
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(NativeFetchTest, RedirectInsideTheListIsFollowed) {
  const std::string target = server_->origin() + "/echo";
  // A 303 answer turns the POST into a GET, so the body and its content type must be gone at the
  // target, while authorization stays because the origin is the same.
  const Started s = fetch({"POST",
                           server_->origin() + "/redirect?code=303&to=" + target,
                           {{"content-type", "application/json"}, {"authorization", "Bearer t"}},
                           std::string("{}")});
  ASSERT_TRUE(s.outcome) << s.outcome.error();
  EXPECT_EQ(s.outcome->status, 200);
  // The address reported is that of the final response, not the one first asked for.
  EXPECT_EQ(s.outcome->url, target);
  const auto echoed = nlohmann::json::parse(read_all(s.id));
  EXPECT_EQ(echoed["method"], "GET");
  EXPECT_EQ(echoed["body"], "");
  EXPECT_FALSE(has_header(echoed, "content-type"));
  EXPECT_EQ(header_value(echoed, "authorization"), "Bearer t");
}

TEST_F(NativeFetchTest, RedirectOutsideTheListFailsWithThatAddressAndIsNotRequested) {
  // The same server under another host name. Had the client followed the redirect, the request
  // would be in this server's log, which makes the empty list below a real proof.
  const std::string outside = server_->origin("127.0.0.1") + "/forbidden";
  const Started s = fetch({"GET", server_->origin() + "/redirect?code=302&to=" + outside, {}, std::nullopt});
  ASSERT_FALSE(s.outcome);
  EXPECT_EQ(s.outcome.error(), "url not allowed on the configured scope: " + outside);
  EXPECT_EQ(requests_to("/redirect").size(), 1u);
  EXPECT_TRUE(requests_to("/forbidden").empty());
}

TEST_F(NativeFetchTest, TenRedirectsAtMost) {
  const Started s = fetch({"GET", server_->origin() + "/loop", {}, std::nullopt});
  ASSERT_FALSE(s.outcome);
  EXPECT_EQ(s.outcome.error(), "Maximum (10) redirects followed");
  // The first request plus ten followed redirects make 11; the redirect in the eleventh answer is
  // the one that fails the call.
  EXPECT_EQ(requests_to("/loop").size(), 11u);
}

TEST_F(NativeFetchTest, ErrorStatusesAreAnswersAndSomeHaveNoBody) {
  struct StatusCase {
    int status;
    const char* text;
    bool has_body;
  };
  // 204, 205 and 304 must report no body, while 404 and 500 are ordinary answers with a readable
  // one, not errors of the call.
  for (const StatusCase c : {StatusCase{404, "Not Found", true}, StatusCase{500, "Internal Server Error", true},
                             StatusCase{204, "No Content", false}, StatusCase{205, "Reset Content", false},
                             StatusCase{304, "Not Modified", false}}) {
    const Started s = fetch({"GET", server_->origin() + "/status/" + std::to_string(c.status), {}, std::nullopt});
    ASSERT_TRUE(s.outcome) << c.status << ": " << s.outcome.error();
    EXPECT_EQ(s.outcome->status, c.status);
    EXPECT_EQ(s.outcome->status_text, c.text);
    EXPECT_EQ(s.outcome->has_body, c.has_body) << c.status;
    if (c.has_body) {
      EXPECT_EQ(read_all(s.id), "status body");
    }
  }
  // The same route answers a GET with a body, so here it is the method alone that rules the body
  // out.
  const Started head = fetch({"HEAD", server_->origin() + "/echo", {}, std::nullopt});
  ASSERT_TRUE(head.outcome) << head.outcome.error();
  EXPECT_FALSE(head.outcome->has_body);
}

TEST_F(NativeFetchTest, UnreachableAddressFailsWithTheClientText) {
  const int port = closed_port();
  NativeHttpClient::Options options;
  options.trusted_roots_pem = testing_support::read_text(pki_->path() / "ca.pem");
  options.user_agent = kAgent;
  // The fixture's policy admits only the test server and would refuse this address in start,
  // before any connection was tried.
  options.url_allowed = [](std::string_view) { return true; };
  NativeHttpClient open_client(std::move(options));
  const Started s = fetch({"GET", "https://127.0.0.1:" + std::to_string(port) + "/", {}, std::nullopt}, &open_client);
  ASSERT_FALSE(s.outcome);
  // Only part of the text is compared, because libcurl adds details such as the elapsed time,
  // which differ from run to run.
  EXPECT_NE(s.outcome.error().find("Failed to connect to 127.0.0.1 port " + std::to_string(port)), std::string::npos)
      << s.outcome.error();
}

TEST_F(NativeFetchTest, CertificateOutsideOurTrustFails) {
  TempFolder other;
  // A second server with a certificate of its own, which must be rejected even though the client
  // trusts both the built-in roots and the test authority.
  TestHttpsServer stranger(pki_->path() / "stranger.pem", pki_->path() / "stranger-key.pem", other.path() / "log");
  NativeHttpClient::Options options;
  options.trusted_roots_pem =
      std::string(generated::root_certificates_pem()) + "\n" + testing_support::read_text(pki_->path() / "ca.pem");
  options.user_agent = kAgent;
  options.url_allowed = [](std::string_view) { return true; };
  NativeHttpClient client(std::move(options));
  const Started s = fetch({"GET", stranger.origin() + "/echo", {}, std::nullopt}, &client);
  ASSERT_FALSE(s.outcome);
  EXPECT_NE(s.outcome.error().find("SSL certificate problem"), std::string::npos) << s.outcome.error();
  // The handshake fails before any HTTP is exchanged, so the server has no request to log.
  EXPECT_TRUE(stranger.requests().empty());
}

TEST_F(NativeFetchTest, RootListWithoutCertificatesFailsEveryRequestWithTheReason) {
  NativeHttpClient::Options options;
  // The PEM markers are in place but the text between them does not decode, so the list counts as
  // holding no certificate.
  options.trusted_roots_pem = "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
  options.user_agent = kAgent;
  options.url_allowed = [](std::string_view) { return true; };
  NativeHttpClient client(std::move(options));
  // Tried twice, so that the reason is shown to be given for later requests as well as the first.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const Started s = fetch({"GET", server_->origin() + "/echo", {}, std::nullopt}, &client);
    ASSERT_FALSE(s.outcome);
    EXPECT_EQ(s.outcome.error(), "the trusted root list holds no certificate");
  }
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(NativeFetchTest, BodyArrivesChunkByChunk) {
  const Started s = fetch({"GET", server_->origin() + "/chunks", {}, std::nullopt});
  ASSERT_TRUE(s.outcome) << s.outcome.error();
  // The server holds the second chunk back until /release: the first must arrive alone.
  const BodyPiece first = read(s.id);
  ASSERT_EQ(first.kind, BodyPiece::Kind::chunk) << first.error;
  EXPECT_EQ(first.bytes, "first");
  std::promise<BodyPiece> pending;
  auto second_future = pending.get_future();
  // This read is made while there is nothing to hand over, so it stays pending. The request to
  // /release goes through the same client meanwhile, which shows that a waiting read does not hold
  // up other transfers.
  client_->read_body(s.id, [&pending](BodyPiece p) { pending.set_value(std::move(p)); });
  EXPECT_EQ(get_text("/release"), "released");
  const BodyPiece second = wait_for(second_future);
  ASSERT_EQ(second.kind, BodyPiece::Kind::chunk) << second.error;
  EXPECT_EQ(second.bytes, "second");
  EXPECT_EQ(read(s.id).kind, BodyPiece::Kind::end);
}

TEST_F(NativeFetchTest, CancelSettlesAWaitingRead) {
  const Started s = fetch({"GET", server_->origin() + "/chunks", {}, std::nullopt});
  ASSERT_TRUE(s.outcome) << s.outcome.error();
  // Takes the only chunk the server has sent so far, so the next read has to wait and the cancel
  // finds it waiting.
  ASSERT_EQ(read(s.id).bytes, "first");
  std::promise<BodyPiece> pending;
  auto future = pending.get_future();
  client_->read_body(s.id, [&pending](BodyPiece p) { pending.set_value(std::move(p)); });
  client_->cancel(s.id);
  const BodyPiece piece = wait_for(future);
  EXPECT_EQ(piece.kind, BodyPiece::Kind::error);
  EXPECT_EQ(piece.error, "request cancelled");
  // Lets go of the chunk the server still holds back, and shows that the client goes on working
  // after a cancel.
  EXPECT_EQ(get_text("/release"), "released");
}

TEST_F(NativeFetchTest, LargeBodyThroughASmallBufferArrivesIntact) {
  // The buffer is smaller than a single libcurl write, which can be 16384 bytes, so the transfer
  // has to pause and resume many times over.
  auto small = make_client(4096);
  // 3 MiB is 768 buffers of 4096 bytes; the 17 bytes more leave a last piece that does not fill
  // one.
  constexpr int kSize = 3 * 1024 * 1024 + 17;
  const Started s =
      fetch({"GET", server_->origin() + "/big?n=" + std::to_string(kSize), {}, std::nullopt}, small.get());
  ASSERT_TRUE(s.outcome) << s.outcome.error();
  const std::string body = read_all(s.id, small.get());
  ASSERT_EQ(body.size(), static_cast<std::size_t>(kSize));
  for (std::size_t i = 0; i < body.size(); ++i) {
    // The test expects byte i to hold i modulo 256, so a lost or repeated byte shifts the pattern.
    // ASSERT stops at the first wrong byte instead of printing millions of failures.
    ASSERT_EQ(static_cast<unsigned char>(body[i]), i % 256) << "at " << i;
  }
}

TEST_F(NativeFetchTest, ASlowReaderGetsWhatIsBufferedInOnePieceNeverMoreThanTheBuffer) {
  // Each piece costs the page a round trip, so a read takes all that waits; the buffer
  // limit still bounds it (plus the one write libcurl was in when the buffer filled).
  constexpr std::size_t kLimit = 256 * 1024;
  constexpr std::size_t kSize = 3 * 1024 * 1024 + 5;
  auto client = make_client(kLimit);
  const Started s =
      fetch({"GET", server_->origin() + "/big?n=" + std::to_string(kSize), {}, std::nullopt}, client.get());
  ASSERT_TRUE(s.outcome) << s.outcome.error();
  std::string body;
  std::size_t pieces = 0;
  for (;;) {
    // A page that reads slowly: the transfer fills the buffer and pauses meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const BodyPiece piece = read(s.id, client.get());
    if (piece.kind == BodyPiece::Kind::end) break;
    ASSERT_EQ(piece.kind, BodyPiece::Kind::chunk) << piece.error;
    // The bound is 262144 + 16384 = 278528 bytes: a buffer just short of its limit can still take
    // in one whole write.
    EXPECT_LE(piece.bytes.size(), kLimit + CURL_MAX_WRITE_SIZE);
    body += piece.bytes;
    // Counted to show that reads empty the buffer. Full buffers would need about 12 reads for this
    // body; the check below asks for fewer than 3145733 / 16384 / 4, which is 48 in whole numbers.
    ++pieces;
  }
  ASSERT_EQ(body.size(), kSize);
  for (std::size_t i = 0; i < body.size(); ++i) ASSERT_EQ(static_cast<unsigned char>(body[i]), i % 256) << "at " << i;
  // One write of libcurl at a time would take at least 193 pieces.
  EXPECT_LT(pieces, kSize / CURL_MAX_WRITE_SIZE / 4) << pieces;
}

// Resident memory of this process, which runs the client.
std::size_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The line looks like "VmRSS:   1234 kB". Dropping the six characters of the label leaves the
    // number, and stoul skips the blanks before it and stops at the unit; 1234 gives 1263616
    // bytes.
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
  }
  throw std::runtime_error("no VmRSS");
}

constexpr std::size_t kMiB = 1024 * 1024;

TEST_F(NativeFetchTest, OpenRequestsAreCappedAndUnreadAnswersHoldAtMostTheirBuffer) {
  // Four times the buffer of 1 MiB, so an answer nobody reads cannot finish and keeps its place
  // among the open requests.
  constexpr std::size_t kAnswerBytes = 4 * kMiB;
  const std::string big = server_->origin() + "/big?n=" + std::to_string(kAnswerBytes);
  // One read first, so that the root list and libcurl's own state are in the baseline.
  ASSERT_EQ(get_text("/echo").empty(), false);
  const std::size_t before = resident_bytes();
  std::vector<std::uint64_t> open;
  // Waits for each head but reads no body, so after the loop the allowed number of requests is
  // open.
  for (std::size_t i = 0; i < kMaxOpenFetches; ++i) {
    const Started s = fetch({"GET", big, {}, std::nullopt});
    ASSERT_TRUE(s.outcome) << i << ": " << s.outcome.error();
    open.push_back(s.id);
  }
  const auto refused = client_->start({"GET", big, {}, std::nullopt});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "too many open requests (at most 64): read or cancel earlier responses first");
  // Every answer fills its buffer and is paused there; the server is held back by the
  // network, not read into memory. Wait until the buffers are full.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // The minimum keeps the unsigned subtraction from wrapping round if memory has shrunk since the
  // baseline; the growth then counts as 0. The limit below comes to 64 * 1 MiB * 2 = 128 MiB, half
  // of what whole answers would take.
  const std::size_t grown = resident_bytes() - std::min(before, resident_bytes());
  // 64 buffers of 1 MiB, with room for libcurl's and TLS's own buffers; held whole, these
  // answers would take 256 MiB.
  EXPECT_LT(grown, kMaxOpenFetches * kFetchBodyBufferLimit * 2) << grown / kMiB << " MiB";

  // A cancelled request, or an answer read to its end, makes room again.
  client_->cancel(open.front());
  // The cancel alone does not tell when the place is free again. These two reads are answered only
  // after the worker has got that far, so the fetch that follows does not race with it.
  EXPECT_EQ(read(open.front()).kind, BodyPiece::Kind::error);  // the cancel has run
  EXPECT_EQ(read(424242).kind, BodyPiece::Kind::error);        // and the worker has reaped it
  const Started again = fetch({"GET", big, {}, std::nullopt});
  ASSERT_TRUE(again.outcome) << again.outcome.error();
  // The new request has taken the place that came free, so the cap is reached once more.
  EXPECT_FALSE(client_->start({"GET", big, {}, std::nullopt}));
  // Reading to the end is the other way to free a place.
  EXPECT_EQ(read_all(again.id).size(), kAnswerBytes);
  EXPECT_EQ(read(424242).kind, BodyPiece::Kind::error);  // lets the worker reap the read one
  EXPECT_TRUE(client_->start({"GET", big, {}, std::nullopt}));
  // Ends the 63 answers that are still unread and the last request, which was started but not
  // sent.
  client_->cancel_all();
}

TEST_F(NativeFetchTest, UnsentRequestsAreBoundedInBytesAndDroppedAfterTheirLifetime) {
  const auto lifetime = std::chrono::milliseconds(300);
  auto client = make_client(kFetchBodyBufferLimit, lifetime);
  // Two such bodies make 48 MiB, which fits under the limit of 64 MiB; a third would make 72 MiB.
  const std::string body(24 * kMiB, 'b');
  const std::string url = server_->origin() + "/echo";
  const auto first = client->start({"POST", url, {}, body});
  const auto second = client->start({"POST", url, {}, body});
  ASSERT_TRUE(first && second);
  const auto third = client->start({"POST", url, {}, body});
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), "too many request bytes waiting to be sent (at most 64 MiB)");
  // 64 - 48 = 16 MiB, which fills the limit to the last byte and is still accepted. The single
  // byte on the next line is then one too many.
  EXPECT_TRUE(client->start({"POST", url, {}, std::string(kUnsentBodyBytesLimit - 2 * body.size(), 'c')}));
  EXPECT_FALSE(client->start({"POST", url, {}, std::string("d")}));

  // Past the lifetime (the worker looks at least once a second) the requests are gone:
  // sending one fails, and their bytes are free for others.
  std::this_thread::sleep_for(lifetime + std::chrono::milliseconds(1500));
  std::promise<FetchHeadResult> head;
  auto future = head.get_future();
  // Calls send directly, because fetch would start a new request and this must use the id that has
  // expired.
  client->send(*first, [&head](FetchHeadResult outcome) { head.set_value(std::move(outcome)); });
  const auto outcome = wait_for(future);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "unknown request");
  // Another 24 MiB is accepted only because the waiting bytes, which had filled the limit, were
  // given back.
  const Started sent = fetch({"POST", url, {}, body}, client.get());
  ASSERT_TRUE(sent.outcome) << sent.outcome.error();
  EXPECT_EQ(nlohmann::json::parse(read_all(sent.id, client.get()))["body"].get<std::string>().size(), body.size());
  // Of all the requests started here only the last was sent, so the dropped ones never reached the
  // server.
  EXPECT_TRUE(requests_to("/echo").size() == 1);
}

// Reads (GET, HEAD) go over a connection an earlier read left open. Writes have a connection of
// their own each, whose handshake resumes the TLS session of an earlier one, and they leave no
// connection behind for a read.
TEST_F(NativeFetchTest, ReadsShareKeptConnectionsAndWritesHaveTheirOwn) {
  const auto echo = [this](const std::string& method) {
    const Started s = fetch({method, server_->origin() + "/echo", {}, std::string("x")});
    if (!s.outcome) throw std::runtime_error(s.outcome.error());
    return nlohmann::json::parse(read_all(s.id));
  };
  std::vector<nlohmann::json> reads;
  for (int i = 0; i < 3; ++i) reads.push_back(nlohmann::json::parse(get_text("/echo")));
  for (int i = 1; i < 3; ++i) EXPECT_EQ(reads[i]["client_port"], reads[0]["client_port"]) << "read " << i;

  std::vector<nlohmann::json> writes;
  for (const char* method : {"POST", "PUT", "DELETE"}) writes.push_back(echo(method));
  for (std::size_t i = 0; i < writes.size(); ++i) {
    EXPECT_NE(writes[i]["client_port"], reads[0]["client_port"]) << "write " << i;
    if (i > 0) {
      EXPECT_NE(writes[i]["client_port"], writes[i - 1]["client_port"]) << "write " << i;
    }
    EXPECT_TRUE(writes[i]["tls_resumed"].get<bool>()) << "write " << i;
  }
  const auto after = nlohmann::json::parse(get_text("/echo"));
  EXPECT_EQ(after["client_port"], reads[0]["client_port"]);
}

// A read given up half-way does not leave its connection to the next one.
TEST_F(NativeFetchTest, AReadCancelledMidBodyTakesItsConnectionWithIt) {
  const auto first = nlohmann::json::parse(get_text("/echo"));
  const Started held = fetch({"GET", server_->origin() + "/chunks", {}, std::nullopt});
  ASSERT_TRUE(held.outcome) << held.outcome.error();
  ASSERT_EQ(read(held.id).kind, BodyPiece::Kind::chunk);
  client_->cancel(held.id);
  for (int i = 0; i < 3; ++i) {
    const auto next = nlohmann::json::parse(get_text("/echo"));
    // The cancelled read took the kept connection; each later one is on a connection of its own
    // or on one a later read left.
    EXPECT_NE(next["client_port"], first["client_port"]) << i;
  }
  get_text("/release");
}

// Until the server has logged `count` requests to the path, or ten seconds have gone.
bool server_saw(const std::function<std::size_t()>& logged, std::size_t count) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (logged() < count) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A read goes out when it is started and its answer waits for the send; a write waits for the
// send before anything of it goes out.
TEST_F(NativeFetchTest, AReadGoesOutAtItsStartAndAWriteOnlyWhenSent) {
  const auto read_id = client_->start({"GET", server_->origin() + "/echo", {}, std::nullopt});
  ASSERT_TRUE(read_id);
  ASSERT_TRUE(server_saw([&] { return requests_to("/echo").size(); }, 1)) << "the read did not go out before its send";
  std::promise<FetchHeadResult> head;
  auto future = head.get_future();
  client_->send(*read_id, [&head](FetchHeadResult outcome) { head.set_value(std::move(outcome)); });
  const auto answer = wait_for(future);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(nlohmann::json::parse(read_all(*read_id))["method"], "GET");

  const auto write_id = client_->start({"POST", server_->origin() + "/status/201", {}, std::string("w")});
  ASSERT_TRUE(write_id);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(requests_to("/status/201").empty()) << "a write went out before its send";
  std::promise<FetchHeadResult> written;
  auto written_future = written.get_future();
  client_->send(*write_id, [&written](FetchHeadResult outcome) { written.set_value(std::move(outcome)); });
  ASSERT_TRUE(wait_for(written_future));
  EXPECT_EQ(requests_to("/status/201").size(), 1U);
}

// An early read that is cancelled, or never sent within the unsent lifetime, is gone: its send
// is answered as for any request that is not there, and it holds no place among the open ones.
TEST_F(NativeFetchTest, AnEarlyReadCancelledOrLeftUnsentIsGone) {
  const auto lifetime = std::chrono::milliseconds(300);
  auto client = make_client(kFetchBodyBufferLimit, lifetime);
  const std::string url = server_->origin() + "/echo";
  const auto send = [&](std::uint64_t id) {
    std::promise<FetchHeadResult> head;
    auto future = head.get_future();
    client->send(id, [&head](FetchHeadResult outcome) { head.set_value(std::move(outcome)); });
    return wait_for(future);
  };
  const auto cancelled = client->start({"GET", url, {}, std::nullopt});
  ASSERT_TRUE(cancelled);
  client->cancel(*cancelled);
  EXPECT_EQ(send(*cancelled).error(), "unknown request");
  EXPECT_EQ(read(424242, client.get()).kind, BodyPiece::Kind::error);  // the cancelled one is reaped

  std::vector<std::uint64_t> left;
  for (std::size_t i = 0; i < kMaxOpenFetches; ++i) {
    const auto id = client->start({"GET", url, {}, std::nullopt});
    ASSERT_TRUE(id) << i << ": " << id.error();
    left.push_back(*id);
  }
  ASSERT_FALSE(client->start({"GET", url, {}, std::nullopt}));
  // Past the lifetime (the worker looks at least once a second) they are cancelled and reaped.
  std::this_thread::sleep_for(lifetime + std::chrono::milliseconds(1500));
  EXPECT_EQ(send(left.front()).error(), "unknown request");
  EXPECT_EQ(read(424242, client.get()).kind, BodyPiece::Kind::error);  // lets the worker reap them
  const Started again = fetch({"GET", url, {}, std::nullopt}, client.get());
  ASSERT_TRUE(again.outcome) << again.outcome.error();
  EXPECT_EQ(again.outcome->status, 200);
}

TEST_F(NativeFetchTest, UnknownRequestIdsAreAnswered) {
  std::promise<FetchHeadResult> head;
  auto head_future = head.get_future();
  // No request has been started in this test, so the id cannot exist. The callback must still be
  // called, or a caller would wait for ever.
  client_->send(424242, [&head](FetchHeadResult o) { head.set_value(std::move(o)); });
  const auto outcome = wait_for(head_future);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "unknown request");
  EXPECT_EQ(read(424242).error, "unknown request");
}

TEST(CookieJarPath, FollowsTheXdgRules) {
  const char* saved_cache = std::getenv("XDG_CACHE_HOME");
  // Copied into a string because the setenv calls below may invalidate what getenv returned;
  // afterwards the pointer serves only to tell whether the variable was set.
  const std::string saved_cache_text = saved_cache != nullptr ? saved_cache : "";
  const char* saved_home = std::getenv("HOME");
  const std::string saved_home_text = saved_home != nullptr ? saved_home : "";

  setenv("HOME", "/home/someone", 1);
  setenv("XDG_CACHE_HOME", "/tmp/cache", 1);
  EXPECT_EQ(default_cookie_jar_path("com.corvane.client"), "/tmp/cache/com.corvane.client/cookies.txt");
  // The XDG rules require an absolute path, so a relative one is ignored and the folder under HOME
  // is used, just as when the variable is unset.
  setenv("XDG_CACHE_HOME", "relative/cache", 1);
  EXPECT_EQ(default_cookie_jar_path("com.corvane.client"), "/home/someone/.cache/com.corvane.client/cookies.txt");
  unsetenv("XDG_CACHE_HOME");
  EXPECT_EQ(default_cookie_jar_path("com.corvane.client"), "/home/someone/.cache/com.corvane.client/cookies.txt");
  unsetenv("HOME");
  // With neither variable set there is no folder to use, and the result is an empty path.
  EXPECT_EQ(default_cookie_jar_path("com.corvane.client"), "");

  // The environment belongs to the whole process, so later tests would see these changes. Both
  // variables are unset at this point, so one that did not exist before is rightly left alone.
  if (saved_cache != nullptr) setenv("XDG_CACHE_HOME", saved_cache_text.c_str(), 1);
  if (saved_home != nullptr) setenv("HOME", saved_home_text.c_str(), 1);
}

}  // namespace
}  // namespace corvane
