/*
 * Checks the conversion of a JSON body with a parts list into fragments, and of fragments back
 * into text. Two tables drive the parser: accepted bodies are compared with the full fragment
 * list, refused ones with a piece of the error text. Separate tests cover extreme nesting and the
 * round trip through the serialiser. The last test gives the same body to stored_fragment_body and
 * validate_fragment_body and requires both to agree on acceptance, error text, canonical text and
 * fragment count.
 */
#include <gtest/gtest.h>

#include "fragment_body.hpp"

namespace corvane::node {
namespace {

// The fragments are listed in the order of the body, not sorted by index: ThreeFragments expects
// 2, 0, 1.
struct AcceptedCase {
  const char* name;
  std::string body;
  std::vector<Fragment> fragments;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const AcceptedCase& c, std::ostream* out) { *out << c.name; }

class AcceptedBodyTest : public ::testing::TestWithParam<AcceptedCase> {};

TEST_P(AcceptedBodyTest, YieldsTheFragmentsInOrder) {
  const auto result = validate_fragment_body(GetParam().body);
  // Stops the test here on a refusal, since value() is only meaningful on a result that holds one.
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result.value(), GetParam().fragments);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AcceptedBodyTest,
    ::testing::Values(
        AcceptedCase{"TwoFragments", R"({"parts":[{"i":0,"d":"ab"},{"i":1,"d":"cd"}]})", {{0, "ab"}, {1, "cd"}}},
        AcceptedCase{"ThreeFragments",
                     R"({"parts":[{"i":2,"d":"x"},{"i":0,"d":"y"},{"i":1,"d":"z"}]})",
                     {{2, "x"}, {0, "y"}, {1, "z"}}},
        AcceptedCase{"KeysInOtherOrder", R"({"parts":[{"d":"ab","i":2}]})", {{2, "ab"}}},
        AcceptedCase{"EmptyList", R"({"parts":[]})", {}},
        AcceptedCase{"EmptyText", R"({"parts":[{"i":0,"d":""}]})", {{0, ""}}},
        AcceptedCase{"EscapesDecoded", R"({"parts":[{"i":0,"d":"a\"b\u00fc"}]})", {{0, "a\"b\xC3\xBC"}}},
        AcceptedCase{"WhiteSpace", " {\n \"parts\" : [ { \"i\" : 1 , \"d\" : \"q\" } ] }\n", {{1, "q"}}},
        AcceptedCase{"UnknownMembersIgnored",
                     R"({"v":{"deep":[1,{"x":null}]},"parts":[{"i":0,"meta":[true,{"i":9}],"d":"a"}],"z":1.5})",
                     {{0, "a"}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusedCase {
  const char* name;
  std::string body;
  std::string fault;  // part of the error text
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

class RefusedBodyTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedBodyTest, NamesTheFault) {
  const auto result = validate_fragment_body(GetParam().body);
  ASSERT_FALSE(result.has_value());
  // Looks for a part of the message only, so a case can leave out wording it does not care about,
  // as IndexHuge does.
  EXPECT_NE(result.error().find(GetParam().fault), std::string::npos) << result.error();
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedBodyTest,
    ::testing::Values(
        RefusedCase{"Empty", "", "not valid JSON"}, RefusedCase{"NotJson", "parts=1", "not valid JSON"},
        RefusedCase{"Truncated", R"({"parts":[{"i":0,"d":"a"})", "not valid JSON"},
        RefusedCase{"TrailingText", R"({"parts":[]} x)", "not valid JSON"},
        RefusedCase{"BrokenUtf8", "{\"parts\":[{\"i\":0,\"d\":\"\xC3\"}]}", "not valid JSON"},
        RefusedCase{"TopLevelList", "[]", "body must be a JSON object"},
        RefusedCase{"TopLevelString", R"("parts")", "body must be a JSON object"},
        RefusedCase{"NoParts", "{}", "body has no parts list"},
        RefusedCase{"PartsObject", R"({"parts":{"i":0,"d":"a"}})", "parts must be a list"},
        RefusedCase{"PartsString", R"({"parts":"abc"})", "parts must be a list"},
        RefusedCase{"PartsNull", R"({"parts":null})", "parts must be a list"},
        RefusedCase{"PartsTwice", R"({"parts":[],"parts":[]})", "parts is given more than once"},
        RefusedCase{"FourEntries", R"({"parts":[{"i":0,"d":"a"},{"i":1,"d":"b"},{"i":2,"d":"c"},{"i":0,"d":"d"}]})",
                    "more than three entries"},
        RefusedCase{"EntryNotObject", R"({"parts":["a"]})", "parts[0] must be an object"},
        RefusedCase{"EntryList", R"({"parts":[{"i":0,"d":"a"},[]]})", "parts[1] must be an object"},
        RefusedCase{"IndexThree", R"({"parts":[{"i":3,"d":"a"}]})", "parts[0].i must be an integer from 0 to 2"},
        RefusedCase{"IndexNegative", R"({"parts":[{"i":-1,"d":"a"}]})", "parts[0].i must be an integer from 0 to 2"},
        RefusedCase{"IndexHuge", R"({"parts":[{"i":18446744073709551615,"d":"a"}]})", "parts[0].i must be"},
        RefusedCase{"IndexFraction", R"({"parts":[{"i":1.0,"d":"a"}]})", "parts[0].i must be an integer"},
        RefusedCase{"IndexString", R"({"parts":[{"i":"1","d":"a"}]})", "parts[0].i must be an integer"},
        RefusedCase{"IndexMissing", R"({"parts":[{"d":"a"}]})", "parts[0] has no index i"},
        RefusedCase{"IndexTwice", R"({"parts":[{"i":0,"i":1,"d":"a"}]})", "parts[0].i is given more than once"},
        RefusedCase{"TextNumber", R"({"parts":[{"i":0,"d":5}]})", "parts[0].d must be a string"},
        RefusedCase{"TextObject", R"({"parts":[{"i":0,"d":{}}]})", "parts[0].d must be a string"},
        RefusedCase{"TextNull", R"({"parts":[{"i":0,"d":null}]})", "parts[0].d must be a string"},
        RefusedCase{"TextMissing", R"({"parts":[{"i":0}]})", "parts[0] has no text d"},
        RefusedCase{"DeepNesting", R"({"x":)" + std::string(100, '[') + std::string(100, ']') + "}",
                    "nests too deeply"}),
    [](const auto& info) { return std::string(info.param.name); });

// Neither text ever closes its brackets, yet the expected fault is not "not valid JSON": the
// answer has to come from the first bracket, or from the depth, before the end of the text is
// reached.
TEST(FragmentBody, HostileNestingIsRefusedWithoutBuildingIt) {
  const std::string body = std::string(4'000'000, '[');
  const auto result = validate_fragment_body(body);
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("body must be a JSON object"), std::string::npos) << result.error();
  // The same brackets behind a key make the top level an object, so the first check passes and the
  // depth limit has to stop the reading.
  const auto nested = validate_fragment_body("{\"a\":" + body);
  ASSERT_FALSE(nested.has_value());
  EXPECT_NE(nested.error().find("nests too deeply"), std::string::npos) << nested.error();
}

TEST(FragmentBody, SerialisedFormReadsBackTheSame) {
  const std::vector<Fragment> fragments{{1, "x\"y\\z"}, {2, "\xE2\x82\xAC"}};
  const auto text = serialise_fragment_body(fragments);
  EXPECT_EQ(text, R"({"parts":[{"i":1,"d":"x\"y\\z"},{"i":2,"d":"€"}]})");
  const auto again = validate_fragment_body(text);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again.value(), fragments);
}

