#pragma once

#include <filesystem>

#include <boost/asio/ssl/context.hpp>

namespace corvane::node {

// A TLS 1.2+ server context with the node's certificate chain and key, offering HTTP/1.1 by ALPN.
// Throws boost::system::system_error when a file cannot be loaded or the key does not match.
boost::asio::ssl::context make_tls_context(const std::filesystem::path& certificate_chain,
                                           const std::filesystem::path& private_key);

}  // namespace corvane::node
