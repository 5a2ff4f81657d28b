#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace corvane::url_pattern {

// Why `source` is not a regular expression that means the same to this matcher as to a
// browser's URL pattern (ECMAScript with the "v" flag), or nothing when it is. Refused:
// anything that grammar refuses (a lone "{", "}" or "]", an escape it does not define, a
// quantifier with nothing to repeat, a range out of order, an unescaped "(", "-", "|" ...
// or a doubled "!" ... in a class), and what this matcher cannot do the same way: the
// "v" flag's set operations (nested classes, "--", "&&", "\q{}"), look-behind, named
// and modified groups, back-references, property escapes and "\u{...}".
std::optional<std::string> regexp_syntax_error(std::string_view source);

}  // namespace corvane::url_pattern
