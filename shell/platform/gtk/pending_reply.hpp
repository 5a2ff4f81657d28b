#pragma once
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/bridge/reply.hpp"

namespace corvane::gtk {

// The page's promise for one bridge call, as WebKit carries it. Answered at most once; a
// reply dropped unanswered rejects the promise. Main thread only.
class PendingReply final : public Reply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context);
  PendingReply(PendingReply&& other) noexcept;
  PendingReply& operator=(PendingReply&&) = delete;
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() override;

  // Resolves with the JSON text of `value` (the page script parses it).
  void resolve(const nlohmann::json& value) override;
  // Resolves with JSON text written elsewhere; it must hold no NUL (JSON escapes it).
  void resolve_json_text(const std::string& json_text) override;
  // Rejects with an Error whose message is `message`.
  void reject(const std::string& message) override;

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

}  // namespace corvane::gtk
