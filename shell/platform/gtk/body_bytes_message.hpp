#pragma once
// The messages between the shell and its web process extension (shell/web_extension), which
// carries answer bodies to the page as bytes. Script messages carry text only, and a text of
// megabytes is copied, checked, converted and hashed several times on both sides of WebKit on
// its way; a user message carries the bytes as they are.

namespace corvane::gtk {

// Web process to shell, once per page the extension sees: bodies may go as bytes to it.
inline constexpr const char* kBodyBytesReadyMessage = "corvane-body-bytes-ready";

// Shell to web process: one piece of an answer body, parameters (tay): the request id and the
// bytes. The extension hands them to the top frame's page (__HOST__.http.receiveBody) before
// the reply of the call that read them, which says how many bytes it sent this way.
inline constexpr const char* kBodyBytesMessage = "corvane-body-bytes";
inline constexpr const char* kBodyBytesParameters = "(tay)";

}  // namespace corvane::gtk
