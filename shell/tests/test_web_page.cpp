// The web client build: references rewritten to hashed names below /app/, and the directory the
// build made from this checkout's page.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "core/context/generated.hpp"
#include "core/settings/settings.hpp"
#include "tools/web_page.hpp"

namespace fs = std::filesystem;

namespace corvane::web {
namespace {

// Returns an empty string for a file that cannot be opened instead of throwing, which is why the
// built-client test asserts that its HTML is not empty before scanning it.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Keys are page paths with a leading slash; values are the names below /app/, without one. The
// hashes are made up: rewriting only looks names up and never compares them with any content.
const std::map<std::string, std::string> kServed = {
    {"/index.html", "index.html"},
    {"/inspector.html", "inspector.html"},
    {"/js/main.js", "js/main.0123456789abcdef.js"},
    {"/css/style.css", "css/style.fedcba9876543210.css"},
};

TEST(WebPage, RewritesReferencesIntoThePageAndLeavesOthers) {
  struct Case {
    const char* html;
    const char* key;
    const char* expected;
  };
  // The key is the page holding the HTML, and relative references resolve against its directory.
  // In /js/page.html, "../js/main.js" joins to "/js/../js/main.js" and normalises to
  // "/js/main.js"; the page itself need not be in kServed. The data-src and plain-text cases stay
  // as they are because no whitespace precedes their "src=".
  const Case cases[] = {
      {R"(<script src="js/main.js"></script>)", "/index.html",
       R"(<script src="/app/js/main.0123456789abcdef.js"></script>)"},
      {R"(<script src="/js/main.js"></script>)", "/inspector.html",
       R"(<script src="/app/js/main.0123456789abcdef.js"></script>)"},
      {R"(<link href='css/style.css?v=1#x' rel="stylesheet">)", "/index.html",
       R"(<link href='/app/css/style.fedcba9876543210.css?v=1#x' rel="stylesheet">)"},
      {R"(<a href="./js/../inspector.html" target="_blank">)", "/index.html",
       R"(<a href="/app/inspector.html" target="_blank">)"},
      {R"(<a href="../js/main.js">)", "/js/page.html", R"(<a href="/app/js/main.0123456789abcdef.js">)"},
      {R"(<a href="https://example.org/js/main.js">)", "/index.html", R"(<a href="https://example.org/js/main.js">)"},
      {R"(<a href="//cdn.example/x.js"> <img src="data:image/png;base64,AA=="> <a href="#top">)", "/index.html",
       R"(<a href="//cdn.example/x.js"> <img src="data:image/png;base64,AA=="> <a href="#top">)"},
      {R"(<div data-src="js/nothing.js" data-href="x">)", "/index.html",
       R"(<div data-src="js/nothing.js" data-href="x">)"},
      {"<p>src=\"js/main.js\" in text</p>", "/index.html", "<p>src=\"js/main.js\" in text</p>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rewrite_references(c.html, c.key, kServed, kBasePath), c.expected) << c.html;
  }
}

TEST(WebPage, RefusesReferencesToFilesThePageLacks) {
  // In order: a misspelt name, a path that climbs above the root, a name differing only in case,
  // and a value whose closing quote is missing.
  for (const char* html : {R"(<script src="js/mian.js">)", R"(<img src="../../etc/passwd">)",
                           R"(<a href="/JS/main.js">)", R"(<a href="js/main.js)"}) {
    EXPECT_THROW(rewrite_references(html, "/index.html", kServed, kBasePath), WebPageError) << html;
  }
}

TEST(WebPage, HashedNamesCarryTheStartOfTheContentsSha256) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  const std::string content = "body{}";
  SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), digest.data());
  // Sixteen hex digits from the first eight digest bytes, plus the terminating null. Each snprintf
  // call writes two digits and a null, and the next call overwrites that null.
  char first_bytes[17];
  for (int i = 0; i < 8; ++i) std::snprintf(first_bytes + 2 * i, 3, "%02x", digest[static_cast<std::size_t>(i)]);
  const std::string hex(first_bytes, 16);
  EXPECT_EQ(hashed_name("css/style.css", content), "css/style." + hex + ".css");
  // Without an extension the hash goes at the end. In "a.b/file" the dot belongs to the directory,
  // so it does not count as one.
  EXPECT_EQ(hashed_name("LICENSE", content), "LICENSE." + hex);
  EXPECT_EQ(hashed_name("a.b/file", content), "a.b/file." + hex);
  EXPECT_NE(hashed_name("css/style.css", content + " "), hashed_name("css/style.css", content));
}

// The directory this build made: every reference of its pages names a file there, under a name
// that carries its hash, and the main page and the server carry the web policy.
TEST(WebPage, TheBuiltWebClientRefersOnlyToItsOwnHashedFiles) {
  const fs::path dir = CORVANE_WEB_CLIENT_DIR;
  const auto settings = parse_settings(generated::settings_json());
  // The leading whitespace keeps data-src out, and the group stops at a quote, "?" or "#", so it
  // captures just the file's path.
  const std::regex reference(R"re(\s(?:src|href)="(/app/[^"?#]*))re");
  int references = 0;
  for (const char* page : {"index.html", "inspector.html"}) {
    const auto html = read_file(dir / page);
    ASSERT_FALSE(html.empty()) << page;
    for (std::sregex_iterator it(html.begin(), html.end(), reference), end; it != end; ++it) {
      const std::string served = (*it)[1].str().substr(kBasePath.size());
      ++references;
      ASSERT_TRUE(fs::is_regular_file(dir / served)) << page << " refers to " << served;
      // HTML pages are served under their own names, so there is no hash to check.
      if (served.ends_with(".html")) continue;
      const auto content = read_file(dir / served);
      // Takes the hash out again: "js/main.0123456789abcdef.js" becomes "js/main.js", and
      // "LICENSE.0123456789abcdef" becomes "LICENSE" because the optional extension group is then
      // empty.
      const auto original = std::regex_replace(served, std::regex(R"(\.[0-9a-f]{16}(\.[^./]+)?$)"), "$1");
      EXPECT_EQ(served, hashed_name(original, content));
      // Files other than HTML must be byte for byte those of the processed page, in the hashed
      // copy and in the plainly named one.
      EXPECT_EQ(content, read_file(fs::path(CORVANE_PAGE_DIR) / original)) << served;
      EXPECT_EQ(read_file(dir / original), content) << original << " under its own name";
    }
  }
  // The exact count also proves that the pattern matched at all, since the loop passes when it
  // finds nothing. It has to change whenever a page gains or loses a reference.
  EXPECT_EQ(references, 19)
      << "argon2.js, style.css, the logo twice, the thirteen page scripts and the inspector link; inspector.js";
  const auto index = read_file(dir / "index.html");
  EXPECT_NE(index.find("content=\"" + settings.web_content_security_policy() + "\""), std::string::npos);
  EXPECT_EQ(index.find("'unsafe-eval'"), std::string::npos);
  EXPECT_EQ(read_file(dir / kPolicyFile), settings.web_content_security_policy_header() + "\n");
  // The Argon2 loader fetches its SIMD module beside it, by name.
  EXPECT_EQ(read_file(dir / "js" / "argon2.wasm"), read_file(fs::path(CORVANE_PAGE_DIR) / "js" / "argon2.wasm"));
}

}  // namespace
}  // namespace corvane::web
