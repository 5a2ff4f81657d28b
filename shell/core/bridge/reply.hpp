#pragma once
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace corvane {

// The page's promise for one bridge call, as the web engine carries it. Answered at most
// once; the engine side rejects a reply that is dropped unanswered. UI thread only.
class Reply {
 public:
  virtual ~Reply() = default;
  // Resolves with `value` (the page script receives its JSON text).
  virtual void resolve(const nlohmann::json& value) = 0;
  // Resolves with a value already written as JSON text, which the page script receives as it is.
  virtual void resolve_json_text(const std::string& json_text) { resolve(nlohmann::json::parse(json_text)); }
  // Rejects with an Error whose message is `message`.
  virtual void reject(const std::string& message) = 0;

  // Whether the page can take answer body bytes as they are, beside this reply (send_body_bytes).
  virtual bool carries_body_bytes() const { return false; }
  // Sends `bytes`, the next piece of request `request_id`'s answer body, to the page as bytes; the
  // page has them before this reply's answer. Called only where carries_body_bytes().
  virtual void send_body_bytes(std::uint64_t /*request_id*/, std::string /*bytes*/) {}
};

using ReplyPtr = std::unique_ptr<Reply>;

}  // namespace corvane
