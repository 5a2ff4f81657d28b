/*
 * Turns the page's JSON arguments into a checked request and, when an answer redirects, works out
 * the request for the next hop. Nothing is sent and no state is kept here: failures come back as
 * values. HttpTransfer runs canonical_http_url before each hop, then plan_redirect once that hop
 * has ended in a redirect, and itself counts the hops and applies the allow-list. First address
 * and redirect target go through the same libcurl parser, so both are read alike.
 */
#include "core/fetch/fetch_request.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

#include "core/fetch/base64.hpp"
#include "core/fetch/curl_handles.hpp"

namespace corvane {
namespace {

constexpr std::size_t kMaxMethodBytes = 32;
constexpr std::size_t kMaxUrlBytes = 64 * 1024;

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string upper_case(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_upper);
  return out;
}

// An empty text fails, and so do spaces, line breaks, NUL and bytes above 0x7F, so a method that
// passes cannot break up the request line.
bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// The Fetch standard's method normalisation; nothing for a forbidden or invalid method.
std::optional<std::string> normalize_method(std::string_view method) {
  if (method.size() > kMaxMethodBytes || !is_token(method)) return std::nullopt;
  const std::string upper = upper_case(method);
  // Compared in upper case, so "Connect" is refused too.
  if (upper == "CONNECT" || upper == "TRACE" || upper == "TRACK") return std::nullopt;
  constexpr std::array<std::string_view, 6> kNormalised = {"DELETE", "GET", "HEAD", "OPTIONS", "POST", "PUT"};
  // "get" becomes "GET", but "patch" stays "patch": methods are case-sensitive, and only these six
  // are folded. The exact comparisons in is_safe_method and plan_redirect rely on this.
  if (std::find(kNormalised.begin(), kNormalised.end(), upper) != kNormalised.end()) return upper;
  return std::string(method);
}

struct UrlParts {
  std::string url;
  std::string scheme;
  std::string host;
  std::string port;
};

// libcurl allocates the text, so it gets an owner at once and is copied out; a part the address
// lacks gives nothing.
std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, flags) != CURLUE_OK) return std::nullopt;
  CurlTextPtr text(raw);
  return std::string(text.get());
}

// Parses `address`, relative to `base` when one is given, as the HTTP client would.
std::optional<UrlParts> parse_http_url(std::string_view address, std::string_view base = {}) {
  // c_str() would end at an embedded NUL, and libcurl would then parse a shorter address than the
  // one given.
  if (address.size() > kMaxUrlBytes || address.find('\0') != std::string_view::npos) return std::nullopt;
  CurlUrlPtr url(curl_url());
  if (!url) return std::nullopt;
  // The base must be set first: libcurl resolves the second address against what the handle
  // already holds. With base path /x/y, "z" gives /x/z. Without a base, a relative address fails.
  if (!base.empty() && curl_url_set(url.get(), CURLUPART_URL, std::string(base).c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  if (curl_url_set(url.get(), CURLUPART_URL, std::string(address).c_str(), 0) != CURLUE_OK) return std::nullopt;
  UrlParts parts;
  auto whole = url_part(url.get(), CURLUPART_URL, 0);
  auto scheme = url_part(url.get(), CURLUPART_SCHEME, 0);
  auto host = url_part(url.get(), CURLUPART_HOST, 0);
  // Fills in 443 for https or 80 for http when no port is written, so that an explicit ":443" and
  // none count as the same origin.
  auto port = url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!whole || !scheme || !host || !port) return std::nullopt;
  if (*scheme != "http" && *scheme != "https") return std::nullopt;
  return UrlParts{std::move(*whole), std::move(*scheme), std::move(*host), std::move(*port)};
}

bool is_body_header(std::string_view name) {
  return name == "content-encoding" || name == "content-language" || name == "content-location" ||
         name == "content-type";
}

// The predicate sees a lower-case copy, because the list still has the page's own spelling, such
// as "Authorization".
void erase_headers(HeaderList& headers, bool (*predicate)(std::string_view)) {
  std::erase_if(headers, [&](const HeaderPair& h) {
    std::string lower(h.first);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    return predicate(lower);
  });
}

}  // namespace

