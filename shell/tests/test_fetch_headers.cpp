#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/fetch/fetch_headers.hpp"

namespace corvane {
namespace {

constexpr const char* kAgent = "CorvaneHub/0.3.0";

struct HeaderCase {
  const char* what;
  HeaderList given;
  HeaderList expected;  // in order
};

TEST(FetchHeaders, NormalisesAsTheNativeFetchSendsThem) {
  const std::vector<HeaderCase> cases = {
      {"defaults only", {}, {{"user-agent", kAgent}, {"origin", "null"}, {"accept", "*/*"}}},
      {"page read",
       {{"Authorization", "Bearer t"}},
       {{"authorization", "Bearer t"}, {"user-agent", kAgent}, {"origin", "null"}, {"accept", "*/*"}}},
      {"page write",
       {{"authorization", "Bearer t"}, {"content-type", "application/json"}},
       {{"authorization", "Bearer t"},
        {"content-type", "application/json"},
        {"user-agent", kAgent},
        {"origin", "null"},
        {"accept", "*/*"}}},
      {"caller's user-agent and accept are kept",
       {{"User-Agent", "Other/1"}, {"ACCEPT", "application/json"}},
       {{"user-agent", "Other/1"}, {"accept", "application/json"}, {"origin", "null"}}},
      {"caller's origin is replaced by null",
       {{"Origin", "https://evil.example"}},
       {{"user-agent", kAgent}, {"origin", "null"}, {"accept", "*/*"}}},
      {"every forbidden name is dropped",
       {{"Accept-Charset", "x"},
        {"accept-encoding", "gzip"},
        {"Access-Control-Request-Headers", "x"},
        {"Access-Control-Request-Method", "x"},
        {"Connection", "close"},
        {"Content-Length", "9"},
        {"Cookie", "a=b"},
        {"Cookie2", "x"},
        {"Date", "x"},
        {"DNT", "1"},
        {"Expect", "100-continue"},
        {"Host", "evil"},
        {"Keep-Alive", "x"},
        {"Referer", "x"},
        {"Set-Cookie", "x"},
        {"TE", "x"},
        {"Trailer", "x"},
        {"Transfer-Encoding", "chunked"},
        {"Upgrade", "h2c"},
        {"Via", "x"}},
       {{"user-agent", kAgent}, {"origin", "null"}, {"accept", "*/*"}}},
      {"proxy- and sec- prefixes in any case",
       {{"Proxy-Authorization", "x"},
        {"proxy-anything", "x"},
        {"Sec-Fetch-Mode", "cors"},
        {"SEC-x", "y"},
        {"x-sec-token", "kept"}},
       {{"x-sec-token", "kept"}, {"user-agent", kAgent}, {"origin", "null"}, {"accept", "*/*"}}},
      {"spaces and tabs around a value are trimmed, tab inside is kept",
       {{"x-a", " \tleft\tright \t"}},
       {{"x-a", "left\tright"}, {"user-agent", kAgent}, {"origin", "null"}, {"accept", "*/*"}}},
      {"an empty value stays empty",
       {{"x-empty", ""}},
       {{"x-empty", ""}, {"user-agent", kAgent}, {"origin", "null"}, {"accept", "*/*"}}},
      {"bytes above ASCII pass",
       {{"x-u", "caf\xC3\xA9"}},
       {{"x-u", "caf\xC3\xA9"}, {"user-agent", kAgent}, {"origin", "null"}, {"accept", "*/*"}}},
  };
  for (const auto& c : cases) {
    const auto result = normalize_fetch_headers(c.given, kAgent);
    ASSERT_TRUE(result) << c.what << ": " << result.error();
    EXPECT_EQ(*result, c.expected) << c.what;
  }
}

struct RefusalCase {
  const char* what;
  HeaderList given;
  const char* error_start;
};

TEST(FetchHeaders, ControlCharactersAndBadNamesFailTheCall) {
  const std::vector<RefusalCase> cases = {
      {"line feed in a value", {{"x-a", "a\nInjected: 1"}}, "invalid header value for \"x-a\""},
      {"carriage return", {{"authorization", "Bearer t\r"}}, "invalid header value for \"authorization\""},
      {"NUL byte", {{"x-a", std::string("a\0b", 3)}}, "invalid header value"},
      {"DEL", {{"x-a", "a\x7F"}}, "invalid header value"},
      {"escape", {{"x-a", "\x1B[31m"}}, "invalid header value"},
      {"control character in a forbidden header still fails", {{"cookie", "a\nb"}}, "invalid header value"},
      {"empty name", {{"", "x"}}, "invalid header name"},
      {"space in a name", {{"x a", "x"}}, "invalid header name"},
      {"colon in a name", {{"x:a", "x"}}, "invalid header name"},
      {"line break in a name", {{"x\r\nHost", "x"}}, "invalid header name: \"x\\x0D\\x0AHost\""},
      {"second pair bad", {{"x-ok", "fine"}, {"x-bad", "\x01"}}, "invalid header value for \"x-bad\""},
  };
  for (const auto& c : cases) {
    const auto result = normalize_fetch_headers(c.given, kAgent);
    ASSERT_FALSE(result) << c.what;
    EXPECT_TRUE(result.error().starts_with(c.error_start)) << c.what << ": " << result.error();
  }
}

TEST(FetchHeaders, ForbiddenNameCheck) {
  for (const char* name : {"cookie", "COOKIE", "Sec-", "proxy-", "host", "via", "Trailer"}) {
    EXPECT_TRUE(is_forbidden_request_header(name, "")) << name;
  }
  for (const char* name : {"authorization", "content-type", "cookies", "x-host", "secret", "proxy", "user-agent"}) {
    EXPECT_FALSE(is_forbidden_request_header(name, "")) << name;
  }
}

struct OverrideCase {
  const char* name;
  const char* value;
  bool forbidden;
};

TEST(FetchHeaders, MethodOverrideNamingAForbiddenMethodIsForbidden) {
  const std::vector<OverrideCase> cases = {
      {"X-HTTP-Method-Override", "TRACE", true},
      {"x-http-method", "connect", true},
      {"X-Method-Override", "TrAcK", true},
      {"x-http-method-override", "GET, trace", true},
      {"x-http-method-override", " \tPUT ,\tCONNECT\t", true},
      {"x-http-method-override", "\"x,y\", track", true},
      {"x-http-method-override", ",,TRACE,", true},
      {"x-http-method-override", "PUT", false},
      {"x-http-method-override", "DELETE, PATCH", false},
      {"x-http-method-override", "TRACES", false},
      {"x-http-method-override", "TRA CE", false},
      {"x-http-method-override", "\"TRACE\"", false},
      {"x-http-method-override", "\"a, TRACE\"", false},
      {"x-http-method-override", "", false},
      {"x-method", "TRACE", false},
      {"x-forwarded-method", "CONNECT", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_forbidden_request_header(c.name, c.value), c.forbidden) << c.name << ": " << c.value;
  }
  const auto sent = normalize_fetch_headers(
      {{"X-HTTP-Method-Override", "GET,TRACE"}, {"X-HTTP-Method", "PATCH"}, {"x-method-override", "connect"}}, kAgent);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(*sent,
            (HeaderList{{"x-http-method", "PATCH"}, {"user-agent", kAgent}, {"origin", "null"}, {"accept", "*/*"}}));
}

TEST(FetchHeaders, SplitsValuesOutsideQuotes) {
  EXPECT_EQ(split_header_value(""), (std::vector<std::string_view>{""}));
  EXPECT_EQ(split_header_value(" a ,b,, c"), (std::vector<std::string_view>{"a", "b", "", "c"}));
  EXPECT_EQ(split_header_value("\"a,\\\"b\",c"), (std::vector<std::string_view>{"\"a,\\\"b\"", "c"}));
  EXPECT_EQ(split_header_value("x\"unclosed,y"), (std::vector<std::string_view>{"x\"unclosed,y"}));
}

}  // namespace
}  // namespace corvane
