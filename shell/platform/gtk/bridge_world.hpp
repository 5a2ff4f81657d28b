#pragma once
// Where the bridge's message handler lives. WebKit tells the handler nothing about the
// frame a message came from, and it offers every handler of a script world to every frame
// of the page, about:blank, srcdoc and the page's own pages in subframes included. So the
// handler is registered in a script world of its own, which no page script can enter, and
// only the top frame gets a script there: a relay that takes calls posted to its own window
// by that window's main world (host.js) and posts the answers back the same way. A message
// posted by a subframe has that frame as its source and is ignored. What a same-origin
// subframe can still reach is its parent's own __HOST__, as it can reach every other object
// of its parent, and the page's content-security policy keeps script out of frames the page
// did not write.
//
// The two worlds talk through window.postMessage rather than a MessageChannel: WebKit carries
// a port's every message through its network process, which cost about 0.15 ms a message when
// idle and held messages for 30 ms and more while that process was busy (when a chat opens),
// where a window's own message takes microseconds and never leaves the web process.

namespace corvane::gtk {

inline constexpr const char* kBridgeWorldName = "corvane-bridge";

// The relay, run at document start in the top frame's bridge world. The message texts and
// keys are the ones host.js uses.
inline constexpr const char* kBridgeRelayScript = R"js((() => {
  'use strict';
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.corvane;
  if (!handler) return;
  const post = (answer) => window.postMessage({ corvaneBridgeAnswer: answer }, '*');
  window.addEventListener('message', (event) => {
    const call = event.data && typeof event.data === 'object' ? event.data.corvaneBridgeCall : undefined;
    if (call === undefined) return;
    event.stopImmediatePropagation();
    if (event.source !== window || !call || typeof call.text !== 'string') return;
    const id = call.id;
    handler.postMessage(call.text).then(
      (reply) => post({ id, reply }),
      (error) => post({ id, error: error && typeof error.message === 'string' ? error.message : String(error) }));
  }, true);
  window.postMessage('corvane-bridge-ready', '*');
})();
)js";

}  // namespace corvane::gtk
