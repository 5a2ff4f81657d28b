/*
 * Table tests for the functions that take apart untrusted request text and the listen option: the
 * recordId query parameter, the request target, the Authorization header and a host:port address.
 * Each test walks a table of inputs with the expected outcome, so a new rule is usually one more
 * row. The record id table is a parameterized suite in which each row runs as its own test; the
 * other three loop over their rows inside one test.
 */
#include <gtest/gtest.h>

#include "listen_address.hpp"
#include "request_parsing.hpp"

namespace corvane::node {
namespace {

struct RecordIdCase {
  const char* name;
  std::string query;
  // On a refusal this is the HTTP status the parser must report, and `id` is not looked at.
  unsigned status;  // 0: accepted
  std::string id;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const RecordIdCase& c, std::ostream* out) { *out << c.name; }

class RecordIdTest : public ::testing::TestWithParam<RecordIdCase> {};

TEST_P(RecordIdTest, ParsesOrRefuses) {
  const auto& c = GetParam();
  const auto result = parse_record_id(c.query);
  if (c.status == 0) {
    // The text after << is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a value; the refusal branch relies on the same for value().
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result.value(), c.id);
  } else {
    ASSERT_FALSE(result.has_value()) << "accepted as " << result.value();
    EXPECT_EQ(result.error().status, c.status);
    EXPECT_NE(result.error().message.find("recordId"), std::string::npos) << result.error().message;
  }
}

// Exactly the longest id accepted. Dropping one x and adding %C3%BC gives 256 characters but 257
// bytes, which must be refused: the limit counts decoded bytes.
const std::string two_hundred_fifty_six(256, 'x');

// Escapes must decode to valid UTF-8: %C0%AF is an overlong "/", %ED%A0%80 is the surrogate U+D800
// and %F4%90%80%80 is U+110000, one past the last code point. A repeated recordId is refused, not
// settled by picking one. The row names become test names, so they must be unique and
// alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Table, RecordIdTest,
    ::testing::Values(
        RecordIdCase{"NoQuery", "", 0, "default"}, RecordIdCase{"EmptyValue", "recordId=", 0, "default"},
        RecordIdCase{"NameWithoutEquals", "recordId", 0, "default"},
        RecordIdCase{"OtherParametersOnly", "cache=1&x", 0, "default"},
        RecordIdCase{"Plain", "recordId=keychain", 0, "keychain"},
        RecordIdCase{"Uuid", "recordId=0f8fad5b-d9cb-469f-a165-70867728950e", 0,
                     "0f8fad5b-d9cb-469f-a165-70867728950e"},
        RecordIdCase{"SpaceAndAmpersand", "recordId=a%20b%26c", 0, "a b&c"},
        RecordIdCase{"AmongOthers", "x=1&recordId=%C3%BC%E2%82%AC%F0%9F%98%80&y=2", 0,
                     "\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80"},
        RecordIdCase{"PlusStaysPlus", "recordId=a+b", 0, "a+b"}, RecordIdCase{"LowerCaseHex", "recordId=%2f", 0, "/"},
        RecordIdCase{"EncodedEquals", "recordId=a%3Db", 0, "a=b"},
        RecordIdCase{"LongestId", "recordId=" + two_hundred_fifty_six, 0, two_hundred_fifty_six},
        RecordIdCase{"OneByteTooLong", "recordId=" + two_hundred_fifty_six + "x", 414, ""},
        RecordIdCase{"TooLongOnceDecoded", "recordId=" + two_hundred_fifty_six.substr(1) + "%C3%BC", 414, ""},
        RecordIdCase{"BadHex", "recordId=%zz", 400, ""}, RecordIdCase{"TruncatedEscape", "recordId=ab%4", 400, ""},
        RecordIdCase{"LonePercent", "recordId=%", 400, ""}, RecordIdCase{"CutUtf8", "recordId=%C3", 400, ""},
        RecordIdCase{"OverlongUtf8", "recordId=%C0%AF", 400, ""},
        RecordIdCase{"Surrogate", "recordId=%ED%A0%80", 400, ""},
        RecordIdCase{"BeyondUnicode", "recordId=%F4%90%80%80", 400, ""},
        RecordIdCase{"Repeated", "recordId=a&recordId=b", 400, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The fragment goes before the query is looked for, so the "?" in "/a#x?y" starts no query. Only
// the first "?" splits: "/a?b?c" has the query "b?c".
TEST(SplitTarget, SeparatesPathQueryAndDropsFragment) {
  struct Case {
    std::string_view target, path, query;
  };
  for (const auto& c :
       {Case{"/api/listen?recordId=a", "/api/listen", "recordId=a"}, Case{"/healthz", "/healthz", ""},
        Case{"/a?b?c", "/a", "b?c"}, Case{"/a#x?y", "/a", ""}, Case{"/a?q=1#frag", "/a", "q=1"}, Case{"", "", ""}}) {
    const auto parts = split_target(c.target);
    EXPECT_EQ(parts.path, c.path) << c.target;
    EXPECT_EQ(parts.query, c.query) << c.target;
  }
}

// The scheme matches in any case but needs the space after it. A missing header, another scheme
// and an empty token all give "", so callers cannot tell them apart.
TEST(BearerToken, TakesOnlyTheBearerScheme) {
  struct Case {
    std::string_view header, token;
  };
  for (const auto& c :
       {Case{"Bearer abc", "abc"}, Case{"bearer abc", "abc"}, Case{"BEARER abc", "abc"}, Case{"Bearer ", ""},
        Case{"Bearer", ""}, Case{"Basic abc", ""}, Case{"", ""}, Case{"Bearerabc", ""}}) {
    EXPECT_EQ(bearer_token(c.header), c.token) << c.header;
  }
}

// An IPv6 host needs brackets, which are stripped from the result; without them "::1:9441" is
// refused. Port 0 is accepted and 65536 is not.
TEST(ListenAddress, ParsesHostAndPort) {
  struct Case {
    std::string_view text;
    bool ok;
    std::string host, port;
  };
  for (const auto& c :
       {Case{"127.0.0.1:9441", true, "127.0.0.1", "9441"}, Case{"[::1]:9441", true, "::1", "9441"},
        Case{"localhost:0", true, "localhost", "0"}, Case{"::1:9441", false, "", ""}, Case{"127.0.0.1", false, "", ""},
        Case{":9441", false, "", ""}, Case{"127.0.0.1:65536", false, "", ""}, Case{"127.0.0.1:94x", false, "", ""},
        Case{"[::1:9441", false, "", ""}, Case{"127.0.0.1:", false, "", ""}}) {
    const auto parsed = parse_listen_address(c.text);
    ASSERT_EQ(parsed.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(parsed.value().host, c.host);
    EXPECT_EQ(parsed.value().port, c.port);
  }
}

}  // namespace
}  // namespace corvane::node
