#include "platform/gtk/pending_reply.hpp"

#include <utility>

#include "platform/gtk/gobject_ptr.hpp"

namespace corvane::gtk {

PendingReply::PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
    : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}

PendingReply::PendingReply(PendingReply&& other) noexcept
    : reply_(std::exchange(other.reply_, nullptr)), context_(std::exchange(other.context_, nullptr)) {}

PendingReply::~PendingReply() {
  if (reply_ != nullptr) reject("bridge call dropped");
  if (context_ != nullptr) g_object_unref(context_);
}

void PendingReply::resolve(const nlohmann::json& value) {
  resolve_json_text(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void PendingReply::resolve_json_text(const std::string& json_text) {
  if (reply_ == nullptr) return;
  auto js_value = adopt(jsc_value_new_string(context_, json_text.c_str()));
  webkit_script_message_reply_return_value(reply_, js_value.get());
  webkit_script_message_reply_unref(std::exchange(reply_, nullptr));
}

void PendingReply::reject(const std::string& message) {
  if (reply_ == nullptr) return;
  webkit_script_message_reply_return_error_message(reply_, message.c_str());
  webkit_script_message_reply_unref(std::exchange(reply_, nullptr));
}

}  // namespace corvane::gtk
