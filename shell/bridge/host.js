// The page's bridge to the desktop shell: __HOST__ with the window handle, and the drag
// region. Runs at document start in every page the shell shows, before the page's scripts.
(() => {
  'use strict';
  if (window.__HOST__) return;

  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.corvane;
  let lastCallId = 0;

  // Sends one call to the shell; settles with its answer, or rejects with an Error
  // carrying the shell's text.
  function invoke(cmd, args) {
    if (!channel) return Promise.reject(new Error('the desktop shell is not reachable'));
    let message;
    try {
      message = JSON.stringify({ id: ++lastCallId, cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (error) {
      return Promise.reject(error);
    }
    return channel.postMessage(message).then(
      (reply) => (typeof reply === 'string' ? JSON.parse(reply) : undefined),
      (error) => {
        throw new Error(error && typeof error.message === 'string' ? error.message : String(error));
      });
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
