#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::url_pattern {

// The component pattern strings that a constructor string names. A component that the
// string does not reach stays unset (and later becomes a wildcard).
struct PatternInit {
  std::optional<std::string> protocol;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> hostname;
  std::optional<std::string> port;
  std::optional<std::string> pathname;
  std::optional<std::string> search;
  std::optional<std::string> hash;
};

// Whether a protocol pattern string matches one of the special schemes; it decides
// whether an authority is looked for and what an absent path defaults to.
using SpecialSchemeCheck = std::function<bool(std::string_view protocol_pattern)>;

// Splits a constructor string such as "https://*.example.com:8443/api/*?q=*#top" into
// its component pattern strings, without canonicalising them. Pattern syntax inside a
// component ("{...}", ":name", "(...)") never ends a component.
PatternInit parse_constructor_string(std::string_view input, const SpecialSchemeCheck& protocol_is_special);

}  // namespace corvane::url_pattern
