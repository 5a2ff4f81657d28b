#include <gtest/gtest.h>

#include <string>

#include "core/bridge/link_rule.hpp"

namespace corvane {
namespace {

TEST(LinkRule, AdmitsOnlyTheFourSchemesFollowedByAWordCharacterAndOneMore) {
  struct Case {
    std::string url;
    bool admitted;
  };
  const Case cases[] = {
      {"https://example.com/page", true},
      {"http://example.com", true},
      {"https://ab", true},
      {"https://a b", true},  // "." matches any character but a line terminator
      {"https://a/", true},
      {"https://_x", true},
      {"https://9x", true},
      {"https://a", false},  // one word character and nothing after it
      {"https://-evil.example", false},
      {"https://.example", false},
      {"https:///example", false},
      {"https:/example.com", false},
      {"https:example.com", false},
      {"mailto:ab", true},
      {"mailto:a@example.com", true},
      {"mailto:a", false},  // a single character after "mailto:"
      {"mailto:@example.com", false},
      {"mailto:", false},
      {"tel:12", true},
      {"tel:1", false},
      {"tel:+123", false},
      {"tel:", false},
      {"HTTPS://example.com", false},  // the rule is case-sensitive
      {"Mailto:ab", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"ftp://example.com", false},
      {"data:text/html,hi", false},
      {"corvane://localhost/index.html", false},
      {"inspector.html", false},
      {" https://example.com", false},  // matched from the first character
      {"", false},
      {"https://a\n", false},
      {"https://a\r", false},
      {"https://a\xE2\x80\xA8", false},  // U+2028 LINE SEPARATOR
      {"https://a\xE2\x80\xA9", false},  // U+2029 PARAGRAPH SEPARATOR
      {"https://a\xE2\x80\xAA", true},   // U+202A is not a line terminator
      {"https://ab\n", true},            // "\w+" stops after "a", "." takes "b"
      {"https://a\tb", true},
      {std::string("https://a\0b", 11), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(link_rule_admits(c.url), c.admitted) << "\"" << c.url << "\"";
  }
}

}  // namespace
}  // namespace corvane
