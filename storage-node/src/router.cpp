/*
 * Turns one parsed HTTP request into a Route: either a finished Answer or a RecordRequest that
 * still needs the store. The path picks the endpoint; then the method, the token, the record id,
 * any conditional header and a write's body are checked, and the first failure is returned as the
 * Answer. Nothing here waits or keeps state, and the token registry is only read.
 */
#include "router.hpp"

#include <nlohmann/json.hpp>

#include "request_parsing.hpp"

namespace corvane::node {
namespace http = boost::beast::http;
namespace {

// allow repeats method as the text of the Allow header and adds OPTIONS, so the two must be
// changed together.
struct EndpointSpec {
  std::string_view path;
  http::verb method;
  std::string_view allow;
  Endpoint endpoint;
};

constexpr EndpointSpec record_endpoints[] = {
    {"/api/getcurrent", http::verb::get, "GET, OPTIONS", Endpoint::read},
    {"/api/hereyouare", http::verb::post, "POST, OPTIONS", Endpoint::write},
    {"/api/listen", http::verb::get, "GET, OPTIONS", Endpoint::listen},
};

constexpr std::string_view kHealthPath = "/healthz";

const EndpointSpec* find_endpoint(std::string_view path) {
  for (const auto& entry : record_endpoints) {
    if (entry.path == path) return &entry;
  }
  return nullptr;
}

// Every field of one name in the request, as one list.
std::string joined_fields(const Request& request, http::field name) {
  std::string joined;
  const auto [first, last] = request.equal_range(name);
  for (auto field = first; field != last; ++field) {
    // Two fields holding "a" and "b" become the single list "a", "b", which HTTP defines as
    // equivalent; taking only the first field would lose tags.
    if (!joined.empty()) joined += ", ";
    joined.append(field->value().data(), field->value().size());
  }
  return joined;
}

Answer method_not_allowed(std::string_view allow) {
  Answer answer = json_error(405, "method not allowed");
  answer.allow_methods = std::string(allow);
  return answer;
}

Route route_record_request(const EndpointSpec& entry, const Request& request, const TokenRegistry& tokens) {
  // Browsers send a CORS preflight without the Authorization header, so it has to be answered
  // before the token check.
  if (request.method() == http::verb::options) return Answer{204, {}, {}, true, {}};
  if (request.method() != entry.method) return method_not_allowed(entry.allow);

  const auto authorization = request[http::field::authorization];
  const auto token = tokens.authenticate(bearer_token({authorization.data(), authorization.size()}));
  if (!token) return json_error(401, "a valid access token is required");

  const auto target = split_target({request.target().data(), request.target().size()});
  auto record_id = parse_record_id(target.query);
  if (!record_id) return json_error(record_id.error().status, record_id.error().message);

  RecordRequest record{
      entry.endpoint, record_key_for(*token, std::move(record_id).value()), token->digest_hex, {}, {}, {}};
  // A present but empty header still reaches the parser; only an absent one leaves the read
  // unconditional.
  if (entry.endpoint == Endpoint::read && request.find(http::field::if_none_match) != request.end()) {
    auto condition = parse_if_none_match(joined_fields(request, http::field::if_none_match));
    if (!condition) return json_error(400, condition.error());
    record.none_match = std::move(condition).value();
  }
  if (entry.endpoint == Endpoint::write) {
    auto body = stored_fragment_body(request.body());
    if (!body) return json_error(400, body.error());
    record.body = std::move(body).value();
    if (request.find(http::field::if_match) != request.end()) {
      auto condition = parse_if_match(joined_fields(request, http::field::if_match));
      if (!condition) return json_error(400, condition.error());
      record.condition = std::move(condition).value();
    }
  }
  return record;
}

}  // namespace

// For the digest ab12, the id keychain gives the namespace token:ab12, while chat1 gives shared.
// The id is compared after percent-decoding, so %6Beychain reaches the same private record as
// keychain.
RecordKey record_key_for(const TokenIdentity& token, std::string record_id) {
  if (record_id == kPrivateRecordId) return {"token:" + token.digest_hex, std::move(record_id)};
  return {std::string(kSharedNamespace), std::move(record_id)};
}

Answer json_error(unsigned status, std::string_view message) {
  return Answer{status, nlohmann::json{{"error", std::string(message)}}.dump(), {}, false, {}};
}

Route route_request(const Request& request, const TokenRegistry& tokens) {
  const auto target = split_target({request.target().data(), request.target().size()});
  if (const auto* entry = find_endpoint(target.path)) return route_record_request(*entry, request, tokens);
  // Needs no token and does not ask the store, so a 200 says that the process answers, not that
  // the database does.
  if (target.path == kHealthPath) {
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
      return method_not_allowed("GET, HEAD");
    }
    return Answer{200, R"({"status":"ok"})", {}, false, {}};
  }
  return json_error(404, "no such path");
}

}  // namespace corvane::node
