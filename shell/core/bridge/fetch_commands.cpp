#include "platform/gtk/fetch_commands.hpp"

#include <string>

#include "core/fetch/base64.hpp"
#include "core/bridge/bridge_protocol.hpp"
#include "core/fetch/cookie_jar.hpp"
#include "core/fetch/fetch_request.hpp"
#include "core/policy/fetch_scope.hpp"
#include "platform/gtk/command_outcome.hpp"
#include "platform/gtk/main_thread.hpp"

namespace corvane::gtk {
namespace {

using nlohmann::json;

NativeHttpClient::Options client_options(const GeneratedContext& context) {
  NativeHttpClient::Options options;
  // The built-in roots and the settings' extra authority; nothing from the system store.
  options.trusted_roots_pem = std::string(context.trust.root_certificates_pem);
  if (!context.trust.extra_ca_pem.empty()) options.trusted_roots_pem += "\n" + std::string(context.trust.extra_ca_pem);
  options.cookie_jar_path = default_cookie_jar_path(context.identity.identifier);
  options.user_agent = context.settings.user_agent;
  options.url_allowed = fetch_scope(context.policy);
  return options;
}

json head_json(std::uint64_t request_id, const FetchHead& head) {
  json headers = json::array();
  for (const auto& [name, value] : head.headers) headers.push_back({name, value});
  return {{"rid", request_id}, {"status", head.status},   {"statusText", head.status_text},
          {"url", head.url},   {"headers", std::move(headers)}, {"hasBody", head.has_body}};
}

}  // namespace

std::uint64_t FetchCommands::Waiting::park(PendingReply reply) {
  const std::uint64_t token = ++last_token;
  replies.emplace(token, std::move(reply));
  return token;
}

std::optional<PendingReply> FetchCommands::Waiting::take(std::uint64_t token) {
  const auto it = replies.find(token);
  if (it == replies.end()) return std::nullopt;
  std::optional<PendingReply> reply(std::move(it->second));
  replies.erase(it);
  return reply;
}

FetchCommands::FetchCommands(const GeneratedContext& context)
    : waiting_(std::make_shared<Waiting>()), client_(std::make_unique<NativeHttpClient>(client_options(context))) {}

void FetchCommands::run(std::string_view operation, const json& arguments, PendingReply reply) {
  if (operation == "fetch") {
    auto decoded = decode_fetch_request(arguments);
    if (!decoded) return reply.reject(decoded.error());
    const auto started = client_->start(std::move(*decoded));
    if (!started) return reply.reject(started.error());
    return reply.resolve(json{{"rid", *started}});
  }
  const auto request_id = id_argument(arguments, "rid");
  if (!request_id) return reply.reject("http|" + std::string(operation) + " needs a request id \"rid\"");
  if (operation == "fetch_send") return send(*request_id, std::move(reply));
  if (operation == "fetch_read_body") return read_body(*request_id, std::move(reply));
  if (operation == "fetch_cancel") {
    client_->cancel(*request_id);
    return reply.resolve(nullptr);
  }
  reply.reject(not_supported("http|" + std::string(operation)));
}

void FetchCommands::send(std::uint64_t request_id, PendingReply reply) {
  const std::uint64_t token = waiting_->park(std::move(reply));
  client_->send(request_id, [weak = std::weak_ptr<Waiting>(waiting_), token, request_id](FetchHeadResult outcome) {
    run_on_main_thread([weak, token, request_id, outcome = std::move(outcome)] {
      const auto waiting = weak.lock();
      if (!waiting) return;
      auto answer = waiting->take(token);
      if (!answer) return;
      if (outcome) answer->resolve(head_json(request_id, *outcome));
      else answer->reject(outcome.error());
    });
  });
}

void FetchCommands::read_body(std::uint64_t request_id, PendingReply reply) {
  const std::uint64_t token = waiting_->park(std::move(reply));
  client_->read_body(request_id, [weak = std::weak_ptr<Waiting>(waiting_), token](BodyPiece piece) {
    run_on_main_thread([weak, token, piece = std::move(piece)] {
      const auto waiting = weak.lock();
      if (!waiting) return;
      auto answer = waiting->take(token);
      if (!answer) return;
      switch (piece.kind) {
        case BodyPiece::Kind::chunk: answer->resolve(json{{"chunk", base64_encode(piece.bytes)}}); break;
        case BodyPiece::Kind::end: answer->resolve(json{{"done", true}}); break;
        case BodyPiece::Kind::error: answer->reject(piece.error); break;
      }
    });
  });
}

void FetchCommands::page_changed() { client_->cancel_all(); }

}  // namespace corvane::gtk
