// Inputs found by the fuzz targets in fuzz/, kept as tests of the code they broke.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/policy/fetch_scope.hpp"
#include "core/url_pattern/url_pattern.hpp"

namespace corvane {
namespace {

struct ScopeCase {
  std::string url;
  bool in_scope;
};

// The allow-list check must hold for the host the HTTP client connects to, not only for
// the host a WHATWG parser reads: "\" ends a special URL's authority for the one and is
// part of the user info for the other.
TEST(FuzzRegressions, AllowListHoldsForTheHostTheHttpClientConnectsTo) {
  const UrlPattern node = compile_scope_pattern("https://localhost:19441/");
  const auto allowed = [&](std::string_view url) { return node.test(url); };
  const std::vector<ScopeCase> cases = {
      {"https://localhost:19441/api/getcurrent?recordId=keychain", true},
      {"https://LOCALHOST:19441/api/x", true},
      {"https://localhost:19441\\@evil.example/", false},
      {"https://localhost:19441\\\\@evil.example/api", false},
      {"https://localhost:19441\\api\\@evil.example/", false},
      {"https://evil.example/", false},
  };
  for (const auto& [url, in_scope] : cases) {
    EXPECT_EQ(fetch_url_in_scope(url, allowed), in_scope) << url;
  }
}

// A very long constructor string is refused with a clear error; compiled, it would take
// the regular-expression compiler one stack frame per character (a segmentation fault at
// about 100 KB in a release build, 20 KB under AddressSanitizer).
TEST(FuzzRegressions, OverlongPatternIsRefusedNotCompiled) {
  const std::string overlong = "https://h/" + std::string(100'000, 'a');
  EXPECT_THROW(UrlPattern::compile(overlong), UrlPatternError);
  EXPECT_THROW(compile_scope_pattern(overlong), UrlPatternError);

  const std::string longest = "https://h/" + std::string(kMaxPatternLength - 10, 'a');
  const UrlPattern pattern = UrlPattern::compile(longest);
  EXPECT_TRUE(pattern.test(longest));
  EXPECT_FALSE(pattern.test("https://h/a"));
}

// A bounded repetition in a regular-expression group is expanded into copies of its
// states; past the engine's state limit the pattern is refused with the pattern error
// (the input cost a quarter of a second under the sanitizers, and a time-out when the
// fuzzer was starved of CPU).
TEST(FuzzRegressions, RepetitionPastTheRegexStateLimitIsRefused) {
  EXPECT_THROW(UrlPattern::compile("https://h/(a{31819,140840})"), UrlPatternError);
  EXPECT_THROW(compile_scope_pattern("(a{31819,140840})://h/"), UrlPatternError);

  const UrlPattern pattern = UrlPattern::compile("https://h/(a{2,3})");
  EXPECT_TRUE(pattern.test("https://h/aaa"));
  EXPECT_FALSE(pattern.test("https://h/aaaa"));
}

}  // namespace
}  // namespace corvane
