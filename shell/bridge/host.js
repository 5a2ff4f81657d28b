// The page's bridge to the desktop shell: __HOST__ with the window handle, and the drag
// region. Runs at document start in every page the shell shows, before the page's scripts.
(() => {
  'use strict';
  if (window.__HOST__) return;

  // The shell's message handler is reachable only through its relay in the top frame, which
  // takes calls posted to this window by this window and posts the answers back (see the
  // bridge's README); it says once per document that it is there, and calls made before that
  // wait for it.
  const READY_MESSAGE = 'corvane-bridge-ready';
  const post = window.postMessage.bind(window);
  let ready = false;
  let lastCallId = 0;
  const pending = new Map();  // call id -> { resolve, reject }
  const queued = [];

  function settle(answer) {
    const call = answer && pending.get(answer.id);
    if (!call) return;
    pending.delete(answer.id);
    if (typeof answer.error === 'string') call.reject(new Error(answer.error));
    else call.resolve(answer.reply);
  }

  function send(call) {
    post({ corvaneBridgeCall: call }, '*');
  }

  // Only messages of this very frame: a subframe's message has that frame as its source. The
  // bridge's own messages go no further than here, so the page's listeners never see them.
  function takeBridgeMessage(event) {
    if (event.source !== window) return;
    const data = event.data;
    if (data === READY_MESSAGE) {
      event.stopImmediatePropagation();
      if (ready) return;
      ready = true;
      for (const call of queued.splice(0)) send(call);
    } else if (data && typeof data === 'object' && 'corvaneBridgeAnswer' in data) {
      event.stopImmediatePropagation();
      settle(data.corvaneBridgeAnswer);
    }
  }
  window.addEventListener('message', takeBridgeMessage, true);

  // Sends one call to the shell; settles with its answer, or rejects with an Error
  // carrying the shell's text.
  function invoke(cmd, args) {
    const id = ++lastCallId;
    let text;
    try {
      text = JSON.stringify({ id, cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (error) {
      return Promise.reject(error);
    }
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      if (ready) send({ id, text });
      else queued.push({ id, text });
    }).then((reply) => (typeof reply === 'string' ? JSON.parse(reply) : undefined));
  }

  const nothing = () => undefined;

  function windowHandle(label) {
    const call = (operation) => invoke('window|' + operation, { label });
    return Object.freeze({
      label,
      minimize: () => call('minimize').then(nothing),
      maximize: () => call('maximize').then(nothing),
      unmaximize: () => call('unmaximize').then(nothing),
      isMaximized: () => call('is_maximized'),
      close: () => call('close').then(nothing),
    });
  }

  Object.defineProperty(window, '__HOST__', {
    value: {
      core: Object.freeze({ invoke }),
      window: Object.freeze({ getCurrentWindow: () => windowHandle('main') }),
    },
    enumerable: false,
    configurable: false,
    writable: false,
  });

  // Drag region: a primary press on an element that itself carries data-host-drag-region
  // (any value but "false") moves the window; a double press toggles maximise.
  document.addEventListener('mousedown', (event) => {
    const target = event.target;
    if (event.button !== 0 || !(target instanceof Element)) return;
    const region = target.getAttribute('data-host-drag-region');
    if (region === null || region === 'false') return;
    const operation = event.detail === 1 ? 'window|start_dragging'
      : event.detail === 2 ? 'window|internal_toggle_maximize' : null;
    if (!operation) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    invoke(operation).catch(nothing);
  });
})();
