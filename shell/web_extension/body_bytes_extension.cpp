// The shell's web process extension: answer bodies reach the page as bytes. The shell sends each
// piece of a native fetch's answer body as a user message; this hands it to the top frame's page
// as a Uint8Array, with no text made of it on either side.
#include <webkit2/webkit-web-extension.h>

#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/gtk/body_bytes_message.hpp"
#include "platform/gtk/gobject_ptr.hpp"

namespace {

using corvane::gtk::adopt;
using corvane::gtk::GObjectPtr;
using corvane::gtk::GVariantPtr;
using corvane::gtk::kBodyBytesMessage;
using corvane::gtk::kBodyBytesParameters;
using corvane::gtk::kBodyBytesReadyMessage;

// The page's receiver, __HOST__.http.receiveBody, or null where the page has none (a page
// without the bridge, or one whose scripts have not run yet).
GObjectPtr<JSCValue> body_receiver(JSCContext* context) {
  auto host = adopt(jsc_context_get_value(context, "__HOST__"));
  if (!host || !jsc_value_is_object(host.get())) return nullptr;
  auto http = adopt(jsc_value_object_get_property(host.get(), "http"));
  if (!http || !jsc_value_is_object(http.get())) return nullptr;
  auto receiver = adopt(jsc_value_object_get_property(http.get(), "receiveBody"));
  if (!receiver || !jsc_value_is_function(receiver.get())) return nullptr;
  return receiver;
}

// A Uint8Array holding the bytes of `bytes` (type "ay"). The engine keeps array buffers in memory
// of its own (it stops on one made over memory from elsewhere), so the bytes are copied once.
GObjectPtr<JSCValue> byte_array(JSCContext* context, GVariant* bytes) {
  gsize size = 0;
  const void* data = g_variant_get_fixed_array(bytes, &size, 1);
  auto array = adopt(jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, size));
  if (!array || size == 0) return array;
  gsize room = 0;
  void* target = jsc_value_typed_array_get_data(array.get(), &room);
  if (target == nullptr || room != size) return nullptr;
  std::memcpy(target, data, size);
  return array;
}

void deliver(WebKitWebPage* page, GVariant* parameters) {
  if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(kBodyBytesParameters))) return;
  guint64 request_id = 0;
  g_variant_get_child(parameters, 0, "t", &request_id);
  GVariantPtr bytes(g_variant_get_child_value(parameters, 1));

  // Deprecated for pages whose frames may live in other processes; the shell's top frame and its
  // page always share this one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
#pragma GCC diagnostic pop
  if (frame == nullptr) return;
  auto context = adopt(webkit_frame_get_js_context(frame));
  if (!context) return;
  const auto receiver = body_receiver(context.get());
  if (!receiver) return;
  const auto array = byte_array(context.get(), bytes.get());
  if (!array) return;
  // Request ids count up from 1 and stay far below 2^53, so a number holds them exactly.
  auto result = adopt(jsc_value_function_call(receiver.get(), G_TYPE_DOUBLE, static_cast<double>(request_id),
                                              JSC_TYPE_VALUE, array.get(), G_TYPE_NONE));
  // The page's own error is its business; it must not stay pending in its context.
  jsc_context_clear_exception(context.get());
}

gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (std::string_view(webkit_user_message_get_name(message)) != kBodyBytesMessage) return FALSE;
  deliver(page, webkit_user_message_get_parameters(message));
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_user_message), nullptr);
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(kBodyBytesReadyMessage, nullptr), nullptr, nullptr,
                                       nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
