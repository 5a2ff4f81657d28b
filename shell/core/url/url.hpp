#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// An absolute URL split into the components that URL patterns match against. Every
// component is in its canonical form (scheme and special hosts lower-cased, default
// port removed, path dot-segments resolved, unsafe bytes percent-encoded) and carries
// no delimiter: protocol has no ":", search no "?", hash no "#". A component the URL
// does not have is empty.
struct ParsedUrl {
  std::string protocol;
  std::string username;
  std::string password;
  std::string hostname;  // IPv6 addresses keep their brackets
  std::string port;      // empty for the scheme's default port
  std::string pathname;
  std::string search;
  std::string hash;
  // The whole URL, serialised from the components above. A request should be made to
  // this text rather than to the input, so that what was checked is what is fetched.
  std::string href;
};

// URLs longer than this are refused outright: the matcher's cost grows with the input,
// and no address the application uses comes anywhere near it.
inline constexpr std::size_t kMaxUrlLength = 64 * 1024;

// Parses an absolute URL following the WHATWG URL standard's basic parser (without a
// base URL). Returns nothing for text that is not a valid absolute URL, for
// internationalised domain names (not supported) and for input over kMaxUrlLength.
std::optional<ParsedUrl> parse_url(std::string_view input);

bool is_special_scheme(std::string_view scheme);
// "80", "443", "21" for the schemes that have a default port; empty otherwise.
std::string_view default_port(std::string_view scheme);

namespace url {
// Serialises a path the way a special URL's path is parsed: "\" separates like "/",
// "." and ".." segments are resolved, unsafe bytes are escaped. `input` is everything
// after the host and port, up to but not including "?" or "#".
std::string serialize_special_path(std::string_view input);
// Same for a non-special URL whose path starts with "/": "\" is an ordinary byte.
std::string serialize_hierarchical_path(std::string_view input);
}  // namespace url

}  // namespace corvane
