#pragma once
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>
#include <string>

namespace corvane::gtk {

// The page's promise for one bridge call. Answered at most once; a reply dropped
// unanswered rejects the promise. Main thread only.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context);
  PendingReply(PendingReply&& other) noexcept;
  PendingReply& operator=(PendingReply&&) = delete;
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply();

  // Resolves with the JSON text of `value` (the page script parses it).
  void resolve(const nlohmann::json& value);
  // Rejects with an Error whose message is `message`.
  void reject(const std::string& message);

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

}  // namespace corvane::gtk