// The stored form is the same whether the body takes the one-pass road (already canonical, plain
// texts) or the parser's: bodies on both sides of every rule of the one-pass road.
TEST(FragmentBody, StoredFormIsTheSameOnEitherRoad) {
  // Printable ASCII without the quote and the backslash, the two printable characters that JSON
  // cannot hold unescaped.
  const std::string plain = "ABCxyz0189+/= !#$%&'()*,-.:;<>?@[]^_`{|}~";
  // No outcome is written beside a body, because only agreement is required: valid and invalid
  // ones can stand side by side. In the raw strings a\b is a backslash and a letter, which JSON
  // reads as a backspace, and 01 is not a JSON number.
  std::vector<std::string> bodies{
      R"({"parts":[{"i":0,"d":")" + plain + R"("},{"i":1,"d":"b"}]})",
      R"({"parts":[{"i":2,"d":"x"},{"i":0,"d":"y"},{"i":1,"d":"z"}]})",
      R"({"parts":[{"i":1,"d":""}]})",
      R"({"parts":[]})",
      R"({"parts":[{"i":0,"d":"a"b"}]})",
      R"({"parts":[{"i":0,"d":"a\b"}]})",
      R"({"parts":[{"i":0,"d":"a\/b"}]})",
      "{\"parts\":[{\"i\":0,\"d\":\"\xC3\xBC\"}]}",
      "{\"parts\":[{\"i\":0,\"d\":\"a\x7F\"}]}",
      "{\"parts\":[{\"i\":0,\"d\":\"\xC3\"}]}",
      R"({"parts":[{"i":0,"d":"a"},{"i":1,"d":"b"},{"i":2,"d":"c"},{"i":0,"d":"d"}]})",
      R"({"parts":[{"i":3,"d":"a"}]})",
      R"({"parts":[{"i":01,"d":"a"}]})",
      R"({"parts":[{"i":0,"d":"a"}]} )",
      R"({"parts":[{"i":0,"d":"a"}])",
      R"({"parts":[{"i":0,"d":"a"},]})",
      R"({"parts":[{"i":0,"d":"a","x":1}]})",
      R"({"parts":[{"d":"a","i":0}]})",
      R"({"parts": [{"i":0,"d":"a"}]})",
      R"({"parts":[{"i":0,"d":"a"}],"parts":[]})",
  };
  // Texts that the one-pass road scans in blocks: plain ones of lengths about a block, and ones with
  // a byte that ends a plain text (or is not allowed at all) before, at and after a block's edge.
  for (const std::size_t length : {15, 16, 17, 31, 32, 33, 64, 65, 100}) {
    // The second fragment makes the reading go on after the long text, so a scan that ended at the
    // wrong byte would show.
    bodies.push_back(R"({"parts":[{"i":0,"d":")" + std::string(length, 'A') + R"("},{"i":1,"d":"b"}]})");
  }
  // The quote ends the text early, the backslash starts an escape, 1F may not stand raw in a JSON
  // string, 7F may, and 80 is no valid UTF-8 on its own.
  for (const char stop : {'"', '\\', '\x1F', '\x7F', '\x80'}) {
    for (const std::size_t at : {0, 15, 16, 17, 31, 32, 33, 63, 64, 69}) {
      std::string text(70, 'z');
      // Overwriting keeps the length at 70. Position 69 is the last byte, in the remainder after
      // the 64 bytes that whole blocks of 16 or 32 cover; a backslash there escapes the closing
      // quote.
      text[at] = stop;
      bodies.push_back(R"({"parts":[{"i":2,"d":")" + text + R"("}]})");
    }
  }
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    const auto stored = stored_fragment_body(body);
    const auto parsed = validate_fragment_body(body);
    // Has to stop the test on a mismatch, because the lines below read the error or the value of
    // both results.
    ASSERT_EQ(stored.has_value(), parsed.has_value());
    if (!parsed) {
      EXPECT_EQ(stored.error(), parsed.error());
      continue;
    }
    EXPECT_EQ(stored.value().text, serialise_fragment_body(parsed.value()));
    // Here fragments is a count, not the list that AcceptedCase has under the same name.
    EXPECT_EQ(stored.value().fragments, parsed.value().size());
  }
}

}  // namespace
}  // namespace corvane::node
