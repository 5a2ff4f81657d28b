/*
 * Reads a directory of web files into memory once and answers GET and HEAD requests from that
 * copy, so later changes on disk don't show until load runs again. load works out each file's
 * type, entity tag and whether its name fits its content; answer only looks these up. A path must
 * pass serves before it goes to answer, which cuts the prefix off without checking it. Refusals
 * carry the same policy and common headers as files do.
 */
#include "web_client.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>

#include <boost/beast/http/field.hpp>

#include "entity_tag.hpp"
#include "request_parsing.hpp"
#include "token_registry.hpp"

namespace corvane::node {
namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;

struct TypeByExtension {
  std::string_view extension;
  std::string_view type;
};

constexpr std::array<TypeByExtension, 15> kContentTypes{{
    {"html", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"wasm", "application/wasm"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"ico", "image/vnd.microsoft.icon"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"woff2", "font/woff2"},
    {"txt", "text/plain; charset=utf-8"},
}};

bool is_hidden(const fs::path& relative) {
  // Each part of the path is tested, so a hidden directory hides everything below it. The path
  // must be relative, or a dot name above the served directory would hide all its files.
  return std::any_of(relative.begin(), relative.end(),
                     [](const fs::path& part) { return part.string().starts_with('.'); });
}

// Lower case only, as to_hex writes it. An empty text would pass, so the caller checks the length
// first.
bool is_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// "name.<16 hex digits>.ext" whose digits begin the SHA-256 of the content.
bool name_carries_content_hash(const fs::path& relative, std::string_view content) {
  // For 'app.0123456789abcdef.js' the stem has 20 characters and its last dot is at 3, so 20 - 3 -
  // 1 = 16 digits follow.
  const auto stem = relative.stem().string();
  const auto dot = stem.rfind('.');
  if (dot == std::string::npos || stem.size() - dot - 1 != kContentHashDigits) return false;
  const std::string_view digits = std::string_view(stem).substr(dot + 1);
  // The digits are compared with the real hash and not just checked for their form: a file changed
  // under its old name must not be marked immutable, or browsers could go on using the old copy.
  return is_hex(digits) && to_hex(sha256(content)).starts_with(digits);
}

Result<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in || in.bad()) return unexpected("cannot read " + path.string());
  return text.str();
}

Result<std::string> read_policy(const fs::path& directory) {
  const auto path = directory / kWebClientPolicyFile;
  auto text = read_whole(path);
  if (!text) return unexpected(text.error() + " (the page's build writes it beside index.html)");
  std::string policy = text.value();
  while (!policy.empty() && (policy.back() == '\n' || policy.back() == '\r')) policy.pop_back();
  // The text becomes a header value, so a line break left inside it is refused; only those at the
  // end were removed above.
  const bool printable = std::all_of(policy.begin(), policy.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
  if (policy.empty() || !printable || policy.size() > kMaxPolicyLength) {
    return unexpected(path.string() + " must hold one line of printable ASCII of at most " +
                      std::to_string(kMaxPolicyLength) + " characters");
  }
  return policy;
}

bool none_match_fails(const Request& request, const std::string& tag) {
  const auto field = request[http::field::if_none_match];
  if (field.empty()) return false;
  const auto condition = parse_if_none_match({field.data(), field.size()});
  // A field that doesn't parse counts as absent, so the full file is sent.
  return condition && condition.value().matches_weakly(tag, true);
}

void set_common_headers(Response& response, const std::string& policy) {
  response.set(http::field::server, "corvane-node");
  response.set("Content-Security-Policy", policy);
  response.set("X-Content-Type-Options", "nosniff");
  response.set("X-Frame-Options", "DENY");
  response.set("Referrer-Policy", "no-referrer");
  response.set("Cross-Origin-Opener-Policy", "same-origin");
  response.set("Cross-Origin-Resource-Policy", "same-origin");
}

Response plain_answer(const Request& request, http::status status, std::string_view text, const std::string& policy,
                      bool keep_alive) {
  Response response{status, request.version()};
  set_common_headers(response, policy);
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.set(http::field::cache_control, "no-store");
  if (request.method() != http::verb::head) response.body() = std::string(text) + "\n";
  response.keep_alive(keep_alive);
  response.prepare_payload();
  // For HEAD, prepare_payload sees an empty body, so the length a GET would have is set after it:
  // 'no such file' has 12 characters, and the line end makes 13.
  if (request.method() == http::verb::head) response.content_length(text.size() + 1);
  return response;
}

}  // namespace

