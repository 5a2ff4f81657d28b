// The node benchmarks' TLS client: connect with host-name verification and make requests, every
// network wait limited, so that a node that stops answering ends a run with an error rather than
// hanging it.
#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Stream = beast::ssl_stream<beast::tcp_stream>;

// A change stream gets a keep-alive comment every 15 s, well within a network wait's limit.
inline constexpr auto kIoTimeout = std::chrono::seconds(30);

inline void arm_timeout(Stream& stream) { beast::get_lowest_layer(stream).expires_after(kIoTimeout); }

inline asio::awaitable<std::unique_ptr<Stream>> connect_to(asio::ssl::context& tls, int port) {
  // Executors and other objects with destructors stay out of co_await expressions (g++ 12).
  auto executor = co_await asio::this_coro::executor;
  auto stream = std::make_unique<Stream>(executor, tls);
  if (!SSL_set_tlsext_host_name(stream->native_handle(), "localhost")) throw std::runtime_error("SNI");
  stream->set_verify_callback(asio::ssl::host_name_verification("localhost"));
  arm_timeout(*stream);
  co_await beast::get_lowest_layer(*stream).async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), asio::use_awaitable);
  beast::get_lowest_layer(*stream).socket().set_option(tcp::no_delay(true));
  arm_timeout(*stream);
  co_await stream->async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  co_return stream;
}

inline http::request<http::string_body> make_request(http::verb method, const std::string& target,
                                                     const std::string& token, std::string body = {}) {
  http::request<http::string_body> request{method, target, 11};
  request.set(http::field::host, "localhost");
  if (!token.empty()) request.set(http::field::authorization, "Bearer " + token);
  if (!body.empty()) request.set(http::field::content_type, "application/json");
  request.body() = std::move(body);
  request.keep_alive(true);
  request.prepare_payload();
  return request;
}

}  // namespace bench
