#pragma once
// The one executor type of a client connection: the network loop it was given when accepted,
// named as a concrete type everywhere on a connection's path (its socket, streams, timers,
// coroutines and completion tokens). One thread runs that loop (see network_loops.hpp), so the
// connection's steps never run at once and need no strand to keep them apart. A type-erased
// executor there would be copied to the heap by every work guard and every `prefer` that Beast's
// timed stream and asio's handlers make, several times per request; the loop's executor is copied
// as what it is, a pointer.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/rate_policy.hpp>

namespace corvane::node {

using ConnectionExecutor = boost::asio::io_context::executor_type;

using ConnectionSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, ConnectionExecutor>;

// A socket with Beast's per-operation time limits.
using ConnectionStream =
    boost::beast::basic_stream<boost::asio::ip::tcp, ConnectionExecutor, boost::beast::unlimited_rate_policy>;

using ConnectionTimer =
    boost::asio::basic_waitable_timer<std::chrono::steady_clock, boost::asio::wait_traits<std::chrono::steady_clock>,
                                      ConnectionExecutor>;

// A coroutine that runs on its connection's loop.
template <typename Result>
using ConnectionTask = boost::asio::awaitable<Result, ConnectionExecutor>;

// The completion token that resumes such a coroutine.
inline constexpr boost::asio::use_awaitable_t<ConnectionExecutor> kOnConnection{};

}  // namespace corvane::node
