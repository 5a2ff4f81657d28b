#pragma once
// Where the bridge's message handler lives. WebKit tells the handler nothing about the
// frame a message came from, and it offers every handler of a script world to every frame
// of the page, about:blank, srcdoc and the page's own pages in subframes included. So the
// handler is registered in a script world of its own, which no page script can enter, and
// only the top frame gets a script there: a relay that hands the top frame's main world
// (host.js) a message port once per document. No other frame has a handler or a port; what
// a same-origin subframe can still reach is its parent's own __HOST__, as it can reach every
// other object of its parent, and the page's content-security policy keeps script out of
// frames the page did not write.

namespace corvane::gtk {

inline constexpr const char* kBridgeWorldName = "corvane-bridge";

// The relay, run at document start in the top frame's bridge world. The port message's
// text is the one host.js waits for.
inline constexpr const char* kBridgeRelayScript = R"js((() => {
  'use strict';
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.corvane;
  if (!handler) return;
  const channel = new MessageChannel();
  const answer = (id) => [
    (reply) => channel.port1.postMessage({ id, reply }),
    (error) => channel.port1.postMessage({ id, error: error && typeof error.message === 'string' ? error.message : String(error) }),
  ];
  channel.port1.onmessage = (event) => {
    const call = event.data;
    if (!call || typeof call.text !== 'string') return;
    handler.postMessage(call.text).then(...answer(call.id));
  };
  window.postMessage('corvane-bridge-port', '*', [channel.port2]);
})();
)js";

}  // namespace corvane::gtk