std::string_view web_content_type(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  // Only the last dot counts. A name without one gives an empty extension, which no entry has. The
  // match is exact, so 'PNG' gets the fallback type.
  const auto extension = dot == std::string_view::npos ? std::string_view{} : file_name.substr(dot + 1);
  for (const auto& entry : kContentTypes) {
    if (entry.extension == extension) return entry.type;
  }
  return "application/octet-stream";
}

Result<WebClient> WebClient::load(const fs::path& directory) {
  WebClient client;
  auto policy = read_policy(directory);
  if (!policy) return unexpected(policy.error());
  client.policy_ = std::move(policy).value();

  std::size_t total_bytes = 0;
  std::error_code error;
  // A failed step ends the loop instead of throwing, and the error is looked at after it, so a
  // walk cut short never passes for a whole one.
  for (fs::recursive_directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    const auto relative = it->path().lexically_relative(directory);
    if (is_hidden(relative)) {
      // Saves walking through a directory whose files would all be skipped as hidden.
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    // Tested before the file is added, so exactly kMaxWebClientFiles files are allowed.
    if (client.files_.size() == kMaxWebClientFiles) {
      return unexpected(directory.string() + " holds more than " + std::to_string(kMaxWebClientFiles) + " files");
    }
    auto body = read_whole(it->path());
    if (!body) return unexpected(body.error());
    total_bytes += body.value().size();
    if (total_bytes > kMaxWebClientBytes) {
      return unexpected(directory.string() + " holds more than " + std::to_string(kMaxWebClientBytes) + " bytes");
    }
    StaticFile file;
    file.content_type = std::string(web_content_type(relative.filename().string()));
    file.entity_tag = entity_tag_of(body.value());
    file.immutable = name_carries_content_hash(relative, body.value());
    // Moved last, since the tag and the hash above are made from the body.
    file.body = std::move(body).value();
    // Keys have '/' between their parts and none in front, as answer looks them up:
    // 'assets/app.js'.
    client.files_.emplace(relative.generic_string(), std::move(file));
  }
  if (error) return unexpected("cannot read the directory " + directory.string() + ": " + error.message());
  // answer turns an empty path into this name, so it must be there.
  if (!client.files_.contains("index.html")) return unexpected(directory.string() + " holds no index.html");
  return client;
}

// Takes the prefix itself or the prefix followed by '/', so a longer word that merely begins with
// it isn't served.
bool WebClient::serves(std::string_view path) {
  return path == kWebClientPath ||
         (path.starts_with(kWebClientPath) && path.substr(kWebClientPath.size()).starts_with('/'));
}

// Compares with the loaded names and never goes to the disk, so '../x' finds nothing. The pointer
// leads into files_ and must not outlive the WebClient.
const StaticFile* WebClient::find(const std::string& relative_path) const {
  const auto found = files_.find(relative_path);
  return found == files_.end() ? nullptr : &found->second;
}

Response WebClient::answer(const Request& request, std::string_view path, bool keep_alive) const {
  if (request.method() != http::verb::get && request.method() != http::verb::head) {
    auto refused = plain_answer(request, http::status::method_not_allowed, "method not allowed", policy_, keep_alive);
    refused.set(http::field::allow, "GET, HEAD");
    return refused;
  }
  auto rest = path.substr(kWebClientPath.size());
  if (rest.starts_with('/')) rest.remove_prefix(1);
  auto relative = percent_decode(rest);
  if (!relative) return plain_answer(request, http::status::bad_request, "bad percent escape", policy_, keep_alive);
  // The bare prefix and the prefix with only a '/' after it both end up here.
  if (relative.value().empty()) relative = "index.html";
  const auto* file = find(relative.value());
  if (file == nullptr) return plain_answer(request, http::status::not_found, "no such file", policy_, keep_alive);

  const bool unchanged = none_match_fails(request, file->entity_tag);
  Response response{unchanged ? http::status::not_modified : http::status::ok, request.version()};
  set_common_headers(response, policy_);
  response.set(http::field::etag, file->entity_tag);
  response.set(http::field::cache_control, file->immutable ? kImmutableCacheControl : kRevalidateCacheControl);
  response.keep_alive(keep_alive);
  // A 304 has no body, but it keeps the tag and the cache header set above.
  if (unchanged) return response;
  response.set(http::field::content_type, file->content_type);
  if (request.method() == http::verb::get) response.body() = file->body;
  response.prepare_payload();
  if (request.method() == http::verb::head) response.content_length(file->body.size());
  return response;
}

}  // namespace corvane::node
