// Addresses the page asks the native fetch for, tested against the real allow-list of
// the build and a few richer patterns compiled once. The key property: whatever passes
// the allow-list, the HTTP client connects to an allowed origin and nowhere else.
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/generated.hpp"
#include "core/fetch/curl_handles.hpp"
#include "core/fetch/fetch_request.hpp"
#include "core/policy/fetch_scope.hpp"
#include "core/policy/policy.hpp"
#include "core/settings/settings.hpp"
#include "core/url/url.hpp"
#include "core/url_pattern/url_pattern.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace corvane;

struct Endpoint {
  std::string scheme;
  std::string host;  // lower case, percent-decoded
  std::string port;  // explicit, default filled in
  bool operator==(const Endpoint&) const = default;
};

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 0x7F can be.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Where the HTTP client would connect for `url`, read with the HTTP client's own parser.
std::optional<Endpoint> client_endpoint(const std::string& url) {
  const CurlUrlPtr handle(curl_url());
  // With flags 0 curl guesses no scheme, so text without one gives no endpoint.
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  const auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* raw = nullptr;
    if (curl_url_get(handle.get(), which, &raw, flags) != CURLUE_OK) return std::nullopt;
    // curl allocates the string it returns, so an owner holds it while the text is copied out.
    const CurlTextPtr text(raw);
    return std::string(text.get());
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, CURLU_URLDECODE);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return Endpoint{lower(*scheme), lower(*host), *port};
}

struct MatchFixture {
  BuildSettings settings;
  AccessPolicy policy;
  std::vector<Endpoint> allowed_endpoints;
  std::vector<UrlPattern> patterns;
};

// Built on the first call and shared by later runs, so settings are parsed and patterns compiled
// once per process.
const MatchFixture& fixture() {
  static const MatchFixture built = [] {
    BuildSettings settings = parse_settings(generated::settings_json());
    AccessPolicy policy = AccessPolicy::for_main_window(settings);
    std::vector<Endpoint> endpoints;
    for (const std::string& origin : settings.http_allow_patterns()) {
      const auto endpoint = client_endpoint(origin.substr(0, origin.size() - 2));  // without "/*"
      // An origin that curl refuses is left out here; the size comparison at the start of each run
      // then reports it.
      if (endpoint) endpoints.push_back(*endpoint);
    }
    std::vector<UrlPattern> patterns;
    // An escaped colon stands for itself, whereas a bare one before a name, as in ":version",
    // opens a named group.
    for (const char* text : {"https://*.example.com/api/:version(v\\d+)/*", "http{s}?://:host.test/a/:b+",
                             "*://user:*@*/*?q=*#*", "https://[\\:\\:1]/x/(.*)", "mailto\\:*", "data\\:*"}) {
      patterns.push_back(UrlPattern::compile(text));
    }
    // The moves come last because the policy and the endpoints are both built from settings.
    return MatchFixture{std::move(settings), std::move(policy), std::move(endpoints), std::move(patterns)};
  }();
  return built;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  const MatchFixture& f = fixture();
  FUZZ_CHECK(f.allowed_endpoints.size() == f.settings.http_allow_patterns().size(),
             "an allow-list origin did not parse");

  const auto parsed = parse_url(url);
  if (parsed) {
    // Parsing must reach a fixed point after one pass: the href of a parsed URL parses again to
    // the same href.
    const auto again = parse_url(parsed->href);
    FUZZ_CHECK(again.has_value(), "a URL's own serialisation does not parse");
    FUZZ_CHECK(again->href == parsed->href, "serialising a URL is not stable");
  }
  for (const UrlPattern& pattern : f.patterns) {
    // Text that does not parse must match no pattern, so the right side is false whenever parsed
    // is empty.
    FUZZ_CHECK(pattern.test(url) == (parsed && pattern.test(*parsed)), "testing text and parsed URL disagree");
  }

  const auto allowed = [&](std::string_view address) { return f.policy.http_url_allowed(address); };
  if (f.policy.http_url_allowed(url)) {
    FUZZ_CHECK(parsed && parsed->protocol == "https", "the allow-list admitted a URL that is not https");
  }
  if (fetch_url_in_scope(url, allowed)) {
    const auto canonical = canonical_http_url(url);
    FUZZ_CHECK(canonical.has_value(), "in scope without a canonical form");
    // curl's parser gets the canonical form, not the raw input, and its reading is compared with
    // the allowed endpoints. If only https, a.test, 443 is allowed, a canonical URL with port 8443
    // fails the check.
    const auto endpoint = client_endpoint(*canonical);
    FUZZ_CHECK(endpoint.has_value(), "in scope but the HTTP client cannot parse it");
    FUZZ_CHECK(
        std::find(f.allowed_endpoints.begin(), f.allowed_endpoints.end(), *endpoint) != f.allowed_endpoints.end(),
        "the HTTP client would connect to an origin outside the allow-list");
  }

  // A page counted as local is on the page origin's host as a URL parser reads it too.
  if (is_local_page(url, f.settings.page_origin()) && parsed) {
    FUZZ_CHECK(parsed->protocol == f.settings.scheme, "a local page on another scheme");
    // The host name alone would let localhost:8080 or user@localhost through, so port and username
    // must be empty too.
    FUZZ_CHECK(parsed->hostname == "localhost" && parsed->port.empty() && parsed->username.empty(),
               "a local page on another host");
  }
  return 0;
}
