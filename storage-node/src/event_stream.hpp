#pragma once
// The change stream of one listen request: its head and an opening comment at once, then (see
// change_stream.hpp) an announcement that names the new version after each accepted write of the
// record and a comment as keep-alive, until the client hangs up or the node stops. The head's
// Record-ETag names the version the stream starts from: read after the stream is subscribed, so a
// write that it does not show is announced on the stream, and a client that read an older version
// knows at once.

#include <memory>
#include <optional>

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "blocking_call.hpp"
#include "change_stream.hpp"
#include "connection_executor.hpp"
#include "http_answers.hpp"
#include "server_context.hpp"
#include "store_error.hpp"

namespace corvane::node {

// Returns the status to log. The connection is closed afterwards in every case.
template <typename Stream>
ConnectionTask<unsigned> stream_changes(Stream& stream, const Request& request, const RecordKey& key,
                                        const std::string& token_digest, ServerContext& context) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  auto& tcp = boost::beast::get_lowest_layer(stream);
  const auto timeout = context.config.request_timeout;

  auto executor = co_await asio::this_coro::executor;
  auto head = event_stream_head(request, context.cors);
  const bool chunked = head.chunked();
  auto changes = std::make_shared<ChangeStream<Stream>>(stream, executor, chunked, context.config.keepalive);
  auto subscription = context.hub.subscribe(key, token_digest, changes);
  std::optional<Answer> refusal;
  if (!subscription) {
    const auto reason = subscription.error();
    refusal = reason == SubscribeRefusal::closed ? json_error(503, "the node is stopping")
                                                 : json_error(429, reason == SubscribeRefusal::token_limit
                                                                       ? "too many open change streams for this token"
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
    co_await http::async_write(stream, response, asio::redirect_error(kOnConnection, error));
    co_return refusal->status;
  }

  // A stream is worth having without the tag: its client then reads again only on announcements.
  try {
    const auto read_tag = [&key, &store = context.store] { return store.read_tag(key.name_space, key.record_id); };
    head.set(kRecordTagField, co_await run_blocking(context.store_pool, read_tag, kOnConnection));
  } catch (const StoreError& failure) {
    context.log.note(std::string("store read failed: ") + failure.what());
  }

  http::response_serializer<http::empty_body> serializer{head};
  boost::system::error_code error;
  tcp.expires_after(timeout);
  co_await http::async_write_header(stream, serializer, asio::redirect_error(kOnConnection, error));
  if (error) co_return 200;
  const auto opening = chunked ? kStreamOpening.chunked : kStreamOpening.plain;
  tcp.expires_after(timeout);
  co_await asio::async_write(stream, asio::const_buffer(opening.data(), opening.size()),
                             asio::redirect_error(kOnConnection, error));
  if (error) co_return 200;
  co_await changes->run();
  co_return 200;
}

}  // namespace corvane::node
