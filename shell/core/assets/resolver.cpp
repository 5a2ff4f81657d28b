/*
 * Turns a request address into a lookup in the asset table and a complete response. The address is
 * first reduced to a decoded path, which is tried as a file, as a page without its extension and
 * as a folder, with the index page as the last resort. The content type is judged from the
 * requested path and the bytes found, not from the key that matched.
 */
#include "core/assets/resolver.hpp"

#include <array>

#include "core/assets/content_type.hpp"
#include "core/assets/text_codec.hpp"

namespace corvane {
namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string collapse_leading_double_slash(std::string key) {
  if (key.starts_with("//")) key.erase(0, 1);
  return key;
}

}  // namespace

std::string_view SchemeResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return {};
}

std::string requested_asset_path(std::string_view address, std::string_view page_origin) {
  const auto cut = address.find_first_of("?#");
  if (cut != std::string_view::npos) address = address.substr(0, cut);
  // An address outside the page origin leaves an empty path and so asks for index.html.
  std::string_view path = address.starts_with(page_origin) ? address.substr(page_origin.size()) : std::string_view{};
  if (path.ends_with('/')) path.remove_suffix(1);
  // Decoding comes after the query is cut, so an encoded "%3F" stays part of the name. Decoded
  // bytes may not be UTF-8, hence the repair.
  std::string decoded = utf8_sanitize(percent_decode(path));
  if (decoded.empty()) return "index.html";
  if (decoded.front() == '/') decoded.erase(0, 1);
  return decoded;
}

SchemeResponse resolve_request(std::string_view address, std::string_view page_origin, const AssetTable& table) {
  const std::string path = requested_asset_path(address, page_origin);
  // Order decides: "docs" tries "/docs", "/docs.html", "/docs/index.html", then "/index.html". A
  // path that still starts with "/" would give "//", which the helper shortens.
  const std::array<std::string, 4> candidates = {
      collapse_leading_double_slash("/" + path),
      collapse_leading_double_slash("/" + path + ".html"),
      collapse_leading_double_slash("/" + path + "/index.html"),
      std::string("/index.html"),
  };

  SchemeResponse response;
  response.headers.emplace_back("Access-Control-Allow-Origin", std::string(page_origin));
  for (const auto& key : candidates) {
    auto bytes = table.load(key);
    if (!bytes) continue;
    if (ends_with(key, ".html")) *bytes = utf8_sanitize(*bytes);
    response.status = 200;
    response.headers.emplace_back("Content-Type", std::string(content_type_for(path, *bytes)));
    response.body = std::move(*bytes);
    return response;
  }
  // Reached only when the table lacks even "/index.html".
  response.status = 500;
  response.headers.emplace_back("Content-Type", "text/plain");
  response.body = "asset not found: " + path;
  return response;
}

}  // namespace corvane
