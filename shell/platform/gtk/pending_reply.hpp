#pragma once
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/bridge/reply.hpp"
#include "platform/gtk/gobject_ptr.hpp"

namespace corvane::gtk {

// The page's promise for one bridge call, as WebKit carries it. Answered at most once; a
// reply dropped unanswered rejects the promise. Main thread only.
class PendingReply final : public Reply {
 public:
  // `bytes_to` is the view whose page takes answer body bytes (see body_bytes_message.hpp), or
  // null where it cannot.
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context, WebKitWebView* bytes_to = nullptr);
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

  bool carries_body_bytes() const override { return bytes_to_ != nullptr; }
  // Sends the bytes to the page's web process extension as one user message, without a copy.
  void send_body_bytes(std::uint64_t request_id, std::string bytes) override;

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  GObjectPtr<WebKitWebView> bytes_to_;
};

}  // namespace corvane::gtk
