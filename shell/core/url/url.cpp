/*
 * Parses an absolute URL into canonical components and rebuilds the full text from them. parse_url
 * cleans the input and splits off the scheme, then takes one of three routes: file URLs, URLs with
 * an authority, or URLs with no host. What remains is cut into path, query and fragment, each
 * escaped by its own rules, and serialize joins the results. The intermediate pieces are views
 * into the cleaned local string, so that string must outlive them; ParsedUrl itself owns its text.
 */
#include "core/url/url.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "core/url/url_host.hpp"
#include "core/url/url_percent.hpp"

namespace corvane {
namespace {

using url::EncodeSet;

// The scheme is a lower-cased copy, but rest points into the text given to split_scheme and is
// valid only as long as that text.
struct SchemeSplit {
  std::string scheme;
  std::string_view rest;
};

// A URL's text with the surrounding controls and spaces and every tab and newline
// removed, as browsers do before parsing.
std::string strip_noise(std::string_view input) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string out;
  out.reserve(input.size());
  for (const char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

std::optional<SchemeSplit> split_scheme(std::string_view text) {
  if (text.empty() || !url::is_ascii_alpha(text[0])) return std::nullopt;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') return SchemeSplit{url::ascii_lowercase(text.substr(0, i)), text.substr(i + 1)};
    if (!url::is_ascii_alpha(c) && !url::is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  // No ":" was reached, so the text is relative or empty and has no scheme to parse by.
  return std::nullopt;
}

// Percent-encoded dots count as dots, in either case, so "/a/%2E%2e/b" resolves to "/b" just as
// "/a/../b" does.
bool is_double_dot(std::string_view s) {
  return s == ".." || s == ".%2e" || s == ".%2E" || s == "%2e." || s == "%2E." || s == "%2e%2e" || s == "%2E%2E" ||
         s == "%2e%2E" || s == "%2E%2e";
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }

// Collects finished segments in a stack and resolves dots as each one ends. "/a/b/../c" pushes a
// and b, drops b at "..", pushes c and gives "/a/c". Empty input still yields one empty segment,
// hence "/".
std::string serialize_path(std::string_view input, bool backslash_separates) {
  const auto is_separator = [&](char c) { return c == '/' || (backslash_separates && c == '\\'); };
  // A leading separator only opens the first segment; without skipping it, "/a" would gain an
  // empty segment and become "//a".
  std::size_t p = (!input.empty() && is_separator(input[0])) ? 1 : 0;
  std::vector<std::string> segments;
  std::string buffer;
  while (true) {
    const bool at_end = p >= input.size();
    const bool at_separator = !at_end && is_separator(input[p]);
    if (at_end || at_separator) {
      if (is_double_dot(buffer)) {
        // With nothing left to drop, ".." is ignored, so a path cannot climb above its root.
        if (!segments.empty()) segments.pop_back();
        // Dots at the very end leave an empty segment, which keeps the closing slash: "/a/b/.."
        // becomes "/a/", not "/a".
        if (!at_separator) segments.emplace_back();
      } else if (is_single_dot(buffer)) {
        if (!at_separator) segments.emplace_back();
      } else {
        segments.push_back(buffer);
      }
      buffer.clear();
      if (at_end) break;
    } else {
      buffer += url::percent_encode(input.substr(p, 1), EncodeSet::path);
    }
    ++p;
  }
  std::string out;
  for (const auto& segment : segments) {
    out += '/';
    out += segment;
  }
  return out;
}

struct Authority {
  std::string username;
  std::string password;
  std::string hostname;
  std::string port;
};

std::optional<std::string> parse_port(std::string_view text, std::string_view scheme) {
  // A colon with no digits after it is accepted and means the default port.
  if (text.empty()) return std::string();
  if (text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  unsigned long value = 0;
  for (const char c : text) {
    value = value * 10 + static_cast<unsigned long>(c - '0');
    // Checking after every digit keeps the value small, so a very long digit string cannot
    // overflow it.
    if (value > 65535) return std::nullopt;
  }
  // Printing the number again drops leading zeros, so "0443" on https becomes "443" and is then
  // cleared as the default.
  std::string port = std::to_string(value);
  if (port == default_port(scheme)) port.clear();
  return port;
}

std::optional<Authority> parse_authority(std::string_view text, std::string_view scheme, bool special) {
  Authority authority;
  // The last "@" ends the credentials, so in "a@b@host" the host is "host" and "a@b" is the
  // username.
  const auto at = text.rfind('@');
  std::string_view host_and_port = text;
  if (at != std::string_view::npos) {
    const auto credentials = text.substr(0, at);
    host_and_port = text.substr(at + 1);
    if (host_and_port.empty()) return std::nullopt;
    const auto colon = credentials.find(':');
    // Without a colon the position is npos, and substr then takes the whole credentials as the
    // username.
    authority.username = url::percent_encode(credentials.substr(0, colon), EncodeSet::userinfo);
    if (colon != std::string_view::npos) {
      authority.password = url::percent_encode(credentials.substr(colon + 1), EncodeSet::userinfo);
    }
  }
  // The port follows the first ":" outside an IPv6 address's brackets.
  bool inside_brackets = false;
  std::size_t colon = std::string_view::npos;
  for (std::size_t i = 0; i < host_and_port.size(); ++i) {
    const char c = host_and_port[i];
    if (c == '[') inside_brackets = true;
    if (c == ']') inside_brackets = false;
    if (c == ':' && !inside_brackets) {
      colon = i;
      break;
    }
  }
  const auto host_text = host_and_port.substr(0, colon);
  if (host_text.empty() && (special || colon != std::string_view::npos)) return std::nullopt;
  if (!host_text.empty()) {
    auto host = url::parse_host(host_text, special);
    if (!host) return std::nullopt;
    authority.hostname = std::move(*host);
  }
  if (colon != std::string_view::npos) {
    auto port = parse_port(host_and_port.substr(colon + 1), scheme);
    if (!port) return std::nullopt;
    authority.port = std::move(*port);
  }
  return authority;
}

struct Tail {
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};

Tail split_tail(std::string_view text) {
  Tail tail;
  // The fragment is cut first because a "?" after "#" belongs to it: "a#b?c" has the fragment
  // "b?c" and no query.
  const auto hash = text.find('#');
  if (hash != std::string_view::npos) {
    tail.fragment = text.substr(hash + 1);
    text = text.substr(0, hash);
  }
  const auto question = text.find('?');
  if (question != std::string_view::npos) {
    tail.query = text.substr(question + 1);
    text = text.substr(0, question);
  }
  tail.path = text;
  return tail;
}

std::size_t authority_end(std::string_view text, bool special) {
  // With no delimiter the search returns npos, which min turns into the text length, so the result
  // always suits substr and remove_prefix.
  return std::min(text.find_first_of(special ? "/\\?#" : "/?#"), text.size());
}

std::string serialize(const ParsedUrl& u, bool has_host, const Tail& tail) {
  std::string href = u.protocol + ":";
  if (has_host) {
    href += "//";
    if (!u.username.empty() || !u.password.empty()) {
      href += u.username;
      if (!u.password.empty()) href += ":" + u.password;
      href += "@";
    }
    href += u.hostname;
    if (!u.port.empty()) href += ":" + u.port;
  } else if (u.pathname.starts_with("//")) {
    // Without this prefix a hostless path such as "//bar" would be read as an authority when the
    // href is parsed again; "foo:/.//bar" keeps it a path.
    href += "/.";
  }
  href += u.pathname;
  if (tail.query) href += "?" + u.search;
  if (tail.fragment) href += "#" + u.hash;
  return href;
}

}  // namespace

bool is_special_scheme(std::string_view scheme) {
  static constexpr std::array<std::string_view, 6> kSpecial = {"ftp", "file", "http", "https", "ws", "wss"};
  return std::find(kSpecial.begin(), kSpecial.end(), scheme) != kSpecial.end();
}

std::string_view default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return {};
}

namespace url {
std::string serialize_special_path(std::string_view input) { return serialize_path(input, true); }
std::string serialize_hierarchical_path(std::string_view input) {
  return input.empty() ? std::string() : serialize_path(input, false);
}
}  // namespace url

std::optional<ParsedUrl> parse_url(std::string_view input) {
  // The limit applies to the raw input, before anything is copied, so stripped characters count
  // towards it.
  if (input.size() > kMaxUrlLength) return std::nullopt;
  const std::string text = strip_noise(input);
  const auto split = split_scheme(text);
  if (!split) return std::nullopt;

  ParsedUrl u;
  u.protocol = split->scheme;
  const bool special = is_special_scheme(u.protocol);
  std::string_view rest = split->rest;
  bool has_host = true;
  bool opaque_path = false;

  if (u.protocol == "file") {
    const bool two_slashes =
        rest.size() >= 2 && (rest[0] == '/' || rest[0] == '\\') && (rest[1] == '/' || rest[1] == '\\');
    if (two_slashes) {
      rest.remove_prefix(2);
      const auto end = authority_end(rest, true);
      if (end > 0) {
        auto host = url::parse_host(rest.substr(0, end), true);
        if (!host) return std::nullopt;
        u.hostname = (*host == "localhost") ? std::string() : std::move(*host);
      }
      rest.remove_prefix(end);
    }
  } else if (special || rest.starts_with("//")) {
    // Special schemes tolerate any run of slashes (either way round) before the host.
    const auto first = special ? rest.find_first_not_of("/\\") : 2;
    // If only slashes follow the scheme, the search gives npos and min consumes all of the rest;
    // the empty authority is then refused.
    rest.remove_prefix(std::min(first, rest.size()));
    const auto end = authority_end(rest, special);
    auto authority = parse_authority(rest.substr(0, end), u.protocol, special);
    if (!authority) return std::nullopt;
    u.username = std::move(authority->username);
    u.password = std::move(authority->password);
    u.hostname = std::move(authority->hostname);
    u.port = std::move(authority->port);
    rest.remove_prefix(end);
  } else {
    has_host = false;
    // Text such as "mailto:name" has an opaque path: it is escaped lightly below and its dots and
    // slashes are never resolved.
    opaque_path = !rest.starts_with("/");
  }

  const Tail tail = split_tail(rest);
  if (opaque_path) {
    u.pathname = url::percent_encode(tail.path, EncodeSet::c0_control);
  } else if (special) {
    u.pathname = url::serialize_special_path(tail.path);
  } else {
    u.pathname = url::serialize_hierarchical_path(tail.path);
  }
  if (tail.query) u.search = url::percent_encode(*tail.query, special ? EncodeSet::special_query : EncodeSet::query);
  if (tail.fragment) u.hash = url::percent_encode(*tail.fragment, EncodeSet::fragment);
  // Must come last, since it reads the finished components and needs the tail only to know which
  // delimiters were present.
  u.href = serialize(u, has_host, tail);
  return u;
}

}  // namespace corvane
