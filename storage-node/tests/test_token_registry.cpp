/*
 * Feeds token files as plain strings to TokenRegistry::from_text, which gives either a registry or
 * an error message, so nothing here touches the disk. An accepted text is then tried through
 * authenticate, which takes a token and yields an identity holding the token's SHA-256 digest in
 * hex, and through accepts_digest, which takes such a digest directly. A refused text is judged by
 * a fragment of its message. Plain and hashed entries go through the same calls.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "token_registry.hpp"

namespace corvane::node {
namespace {

const std::string token_a = "aaaaaaaaaaaaaaaaaaaaa";  // exactly the shortest accepted length
const std::string token_b = "B-0123456789_abcdefghijklmnop";
const std::string token_c = "hashed-only-C-0123456789abcdefghijklmnopq";

// Puts the line together by hand and not with hashed_entry_line, so that comparing the two below
// means something.
std::string hashed_line(const std::string& token, const std::string& label,
                        const std::string& created = "2024-05-01T12:00:00Z") {
  return "sha256:" + to_hex(sha256(token)) + " " + label + " " + created;
}

TEST(TokenRegistry, AcceptsListedTokensOnly) {
  // One text holds a comment, a Windows line end, an empty line and blanks around a token. Two
  // entries must come out of it, with none of that left in the tokens.
  const auto registry = TokenRegistry::from_text("# node tokens\n" + token_a + "\r\n\n  " + token_b + "  \n");
  ASSERT_TRUE(registry.has_value()) << registry.error();
  EXPECT_EQ(registry.value().size(), 2U);
  const auto a = registry.value().authenticate(token_a);
  const auto b = registry.value().authenticate(token_b);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->digest_hex, b->digest_hex);
  EXPECT_EQ(a->digest_hex.size(), 64U);
  EXPECT_EQ(a->digest_hex.find(token_a), std::string::npos);
  // Near misses: nothing, one character less, one more, a comment line of the file, a leading
  // blank and the other letter case. Blanks are trimmed when the file is read but not from a token
  // that is presented.
  for (const std::string& wrong : {std::string(), token_a.substr(1), token_a + "a", std::string("# node tokens"),
                                   " " + token_b, std::string("AAAAAAAAAAAAAAAAAAAAA")}) {
    EXPECT_FALSE(registry.value().authenticate(wrong)) << wrong;
  }
}

// A hashed entry accepts its token, which the file never holds, under the same identity (and so
// the same keychain) as the token written plainly.
TEST(TokenRegistry, HashedEntriesAcceptTheirTokenBesidePlainOnes) {
  // The tab before the last entry and the blank after it must not end up in its fields.
  const auto text = token_a + "\n" + hashed_line(token_c, "carol@example") + "\n\t" +
                    hashed_line(token_b, "b.2-x_y+z", "2025-12-31T23:59:59Z") + " \n";
  const auto registry = TokenRegistry::from_text(text);
  ASSERT_TRUE(registry.has_value()) << registry.error();
  ASSERT_EQ(registry.value().size(), 3U);
  const auto& entries = registry.value().entries();
  EXPECT_FALSE(entries[0].hashed());
  EXPECT_EQ(entries[1].label, "carol@example");
  EXPECT_EQ(entries[1].created, "2024-05-01T12:00:00Z");
  EXPECT_EQ(entries[2].label, "b.2-x_y+z");
  EXPECT_EQ(entries[2].line, 3U);
  const auto c = registry.value().authenticate(token_c);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->digest_hex, to_hex(sha256(token_c)));
  EXPECT_TRUE(registry.value().authenticate(token_b));
  EXPECT_TRUE(registry.value().accepts_digest(c->digest_hex));
  EXPECT_FALSE(registry.value().accepts_digest(to_hex(sha256(token_c + "x"))));
  EXPECT_FALSE(registry.value().accepts_digest("not hex"));
  EXPECT_FALSE(registry.value().authenticate("sha256:" + to_hex(sha256(token_c))))
      << "the digest itself is not a token";
  EXPECT_EQ(hashed_entry_line(entries[1]), hashed_line(token_c, "carol@example"));

  // Upper-case hex digits name the same digest.
  auto upper = hashed_line(token_c, "c");
  // "sha256:" takes 7 characters and the digest 64, so the digits lie from 7 up to, but not
  // including, 71. The prefix and the label keep their case.
  std::transform(upper.begin() + 7, upper.begin() + 71, upper.begin() + 7, ::toupper);
  const auto from_upper = TokenRegistry::from_text(upper);
  ASSERT_TRUE(from_upper.has_value()) << from_upper.error();
  EXPECT_TRUE(from_upper.value().authenticate(token_c));
}

// No token at all is a registry that refuses every token: a new node before its first
// `token add`, and one whose last token was revoked.
TEST(TokenRegistry, AFileWithoutTokensAcceptsNone) {
  // Both texts are valid files: having no entries is not a fault, unlike the texts in the next
  // test.
  for (const std::string text : {"", "# only a comment\n\n"}) {
    const auto registry = TokenRegistry::from_text(text);
    ASSERT_TRUE(registry.has_value()) << registry.error();
    EXPECT_EQ(registry.value().size(), 0U);
    EXPECT_FALSE(registry.value().authenticate(token_a));
  }
}

TEST(TokenRegistry, RefusesUnfitFiles) {
  struct Case {
    std::string text, fault;
  };
  const auto digest = to_hex(sha256(token_c));
  // A blank separates fields wherever it stands. The label "car ol" therefore makes four fields,
  // as does a time with a blank in place of its T, and both are refused for the field count before
  // label or time is judged. The two digests at fault differ in kind: one has 63 digits, the other
  // 64 characters with a "g" among them. Two entries with one label are refused because revoke
  // finds an entry by its label.
  for (const auto& c :
       {Case{token_a + "\nshort-token\n", "line 2 is shorter than 21"},
        Case{"aaaaaaaaaa bbbbbbbbbbbbbbb\n", "visible ASCII"}, Case{"aaaaaaaaaaaaaaaaaaaaa\xC3\xBC\n", "visible ASCII"},
        Case{"sha256:" + digest + " carol\n", "line 1 does not have three fields"},
        Case{hashed_line(token_c, "carol") + " extra\n", "does not have three fields"},
        Case{"sha256:" + digest.substr(1) + " carol 2024-05-01T12:00:00Z\n", "64 hex digits"},
        Case{"sha256:" + digest.substr(1) + "g carol 2024-05-01T12:00:00Z\n", "64 hex digits"},
        Case{hashed_line(token_c, "car ol"), "does not have three fields"},
        Case{hashed_line(token_c, "carol/x"), "label"},
        Case{hashed_line(token_c, std::string(kMaxLabelLength + 1, 'l')), "label"},
        Case{hashed_line(token_c, "carol", "2024-05-01 12:00:00"), "does not have three fields"},
        Case{hashed_line(token_c, "carol", "2024-05-01T12:00:00"), "creation time"},
        Case{hashed_line(token_c, "carol", "24-05-01T12:00:00Z"), "creation time"},
        Case{hashed_line(token_a, "same") + "\n" + hashed_line(token_b, "same"),
             "line 2 has the label 'same' of line 1"}}) {
    const auto registry = TokenRegistry::from_text(c.text);
    ASSERT_FALSE(registry.has_value()) << c.text;
    // Only a fragment is compared, so the wording around it may change, but a refusal for another
    // reason still fails.
    EXPECT_NE(registry.error().find(c.fault), std::string::npos) << registry.error();
  }
  // The longest label is accepted.
  EXPECT_TRUE(TokenRegistry::from_text(hashed_line(token_c, std::string(kMaxLabelLength, 'l'))).has_value());
}

}  // namespace
}  // namespace corvane::node
