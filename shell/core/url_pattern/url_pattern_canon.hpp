#pragma once
#include <string>
#include <string_view>

// The canonical forms that fixed text in each component pattern is brought to, so that
// it compares equal to the same text in a parsed URL. Each throws UrlPatternError for
// text that no URL could contain in that component.
namespace corvane::url_pattern {

std::string canonicalize_protocol(std::string_view value);
std::string canonicalize_username(std::string_view value);
std::string canonicalize_password(std::string_view value);
// Special schemes' hosts are lower-cased domains or IP addresses; other hosts are opaque.
std::string canonicalize_hostname(std::string_view value, bool special_scheme);
std::string canonicalize_ipv6_hostname(std::string_view value);
std::string canonicalize_port(std::string_view value);
std::string canonicalize_pathname(std::string_view value);
std::string canonicalize_opaque_pathname(std::string_view value);
std::string canonicalize_search(std::string_view value, bool special_scheme);
std::string canonicalize_hash(std::string_view value);

}  // namespace corvane::url_pattern
