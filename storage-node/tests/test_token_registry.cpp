#include <gtest/gtest.h>

#include "token_registry.hpp"

namespace corvane::node {
namespace {

const std::string token_a = "aaaaaaaaaaaaaaaaaaaaa";  // exactly the shortest accepted length
const std::string token_b = "B-0123456789_abcdefghijklmnop";

TEST(TokenRegistry, AcceptsListedTokensOnly) {
    const auto registry = TokenRegistry::from_text("# node tokens\n" + token_a + "\r\n\n  " + token_b + "  \n");
    ASSERT_TRUE(registry.ok()) << registry.error();
    EXPECT_EQ(registry.value().size(), 2U);
    const auto a = registry.value().authenticate(token_a);
    const auto b = registry.value().authenticate(token_b);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->digest_hex, b->digest_hex);
    EXPECT_EQ(a->digest_hex.size(), 64U);
    EXPECT_EQ(a->digest_hex.find(token_a), std::string::npos);
    for (const std::string& wrong : {std::string(), token_a.substr(1), token_a + "a", std::string("# node tokens"),
                                    " " + token_b, std::string("AAAAAAAAAAAAAAAAAAAAA")}) {
        EXPECT_FALSE(registry.value().authenticate(wrong)) << wrong;
    }
}

TEST(TokenRegistry, RefusesUnfitFiles) {
    struct Case {
        std::string text, fault;
    };
    for (const auto& c : {Case{"", "no token"}, Case{"# only a comment\n\n", "no token"},
                          Case{token_a + "\nshort-token\n", "line 2 is shorter than 21"},
                          Case{"aaaaaaaaaa bbbbbbbbbbbbbbb\n", "visible ASCII"},
                          Case{"aaaaaaaaaaaaaaaaaaaaa\xC3\xBC\n", "visible ASCII"}}) {
        const auto registry = TokenRegistry::from_text(c.text);
        ASSERT_FALSE(registry.ok()) << c.text;
        EXPECT_NE(registry.error().find(c.fault), std::string::npos) << registry.error();
    }
}

}  // namespace
}  // namespace corvane::node
