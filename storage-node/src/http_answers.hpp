#pragma once
// Turns an Answer into the HTTP response that goes on the wire, with the CORS headers.

#include <string>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "cors_policy.hpp"
#include "router.hpp"

namespace corvane::node {

using Response = boost::beast::http::response<boost::beast::http::string_body>;

void add_cors_headers(boost::beast::http::fields& headers, const CorsPolicy& cors, const Request& request,
                      bool preflight);

// The answer's body moves into the response: a record's can be megabytes.
Response build_response(Answer&& answer, const Request& request, const CorsPolicy& cors, bool keep_alive);
Response build_response(const Answer& answer, const Request& request, const CorsPolicy& cors, bool keep_alive);

// Answers with a body up to this size go out as one buffer (one TLS record): writing through
// Beast's serializer, with its sequence of header and body buffers gathered again for TLS, cost a
// write about a tenth of the node's processor time. Larger bodies go out from where they are.
inline constexpr std::size_t kOneBufferAnswerBytes = 16 * 1024;

// The response as Beast's serializer writes it, start line, fields and body in one string.
std::string serialized(const Response& response);

// The field of a change stream's head that names the record's version at the stream's start.
inline constexpr std::string_view kRecordTagField = "Record-ETag";

// The head of a change stream: text/event-stream, never cached, sent in chunks.
boost::beast::http::response<boost::beast::http::empty_body> event_stream_head(const Request& request,
                                                                               const CorsPolicy& cors);

}  // namespace corvane::node
