// Request addresses of the private scheme, from the web view, against the real asset
// table: every address must get exactly one asset of the table with a sound content type.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/assets/assets.hpp"
#include "core/assets/brotli_codec.hpp"
#include "core/assets/content_type.hpp"
#include "core/assets/resolver.hpp"
#include "core/assets/text_codec.hpp"
#include "core/context/generated.hpp"
#include "fuzz_check.hpp"
#include "utf8_check.hpp"

namespace {

using namespace corvane;

constexpr std::string_view kPageOrigin = "corvane://localhost";

// The real table's keys, each holding a small stream that starts like the real asset
// (so its file signature is the same) and ends with its key (so every asset is told
// apart). Decoding the real 45 KB scripts would make each run a hundred times slower
// without reaching any other branch of the resolver.
struct FuzzTable {
  std::map<std::string, std::string, std::less<>> streams;
  std::map<std::string, std::string, std::less<>> served;  // as served: HTML read as UTF-8 text
  std::vector<AssetEntry> entries;
};

const FuzzTable& fuzz_table() {
  static const FuzzTable table = [] {
    FuzzTable out;
    const AssetTable real(generated::asset_entries());
    for (const AssetEntry& entry : real.entries()) {
      const auto bytes = real.load(entry.key);
      if (!bytes) continue;
      std::string small = bytes->substr(0, 64) + std::string(entry.key);
      out.streams.emplace(std::string(entry.key), brotli_compress(small, 1));
      if (entry.key.ends_with(".html")) small = utf8_sanitize(small);
      out.served.emplace(std::string(entry.key), std::move(small));
    }
    for (const auto& [key, stream] : out.streams) {
      out.entries.push_back({key, reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size()});
    }
    return out;
  }();
  return table;
}

const std::map<std::string, std::string, std::less<>>& served_assets() { return fuzz_table().served; }

bool is_known_content_type(std::string_view type) {
  static constexpr std::string_view kTypes[] = {"text/css",
                                                "text/html",
                                                "text/javascript",
                                                "application/json",
                                                "image/svg+xml",
                                                "text/plain",
                                                "image/vnd.microsoft.icon",
                                                "application/wasm",
                                                "image/png",
                                                "image/jpeg",
                                                "image/gif",
                                                "application/pdf",
                                                "application/zip",
                                                "application/gzip",
                                                "font/woff",
                                                "font/woff2",
                                                "image/webp"};
  for (const auto known : kTypes) {
    if (type == known) return true;
  }
  return false;
}

void check_text_codecs(std::string_view input) {
  const std::string sanitized = utf8_sanitize(input);
  FUZZ_CHECK(fuzz::is_strict_utf8(sanitized), "utf8_sanitize gave invalid UTF-8");
  FUZZ_CHECK(utf8_sanitize(sanitized) == sanitized, "utf8_sanitize is not idempotent");
  if (fuzz::is_strict_utf8(input)) FUZZ_CHECK(sanitized == input, "utf8_sanitize changed valid UTF-8");
  const std::string decoded = percent_decode(input);
  FUZZ_CHECK(decoded.size() <= input.size(), "percent_decode grew its input");
  if (input.find('%') == std::string_view::npos) FUZZ_CHECK(decoded == input, "percent_decode changed plain text");
}

void check_resolution(std::string_view address) {
  const AssetTable table(fuzz_table().entries);
  FUZZ_CHECK(table.contains("/index.html"), "the real table has no /index.html");
  const std::string path = requested_asset_path(address, kPageOrigin);
  FUZZ_CHECK(fuzz::is_strict_utf8(path), "requested path is not UTF-8");

  const SchemeResponse response = resolve_request(address, kPageOrigin, table);
  FUZZ_CHECK(response.status == 200, "a table holding /index.html answered with an error");
  FUZZ_CHECK(response.header("Access-Control-Allow-Origin") == kPageOrigin, "missing page origin header");
  FUZZ_CHECK(response.header("Content-Security-Policy").empty(), "a policy header was added");
  const std::string_view type = response.header("Content-Type");
  FUZZ_CHECK(is_known_content_type(type), "unknown content type");
  FUZZ_CHECK(type == content_type_for(path, response.body), "content type not derived from path and body");
  if (path.ends_with(".svg")) FUZZ_CHECK(type == "image/svg+xml", "an .svg path not served as SVG");

  bool served_an_asset = false;
  for (const auto& [key, bytes] : served_assets()) {
    if (bytes == response.body) served_an_asset = true;
  }
  FUZZ_CHECK(served_an_asset, "the body is not an asset of the table");

  // The first candidate wins when it exists.
  const std::string first_candidate = path.starts_with('/') ? path : "/" + path;
  const auto exact = served_assets().find(first_candidate);
  if (exact != served_assets().end()) FUZZ_CHECK(response.body == exact->second, "an existing key was not served");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_text_codecs(input);
  check_resolution(input);
  // The same bytes as a path on the page origin, the usual shape of a request.
  check_resolution(std::string(kPageOrigin) + "/" + std::string(input));
  return 0;
}
