#pragma once
// One client connection: TLS (unless the node serves plain HTTP), then requests one after the
// other on the kept-alive connection, or one change stream that holds the connection to its end.

#include <boost/asio/ssl/context.hpp>

#include "connection_executor.hpp"
#include "server_context.hpp"

namespace corvane::node {

ConnectionTask<void> serve_tls_connection(ConnectionSocket socket, boost::asio::ssl::context& tls,
                                          ServerContext& context);
ConnectionTask<void> serve_plain_connection(ConnectionSocket socket, ServerContext& context);

}  // namespace corvane::node
