/*
 * Joins page calls on the UI thread to a client whose results come from a worker. A page's fetch
 * goes through start, send and repeated body reads under one request id; each waiting reply is
 * parked under a token, which the client's callback posts back to the UI thread to claim it. A
 * whole fetch takes the same client steps by itself and gathers the body before it answers.
 */
#include "core/bridge/fetch_commands.hpp"

#include <string>

#include "core/bridge/bridge_protocol.hpp"
#include "core/bridge/command_result.hpp"
#include "core/fetch/fetch_request.hpp"

namespace corvane {
namespace {

using nlohmann::json;

json head_json(std::uint64_t request_id, const FetchHead& head) {
  json headers = json::array();
  // Each header becomes a [name, value] array; an object would keep only one value for a name that
  // occurs twice.
  for (const auto& [name, value] : head.headers) headers.push_back({name, value});
  return {{"rid", request_id}, {"status", head.status},         {"statusText", head.status_text},
          {"url", head.url},   {"headers", std::move(headers)}, {"hasBody", head.has_body}};
}

// A piece that goes to the page as its bytes; the reply says how many. Bytes held back from a
// text piece before come first.
void send_as_bytes(Reply& answer, std::uint64_t request_id, BodyPieceEncoder& encoder, std::string bytes) {
  if (auto held = encoder.take_held(); !held.empty()) bytes.insert(0, held);
  // Counted after the held bytes are added and before the move empties the string: 2 held bytes
  // and 20000 new ones give {"bytes":20002}.
  const auto size = bytes.size();
  if (size > 0) answer.send_body_bytes(request_id, std::move(bytes));
  answer.resolve_json_text("{\"bytes\":" + std::to_string(size) + "}");
}

}  // namespace

// Tokens count up from 1 and are not reused, so a late callback cannot claim another call's reply.
// The request id would not do as the key, since several calls can name the same request.
std::uint64_t FetchCommands::Waiting::park(ReplyPtr reply) {
  const std::uint64_t token = ++last_token;
  replies.emplace(token, std::move(reply));
  return token;
}

// Removes the reply as it hands it over, so a second claim on the same token gets null and a reply
// is answered once.
ReplyPtr FetchCommands::Waiting::take(std::uint64_t token) {
  const auto it = replies.find(token);
  if (it == replies.end()) return nullptr;
  ReplyPtr reply = std::move(it->second);
  replies.erase(it);
  return reply;
}

// client_ is declared last and so destroyed first, while waiting_ and the reference to the UI
// thread still exist for callbacks that run during its shutdown.
FetchCommands::FetchCommands(NativeHttpClient::Options options, UiThread& ui)
    : ui_(ui), waiting_(std::make_shared<Waiting>()), client_(std::make_unique<NativeHttpClient>(std::move(options))) {}

void FetchCommands::run(std::string_view operation, const json& arguments, ReplyPtr reply) {
  if (operation == "fetch") {
    auto request = decode_fetch_request(arguments);
    if (!request) return reply->reject(request.error());
    const auto request_id = client_->start(std::move(*request));
    if (!request_id) return reply->reject(request_id.error());
    return reply->resolve(json{{"rid", *request_id}});
  }
  // The operations from here on name an existing request, so an unknown operation without a "rid"
  // is rejected for the missing id, not as unsupported.
  const auto request_id = id_argument(arguments, "rid");
  if (!request_id) return reply->reject("http|" + std::string(operation) + " needs a request id \"rid\"");
  if (operation == "fetch_send") return send(*request_id, std::move(reply));
  if (operation == "fetch_read_body") return read_body(*request_id, std::move(reply));
  if (operation == "fetch_cancel") {
    client_->cancel(*request_id);
    waiting_->body_encoders.erase(*request_id);
    return reply->resolve(nullptr);
  }
  reply->reject(not_supported("http|" + std::string(operation)));
}

void FetchCommands::send(std::uint64_t request_id, ReplyPtr reply) {
  // Parked before the client is called, so the result finds the reply however soon it comes. The
  // callback carries only the token; the reply itself stays on the UI thread.
  const std::uint64_t token = waiting_->park(std::move(reply));
  client_->send(request_id,
                [&ui = ui_, weak = std::weak_ptr<Waiting>(waiting_), token, request_id](FetchHeadResult head) {
                  ui.post([weak, token, request_id, head = std::move(head)] {
                    const auto waiting = weak.lock();
                    if (!waiting) return;
                    const ReplyPtr answer = waiting->take(token);
                    if (!answer) return;
                    if (head) answer->resolve(head_json(request_id, *head));
                    else answer->reject(head.error());
                  });
                });
}

void FetchCommands::read_body(std::uint64_t request_id, ReplyPtr reply) {
  const std::uint64_t token = waiting_->park(std::move(reply));
  client_->read_body(
      request_id, [&ui = ui_, weak = std::weak_ptr<Waiting>(waiting_), token, request_id](BodyPiece piece) {
        ui.post([weak, token, request_id, piece = std::move(piece)]() mutable {
          const auto waiting = weak.lock();
          if (!waiting) return;
          const ReplyPtr answer = waiting->take(token);
          if (!answer) return;
          // Where the engine takes bytes, a piece of 16384 bytes goes beside the reply and one of
          // 16383 stays inside it. Both ways use the request's one encoder, so a character held
          // back from a text piece is still sent first when the next piece goes as bytes.
          if (piece.kind == BodyPiece::Kind::chunk && answer->carries_body_bytes() &&
              piece.bytes.size() >= kSmallestPieceAsBytes) {
            return send_as_bytes(*answer, request_id, waiting->body_encoders[request_id], std::move(piece.bytes));
          }
          if (piece.kind == BodyPiece::Kind::chunk) {
            return answer->resolve_json_text(waiting->body_encoders[request_id].piece(std::move(piece.bytes)));
          }
          // End and error both remove the encoder. A body that brought no chunk never had one, and
          // a fresh encoder then gives the plain {"done":true}; on an error, held bytes are
          // dropped with it.
          auto encoder = waiting->body_encoders.extract(request_id);
          if (piece.kind == BodyPiece::Kind::end) {
            answer->resolve_json_text(encoder ? encoder.mapped().last_piece() : BodyPieceEncoder().last_piece());
          } else {
            answer->reject(piece.error);
          }
        });
      });
}

// The state of one whole fetch, shared by the callbacks of its steps so that it lives until the
// last of them is gone.
struct FetchCommands::WholeFetch {
  std::uint64_t request_id = 0;
  WholeFetchCallback done;
  WholeFetchAnswer answer;
};

void FetchCommands::fetch_whole(FetchRequest request, WholeFetchCallback done) {
  const auto request_id = client_->start(std::move(request));
  if (!request_id) return done(unexpected(request_id.error()));
  auto fetch = std::make_shared<WholeFetch>(WholeFetch{*request_id, std::move(done), {}});
  client_->send(*request_id, [this, &ui = ui_, weak = std::weak_ptr<Waiting>(waiting_), fetch](FetchHeadResult head) {
    ui.post([this, weak, fetch, head = std::move(head)]() mutable {
      // `this` is used only while the commands live, which `weak` tells.
      if (!weak.lock()) return;
      if (!head) return fetch->done(unexpected(head.error()));
      fetch->answer.head = std::move(*head);
      // Read to the end even when no body is due: that is what lets the transfer go.
      read_whole_body(fetch);
    });
  });
}

void FetchCommands::read_whole_body(std::shared_ptr<WholeFetch> fetch) {
  const std::uint64_t request_id = fetch->request_id;
  client_->read_body(request_id, [this, &ui = ui_, weak = std::weak_ptr<Waiting>(waiting_), fetch](BodyPiece piece) {
    ui.post([this, weak, fetch, piece = std::move(piece)] {
      if (!weak.lock()) return;
      switch (piece.kind) {
        case BodyPiece::Kind::chunk:
          // Tested before appending: a body of exactly 67108864 bytes passes, and one byte more
          // cancels the transfer and answers with the error, not with a partial body.
          if (fetch->answer.body.size() + piece.bytes.size() > kWholeFetchBodyLimit) {
            client_->cancel(fetch->request_id);
            return fetch->done(unexpected("answer body over " + std::to_string(kWholeFetchBodyLimit) + " bytes"));
          }
          fetch->answer.body += piece.bytes;
          // The next read starts only once this piece is stored, so one read runs at a time and
          // the pieces join in order.
          return read_whole_body(fetch);
        case BodyPiece::Kind::end: return fetch->done(std::move(fetch->answer));
        case BodyPiece::Kind::error: return fetch->done(unexpected(piece.error));
      }
    });
  });
}

// Only the encoders are dropped here; a parked reply stays until its callback takes it or the
// commands are destroyed.
void FetchCommands::page_changed() {
  client_->cancel_all();
  waiting_->body_encoders.clear();
}

}  // namespace corvane
