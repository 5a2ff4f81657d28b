#pragma once
// What the native fetch hands its callers, apart from the client that makes it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "core/fetch/fetch_headers.hpp"

namespace corvane {

// Body bytes held for one response before its transfer is paused until the page reads.
inline constexpr std::size_t kFetchBodyBufferLimit = 1024u * 1024u;

// Native fetches one page may hold open at once: started and not yet sent, on the wire, or
// with a body the page has not read to its end or cancelled. With the buffer limit above
// this bounds what unread answers can hold.
inline constexpr std::size_t kMaxOpenFetches = 64;

// Request body bytes held, over all requests, between "start" and "send".
inline constexpr std::size_t kUnsentBodyBytesLimit = 64u * 1024u * 1024u;

// How long a started request waits to be sent before it is dropped.
inline constexpr std::chrono::milliseconds kUnsentFetchLifetime{10'000};

// Status line and headers of the final answer (after redirects).
struct FetchHead {
  long status = 0;
  std::string status_text;
  std::string url;       // final address
  HeaderList headers;    // names in lower case, in arrival order
  bool has_body = true;  // false for 101, 103, 204, 205, 304 and HEAD
};

// The head, or the HTTP client's text (or the scope refusal) when no head came.
using FetchHeadResult = Result<FetchHead>;

struct BodyPiece {
  enum class Kind { chunk, end, error };
  Kind kind = Kind::end;
  std::string bytes;  // for chunk
  std::string error;  // for error
};

using FetchHeadCallback = std::function<void(FetchHeadResult)>;
using FetchBodyCallback = std::function<void(BodyPiece)>;

// The text a request outside the allow-list fails with, for the first address or a hop.
inline std::string scope_rejection(std::string_view url) {
  return "url not allowed on the configured scope: " + std::string(url);
}

}  // namespace corvane
