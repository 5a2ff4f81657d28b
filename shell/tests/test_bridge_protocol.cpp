#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/bridge/bridge_protocol.hpp"
#include "core/fetch/base64.hpp"
#include "core/fetch/fetch_request.hpp"

namespace corvane {
namespace {

TEST(BridgeProtocol, DecodesAWellFormedCall) {
  const auto result = decode_bridge_message(R"({"id":7,"cmd":"window|minimize","args":{"label":"main"}})");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->id, 7u);
  EXPECT_EQ(result->command, "window|minimize");
  EXPECT_EQ(result->module, "window");
  EXPECT_EQ(result->operation, "minimize");
  EXPECT_EQ(string_argument(result->arguments, "label"), "main");

  const auto bare = decode_bridge_message(R"({"cmd":"app|name","id":0})");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_TRUE(bare->arguments.is_object());
  EXPECT_TRUE(bare->arguments.empty());
}

struct RefusedMessage {
  std::string text;
  const char* error;
};

TEST(BridgeProtocol, RefusesHostileMessagesWithAClearText) {
  const std::vector<RefusedMessage> cases = {
      {"", "bridge message is not valid JSON"},
      {"{", "bridge message is not valid JSON"},
      {"\"window|close\"", "bridge message must be an object"},
      {"[1,2]", "bridge message must be an object"},
      {R"({"cmd":"window|close"})", "bridge message needs a call id"},
      {R"({"id":-1,"cmd":"window|close"})", "bridge message needs a call id"},
      {R"({"id":1.5,"cmd":"window|close"})", "bridge message needs a call id"},
      {R"({"id":"1","cmd":"window|close"})", "bridge message needs a call id"},
      {R"({"id":9007199254740992,"cmd":"window|close"})", "bridge message needs a call id"},
      {R"({"id":1})", "bridge message needs a command name"},
      {R"({"id":1,"cmd":7})", "bridge message needs a command name"},
      {R"({"id":1,"cmd":"window"})", "invalid command name"},
      {R"({"id":1,"cmd":"|close"})", "invalid command name"},
      {R"({"id":1,"cmd":"window|"})", "invalid command name"},
      {R"({"id":1,"cmd":"window|close|x"})", "invalid command name"},
      {R"({"id":1,"cmd":"Window|Close"})", "invalid command name"},
      {R"({"id":1,"cmd":"window|clo se"})", "invalid command name"},
      {"{\"id\":1,\"cmd\":\"window|" + std::string(200, 'a') + "\"}", "invalid command name"},
      {R"({"id":1,"cmd":"window|close","args":[]})", "command arguments must be an object"},
      {R"({"id":1,"cmd":"window|close","args":"x"})", "command arguments must be an object"},
      {std::string(100000, '['), "bridge message nested too deeply"},
      {"{\"id\":1,\"cmd\":\"a|b\",\"args\":" + std::string(40, '[') + std::string(40, ']') + "}",
       "bridge message nested too deeply"},
      {std::string("{\"id\":1,\"cmd\":\"a|b\"}\0", 21), "bridge message is not valid JSON"},
      {"{\"id\":1,\"cmd\":\"a|\xC3\x28\"}", "bridge message is not valid JSON"},
  };
  for (const auto& c : cases) {
    const auto result = decode_bridge_message(c.text);
    EXPECT_FALSE(result) << c.text.substr(0, 80);
    EXPECT_EQ(result.error(), c.error) << c.text.substr(0, 80);
  }
}

TEST(BridgeProtocol, BracketsInsideStringsDoNotCountAsNesting) {
  const std::string text = R"({"id":1,"cmd":"http|fetch","args":{"url":")" + std::string(500, '[') + R"("}})";
  const auto result = decode_bridge_message(text);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(string_argument(result->arguments, "url")->size(), 500u);
}

TEST(BridgeProtocol, TypedArgumentsRefuseOtherTypes) {
  const auto args = nlohmann::json::parse(R"({"s":"x","n":5,"neg":-5,"f":1.5,"big":9007199254740993})");
  EXPECT_EQ(string_argument(args, "s"), "x");
  EXPECT_FALSE(string_argument(args, "n"));
  EXPECT_FALSE(string_argument(args, "missing"));
  EXPECT_EQ(id_argument(args, "n"), 5u);
  EXPECT_FALSE(id_argument(args, "neg"));
  EXPECT_FALSE(id_argument(args, "f"));
  EXPECT_FALSE(id_argument(args, "s"));
  EXPECT_FALSE(id_argument(args, "big"));
  EXPECT_FALSE(id_argument(nlohmann::json::array(), "n"));
}

TEST(Base64, RoundTripsAndRefusesNonCanonicalText) {
  for (const std::string& bytes : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                                   std::string("foob"), std::string("\0\xFF\x10", 3)}) {
    EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes);
  }
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  for (const char* bad : {"Zm8", "Zm9=v", "Zm==Zm8=", "Zm8 ", "Zm9=", "Zg==x", "Z===", "!!!!", "Zh=="}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}

