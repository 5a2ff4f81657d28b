#include "core/policy/fetch_scope.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "core/fetch/curl_handles.hpp"
#include "core/fetch/fetch_request.hpp"
#include "core/url/url.hpp"

namespace corvane {
namespace {

std::string lower_case(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

struct Endpoint {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Endpoint&) const = default;
};

std::optional<std::string> curl_url_part(CURLU* url, CURLUPart part, unsigned flags) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, flags) != CURLUE_OK) return std::nullopt;
  const CurlTextPtr text(raw);
  return std::string(text.get());
}

// Where libcurl connects for `url`, read with libcurl's own parser.
std::optional<Endpoint> client_endpoint(const std::string& url) {
  const CurlUrlPtr handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = curl_url_part(handle.get(), CURLUPART_SCHEME, 0);
  auto host = curl_url_part(handle.get(), CURLUPART_HOST, 0);
  auto port = curl_url_part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return Endpoint{lower_case(*scheme), lower_case(*host), std::move(*port)};
}

// Where the allow-list's URL parser says the request goes.
std::optional<Endpoint> checked_endpoint(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return std::nullopt;
  std::string port = parsed->port.empty() ? std::string(default_port(parsed->protocol)) : parsed->port;
  return Endpoint{std::move(parsed->protocol), lower_case(parsed->hostname), std::move(port)};
}

}  // namespace

bool fetch_url_in_scope(std::string_view url, const UrlCheck& url_allowed) {
  if (!url_allowed) return false;
  const auto canonical = canonical_http_url(url);
  if (!canonical || !url_allowed(url) || !url_allowed(*canonical)) return false;
  // The two parsers can read one text as two hosts ("https://a\@b/" is host a for the
  // allow-list and user "a\" at host b for libcurl): both must name the same endpoint.
  const auto connects_to = client_endpoint(*canonical);
  return connects_to && connects_to == checked_endpoint(*canonical) && connects_to == checked_endpoint(url);
}

UrlCheck fetch_scope(const AccessPolicy& policy) {
  return [&policy](std::string_view url) {
    return fetch_url_in_scope(url, [&policy](std::string_view address) { return policy.http_url_allowed(address); });
  };
}

}  // namespace corvane
