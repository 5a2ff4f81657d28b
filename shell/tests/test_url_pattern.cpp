#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/url/url.hpp"
#include "core/url_pattern/url_pattern.hpp"

namespace corvane {
namespace {

struct ParseCase {
  const char* input;
  const char* protocol;
  const char* username;
  const char* password;
  const char* hostname;
  const char* port;
  const char* pathname;
  const char* search;
  const char* hash;
  const char* href;
};

TEST(UrlParse, SplitsAndCanonicalisesComponents) {
  const ParseCase cases[] = {
      {"https://node.example:9441/api/getcurrent?recordId=keychain", "https", "", "", "node.example", "9441",
       "/api/getcurrent", "recordId=keychain", "", "https://node.example:9441/api/getcurrent?recordId=keychain"},
      {"HTTPS://Node.EXAMPLE:443", "https", "", "", "node.example", "", "/", "", "", "https://node.example/"},
      {"http://example.com:80/a", "http", "", "", "example.com", "", "/a", "", "", "http://example.com/a"},
      {"ws://example.com:80/", "ws", "", "", "example.com", "", "/", "", "", "ws://example.com/"},
      {"wss://example.com:443/", "wss", "", "", "example.com", "", "/", "", "", "wss://example.com/"},
      {"ftp://example.com:21/", "ftp", "", "", "example.com", "", "/", "", "", "ftp://example.com/"},
      {"http://example.com:0443/", "http", "", "", "example.com", "443", "/", "", "", "http://example.com:443/"},
      {"https://u:p@h.example/", "https", "u", "p", "h.example", "", "/", "", "", "https://u:p@h.example/"},
      // The last "@" ends the credentials; earlier ones and extra colons are escaped.
      {"https://localhost:9441@evil.example/", "https", "localhost", "9441", "evil.example", "", "/", "", "",
       "https://localhost:9441@evil.example/"},
      {"https://a:b:c@d@h.example/", "https", "a", "b%3Ac%40d", "h.example", "", "/", "", "",
       "https://a:b%3Ac%40d@h.example/"},
      // Backslashes and extra slashes are separators in special URLs.
      {"https:\\\\h.example\\a\\b", "https", "", "", "h.example", "", "/a/b", "", "", "https://h.example/a/b"},
      {"https:////h.example/", "https", "", "", "h.example", "", "/", "", "", "https://h.example/"},
      {"https://h.example/a/./b/../c/%2e%2E/d", "https", "", "", "h.example", "", "/a/d", "", "",
       "https://h.example/a/d"},
      {"https://h.example/a b?c d#e f", "https", "", "", "h.example", "", "/a%20b", "c%20d", "e%20f",
       "https://h.example/a%20b?c%20d#e%20f"},
      {"https://h.example/?it's", "https", "", "", "h.example", "", "/", "it%27s", "", "https://h.example/?it%27s"},
      {"https://h.example/#", "https", "", "", "h.example", "", "/", "", "", "https://h.example/#"},
      {"  https://h.exa\tmple/\n ", "https", "", "", "h.example", "", "/", "", "", "https://h.example/"},
      {"https://%4C%4f%43alhost/", "https", "", "", "localhost", "", "/", "", "", "https://localhost/"},
      {"https://0x7f.1/", "https", "", "", "127.0.0.1", "", "/", "", "", "https://127.0.0.1/"},
      {"https://2130706433/", "https", "", "", "127.0.0.1", "", "/", "", "", "https://127.0.0.1/"},
      {"http://[0:0:0:0:0:0:0:1]:8080/", "http", "", "", "[::1]", "8080", "/", "", "", "http://[::1]:8080/"},
      {"http://[::FFFF:1.2.3.4]/", "http", "", "", "[::ffff:102:304]", "", "/", "", "", "http://[::ffff:102:304]/"},
      {"corvane://localhost/index.html?x#y", "corvane", "", "", "localhost", "", "/index.html", "x", "y",
       "corvane://localhost/index.html?x#y"},
      {"corvane://LocalHost/", "corvane", "", "", "LocalHost", "", "/", "", "", "corvane://LocalHost/"},
      {"mailto:someone@example.com", "mailto", "", "", "", "", "someone@example.com", "", "",
       "mailto:someone@example.com"},
      {"file:///etc/hosts", "file", "", "", "", "", "/etc/hosts", "", "", "file:///etc/hosts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto url = parse_url(c.input);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->protocol, c.protocol);
    EXPECT_EQ(url->username, c.username);
    EXPECT_EQ(url->password, c.password);
    EXPECT_EQ(url->hostname, c.hostname);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->pathname, c.pathname);
    EXPECT_EQ(url->search, c.search);
    EXPECT_EQ(url->hash, c.hash);
    EXPECT_EQ(url->href, c.href);
  }
}

TEST(UrlParse, RefusesWhatIsNotAnAbsoluteUrl) {
  const char* inputs[] = {
      "",
      "   ",
      "/relative/path",
      "example.com/path",
      "1http://example.com/",
      "https://",
      "https://user@/",
      "https://h.example:65536/",
      "https://h.example:8a/",
      "https://:443/",
      "https://exa mple.com/",
      "https://exa<mple.com/",
      "https://ex%20ample.com/",
      "https://b\xC3\xA4r.example/",  // internationalised names are not supported
      "http://[::1/",
      "http://[1:2:3:4:5:6:7:8:9]/",
      "http://[::g]/",
      "http://256.0.0.1/",
      "http://1.2.3.4.5/",
  };
  for (const char* input : inputs) {
    EXPECT_FALSE(parse_url(input).has_value()) << input;
  }
}

TEST(UrlParse, RefusesOverlongInput) {
  const std::string path(kMaxUrlLength, 'a');
  EXPECT_FALSE(parse_url("https://h.example/" + path).has_value());
  EXPECT_TRUE(parse_url("https://h.example/" + path.substr(0, kMaxUrlLength - 100)).has_value());
}

struct MatchCase {
  const char* pattern;
  const char* url;
  bool expected;
};

void expect_matches(const UrlPattern& pattern, const MatchCase& c) {
  EXPECT_EQ(pattern.test(c.url), c.expected) << c.pattern << "  vs  " << c.url;
}

TEST(UrlPattern, MatchesTheStandardSemantics) {
  const MatchCase cases[] = {
      // Scheme.
      {"https://example.com/*", "https://example.com/a", true},
      {"https://example.com/*", "http://example.com/a", false},
      {"https://example.com/*", "wss://example.com/a", false},
      {"HTTPS://Example.COM/*", "https://example.com/a", true},
      {"https://example.com/*", "HTTPS://EXAMPLE.COM/a", true},
      {"http{s}?://example.com/*", "http://example.com/", true},
      {"http{s}?://example.com/*", "https://example.com/", true},
      {"http{s}?://example.com/*", "ftp://example.com/", false},
      {"*://example.com/*", "ftp://example.com/x", true},
      // Port: none written means the default port only.
      {"https://example.com/*", "https://example.com:443/a", true},
      {"https://example.com/*", "https://example.com:8443/a", false},
      {"https://example.com:443/*", "https://example.com/a", true},
      {"http://example.com:80/*", "http://example.com/a", true},
      {"https://example.com:8443/*", "https://example.com:8443/a", true},
      {"https://example.com:8443/*", "https://example.com/a", false},
      {"https://example.com:8443/*", "https://example.com:9443/a", false},
      {"https://example.com:*/*", "https://example.com:9443/a", true},
      {"https://example.com:*/*", "https://example.com/a", true},
      {"https://example.com::port(\\d+)/*", "https://example.com:8080/", true},
      // Host.
      {"https://*.example.com/*", "https://a.example.com/", true},
      {"https://*.example.com/*", "https://a.b.example.com/", true},
      {"https://*.example.com/*", "https://example.com/", false},
      {"https://*.example.com/*", "https://evilexample.com/", false},
      {"https://*.example.com/*", "https://a.example.com.evil/", false},
      {"https://:sub.example.com/*", "https://a.example.com/", true},
      {"https://:sub.example.com/*", "https://a.b.example.com/", false},
      {"https://{:sub.}?example.com/*", "https://example.com/", true},
      {"https://{:sub.}?example.com/*", "https://www.example.com/", true},
      {"https://127.0.0.1/*", "https://0x7f.0.0.1/", true},
      // Colons inside an IPv6 pattern are escaped: unescaped they would read as names.
      {"http://[\\:\\:1]:8080/*", "http://[0:0::1]:8080/a", true},
      {"http://[\\:\\:1]:8080/*", "http://[::2]:8080/a", false},
      {"http://[\\:\\:A]/*", "http://[::a]/", true},
      // User info: a wildcard unless written.
      {"https://example.com/*", "https://user:pw@example.com/x", true},
      {"https://alice@example.com/*", "https://alice@example.com/", true},
      {"https://alice@example.com/*", "https://bob@example.com/", false},
      {"https://alice@example.com/*", "https://example.com/", false},
      // ":secret" would be a named group: the password separator is written escaped.
      {"https://alice\\:secret@example.com/*", "https://alice:secret@example.com/", true},
      {"https://alice\\:secret@example.com/*", "https://alice:guess@example.com/", false},
      {"https://alice\\:secret@example.com/*", "https://alice@example.com/", false},
      // Path.
      {"https://example.com/api/:id", "https://example.com/api/42", true},
      {"https://example.com/api/:id", "https://example.com/api/42/x", false},
      {"https://example.com/api/:id", "https://example.com/api/", false},
      {"https://example.com/api/:id(\\d+)", "https://example.com/api/42", true},
      {"https://example.com/api/:id(\\d+)", "https://example.com/api/4a", false},
      {"https://example.com/api/(\\d+)", "https://example.com/api/7", true},
      {"https://example.com/files/*", "https://example.com/files/a/b/c", true},
      {"https://example.com/files/*", "https://example.com/files/", true},
      {"https://example.com/files/*", "https://example.com/files", false},
      {"https://example.com/files/*", "https://example.com/filesx", false},
      {"https://example.com/a/:b?", "https://example.com/a", true},
      {"https://example.com/a/:b?", "https://example.com/a/x", true},
      {"https://example.com/a/:b?", "https://example.com/a/", false},
      {"https://example.com/x/:rest+", "https://example.com/x/a/b", true},
      {"https://example.com/x/:rest+", "https://example.com/x", false},
      {"https://example.com/x/:rest*", "https://example.com/x", true},
      {"https://example.com/x/:rest*", "https://example.com/x/a/b", true},
      {"https://example.com/{foo}?bar", "https://example.com/bar", true},
      {"https://example.com/{foo}?bar", "https://example.com/foobar", true},
      {"https://example.com/{foo}?bar", "https://example.com/fobar", false},
      {"https://example.com/a/b", "https://example.com/a/x/../b", true},
      {"https://example.com/a/b", "https://example.com/A/b", false},
      {"https://example.com/a b", "https://example.com/a%20b", true},
      {"https://example.com/a b", "https://example.com/a b", true},
      {"https://example.com/a\\*", "https://example.com/a*", true},
      {"https://example.com/a\\*", "https://example.com/ab", false},
      {"https://example.com/index.html", "https://example.com/indexXhtml", false},
      // Search.
      {"https://example.com/p?q=:v", "https://example.com/p?q=1", true},
      {"https://example.com/p?q=:v", "https://example.com/p?q=1&x", true},
      {"https://example.com/p?q=:v", "https://example.com/p?r=1", false},
      {"https://example.com/p?q=:v", "https://example.com/p", false},
      {"https://example.com/p", "https://example.com/p?anything=at&all", true},
      {"https://example.com/p?", "https://example.com/p", true},
      {"https://example.com/p?", "https://example.com/p?x=1", false},
      // Hash.
      {"https://example.com/p#top", "https://example.com/p#top", true},
      {"https://example.com/p#top", "https://example.com/p#bottom", false},
      {"https://example.com/p#top", "https://example.com/p", false},
      {"https://example.com/p", "https://example.com/p#x", true},
      {"https://example.com/p?*#", "https://example.com/p?a#x", false},
      // Non-special schemes.
      {"corvane://localhost/*", "corvane://localhost/index.html", true},
      {"corvane://localhost/*", "corvane://localhost.evil/index.html", false},
      {"corvane://localhost/*", "corvane://LOCALHOST/index.html", false},
      // Input that is not a URL never matches.
      {"https://example.com/*", "not a url", false},
      {"https://example.com/*", "", false},
      {"https://example.com/*", "https://", false},
      {"https://example.com/*", "//example.com/a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    expect_matches(UrlPattern::compile(c.pattern), c);
  }
}

TEST(UrlPattern, OpaquePathPatterns) {
  const MatchCase cases[] = {
      {"mailto:*@example.com", "mailto:someone@example.com", true},
      {"mailto:*@example.com", "mailto:someone@example.org", false},
      {"mailto:*@example.com", "https://someone@example.com/", false},
      {"mailto\\:*", "mailto:anyone", true},  // an escaped ":" still ends the protocol
      {"tel:\\+(\\d+)", "tel:+123", true},
      {"tel:\\+(\\d+)", "tel:+12a", false},
  };
  for (const auto& c : cases) expect_matches(UrlPattern::compile(c.pattern), c);
}

TEST(UrlPattern, InvalidPatternsAreErrors) {
  const char* patterns[] = {
      "",                                   // relative: no protocol
      "/relative/*",                        // relative
      "?q=1",                               // relative
      "https://example.com/{a",             // unclosed group
      "https://example.com/a}",             // stray close
      "https://example.com/{a{b}}",         // nested group
      "https://example.com/(a",             // unclosed regexp group
      "https://example.com/()",             // empty regexp group
      "https://example.com/(?:a)",          // regexp group starting with "?"
      "https://example.com/(a(b))",         // capturing group inside a regexp group
      "https://example.com/([a)",           // invalid regular expression
      "https://example.com/(a{2,1})",       // invalid regular expression
      "https://example.com/((?<=a)b)",      // lookbehind is not supported by the engine
      "https://example.com/(\\1)",          // back-reference
      "https://example.com/(caf\xC3\xA9)",  // non-ASCII inside a regexp group
      "https://example.com/:",              // ":" without a name
      "https://example.com/:1abc",          // name starting with a digit
      "https://example.com/:a/:a",          // duplicate name
      "https://example.com/a/+",            // modifier without a group
      "https://example.com/\\",             // trailing backslash
      "https://exa mple.com/*",             // forbidden host character
      "https://exa%mple.com/*",             // forbidden host character
      "https://ex\xC3\xA4mple.com/*",       // internationalised name
      "https://example.com:99999/*",        // port out of range
      "https://example.com:8a/*",           // port that is not a number
      "http://[\\:\\:g]/*",                 // IPv6 with a non-hex character
      "http://[::1]/*",                     // unescaped "::" in a pattern is a bad name
      "1http://example.com/*",              // invalid scheme
      "ht~tp://example.com/*",              // invalid scheme
  };
  for (const char* pattern : patterns) {
    EXPECT_THROW(UrlPattern::compile(pattern), UrlPatternError) << pattern;
    EXPECT_THROW(compile_scope_pattern(pattern), UrlPatternError) << pattern;
  }
}

struct RegexpCase {
  const char* group;  // the text of one regexp group, "(" and ")" left out
  bool valid;
};

// A regexp group is read as a browser reads a URL pattern's (ECMAScript with the "v" flag;
// every "valid" and "invalid" below except the last rows is what Chromium's URLPattern
// answers). What the matcher cannot read the same way is refused too, last rows.
TEST(UrlPattern, RegexpGroupsFollowTheUnicodeSetsGrammar) {
  const std::vector<RegexpCase> cases = {
      {"[a-z]+", true},
      {"\\d{2,4}", true},
      {"a{3}", true},
      {"a{3,}?", true},
      {"[^\\/]", true},
      {"[\\-a]", true},
      {"[\\d_]", true},
      {"\\x41\\u0042", true},
      {"\\cJ", true},
      {"\\0", true},
      {"a|b|", true},
      {"b(?:ab)*c", true},
      {"b(?=a)a", true},
      {"[\\b]", true},
      {"\\.\\*\\/", true},
      {"[\\&\\!]", true},
      // Refused by the grammar.
      {"[a-]", false},
      {"[-a]", false},
      {"[!--]", false},
      {"[a[b]", false},
      {"[(]", false},
      {"[a|b]", false},
      {"[!!]", false},
      {"a{", false},
      {"{", false},
      {"a{2", false},
      {"a{,2}", false},
      {"}", false},
      {"]", false},
      {"a{2,1}", false},
      {"\\a", false},
      {"\\-", false},
      {"\\e", false},
      {"\\c1", false},
      {"\\x4", false},
      {"\\u12", false},
      {"\\k<a>", false},
      {"\\01", false},
      {"[\\B]", false},
      {"[z-a]", false},
      {"[\\d-z]", false},
      {"[a-\\w]", false},
      {"*a", false},
      {"a**", false},
      {"b(?=a)*", false},
      {"^*", false},
      {"\\b+", false},
      {"[a", false},
      {"\\2", false},
      // Valid for a browser, but this matcher would read them otherwise or not at all.
      {"[[a-z]--a]", false},
      {"[\\d&&[0-1]]", false},
      {"[a&&b]", false},
      {"[[a]]", false},
      {"\\u{41}", false},
      {"\\p{L}", false},
      {"b(?<=a)b", false},
      {"b(?<n>a)", false},
      {"b(?i:a)", false},
  };
  for (const auto& c : cases) {
    const std::string pattern = std::string("https://example.com/(") + c.group + ")";
    if (c.valid) {
      EXPECT_NO_THROW(UrlPattern::compile(pattern)) << c.group;
    } else {
      EXPECT_THROW(UrlPattern::compile(pattern), UrlPatternError) << c.group;
    }
  }
  // What a valid group means is kept: a class escape, a range, a bounded repeat.
  const auto digits = UrlPattern::compile("https://example.com/(\\d{2,3})-([a-c]+)");
  EXPECT_TRUE(digits.test("https://example.com/12-abc"));
  EXPECT_FALSE(digits.test("https://example.com/1-abc"));
  EXPECT_FALSE(digits.test("https://example.com/123-abd"));
}

TEST(UrlPattern, HostileUrlsNeitherHangNorCrash) {
  // A backtracking engine would never finish this one; the matcher must answer.
  const auto nested = UrlPattern::compile("https://example.com/((?:a+)+b)");
  EXPECT_FALSE(nested.test("https://example.com/" + std::string(5000, 'a')));
  EXPECT_TRUE(nested.test("https://example.com/" + std::string(5000, 'a') + "b"));

  // A recursive engine would exhaust the stack on a long wildcard match.
  const auto wildcard = UrlPattern::compile("https://example.com/*");
  const std::string long_path(kMaxUrlLength - 100, 'x');
  EXPECT_TRUE(wildcard.test("https://example.com/" + long_path));
  EXPECT_TRUE(wildcard.test("https://example.com/?" + long_path));
  EXPECT_FALSE(wildcard.test("https://example.com/" + long_path + long_path));  // over the length cap

  const auto segments = UrlPattern::compile("https://*.example.com/:a/:b*");
  std::string many_segments;
  for (int i = 0; i < 5000; ++i) many_segments += "/b";
  EXPECT_TRUE(segments.test("https://" + std::string(20000, 'h') + ".example.com/a" + many_segments));
  EXPECT_FALSE(segments.test("https://" + std::string(20000, 'h') + ".example.org/x"));
}

TEST(ScopePattern, CompletesEmptySearchHashAndPath) {
  struct Case {
    const char* pattern;
    const char* url;
    bool standard;  // UrlPattern::compile
    bool scope;     // compile_scope_pattern
  };
  const Case cases[] = {
      {"https://h.example/", "https://h.example/", true, true},
      {"https://h.example/", "https://h.example/any/path", false, true},
      {"https://h.example/", "https://h.example/any?query=1#frag", false, true},
      {"https://h.example", "https://h.example/any/path?x", true, true},
      {"https://h.example/p?", "https://h.example/p?x=1", false, true},
      {"https://h.example/p#", "https://h.example/p#frag", false, true},
      {"https://h.example/p?#", "https://h.example/p?x#frag", false, true},
      {"https://h.example/p", "https://h.example/p?x#y", true, true},
      // A written search, hash or path stays as written.
      {"https://h.example/p?x=1", "https://h.example/p?y=2", false, false},
      {"https://h.example/p#a", "https://h.example/p#b", false, false},
      {"https://h.example/p", "https://h.example/q", false, false},
      {"https://h.example/p/*", "https://h.example/p", false, false},
      // Completions never widen the scheme, host or port.
      {"https://h.example/", "http://h.example/", false, false},
      {"https://h.example/", "https://h.example:444/", false, false},
      {"https://h.example/", "https://g.example/", false, false},
      {"https://h.example:9441/*", "https://h.example:9441/api/getcurrent?recordId=x", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + "  vs  " + c.url);
    EXPECT_EQ(UrlPattern::compile(c.pattern).test(c.url), c.standard);
    EXPECT_EQ(compile_scope_pattern(c.pattern).test(c.url), c.scope);
  }
}

}  // namespace
}  // namespace corvane
