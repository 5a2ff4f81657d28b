#pragma once
// Decides what a request asks for, before anything is read from or written to the store:
// the path and method, the token, the record id and the write body are all checked here.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "entity_tag.hpp"
#include "fragment_body.hpp"
#include "token_registry.hpp"

namespace corvane::node {

using Request = boost::beast::http::request<boost::beast::http::string_body>;

// The record `keychain` is kept once per token; every other record (a chat) is shared by all
// accepted tokens, so that members holding different tokens can share a chat.
inline constexpr std::string_view kPrivateRecordId = "keychain";
inline constexpr std::string_view kSharedNamespace = "shared";

struct RecordKey {
  std::string name_space;
  std::string record_id;
  bool operator==(const RecordKey&) const = default;
};

RecordKey record_key_for(const TokenIdentity& token, std::string record_id);

// An answer known without touching the store.
struct Answer {
  unsigned status = 200;
  std::string json_body;             // empty for 204
  std::string allow_methods;         // the Allow header of a 405
  bool preflight = false;            // a CORS preflight: carries the Access-Control-Allow-* headers
  std::string entity_tag;            // the ETag header: the record's tag after a read or a write
  unsigned retry_after_seconds = 0;  // the Retry-After header of a 503, when not 0
};

Answer json_error(unsigned status, std::string_view message);

enum class Endpoint { read, write, listen };

struct RecordRequest {
  Endpoint endpoint;
  RecordKey key;
  std::string token_digest;               // to count change streams per token
  StoredFragmentBody body;                // for a write: what it stores
  std::optional<IfMatch> condition;       // a conditional write's If-Match
  std::optional<IfNoneMatch> none_match;  // a conditional read's If-None-Match
};

using Route = std::variant<Answer, RecordRequest>;

Route route_request(const Request& request, const TokenRegistry& tokens);

}  // namespace corvane::node