TEST(FetchRequestArguments, DecodesThePageRequest) {
  const auto args = nlohmann::json::parse(
      R"({"method":"post","url":"https://localhost:9441/api/hereyouare?recordId=k",
          "headers":[["authorization","Bearer t"],["content-type","application/json"]],
          "body":"eyJhIjoxfQ=="})");
  const auto result = decode_fetch_request(args);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->method, "POST");
  EXPECT_EQ(result->url, "https://localhost:9441/api/hereyouare?recordId=k");
  EXPECT_EQ(result->headers.size(), 2u);
  EXPECT_EQ(result->body, "{\"a\":1}");

  // Text goes out as its UTF-8 bytes; an escaped pair of surrogates is one character.
  const auto text = decode_fetch_request(
      nlohmann::json::parse(R"({"method":"POST","url":"https://h/","bodyText":"{\"d\":\"\u00e9\ud83d\udc4d\"}"})"));
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(text->body, "{\"d\":\"\xc3\xa9\xf0\x9f\x91\x8d\"}");
  const auto empty_text =
      decode_fetch_request(nlohmann::json::parse(R"({"method":"POST","url":"https://h/","bodyText":""})"));
  ASSERT_TRUE(empty_text);
  EXPECT_FALSE(empty_text->body);

  const auto get = decode_fetch_request(nlohmann::json::parse(R"({"method":"GET","url":"https://h/","body":""})"));
  ASSERT_TRUE(get) << get.error();
  EXPECT_FALSE(get->body);
  const auto custom = decode_fetch_request(nlohmann::json::parse(R"({"method":"patch","url":"https://h/"})"));
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->method, "patch");  // only the six standard methods are upper-cased
}

TEST(FetchRequestArguments, RefusesMalformedRequests) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"([])", "fetch arguments must be an object"},
      {R"({"url":"https://h/"})", "fetch needs a method"},
      {R"({"method":"CONNECT","url":"https://h/"})", "invalid or forbidden method"},
      {R"({"method":"trace","url":"https://h/"})", "invalid or forbidden method"},
      {R"({"method":"GE T","url":"https://h/"})", "invalid or forbidden method"},
      {R"({"method":"GET\r\nX","url":"https://h/"})", "invalid or forbidden method"},
      {R"({"method":"GET"})", "fetch needs a url"},
      {R"({"method":"GET","url":""})", "invalid url"},
      {R"({"method":"GET","url":"https://h/","headers":{"a":"b"}})",
       "fetch headers must be a list of [name, value] pairs"},
      {R"({"method":"GET","url":"https://h/","headers":[["a"]]})",
       "fetch headers must be a list of [name, value] pairs"},
      {R"({"method":"GET","url":"https://h/","headers":[["a",1]]})",
       "fetch headers must be a list of [name, value] pairs"},
      {R"({"method":"POST","url":"https://h/","body":[1]})", "fetch body must be Base64 text or null"},
      {R"({"method":"POST","url":"https://h/","body":"not base64"})", "fetch body is not valid Base64"},
      {R"({"method":"GET","url":"https://h/","body":"eA=="})", "a GET or HEAD request cannot have a body"},
      {R"({"method":"POST","url":"https://h/","bodyText":7})", "fetch bodyText must be text or null"},
      {R"({"method":"POST","url":"https://h/","body":"eA==","bodyText":"x"})",
       "fetch takes body or bodyText, not both"},
      {R"({"method":"HEAD","url":"https://h/","bodyText":"x"})", "a GET or HEAD request cannot have a body"},
  };
  for (const auto& [text, error] : cases) {
    const auto result = decode_fetch_request(nlohmann::json::parse(text));
    EXPECT_FALSE(result) << text;
    EXPECT_EQ(result.error(), error) << text;
  }
}

struct RedirectCase {
  const char* what;
  const char* method;
  long status;
  const char* location;
  const char* next_method;
  const char* next_url;
  bool keeps_body;
  bool keeps_authorization;
};

TEST(FetchRedirects, FollowTheFetchStandard) {
  const std::vector<RedirectCase> cases = {
      {"303 turns POST into GET", "POST", 303, "/done", "GET", "https://a.test/done", false, true},
      {"302 after POST", "POST", 302, "/x", "GET", "https://a.test/x", false, true},
      {"301 after POST", "POST", 301, "/x", "GET", "https://a.test/x", false, true},
      {"307 keeps POST", "POST", 307, "/x", "POST", "https://a.test/x", true, true},
      {"308 keeps POST", "POST", 308, "/x", "POST", "https://a.test/x", true, true},
      {"302 keeps PUT", "PUT", 302, "/x", "PUT", "https://a.test/x", true, true},
      {"303 turns PUT into GET", "PUT", 303, "/x", "GET", "https://a.test/x", false, true},
      {"relative path", "GET", 302, "next?q=1", "GET", "https://a.test/dir/next?q=1", true, true},
      {"other origin drops authorization", "GET", 302, "https://b.test/", "GET", "https://b.test/", true, false},
      {"other port is another origin", "GET", 302, "https://a.test:444/", "GET", "https://a.test:444/", true, false},
      {"explicit default port is the same origin", "GET", 302, "https://a.test:443/y", "GET", "https://a.test:443/y",
       true, true},
      {"scheme change is another origin", "GET", 301, "http://a.test/", "GET", "http://a.test/", true, false},
  };
  for (const auto& c : cases) {
    FetchRequest current{c.method,
                         "https://a.test/dir/page",
                         {{"authorization", "Bearer t"}, {"content-type", "x"}},
                         std::string("body")};
    const auto step = plan_redirect(current, c.status, c.location);
    ASSERT_TRUE(step) << c.what << ": " << step.error();
    EXPECT_EQ(step->method, c.next_method) << c.what;
    EXPECT_EQ(step->url, c.next_url) << c.what;
    EXPECT_EQ(step->body.has_value(), c.keeps_body) << c.what;
    const bool has_content_type = std::any_of(step->headers.begin(), step->headers.end(),
                                              [](const HeaderPair& h) { return h.first == "content-type"; });
    EXPECT_EQ(has_content_type, c.keeps_body) << c.what;
    const bool has_authorization = std::any_of(step->headers.begin(), step->headers.end(),
                                               [](const HeaderPair& h) { return h.first == "authorization"; });
    EXPECT_EQ(has_authorization, c.keeps_authorization) << c.what;
  }
}

TEST(FetchRedirects, RefuseLocationsThatAreNotHttp) {
  const FetchRequest current{"GET", "https://a.test/", {}, std::nullopt};
  for (const char* location :
       {"file:///etc/passwd", "ftp://a.test/", "data:text/plain,x", "javascript:alert(1)", "https://a b/"}) {
    const auto step = plan_redirect(current, 302, location);
    EXPECT_FALSE(step) << location;
    EXPECT_TRUE(step.error().starts_with("invalid redirect location: ")) << location << ": " << step.error();
  }
}

TEST(FetchUrls, CanonicalFormOnlyForHttp) {
  EXPECT_EQ(canonical_http_url("HTTPS://localhost:9441/a?b"), "https://localhost:9441/a?b");
  EXPECT_EQ(canonical_http_url("https://localhost:9441/a/../b/./c"), "https://localhost:9441/b/c");
  EXPECT_FALSE(canonical_http_url("ftp://h/"));
  EXPECT_FALSE(canonical_http_url("/relative"));
  EXPECT_FALSE(canonical_http_url(std::string("https://h/\0x", 11)));
}

}  // namespace
}  // namespace corvane
