#pragma once
#include <array>
#include <cstddef>
#include <regex>
#include <string>
#include <string_view>

#include "core/url/url.hpp"
#include "core/url_pattern/url_pattern_constructor.hpp"
#include "core/url_pattern/url_pattern_error.hpp"

namespace corvane {

// Longest constructor string compiled. The standard library's regular-expression compiler
// recurses once per term, so a pattern of some tens of kilobytes would overflow the stack;
// allow-list entries are a few dozen bytes.
inline constexpr std::size_t kMaxPatternLength = 4096;

// A compiled WHATWG URL pattern, built from a constructor string such as
// "https://example.com:8443/api/*". Each of the eight URL components is matched by its
// own anchored regular expression against the canonical component of a parsed URL.
//
// Matching runs in time polynomial in the URL's length (no backtracking blow-up, no
// recursion on the input), so an untrusted URL can neither hang nor crash it.
// Custom regular expression groups use the ECMAScript syntax of std::regex; features it
// lacks (lookbehind, named groups, "\u{...}", Unicode sets) and back-references make
// the pattern invalid.
class UrlPattern {
 public:
  // Parses and compiles a constructor string. Throws UrlPatternError for an invalid or
  // relative pattern.
  static UrlPattern compile(std::string_view constructor_string);

  // True when the URL parses and every component matches. An unparsable URL, or one
  // the matcher cannot evaluate, does not match. Never throws.
  bool test(std::string_view url) const noexcept;
  bool test(const ParsedUrl& url) const noexcept;

  // The regular expressions, in component order, for diagnostics.
  const std::array<std::string, 8>& component_expressions() const { return sources_; }

 private:
  UrlPattern() = default;
  static UrlPattern from_init(url_pattern::PatternInit init);
  friend UrlPattern compile_scope_pattern(std::string_view constructor_string);

  std::array<std::string, 8> sources_;
  std::array<std::regex, 8> expressions_;
};

// Compiles an allow or deny entry of an HTTP scope. Before compiling, an absent or
// empty search and hash become "*", and an absent, empty or "/" path becomes "*", so
// "https://host/" admits every path and query on that host (default port only).
// Throws UrlPatternError like UrlPattern::compile.
UrlPattern compile_scope_pattern(std::string_view constructor_string);

}  // namespace corvane
