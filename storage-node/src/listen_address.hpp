#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace corvane::node {

struct ListenAddress {
  std::string host;  // an IP literal (IPv6 without brackets) or a host name
  std::string port;  // decimal, 0 for any free port
};

// "127.0.0.1:9441", "[::1]:9441" or "localhost:9441".
Result<ListenAddress> parse_listen_address(std::string_view text);

}  // namespace corvane::node
