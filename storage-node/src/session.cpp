/*
 * Serves one connection from its first byte to its close, with the same coroutines for TLS and
 * plain sockets through the Stream parameter. serve_requests reads a request under time limits,
 * answer_request routes it, and write_answer sends and logs the result. The bool handed back up
 * tells the loop whether the connection may carry another request. While the store works the
 * coroutine is suspended, so the network thread can serve others. Requests on one connection are
 * answered one at a time, and a listen request is the last one.
 */
#include "session.hpp"

#include <chrono>
#include <optional>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "blocking_call.hpp"
#include "event_stream.hpp"
#include "http_answers.hpp"
#include "request_parsing.hpp"
#include "tls_stream.hpp"
#include "write_submission.hpp"

namespace corvane::node {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFirstReadSize = 4096;
constexpr auto kTlsCloseTimeout = std::chrono::seconds(2);
constexpr auto kDrainTimeLimit = std::chrono::seconds(1);
constexpr std::size_t kDrainByteLimit = 1024 * 1024;
constexpr std::size_t kDrainReadSize = 16 * 1024;
// A write refused because too many wait: the batches under way take a fraction of a second.
constexpr unsigned kBusyRetryAfterSeconds = 1;

// Errors of the HTTP parser mean a malformed request, which gets an answer; others (end of the
// connection, time-outs) simply end the connection.
std::optional<unsigned> status_for_read_error(const boost::system::error_code& error) {
  // The two limits are tested first because they belong to the same error category as the general
  // 400 case below and would otherwise be reported as malformed.
  if (error == http::error::body_limit) return 413;
  if (error == http::error::header_limit) return 431;
  // These share the parser's category too, but they mean that the client ended the connection, so
  // no answer is due.
  if (error == http::error::end_of_stream || error == http::error::partial_message) return std::nullopt;
  // bad_method serves only to get hold of the parser's error category; every parser error not
  // handled above counts as malformed.
  if (error.category() == http::make_error_code(http::error::bad_method).category()) return 400;
  return std::nullopt;
}

std::string_view message_for_status(unsigned status) {
  switch (status) {
    case 413: return "request body is larger than the node accepts";
    case 431: return "request header is too large";
    default: return "malformed HTTP request";
  }
}

std::string_view method_text(const Request& request) {
  const auto text = request.method_string();
  return {text.data(), text.size()};
}

std::string_view target_text(const Request& request) { return {request.target().data(), request.target().size()}; }

// Sends the answer under a fresh time limit, so time spent in the store does not count against it.
// The request is logged even when sending fails, and a failure returns false so that the
// connection ends.
template <typename Stream>
ConnectionTask<bool> write_answer(Stream& stream, Answer& answer, const Request& request, bool keep_alive,
                                  ServerContext& context, Clock::time_point started) {
  // Copied first because the answer is moved into the response on the next line, and the log still
  // needs the status.
  const auto status = answer.status;
  auto response = build_response(std::move(answer), request, context.cors, keep_alive);
  boost::system::error_code error;
  beast::get_lowest_layer(stream).expires_after(context.config.request_timeout);
  // A small answer is flattened so that header and body leave in a single write. A larger one is
  // written straight from the response, which avoids a second copy of its body.
  if (response.body().size() <= kOneBufferAnswerBytes) {
    const auto wire = serialized(response);
    co_await asio::async_write(stream, asio::buffer(wire), asio::redirect_error(kOnConnection, error));
  } else {
    co_await http::async_write(stream, response, asio::redirect_error(kOnConnection, error));
  }
  context.log.request(method_text(request), target_text(request), status, Clock::now() - started);
  co_return !error && keep_alive;
}

// Does for files what write_answer does for answers, except that the web client builds the whole
// response itself and the CORS policy is not passed to it.
template <typename Stream>
ConnectionTask<bool> write_web_client_file(Stream& stream, const Request& request, std::string_view path,
                                           bool keep_alive, ServerContext& context, Clock::time_point started) {
  auto response = context.web_client->answer(request, path, keep_alive);
  boost::system::error_code error;
  beast::get_lowest_layer(stream).expires_after(context.config.request_timeout);
  co_await http::async_write(stream, response, asio::redirect_error(kOnConnection, error));
  context.log.request(method_text(request), target_text(request), response.result_int(), Clock::now() - started);
  co_return !error && keep_alive;
}

// A read whose If-None-Match names the current version is answered 304 with the tag alone: the
// reader already holds that state. The store is asked for the tag first, so that a large record
// is neither sent nor read from the store again; after an announcement every listener reads this
// way. Blocking: runs on the store's threads.
Answer answer_read(RecordStore& store, const RecordKey& key, const IfNoneMatch* none_match) {
  if (none_match != nullptr) {
    auto tag = store.read_tag(key.name_space, key.record_id);
    // The second argument tells whether the record was ever written. HTTP lets If-None-Match: *
    // match only something that exists, so a tag comparison alone would not be enough.
    if (none_match->matches_weakly(tag, tag != kNeverWrittenTag)) return Answer{304, {}, {}, false, std::move(tag)};
  }
  // The tag sent comes from this read and not from read_tag above, since another write may have
  // landed between the two calls.
  auto stored = store.read(key.name_space, key.record_id);
  // A record never written is answered as an empty object with its own fixed tag, not as a 404.
  if (!stored) return Answer{200, "{}", {}, false, std::string(kNeverWrittenTag)};
  return Answer{200, std::move(stored->body), {}, false, std::move(stored->tag)};
}

// The lambda borrows the key and the condition from record, which the caller's frame keeps alive
// until this coroutine returns. A StoreError becomes a 500 with a fixed text, and its details go
// to the log only.
ConnectionTask<Answer> read_record(const RecordRequest& record, ServerContext& context) {
  const auto* none_match = record.none_match ? &*record.none_match : nullptr;
  try {
    auto answer = co_await run_blocking(
        context.store_pool,
        [&key = record.key, none_match, &store = context.store] { return answer_read(store, key, none_match); },
        kOnConnection);
    co_return answer;
  } catch (const StoreError& failure) {
    context.log.note(std::string("store read failed: ") + failure.what());
    co_return json_error(500, "the record could not be read");
  }
}

// Moves the text and the condition out of record, so it can run only once for each record; the key
// is copied. The result waits on the group commit, and each outcome maps to one status.
ConnectionTask<Answer> write_record(RecordRequest& record, ServerContext& context) {
  const auto parts = record.body.fragments;
  WriteRequest request{record.key, std::move(record.body.text), std::move(record.condition)};
  auto outcome = co_await submit_write(context.writer, std::move(request), kOnConnection);
  switch (outcome.status) {
    case WriteStatus::stored:
      // A body of three fragments is answered with {"ok":true,"parts":3}, along with the new tag
      // as the ETag.
      co_return Answer{200, R"({"ok":true,"parts":)" + std::to_string(parts) + "}", {}, false, std::move(outcome.tag)};
    case WriteStatus::refused: {
      auto refused = json_error(412, "the record has changed since the tag in If-Match was read");
      refused.entity_tag = std::move(outcome.tag);
      co_return refused;
    }
    case WriteStatus::busy: {
      auto busy = json_error(503, "the node has too many writes waiting; try again shortly");
      busy.retry_after_seconds = kBusyRetryAfterSeconds;
      co_return busy;
    }
    // Unlike the busy case, this 503 leaves retry_after_seconds at 0 and so names no time to try
    // again.
    case WriteStatus::stopping: co_return json_error(503, "the node is stopping");
    case WriteStatus::failed: break;
  }
  co_return json_error(500, "the record could not be stored");
}

// Answers one complete request; true when the connection may carry another.
template <typename Stream>
ConnectionTask<bool> answer_request(Stream& stream, const Request& request, ServerContext& context,
                                    Clock::time_point started) {
  // Fixed before the work starts, because the response header has to announce it. A stop that
  // begins later is noticed by the loop in serve_requests.
  const bool keep_alive = request.keep_alive() && !context.stopping.load();
  const auto path = split_target(target_text(request)).path;
  // Tested before routing, so the page's files need no token. The path is a view into the request,
  // which stays alive in the caller for the whole exchange.
  if (context.web_client != nullptr && WebClient::serves(path)) {
    co_return co_await write_web_client_file(stream, request, path, keep_alive, context, started);
  }
  // The route owns copies of the key and the token digest, so a token reload while the store works
  // cannot change or invalidate them.
  auto route = route_request(request, *context.tokens.current());
  if (auto* answer = std::get_if<Answer>(&route)) {
    co_return co_await write_answer(stream, *answer, request, keep_alive, context, started);
  }
  auto& record = std::get<RecordRequest>(route);
  switch (record.endpoint) {
    case Endpoint::read: {
      auto answer = co_await read_record(record, context);
      co_return co_await write_answer(stream, answer, request, keep_alive, context, started);
    }
    case Endpoint::write: {
      auto answer = co_await write_record(record, context);
      co_return co_await write_answer(stream, answer, request, keep_alive, context, started);
    }
    case Endpoint::listen: {
      const auto status = co_await stream_changes(stream, request, record.key, record.token_digest, context);
      context.log.request(method_text(request), target_text(request), status, Clock::now() - started);
      // The stream took over the connection, so it is not offered for another request. The log
      // line above is written after the stream ends, and its duration covers the whole stream.
      co_return false;
    }
  }
  co_return false;
}

// Answers a request that could not be read whole (too large, malformed), then the connection ends.
template <typename Stream>
ConnectionTask<void> refuse_unreadable(Stream& stream, unsigned status, const Request& partial, ServerContext& context,
                                       Clock::time_point started) {
  auto refusal = json_error(status, message_for_status(status));
  // Keep-alive is off because parsing stopped partway, so there is no known place in the input
  // where a next request would begin.
  co_await write_answer(stream, refusal, partial, false, context, started);
}

// A client whose body was refused may still be sending it. Reading a bounded amount before the
// connection closes lets it see the answer rather than a reset connection.
template <typename Stream>
ConnectionTask<void> drain_unread_input(Stream& stream, beast::flat_buffer& buffer) {
  // Set once for the whole loop and not for each read, so a client that trickles bytes cannot
  // stretch it.
  beast::get_lowest_layer(stream).expires_after(kDrainTimeLimit);
  std::size_t drained = 0;
  // Each round overwrites the same 16 KiB, as nothing is committed to the buffer. The limit is
  // tested between reads, so the total can pass 1 MiB by less than one read.
  while (drained < kDrainByteLimit) {
    buffer.clear();
    boost::system::error_code error;
    drained +=
        co_await stream.async_read_some(buffer.prepare(kDrainReadSize), asio::redirect_error(kOnConnection, error));
    if (error) break;
  }
}

// Tells a client that holds back its body to send it. A write error is ignored because the body
// read that follows meets the same broken connection.
template <typename Stream>
ConnectionTask<void> send_continue(Stream& stream, ServerContext& context) {
  http::response<http::empty_body> proceed{http::status::continue_, 11};
  boost::system::error_code ignored;
  beast::get_lowest_layer(stream).expires_after(context.config.request_timeout);
  co_await http::async_write(stream, proceed, asio::redirect_error(kOnConnection, ignored));
}

// A connection's first request header must be complete by first_header_deadline, counted from
// the connection's start so that the TLS handshake and a slow first request share one limit.
// Between requests a kept-alive connection may wait the idle time; once a next request has begun
// its header has the header time from its first byte.
template <typename Stream>
ConnectionTask<void> serve_requests(Stream& stream, beast::flat_buffer& buffer, ServerContext& context,
                                    Clock::time_point first_header_deadline) {
  auto& tcp = beast::get_lowest_layer(stream);
  auto executor = co_await asio::this_coro::executor;
  auto control = std::make_shared<ConnectionControl>(executor, [&tcp] { tcp.cancel(); });
  ConnectionRegistry::Registration registration(context.connections, control);

  for (bool first_request = true; !context.stopping.load(); first_request = false) {
    boost::system::error_code error;
    // Bytes of the next request may already be here when a client sends several without waiting.
    // Waiting for more input could then stall a request that has fully arrived.
    if (buffer.size() == 0) {
      if (first_request) {
        tcp.expires_at(first_header_deadline);
      } else {
        tcp.expires_after(context.config.idle_timeout);
      }
      // Marked idle only while no byte of a request has come in, so that a stop can cancel this
      // wait without cutting off a request under way.
      control->set_idle(true);
      const auto received =
          co_await stream.async_read_some(buffer.prepare(kFirstReadSize), asio::redirect_error(kOnConnection, error));
      control->set_idle(false);
      if (error) co_return;
      buffer.commit(received);
    }
    const auto started = Clock::now();
    // A Beast parser handles one message, so each round needs a new one. The buffer is kept, since
    // it may hold bytes past the end of this request.
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(context.config.body_limit);

    // With a header timeout of 10 seconds and a handshake that took 4, the first header has 6
    // left; a later request gets the full 10.
    if (first_request) {
      tcp.expires_at(first_header_deadline);
    } else {
      tcp.expires_after(context.config.header_timeout);
    }
    co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(kOnConnection, error));
    // A request without a body is complete after its header and skips this step. Otherwise the
    // body gets the request time limit in place of the header's.
    if (!error && !parser.is_done()) {
      if (beast::iequals(parser.get()[http::field::expect], "100-continue")) co_await send_continue(stream, context);
      tcp.expires_after(context.config.request_timeout);
      co_await http::async_read(stream, buffer, parser, asio::redirect_error(kOnConnection, error));
    }
    if (error) {
      if (const auto status = status_for_read_error(error)) {
        co_await refuse_unreadable(stream, *status, parser.get(), context, started);
        if (*status == 413) co_await drain_unread_input(stream, buffer);
      }
      co_return;
    }
    // The request is passed by reference and lives in this round's parser, so the answer has to be
    // finished before the next round begins.
    if (!co_await answer_request(stream, parser.get(), context, started)) co_return;
  }
}

}  // namespace