std::optional<std::string> canonical_http_url(std::string_view url) {
  auto parts = parse_http_url(url);
  if (!parts) return std::nullopt;
  return std::move(parts->url);
}

// Each value's JSON type is tested before it is read, since the library throws on a mismatch. The
// address is only measured here; it is parsed when the hop starts.
Result<FetchRequest> decode_fetch_request(const nlohmann::json& arguments) {
  if (!arguments.is_object()) return unexpected("fetch arguments must be an object");
  FetchRequest request;

  const auto method = arguments.find("method");
  if (method == arguments.end() || !method->is_string()) return unexpected("fetch needs a method");
  auto normalised = normalize_method(method->get<std::string>());
  if (!normalised) return unexpected("invalid or forbidden method");
  request.method = std::move(*normalised);

  const auto url = arguments.find("url");
  if (url == arguments.end() || !url->is_string()) return unexpected("fetch needs a url");
  request.url = url->get<std::string>();
  if (request.url.empty() || request.url.size() > kMaxUrlBytes) return unexpected("invalid url");

  const auto headers = arguments.find("headers");
  if (headers != arguments.end() && !headers->is_null()) {
    if (!headers->is_array()) return unexpected("fetch headers must be a list of [name, value] pairs");
    for (const auto& pair : *headers) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
        return unexpected("fetch headers must be a list of [name, value] pairs");
      }
      // Order and duplicates are kept; names and values are checked later by
      // normalize_fetch_headers, on every hop.
      request.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
  }

  const auto body = arguments.find("body");
  const auto body_text = arguments.find("bodyText");
  // Null counts as absent, so a null "body" beside a "bodyText" is accepted.
  const bool has_bytes = body != arguments.end() && !body->is_null();
  const bool has_text = body_text != arguments.end() && !body_text->is_null();
  if (has_bytes && has_text) return unexpected("fetch takes body or bodyText, not both");
  if (has_bytes) {
    if (!body->is_string()) return unexpected("fetch body must be Base64 text or null");
    auto bytes = base64_decode(body->get_ref<const std::string&>());
    if (!bytes) return unexpected("fetch body is not valid Base64");
    // Empty bytes leave the body unset, so a GET with an empty "body" passes the check below.
    if (!bytes->empty()) request.body = std::move(*bytes);
  }
  if (has_text) {
    // The JSON parser has checked it is UTF-8: it goes out as those bytes.
    if (!body_text->is_string()) return unexpected("fetch bodyText must be text or null");
    const auto& text = body_text->get_ref<const std::string&>();
    if (!text.empty()) request.body = text;
  }
  if (request.body && is_safe_method(request.method)) {
    return unexpected("a GET or HEAD request cannot have a body");
  }
  return request;
}

bool is_safe_method(std::string_view method) { return method == "GET" || method == "HEAD"; }

// Other 3xx answers, such as 300 and 304, reach the page as ordinary responses.
bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Result<FetchRequest> plan_redirect(const FetchRequest& current, long status, std::string_view location) {
  const auto from = parse_http_url(current.url);
  if (!from) return unexpected("invalid url: " + current.url);
  const auto to = parse_http_url(location, from->url);
  // The server chooses this text, so the message quotes at most 2048 bytes of it.
  if (!to) return unexpected("invalid redirect location: " + std::string(location.substr(0, 2048)));

  FetchRequest next = current;
  next.url = to->url;
  // A POST answered 302 becomes a GET, while a PUT answered 302 keeps its method and body and
  // turns into GET only on 303. 307 and 308 change neither.
  const bool post_to_get = (status == 301 || status == 302) && current.method == "POST";
  const bool see_other = status == 303 && current.method != "GET" && current.method != "HEAD";
  if (post_to_get || see_other) {
    next.method = "GET";
    next.body.reset();
    erase_headers(next.headers, is_body_header);
  }
  const bool same_origin = from->scheme == to->scheme && from->host == to->host && from->port == to->port;
  // Going from http to https on one host also changes origin. The header stays gone on later hops,
  // even back to the first origin, as each hop is planned from the previous one.
  if (!same_origin) erase_headers(next.headers, [](std::string_view name) { return name == "authorization"; });
  return next;
}

}  // namespace corvane
