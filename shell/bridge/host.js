// The page's bridge to the desktop shell: __HOST__ with the window handle, and the drag
// region. Runs at document start in every page the shell shows, before the page's scripts.
(() => {
  'use strict';
  if (window.__HOST__) return;

  // The shell's message handler is reachable only through a message port that its relay in
  // the top frame hands over once per document (see the bridge's README); calls made before
  // the port arrives wait for it.
  const PORT_MESSAGE = 'corvane-bridge-port';
  let port = null;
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

  function takePort(event) {
    // Only the relay of this very frame: a subframe's message has that frame as its source.
    if (port || event.source !== window || event.data !== PORT_MESSAGE || event.ports.length !== 1) return;
    event.stopImmediatePropagation();
    window.removeEventListener('message', takePort, true);
    port = event.ports[0];
    port.onmessage = (event) => settle(event.data);
    for (const call of queued.splice(0)) port.postMessage(call);
  }
  window.addEventListener('message', takePort, true);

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
      if (port) port.postMessage({ id, text });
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
