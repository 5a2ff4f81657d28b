#include "listen_address.hpp"

#include <charconv>

namespace corvane::node {

Outcome<ListenAddress> parse_listen_address(std::string_view text) {
    using Result = Outcome<ListenAddress>;
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return Result::failure("'" + std::string(text) + "' is not host:port");
    auto host = text.substr(0, colon);
    const auto port = text.substr(colon + 1);
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') return Result::failure("'" + std::string(text) + "' has a broken [address]");
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return Result::failure("an IPv6 address needs brackets: [" + std::string(host) + "]:port");
    }
    unsigned value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || error != std::errc{} || end != port.data() + port.size() || value > 65535) {
        return Result::failure("'" + std::string(port) + "' is not a port number");
    }
    return Result::success(ListenAddress{std::string(host), std::string(port)});
}

}  // namespace corvane::node
