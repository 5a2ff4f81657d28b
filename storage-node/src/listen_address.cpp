/*
 * Splits an address at its last colon and checks its form, without resolving the host.
 */
#include "listen_address.hpp"

#include <charconv>

namespace corvane::node {

Result<ListenAddress> parse_listen_address(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return unexpected("'" + std::string(text) + "' is not host:port");
  auto host = text.substr(0, colon);
  const auto port = text.substr(colon + 1);
  if (host.front() == '[') {
    // The size check refuses "[]", which names no address.
    if (host.size() < 3 || host.back() != ']') return unexpected("'" + std::string(text) + "' has a broken [address]");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    // "::1:9441" ends up here: the last colon leaves "::1" as the host.
    return unexpected("an IPv6 address needs brackets: [" + std::string(host) + "]:port");
  }
  unsigned value = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first non-digit, so "80x" is caught by the end check and "70000" by
  // the range.
  if (port.empty() || error != std::errc{} || end != port.data() + port.size() || value > 65535) {
    return unexpected("'" + std::string(port) + "' is not a port number");
  }
  return ListenAddress{std::string(host), std::string(port)};
}

}  // namespace corvane::node
