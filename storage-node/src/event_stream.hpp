#pragma once
// The change stream of one listen request: its head at once, then a chunk "data: UPDATE" after
// each accepted write of the record and a comment as keep-alive, until the client hangs up or
// the node stops. Each piece is written as its own chunk as soon as it is due.

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "http_answers.hpp"
#include "server_context.hpp"
#include "stream_signal.hpp"

namespace corvane::node {

inline constexpr std::string_view stream_opening = ": listening\n\n";
inline constexpr std::string_view stream_update = "data: UPDATE\n\n";
inline constexpr std::string_view stream_keepalive = ": keep-alive\n\n";

// Reads the client's side of a change stream while the node writes to it, so that a client that
// closes the connection (an aborted fetch) frees its place at once, not at the next keep-alive.
// A listener sends nothing after its request; anything it sends is read and dropped. TLS records
// that are not data are handled inside the read.
template <typename Stream>
boost::asio::awaitable<void> watch_for_hang_up(Stream& stream, std::shared_ptr<StreamSignal> signal) {
    namespace asio = boost::asio;
    std::array<char, 512> dropped{};
    boost::system::error_code error;
    while (!error) {
        co_await stream.async_read_some(asio::buffer(dropped), asio::redirect_error(asio::use_awaitable, error));
    }
    if (error != asio::error::operation_aborted) signal->end();
    signal->reader_finished();
}

template <typename Stream>
boost::asio::awaitable<bool> write_stream_piece(Stream& stream, std::string_view text, bool chunked,
                                                std::chrono::milliseconds timeout) {
    namespace asio = boost::asio;
    boost::system::error_code error;
    boost::beast::get_lowest_layer(stream).expires_after(timeout);
    if (chunked) {
        const auto chunk = boost::beast::http::make_chunk(asio::const_buffer(text.data(), text.size()));
        co_await asio::async_write(stream, chunk, asio::redirect_error(asio::use_awaitable, error));
    } else {
        co_await asio::async_write(stream, asio::const_buffer(text.data(), text.size()),
                                   asio::redirect_error(asio::use_awaitable, error));
    }
    co_return !error;
}

// Returns the status to log. The connection is closed afterwards in every case.
template <typename Stream>
boost::asio::awaitable<unsigned> stream_changes(Stream& stream, const Request& request, const RecordKey& key,
                                                const std::string& token_digest, ServerContext& context) {
    namespace asio = boost::asio;
    namespace http = boost::beast::http;
    auto& tcp = boost::beast::get_lowest_layer(stream);
    const auto timeout = context.config.request_timeout;

    auto executor = co_await asio::this_coro::executor;
    auto signal = std::make_shared<StreamSignal>(executor);
    auto subscription = context.hub.subscribe(key, token_digest, signal);
    std::optional<Answer> refusal;
    if (!subscription) {
        const auto reason = subscription.error();
        refusal = reason == SubscribeRefusal::closed
                      ? json_error(503, "the node is stopping")
                      : json_error(429, reason == SubscribeRefusal::token_limit ? "too many open change streams for this token"
                                                                                : "too many open change streams");
    } else if (!context.tokens.current()->accepts_digest(token_digest)) {
        // Withdrawn since the request was routed, after the streams of withdrawn tokens were
        // ended: such a stream would otherwise outlive its token.
        refusal = json_error(401, "a valid access token is required");
    }
    if (refusal) {
        auto response = build_response(*refusal, request, context.cors, false);
        boost::system::error_code error;
        tcp.expires_after(timeout);
        co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, error));
        co_return refusal->status;
    }

    auto head = event_stream_head(request, context.cors);
    const bool chunked = head.chunked();
    http::response_serializer<http::empty_body> serializer{head};
    boost::system::error_code error;
    tcp.expires_after(timeout);
    co_await http::async_write_header(stream, serializer, asio::redirect_error(asio::use_awaitable, error));
    if (error || !co_await write_stream_piece(stream, stream_opening, chunked, timeout)) co_return 200;

    // From here one read (the watch) and one write at a time share the stream; the read has no
    // time limit, each write keeps its own.
    tcp.expires_never();
    asio::co_spawn(executor, watch_for_hang_up(stream, signal), asio::detached);
    bool client_gone = false;
    for (;;) {
        const auto wake = co_await signal->wait(context.config.keepalive);
        if (wake == StreamSignal::Wake::ended) break;
        const auto text = wake == StreamSignal::Wake::changed ? stream_update : stream_keepalive;
        if (!co_await write_stream_piece(stream, text, chunked, timeout)) {
            client_gone = true;
            break;
        }
    }
    if (!client_gone && chunked) {
        tcp.expires_after(timeout);
        const auto last_chunk = http::make_chunk_last();
        co_await asio::async_write(stream, last_chunk, asio::redirect_error(asio::use_awaitable, error));
    }
    tcp.socket().cancel(error);  // ends the watch; the stream must not be used until it has
    co_await signal->wait_for_reader();
    co_return 200;
}

}  // namespace corvane::node
