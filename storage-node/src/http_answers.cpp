/*
 * Three ways out share one set of CORS headers. An ordinary answer becomes a complete message in
 * build_response, which serialized can then flatten into one string. A change stream gets only a
 * head from event_stream_head, with no length, since its events follow later. No state is kept
 * between calls; each result depends on its arguments alone.
 */
#include "http_answers.hpp"

namespace corvane::node {
namespace http = boost::beast::http;

void add_cors_headers(http::fields& headers, const CorsPolicy& cors, const Request& request, bool preflight) {
  const auto origin = request[http::field::origin];
  if (const auto allowed = cors.allow_origin_for({origin.data(), origin.size()})) {
    headers.set(http::field::access_control_allow_origin, *allowed);
  }
  // Set even when the origin got no allow header, since a cache must not hand that answer to
  // another origin either.
  if (cors.varies_by_origin()) headers.set(http::field::vary, "Origin");
  if (!preflight) headers.set(http::field::access_control_expose_headers, kCorsExposedHeaders);
  if (preflight) {
    headers.set(http::field::access_control_allow_methods, kCorsAllowedMethods);
    headers.set(http::field::access_control_allow_headers, kCorsAllowedHeaders);
    headers.set(http::field::access_control_max_age, kCorsMaxAgeSeconds);
  }
}

Response build_response(Answer&& answer, const Request& request, const CorsPolicy& cors, bool keep_alive) {
  Response response{static_cast<http::status>(answer.status), request.version()};
  response.set(http::field::server, "corvane-node");
  add_cors_headers(response.base(), cors, request, answer.preflight);
  if (!answer.allow_methods.empty()) response.set(http::field::allow, answer.allow_methods);
  if (!answer.entity_tag.empty()) response.set(http::field::etag, answer.entity_tag);
  // A 304 stands for the 200 it replaces, which no cache may keep either.
  if (answer.status == 304) response.set(http::field::cache_control, "no-store");
  if (answer.retry_after_seconds != 0)
    response.set(http::field::retry_after, std::to_string(answer.retry_after_seconds));
  if (!answer.json_body.empty()) {
    response.set(http::field::content_type, "application/json");
    response.set(http::field::cache_control, "no-store");
    response.set("X-Content-Type-Options", "nosniff");
    // For HEAD the text stays in the answer, where its size is still needed below.
    if (request.method() != http::verb::head) response.body() = std::move(answer.json_body);
  }
  response.keep_alive(keep_alive);
  response.prepare_payload();
  // Must follow prepare_payload, which has just written the length of the empty body: for a
  // 2000-byte record it sets 0, and this line makes it 2000, as GET would say.
  if (request.method() == http::verb::head) response.content_length(answer.json_body.size());
  return response;
}

Response build_response(const Answer& answer, const Request& request, const CorsPolicy& cors, bool keep_alive) {
  // The copy is a temporary, so this picks the moving overload instead of calling itself, and the
  // caller's answer stays whole.
  return build_response(Answer(answer), request, cors, keep_alive);
}

// Adds no framing of its own: the response must already carry its Content-Length, as
// build_response leaves it.
std::string serialized(const Response& response) {
  const auto append = [](std::string& out, boost::beast::string_view text) { out.append(text.data(), text.size()); };
  std::string wire;
  wire.reserve(512 + response.body().size());
  const auto version = response.version();
  wire += "HTTP/";
  // Beast holds the version as major times ten plus minor, so 11 gives "1.1" and 10 gives "1.0".
  wire += static_cast<char>('0' + version / 10);
  wire += '.';
  wire += static_cast<char>('0' + version % 10);
  wire += ' ';
  wire += std::to_string(response.result_int());
  wire += ' ';
  append(wire, response.reason());
  wire += "\r\n";
  for (const auto& field : response) {
    append(wire, field.name_string());
    wire += ": ";
    append(wire, field.value());
    wire += "\r\n";
  }
  wire += "\r\n";
  wire += response.body();
  return wire;
}

http::response<http::empty_body> event_stream_head(const Request& request, const CorsPolicy& cors) {
  http::response<http::empty_body> head{http::status::ok, request.version()};
  head.set(http::field::server, "corvane-node");
  head.set(http::field::content_type, "text/event-stream");
  head.set(http::field::cache_control, "no-cache");
  head.set("X-Accel-Buffering", "no");  // a reverse proxy must pass each chunk on at once
  add_cors_headers(head.base(), cors, request, false);
  head.keep_alive(false);
  // HTTP/1.0 has no chunked coding; there the closing of the connection marks the stream's end.
  if (request.version() >= 11) head.chunked(true);
  return head;
}

}  // namespace corvane::node
