#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/assets/assets.hpp"
#include "core/assets/brotli_codec.hpp"
#include "core/assets/resolver.hpp"

namespace corvane {
namespace {

constexpr std::string_view kOrigin = "corvane://localhost";

const std::string kIndex = "<!DOCTYPE html><html><body>index</body></html>";
const std::string kInspector = "  <!doctype HTML>\n<title>inspector</title>";
const std::string kMainJs = "'use strict';\nconsole.log('main');\n";
const std::string kCss = "body { color: red; }";
const std::string kSvg = "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\"/>";
const std::string kWasm = std::string("\0asm\x01\0\0\0", 8);
const std::string kPng = std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16);
const std::string kDsStore = std::string("\0\0\0\1Bud1\0\0", 10);

// A small asset table made the way the build step makes it, plus one damaged stream.
class ResolverTable : public ::testing::Test {
 protected:
  void SetUp() override {
    add("/index.html", kIndex);
    add("/inspector.html", kInspector);
    add("/js/main.js", kMainJs);
    add("/css/style.css", kCss);
    add("/icons/icon-48.svg", kSvg);
    add("/js/argon2.wasm", kWasm);
    add("/icons/icon-48.png", kPng);
    add("/.DS_Store", kDsStore);
    add("/docs/index.html", "<p>docs</p>");
    std::string damaged = brotli_compress("/* damaged */ var x = 1;");
    damaged.resize(damaged.size() / 2);
    streams_["/js/damaged.js"] = damaged;
    for (const auto& [key, stream] : streams_) {
      entries_.push_back({key, reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size()});
    }
  }
  void add(const std::string& key, const std::string& bytes) { streams_[key] = brotli_compress(bytes); }
  AssetTable table() const { return AssetTable(entries_); }

  std::map<std::string, std::string> streams_;  // sorted by key, as in the real table
  std::vector<AssetEntry> entries_;
};

struct ResolveCase {
  std::string address;
  std::string expected_body;
  std::string expected_type;
};

TEST_F(ResolverTable, ResolvesAddressesToAssetsAndContentTypes) {
  const std::vector<ResolveCase> cases = {
      {"corvane://localhost/", kIndex, "text/html"},
      {"corvane://localhost", kIndex, "text/html"},
      {"corvane://localhost/index.html", kIndex, "text/html"},
      {"corvane://localhost/js/main.js?v=1#top", kMainJs, "text/javascript"},
      {"corvane://localhost/js/main.js#frag?notquery", kMainJs, "text/javascript"},
      {"corvane://localhost/js%2Fmain.js", kMainJs, "text/javascript"},
      {"corvane://localhost/JS/MAIN.JS", kIndex, "text/html"},
      {"corvane://localhost/css/missing.css", kIndex, "text/html"},
      {"corvane://localhost/css/style.css", kCss, "text/css"},
      {"corvane://localhost/inspector", kInspector, "text/html"},
      {"corvane://localhost/inspector/", kInspector, "text/html"},
      {"corvane://localhost/docs", "<p>docs</p>", "text/html"},
      {"corvane://localhost/js/", kIndex, "text/html"},
      {"corvane://localhost/icons/icon-48.svg", kSvg, "image/svg+xml"},
      {"corvane://localhost/js/argon2.wasm", kWasm, "application/wasm"},
      {"corvane://localhost/icons/icon-48.png", kPng, "image/png"},
      {"corvane://localhost/.DS_Store", kDsStore, "text/html"},
      {"corvane://localhost//js/main.js", kMainJs, "text/javascript"},
      {"corvane://otherhost/js/main.js", kIndex, "text/html"},
      {"https://localhost/js/main.js", kIndex, "text/html"},
      {"corvane://localhost/js/damaged.js", kIndex, "text/html"},
      {"corvane://localhost/%E2%28%A1", kIndex, "text/html"},
      {"corvane://localhost/%", kIndex, "text/html"},
  };
  const AssetTable assets = table();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const SchemeResponse response = resolve_request(c.address, kOrigin, assets);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, c.expected_body);
    EXPECT_EQ(response.header("Content-Type"), c.expected_type);
    EXPECT_EQ(response.header("Access-Control-Allow-Origin"), kOrigin);
    EXPECT_EQ(response.header("Content-Security-Policy"), "");
    EXPECT_EQ(response.header("Cache-Control"), "");
    EXPECT_EQ(response.headers.size(), 2u);
  }
}

TEST(RequestedPath, DecodesAndNormalises) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"corvane://localhost/", "index.html"},
      {"corvane://localhost", "index.html"},
      {"corvane://localhost/a%20b/c", "a b/c"},
      {"corvane://localhost/caf%C3%A9", "caf\xC3\xA9"},
      {"corvane://localhost/bad%FFbyte",
       "bad\xEF\xBF\xBD"
       "byte"},
      {"corvane://localhost/%zz", "%zz"},
      {"corvane://localhost/dir//", "dir/"},
      {"elsewhere://localhost/js/main.js", "index.html"},
  };
  for (const auto& [address, expected] : cases) {
    EXPECT_EQ(requested_asset_path(address, kOrigin), expected) << address;
  }
}

TEST_F(ResolverTable, TableWithoutIndexAnswers500) {
  std::vector<AssetEntry> without_index;
  for (const auto& entry : entries_) {
    if (entry.key != "/index.html") without_index.push_back(entry);
  }
  const AssetTable assets(without_index);
  const SchemeResponse response = resolve_request("corvane://localhost/nothing/here.css?x", kOrigin, assets);
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, "asset not found: nothing/here.css");
  EXPECT_EQ(response.header("Content-Type"), "text/plain");
  EXPECT_EQ(response.header("Access-Control-Allow-Origin"), kOrigin);
  // An existing asset is still served.
  EXPECT_EQ(resolve_request("corvane://localhost/css/style.css", kOrigin, assets).body, kCss);
}

TEST(HtmlServedAsText, InvalidUtf8IsReplaced) {
  const std::string stream = brotli_compress("<html>\xC3(</html>");
  const std::vector<AssetEntry> entries = {
      {"/index.html", reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size()}};
  const SchemeResponse response = resolve_request("corvane://localhost/", kOrigin, AssetTable(entries));
  EXPECT_EQ(response.body, "<html>\xEF\xBF\xBD(</html>");
}

}  // namespace
}  // namespace corvane
