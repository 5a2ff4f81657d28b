/*
 * Compiles a constructor string into eight regular expressions and tests URLs against them. The
 * string is split into component patterns, gaps are filled with wildcards, and each component is
 * parsed, canonicalised, turned into a regular expression and compiled. The protocol has to come
 * first, because whether it can match a special scheme decides how the hostname, pathname and
 * search are canonicalised. Testing walks the parsed URL's components in the same order as the
 * stored expressions and stops at the first mismatch. Pattern errors surface as UrlPatternError
 * while compiling, whereas testing turns any exception into "no match".
 */
#include "core/url_pattern/url_pattern.hpp"

#include <algorithm>
#include <array>

#include "core/url/url_percent.hpp"
#include "core/url_pattern/url_pattern_canon.hpp"
#include "core/url_pattern/url_pattern_parts.hpp"
#include "core/url_pattern/url_pattern_regexp.hpp"

namespace corvane {
namespace {

using url_pattern::ComponentOptions;
using url_pattern::EncodingCallback;
using url_pattern::PatternInit;

// Breadth-first matching keeps the cost polynomial and the stack flat whatever the
// input; it rules out back-references, which URL patterns have no use for.
constexpr auto kRegexFlags = std::regex::ECMAScript | std::regex::nosubs
#if defined(__GLIBCXX__)
                             | std::regex_constants::__polynomial
#endif
    ;

constexpr std::array<std::string_view, 6> kSpecialSchemes = {"ftp", "file", "http", "https", "ws", "wss"};

struct CompiledComponent {
  std::string source;
  std::regex expression;
};

// Takes one component from pattern text to a compiled expression. The encode callback is applied
// to the fixed text only, so it sees pieces of a component and not always a whole one. Both the
// syntax check and the std::regex constructor can refuse the generated source, and both refusals
// become UrlPatternError, the one type callers have to handle.
CompiledComponent compile_component(std::string_view pattern, const EncodingCallback& encode,
                                    const ComponentOptions& options) {
  const auto parts = url_pattern::parse_pattern_string(pattern, options, encode);
  std::string source = url_pattern::generate_regular_expression(parts, options);
  // The matcher's engine would read some of these with another meaning, or not at all.
  if (const auto error = url_pattern::regexp_syntax_error(source)) {
    throw UrlPatternError("\"" + std::string(pattern) + "\" is not a valid regular expression (" + *error + ")");
  }
  try {
    std::regex expression(source, kRegexFlags);
    // The source text is kept beside the expression because component_expressions() hands it out
    // for diagnostics.
    return {std::move(source), std::move(expression)};
  } catch (const std::regex_error& e) {
    throw UrlPatternError("\"" + std::string(pattern) + "\" does not compile to a valid regular expression (" +
                          e.what() + ")");
  }
}

// One matching scheme is enough, so a protocol of "*" counts as special even though it also
// matches other schemes.
bool matches_special_scheme(const std::regex& protocol) {
  return std::any_of(kSpecialSchemes.begin(), kSpecialSchemes.end(),
                     [&](std::string_view scheme) { return std::regex_match(scheme.begin(), scheme.end(), protocol); });
}

// Called back by the constructor parser while it is still splitting, as soon as the protocol text
// is known. For "http{s}?" the expression is "^http(?:s)?$", which matches "http" and thus is
// special. An invalid protocol pattern throws from here, through the parser.
bool protocol_pattern_is_special(std::string_view protocol_pattern) {
  const auto component =
      compile_component(protocol_pattern, url_pattern::canonicalize_protocol, url_pattern::kDefaultOptions);
  return matches_special_scheme(component.expression);
}

// Recognises an IPv6 host by its opening bracket, written plainly, as the start of a group ("{[")
// or escaped ("\["). The ordinary hostname canonicaliser refuses any "[", so such patterns need
// the other callback.
bool is_ipv6_hostname_pattern(std::string_view pattern) {
  if (pattern.size() < 2) return false;
  return pattern[0] == '[' || ((pattern[0] == '{' || pattern[0] == '\\') && pattern[1] == '[');
}

PatternInit parse_absolute(std::string_view constructor_string) {
  // The length is checked before any tokenizing or compiling, both of which work on the full text.
  if (constructor_string.size() > kMaxPatternLength) {
    throw UrlPatternError("a pattern longer than " + std::to_string(kMaxPatternLength) + " bytes");
  }
  PatternInit init = url_pattern::parse_constructor_string(constructor_string, protocol_pattern_is_special);
  if (!init.protocol) {
    throw UrlPatternError("\"" + std::string(constructor_string) + "\" is relative: a pattern must name its protocol");
  }
  return init;
}

}  // namespace

UrlPattern UrlPattern::compile(std::string_view constructor_string) {
  return from_init(parse_absolute(constructor_string));
}

// Expects init.protocol to hold the protocol pattern, as parse_absolute ensures; if it were unset
// it would become a wildcard like the others.
UrlPattern UrlPattern::from_init(PatternInit init) {
  for (auto* component : {&init.protocol, &init.username, &init.password, &init.hostname, &init.port, &init.pathname,
                          &init.search, &init.hash}) {
    // Only unset components become wildcards. One that is set but empty stays empty and compiles
    // to "^$", which matches nothing but an empty component.
    if (!*component) *component = "*";
  }
  const std::string_view scheme_default_port = default_port(url::ascii_lowercase(*init.protocol));
  if (!scheme_default_port.empty() && *init.port == scheme_default_port) init.port = "";

  UrlPattern pattern;
  // The index of each entry is its component's position, and test() lists the URL's components in
  // this same order; a change to one needs the same change to the other.
  std::array<CompiledComponent, 8> compiled;
  compiled[0] = compile_component(*init.protocol, url_pattern::canonicalize_protocol, url_pattern::kDefaultOptions);
  const bool special = matches_special_scheme(compiled[0].expression);
  compiled[1] = compile_component(*init.username, url_pattern::canonicalize_username, url_pattern::kDefaultOptions);
  compiled[2] = compile_component(*init.password, url_pattern::canonicalize_password, url_pattern::kDefaultOptions);
  if (is_ipv6_hostname_pattern(*init.hostname)) {
    compiled[3] =
        compile_component(*init.hostname, url_pattern::canonicalize_ipv6_hostname, url_pattern::kHostnameOptions);
  } else {
    compiled[3] = compile_component(
        *init.hostname, [special](std::string_view v) { return url_pattern::canonicalize_hostname(v, special); },
        url_pattern::kHostnameOptions);
  }
  compiled[4] = compile_component(*init.port, url_pattern::canonicalize_port, url_pattern::kDefaultOptions);
  // Only special schemes get the hierarchical path treatment, with its own options; otherwise the
  // path is opaque text in which just controls and non-ASCII bytes are escaped.
  if (special) {
    compiled[5] = compile_component(*init.pathname, url_pattern::canonicalize_pathname, url_pattern::kPathnameOptions);
  } else {
    compiled[5] =
        compile_component(*init.pathname, url_pattern::canonicalize_opaque_pathname, url_pattern::kDefaultOptions);
  }
  compiled[6] = compile_component(
      *init.search, [special](std::string_view v) { return url_pattern::canonicalize_search(v, special); },
      url_pattern::kDefaultOptions);
  compiled[7] = compile_component(*init.hash, url_pattern::canonicalize_hash, url_pattern::kDefaultOptions);

  for (std::size_t i = 0; i < compiled.size(); ++i) {
    pattern.sources_[i] = std::move(compiled[i].source);
    pattern.expressions_[i] = std::move(compiled[i].expression);
  }
  return pattern;
}

bool UrlPattern::test(std::string_view url) const noexcept {
  try {
    const auto parsed = parse_url(url);
    // An unparsable URL ends the expression before the dereference.
    return parsed && test(*parsed);
  } catch (...) {
    return false;
  }
}

bool UrlPattern::test(const ParsedUrl& url) const noexcept {
  try {
    const std::array<const std::string*, 8> components = {&url.protocol, &url.username, &url.password, &url.hostname,
                                                          &url.port,     &url.pathname, &url.search,   &url.hash};
    for (std::size_t i = 0; i < components.size(); ++i) {
      // regex_match has to consume the whole component, so a partial hit is not a match.
      if (!std::regex_match(*components[i], expressions_[i])) return false;
    }
    return true;
  } catch (...) {
    // An expression the engine gives up on (resources, complexity) counts as no match.
    return false;
  }
}

UrlPattern compile_scope_pattern(std::string_view constructor_string) {
  PatternInit init = parse_absolute(constructor_string);
  if (!init.search || init.search->empty()) init.search = "*";
  if (!init.hash || init.hash->empty()) init.hash = "*";
  if (!init.pathname || init.pathname->empty() || *init.pathname == "/") init.pathname = "*";
  return UrlPattern::from_init(std::move(init));
}

}  // namespace corvane