ConnectionTask<void> serve_tls_connection(ConnectionSocket socket, asio::ssl::context& tls, ServerContext& context) {
  // Taken before the handshake, which is what makes the handshake and the first header share one
  // limit.
  const auto first_header_deadline = Clock::now() + context.config.header_timeout;
  TlsStream stream(std::move(socket), tls.native_handle());
  beast::flat_buffer buffer;
  boost::system::error_code error;
  beast::get_lowest_layer(stream).expires_at(first_header_deadline);
  co_await stream.async_handshake(asio::redirect_error(kOnConnection, error));
  if (error) co_return;
  co_await serve_requests(stream, buffer, context, first_header_deadline);
  // A short limit of its own, because a client that never answers the TLS close would otherwise
  // keep the connection and its slot.
  beast::get_lowest_layer(stream).expires_after(kTlsCloseTimeout);
  co_await stream.async_shutdown(asio::redirect_error(kOnConnection, error));
}

ConnectionTask<void> serve_plain_connection(ConnectionSocket socket, ServerContext& context) {
  const auto first_header_deadline = Clock::now() + context.config.header_timeout;
  ConnectionStream stream(std::move(socket));
  beast::flat_buffer buffer;
  co_await serve_requests(stream, buffer, context, first_header_deadline);
  boost::system::error_code ignored;
  // Closes only the sending side, so the client reads an orderly end after the last answer; the
  // socket itself closes when the stream is destroyed.
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace corvane::node
