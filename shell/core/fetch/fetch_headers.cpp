/*
 * Turns the header list of a caller into the one a request is sent with. normalize_fetch_headers()
 * checks each pair, fails the whole call on a malformed one, silently skips the forbidden ones and
 * then adds the defaults. Names are lower-cased as they are stored, so later lookups can compare
 * them exactly. The forbidden check splits the values of method-override headers, since one value
 * may list several methods.
 */
#include "core/fetch/fetch_headers.hpp"

#include <algorithm>
#include <array>

namespace corvane {
namespace {

// Entries here and in the two lists below must be in lower case: they are compared with
// lower-cased input, so one with a capital would never match.
constexpr std::array<std::string_view, 21> kForbiddenNames = {"accept-charset",
                                                              "accept-encoding",
                                                              "access-control-request-headers",
                                                              "access-control-request-method",
                                                              "connection",
                                                              "content-length",
                                                              "cookie",
                                                              "cookie2",
                                                              "date",
                                                              "dnt",
                                                              "expect",
                                                              "host",
                                                              "keep-alive",
                                                              "origin",
                                                              "referer",
                                                              "set-cookie",
                                                              "te",
                                                              "trailer",
                                                              "transfer-encoding",
                                                              "upgrade",
                                                              "via"};

// Headers that ask a server to treat the request as another method.
constexpr std::array<std::string_view, 3> kMethodOverrideNames = {"x-http-method", "x-http-method-override",
                                                                  "x-method-override"};
// Methods a page may never use, nor ask for through an override.
constexpr std::array<std::string_view, 3> kForbiddenMethods = {"connect", "trace", "track"};

// Changes ASCII letters only, so the result does not depend on the locale and bytes above 0x7F
// stay as they are.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_case(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

// RFC 9110 token characters: the only ones a field name may hold.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_valid_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), is_token_char);
}

bool is_forbidden_value_char(char c) {
  // Where char is signed, 0xE9 would be -23 and count as below 0x20; the cast keeps such bytes
  // allowed.
  const auto byte = static_cast<unsigned char>(c);
  return (byte < 0x20 && c != '\t') || byte == 0x7F;
}

std::string_view trim_http_whitespace(std::string_view value) {
  const auto first = value.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = value.find_last_not_of(" \t");
  return value.substr(first, last - first + 1);
}

// The comparison is exact, so `name` and the names in the list must already be in lower case.
bool contains_name(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const HeaderPair& h) { return h.first == name; });
}

// Printable form of an untrusted name for an error text: control bytes escaped.
std::string printable(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Only the first 64 bytes are shown and each becomes at most four characters, so the result
  // never exceeds 256. A line feed comes out as \x0A.
  for (const char c : text.substr(0, 64)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// The items are views into `value`, which must outlive them. Each comma outside quotes starts a
// new item, even an empty one: an empty value gives one empty item, and GET, "a,b",TRACE gives
// three, the second with its quotes kept.
std::vector<std::string_view> split_header_value(std::string_view value) {
  std::vector<std::string_view> items;
  std::size_t item_start = 0;
  std::size_t position = 0;
  while (true) {
    if (position == value.size() || value[position] == ',') {
      items.push_back(trim_http_whitespace(value.substr(item_start, position - item_start)));
      if (position == value.size()) return items;
      item_start = ++position;
    } else if (value[position] == '"') {
      // A quoted string runs to the next unescaped quote (or the end); commas in it do not split.
      for (++position; position < value.size() && value[position] != '"'; ++position) {
        // Steps over the escaped character so that \" does not close the string. The bound matters
        // for a backslash at the very end: without it, position would pass value.size(), the
        // equality tests above would miss the end and the loop would read out of bounds.
        if (value[position] == '\\' && position + 1 < value.size()) ++position;
      }
      if (position < value.size()) ++position;
    } else {
      ++position;
    }
  }
}

bool is_forbidden_request_header(std::string_view name, std::string_view value) {
  const std::string lower = lower_case(name);
  if (lower.starts_with("proxy-") || lower.starts_with("sec-")) return true;
  if (std::find(kForbiddenNames.begin(), kForbiddenNames.end(), lower) != kForbiddenNames.end()) return true;
  if (std::find(kMethodOverrideNames.begin(), kMethodOverrideNames.end(), lower) == kMethodOverrideNames.end()) {
    return false;
  }
  // For "GET, Trace" the items are GET and Trace; the second matches "trace" once lower-cased, so
  // the whole header is forbidden, not just that item.
  const auto items = split_header_value(value);
  return std::any_of(items.begin(), items.end(), [](std::string_view method) {
    return std::find(kForbiddenMethods.begin(), kForbiddenMethods.end(), lower_case(method)) != kForbiddenMethods.end();
  });
}

Result<HeaderList> normalize_fetch_headers(const HeaderList& caller_headers, std::string_view user_agent) {
  HeaderList headers;
  for (const auto& [raw_name, raw_value] : caller_headers) {
    // Validity is tested before the forbidden names are skipped, so a control character fails the
    // call even in a header that would have been dropped.
    if (!is_valid_name(raw_name)) return unexpected("invalid header name: \"" + printable(raw_name) + "\"");
    if (std::any_of(raw_value.begin(), raw_value.end(), is_forbidden_value_char)) {
      return unexpected("invalid header value for \"" + lower_case(raw_name) + "\": control character");
    }
    if (is_forbidden_request_header(raw_name, raw_value)) continue;
    headers.emplace_back(lower_case(raw_name), std::string(trim_http_whitespace(raw_value)));
  }
  if (!contains_name(headers, "user-agent")) headers.emplace_back("user-agent", std::string(user_agent));
  // A caller's own "origin" was skipped as forbidden in the loop, so this entry is the only one.
  headers.emplace_back("origin", "null");
  if (!contains_name(headers, "accept")) headers.emplace_back("accept", "*/*");
  return headers;
}

}  // namespace corvane
