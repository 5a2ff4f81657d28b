#pragma once
#include <string_view>

namespace corvane {

// The rule the link-opening module applies before handing a URL to the system's
// default handler: the URL must match ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+
// from its first character, with ECMAScript meanings (\w is [A-Za-z0-9_]; "." is any
// character but a line terminator: LF, CR, U+2028, U+2029). Schemes are matched
// case-sensitively, exactly as the expression is written.
//
// Evaluated directly rather than through a regex engine: the rule reduces to "a known
// prefix, one word character, then one more character that is not a line terminator".
bool link_rule_admits(std::string_view url);

}  // namespace corvane
