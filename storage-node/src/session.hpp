#pragma once
// One client connection: TLS (unless the node serves plain HTTP), then requests one after the
// other on the kept-alive connection, or one change stream that holds the connection to its end.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "server_context.hpp"

namespace corvane::node {

boost::asio::awaitable<void> serve_tls_connection(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls,
                                                  ServerContext& context);
boost::asio::awaitable<void> serve_plain_connection(boost::asio::ip::tcp::socket socket, ServerContext& context);

}  // namespace corvane::node
