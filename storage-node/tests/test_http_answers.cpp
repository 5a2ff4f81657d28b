// A small answer goes out as one string the node writes itself; it must be, byte for byte, what
// Beast's own serializer writes for the same response.

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/beast/http/write.hpp>

#include "http_answers.hpp"

namespace corvane::node {
namespace {

namespace http = boost::beast::http;

// Output through Beast's own stream operator is the reference that each case is compared with.
std::string as_beast_writes(const Response& response) {
  std::ostringstream out;
  out << response;
  return out.str();
}

// The version is the major number times ten plus the minor, so 11 is HTTP/1.1 and 10 is HTTP/1.0.
// An empty origin leaves the Origin field out altogether instead of sending it with no value.
Request request_of(http::verb method, unsigned version, std::string_view origin) {
  Request request{method, "/api/getcurrent?recordId=r", version};
  request.set(http::field::host, "node.example");
  if (!origin.empty()) request.set(http::field::origin, origin);
  return request;
}

TEST(SerializedAnswer, IsWhatBeastWritesForTheSameResponse) {
  const CorsPolicy cors({"https://app.example"});
  struct Case {
    const char* what;
    Answer answer;
    http::verb method;
    unsigned version;
    std::string_view origin;
    bool keep_alive;
  };
  // The inner quotes of the last value belong to the tag, since the raw string ends only at the
  // closing parenthesis and quote.
  Answer stored{200, R"({"ok":true,"parts":1})", {}, false, R"("0123456789abcdef0123456789abcdef")"};
  Answer retry = json_error(503, "the node has too many writes waiting; try again shortly");
  retry.retry_after_seconds = 1;
  const std::vector<Case> cases = {
      {"a stored write, kept alive, from an allowed origin", stored, http::verb::post, 11, "https://app.example", true},
      {"the same, closing", stored, http::verb::post, 11, "https://app.example", false},
      {"over HTTP/1.0", stored, http::verb::get, 10, "", false},
      {"a 304 with its tag and no body", Answer{304, {}, {}, false, R"("abc")"}, http::verb::get, 11, "", true},
      {"a refused condition", json_error(412, "the record has changed"), http::verb::post, 11, "", true},
      {"busy, with Retry-After", retry, http::verb::post, 11, "https://other.example", true},
      {"a preflight", Answer{204, {}, {}, true, {}}, http::verb::options, 11, "https://app.example", true},
      {"a 405 with Allow", Answer{405, R"({"error":"x"})", "GET, HEAD", false, {}}, http::verb::put, 11, "", true},
      {"HEAD: the length of the body, no body", stored, http::verb::head, 11, "", true},
  };
  // Both sides write the same response object, so this compares only the bytes written: a header
  // that build_response left out would be missing from both and go unnoticed here. EXPECT lets the
  // remaining cases run after a mismatch, and the case's description tells which one failed.
  for (const auto& c : cases) {
    const auto request = request_of(c.method, c.version, c.origin);
    const auto response = build_response(c.answer, request, cors, c.keep_alive);
    EXPECT_EQ(serialized(response), as_beast_writes(response)) << c.what;
  }
}

}  // namespace
}  // namespace corvane::node
