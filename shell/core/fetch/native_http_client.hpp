#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/fetch/fetch_headers.hpp"
#include "core/fetch/fetch_request.hpp"

namespace corvane {

// Body bytes held for one response before its transfer is paused until the page reads.
inline constexpr std::size_t kFetchBodyBufferLimit = 1024u * 1024u;

// Status line and headers of the final answer (after redirects).
struct FetchHead {
  long status = 0;
  std::string status_text;
  std::string url;       // final address
  HeaderList headers;    // names in lower case, in arrival order
  bool has_body = true;  // false for 101, 103, 204, 205, 304 and HEAD
};

struct FetchHeadOutcome {
  std::optional<FetchHead> head;
  std::string error;  // the HTTP client's text (or the scope refusal) when no head came
};

struct BodyPiece {
  enum class Kind { chunk, end, error };
  Kind kind = Kind::end;
  std::string bytes;  // for chunk
  std::string error;  // for error
};

struct FetchStarted {
  std::uint64_t request_id = 0;  // 0 when refused
  std::string error;
};

// The native fetch: every request on one worker thread driving a libcurl multi handle,
// each request with its own connection, TLS verified against the given roots only,
// redirects followed hop by hop with every hop checked against the allow-list, one
// shared cookie jar. Callbacks run on the worker thread and must only hand the result
// over (they never block and never call back into the client synchronously).
class NativeHttpClient {
 public:
  struct Options {
    std::string trusted_roots_pem;   // built-in roots plus extra authorities, PEM
    std::string cookie_jar_path;     // empty: cookies in memory only
    std::string user_agent;          // product token sent when the caller gives none
    std::function<bool(std::string_view url)> url_allowed;  // must be thread-safe
    std::size_t body_buffer_limit = kFetchBodyBufferLimit;
  };
  using HeadCallback = std::function<void(FetchHeadOutcome)>;
  using BodyCallback = std::function<void(BodyPiece)>;

  explicit NativeHttpClient(Options options);
  ~NativeHttpClient();
  NativeHttpClient(const NativeHttpClient&) = delete;
  NativeHttpClient& operator=(const NativeHttpClient&) = delete;

  // Checks the request (allow-list, headers) and keeps it under a new id; nothing is sent.
  FetchStarted start(FetchRequest request);
  // Sends a started request; `on_head` gets the final status line and headers, or the error.
  void send(std::uint64_t request_id, HeadCallback on_head);
  // Answers with the next body chunk as soon as there is one, the end, or the error.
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
