#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace corvane::url {

// Parses the host of a URL and returns its serialisation, or nothing when the host is
// not valid. For special schemes the host is a domain (percent-decoded, lower-cased),
// an IPv4 address in any of its historic forms (serialised dotted-decimal) or an IPv6
// address in brackets (serialised in its compressed form). For other schemes it is an
// opaque host, kept as written apart from escaping controls.
//
// Internationalised domain names are not supported: a domain holding a non-ASCII byte
// after percent-decoding is refused rather than guessed at.
std::optional<std::string> parse_host(std::string_view input, bool special);

// The inside of "[...]": eight 16-bit pieces, serialised without brackets.
std::optional<std::string> parse_ipv6(std::string_view input);

}  // namespace corvane::url
