#include "core/fetch/fetch_headers.hpp"

#include <algorithm>
#include <array>

namespace corvane {
namespace {

constexpr std::array<std::string_view, 21> kForbiddenNames = {
    "accept-charset", "accept-encoding", "access-control-request-headers", "access-control-request-method",
    "connection",     "content-length",  "cookie",                         "cookie2",
    "date",           "dnt",             "expect",                         "host",
    "keep-alive",     "origin",          "referer",                        "set-cookie",
    "te",             "trailer",         "transfer-encoding",              "upgrade",
    "via"};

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

bool is_valid_name(std::string_view name) { return !name.empty() && std::all_of(name.begin(), name.end(), is_token_char); }

bool is_forbidden_value_char(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (byte < 0x20 && c != '\t') || byte == 0x7F;
}

std::string_view trim_http_whitespace(std::string_view value) {
  const auto first = value.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = value.find_last_not_of(" \t");
  return value.substr(first, last - first + 1);
}

bool contains_name(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const HeaderPair& h) { return h.first == name; });
}

// Printable form of an untrusted name for an error text: control bytes escaped.
std::string printable(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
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

bool is_forbidden_request_header(std::string_view name) {
  const std::string lower = lower_case(name);
  if (lower.starts_with("proxy-") || lower.starts_with("sec-")) return true;
  return std::find(kForbiddenNames.begin(), kForbiddenNames.end(), lower) != kForbiddenNames.end();
}

Result<HeaderList> normalize_fetch_headers(const HeaderList& caller_headers, std::string_view user_agent) {
  HeaderList headers;
  for (const auto& [raw_name, raw_value] : caller_headers) {
    if (!is_valid_name(raw_name)) return unexpected("invalid header name: \"" + printable(raw_name) + "\"");
    if (std::any_of(raw_value.begin(), raw_value.end(), is_forbidden_value_char)) {
      return unexpected("invalid header value for \"" + lower_case(raw_name) + "\": control character");
    }
    if (is_forbidden_request_header(raw_name)) continue;
    headers.emplace_back(lower_case(raw_name), std::string(trim_http_whitespace(raw_value)));
  }
  if (!contains_name(headers, "user-agent")) headers.emplace_back("user-agent", std::string(user_agent));
  headers.emplace_back("origin", "null");
  if (!contains_name(headers, "accept")) headers.emplace_back("accept", "*/*");
  return headers;
}

}  // namespace corvane
