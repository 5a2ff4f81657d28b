#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/fetch/fetch_request.hpp"
#include "core/fetch/fetch_types.hpp"

namespace corvane {

// The native fetch: every request on one worker thread driving a libcurl multi handle,
// reads over connections that earlier reads left open and every other request over its own (TLS sessions and
// resolved names are shared), TLS verified against the given
// roots only, redirects followed hop by hop with every hop checked against the allow-list, one shared cookie jar.
// Callbacks run on the worker thread and must only hand the result over (they never block and never call back into the
// client synchronously).
class NativeHttpClient {
 public:
  struct Options {
    std::string trusted_roots_pem;  // built-in roots plus extra authorities, PEM
    std::string cookie_jar_path;    // empty: cookies in memory only
    std::string user_agent;         // product token sent when the caller gives none
    // The whole scope decision for an address, asked for the first one and for every
    // redirect hop; nothing is allowed without it. Must be thread-safe.
    std::function<bool(std::string_view url)> url_allowed;
    std::size_t body_buffer_limit = kFetchBodyBufferLimit;
    std::size_t max_open_requests = kMaxOpenFetches;
    std::size_t unsent_body_limit = kUnsentBodyBytesLimit;
    std::chrono::milliseconds unsent_lifetime = kUnsentFetchLifetime;
  };
  using HeadCallback = FetchHeadCallback;
  using BodyCallback = FetchBodyCallback;

  explicit NativeHttpClient(Options options);
  ~NativeHttpClient();
  NativeHttpClient(const NativeHttpClient&) = delete;
  NativeHttpClient& operator=(const NativeHttpClient&) = delete;

  // Checks the request (allow-list, headers, the open-request and unsent-byte limits) and
  // keeps it under a new id (never 0) for the unsent lifetime. A read (GET or HEAD without a
  // body) goes out at once and its answer waits for `send`, for the unsent lifetime at most; any
  // other request is sent only by `send`.
  Result<std::uint64_t> start(FetchRequest request);
  // Sends a started request; `on_head` gets the final status line and headers, or the error.
  void send(std::uint64_t request_id, HeadCallback on_head);
  // Answers with every body byte buffered so far as one chunk as soon as there is one, the end, or the error.
  void read_body(std::uint64_t request_id, BodyCallback on_piece);
  // Stops the request; pending callbacks get "request cancelled".
  void cancel(std::uint64_t request_id);
  // Stops every request (the page that made them has gone).
  void cancel_all();

 private:
  class Worker;
  std::unique_ptr<Worker> worker_;
};

}  // namespace corvane
