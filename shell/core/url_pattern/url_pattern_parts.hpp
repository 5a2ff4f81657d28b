#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::url_pattern {

enum class PartType { fixed_text, regexp, segment_wildcard, full_wildcard };
enum class Modifier { none, optional, zero_or_more, one_or_more };

// One piece of a component pattern: fixed text, or one matching group with its fixed
// prefix and suffix and its modifier.
struct Part {
  PartType type = PartType::fixed_text;
  std::string value;  // the fixed text, or the custom regular expression
  Modifier modifier = Modifier::none;
  std::string name;
  std::string prefix;
  std::string suffix;
};

// How a component treats separators: the delimiter ends a ":name" group ("/" in the
// path, "." in the host) and the prefix character is folded into a following group.
struct ComponentOptions {
  std::string delimiter;
  std::string prefix;
};

inline const ComponentOptions kDefaultOptions{"", ""};
inline const ComponentOptions kHostnameOptions{".", ""};
inline const ComponentOptions kPathnameOptions{"/", "/"};

// Validates and canonicalises one run of fixed text; throws UrlPatternError.
using EncodingCallback = std::function<std::string(std::string_view)>;

// Parses one component's pattern string into parts; throws UrlPatternError on bad
// syntax (unbalanced "{", a modifier with nothing to modify, duplicate names, ...).
std::vector<Part> parse_pattern_string(std::string_view input, const ComponentOptions& options,
                                       const EncodingCallback& encode);

// The anchored ECMAScript regular expression ("^...$") that matches exactly the
// component strings the parts describe.
std::string generate_regular_expression(const std::vector<Part>& parts, const ComponentOptions& options);

}  // namespace corvane::url_pattern
