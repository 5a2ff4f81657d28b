/*
 * Holds WebKit's reply to one page call so that it is answered once. `reply_` carries that state:
 * resolve_json_text and reject do nothing when it is null, and set it to null after answering, so
 * the first answer wins. send_body_bytes is apart from this, sending a message to the page's web
 * process without using up the reply.
 */
#include "platform/gtk/pending_reply.hpp"

#include <memory>
#include <utility>

#include "platform/gtk/body_bytes_message.hpp"
#include "platform/gtk/gobject_ptr.hpp"

namespace corvane::gtk {

PendingReply::PendingReply(WebKitScriptMessageReply* reply, JSCContext* context, WebKitWebView* bytes_to)
    : reply_(webkit_script_message_reply_ref(reply)),
      context_(JSC_CONTEXT(g_object_ref(context))),
      bytes_to_(retain(bytes_to)) {}

PendingReply::PendingReply(PendingReply&& other) noexcept
    : reply_(std::exchange(other.reply_, nullptr)),
      context_(std::exchange(other.context_, nullptr)),
      bytes_to_(std::move(other.bytes_to_)) {}

PendingReply::~PendingReply() {
  // A call dropped unanswered is rejected, so the page does not wait for ever. A moved-from object
  // has null in both pointers and skips both steps.
  if (reply_ != nullptr) reject("bridge call dropped");
  if (context_ != nullptr) g_object_unref(context_);
}

void PendingReply::resolve(const nlohmann::json& value) {
  // With `replace`, invalid UTF-8 becomes U+FFFD; the default handler would throw.
  resolve_json_text(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void PendingReply::resolve_json_text(const std::string& json_text) {
  if (reply_ == nullptr) return;
  auto js_value = adopt(jsc_value_new_string(context_, json_text.c_str()));
  webkit_script_message_reply_return_value(reply_, js_value.get());
  webkit_script_message_reply_unref(std::exchange(reply_, nullptr));
}

void PendingReply::send_body_bytes(std::uint64_t request_id, std::string bytes) {
  if (!bytes_to_) return;
  // The bytes stay where they are; the GBytes owns them until WebKit has sent them.
  auto held = std::make_unique<std::string>(std::move(bytes));
  // Read after the move to the heap, because a short string keeps its characters inside the object
  // and their address changes with it, and before release() empties `held`.
  const void* start = held->data();
  const std::size_t size = held->size();
  const GBytesPtr data(g_bytes_new_with_free_func(
      start, size, [](gpointer text) { std::unique_ptr<std::string>(static_cast<std::string*>(text)).reset(); },
      held.release()));
  GVariant* piece = g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, data.get(), TRUE);
  // The "t" reads a 64-bit integer from the variable arguments, hence the cast; "@ay" takes the
  // finished `piece` as it is.
  GVariant* parameters = g_variant_new("(t@ay)", static_cast<guint64>(request_id), piece);
  // The message takes the floating references; no answer is awaited.
  webkit_web_view_send_message_to_page(bytes_to_.get(), webkit_user_message_new(kBodyBytesMessage, parameters), nullptr,
                                       nullptr, nullptr);
}

void PendingReply::reject(const std::string& message) {
  if (reply_ == nullptr) return;
  webkit_script_message_reply_return_error_message(reply_, message.c_str());
  webkit_script_message_reply_unref(std::exchange(reply_, nullptr));
}

}  // namespace corvane::gtk
