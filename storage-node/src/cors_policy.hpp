#pragma once
// Which origins may read the node's answers. The page's reads and writes normally go through the
// shell's native fetch, but its change streams, and the whole page when it runs as a web client,
// go through a browser's fetch, which needs these answers.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::node {

inline constexpr std::string_view kCorsAllowedMethods = "GET, POST, OPTIONS";
inline constexpr std::string_view kCorsAllowedHeaders = "Authorization, Content-Type, Accept, If-Match, If-None-Match";
// A browser hides answer headers from the page unless they are listed here.
inline constexpr std::string_view kCorsExposedHeaders = "ETag, Record-ETag";
inline constexpr std::string_view kCorsMaxAgeSeconds = "600";

class CorsPolicy {
 public:
  explicit CorsPolicy(std::vector<std::string> allowed_origins);

  // The Access-Control-Allow-Origin value for a request with this Origin header, or nothing
  // when the origin is not allowed (the header is then left out and the browser refuses).
  std::optional<std::string> allow_origin_for(std::string_view request_origin) const;

  // True when the answer depends on the request's origin (a list of origins, not '*').
  bool varies_by_origin() const { return !allow_any_; }

 private:
  std::vector<std::string> origins_;
  bool allow_any_ = false;
};

}  // namespace corvane::node
