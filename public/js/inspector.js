'use strict';

// Shows log entries that pages of this origin post on the debug channel.
// Everything reaches the page as text, never as markup.
(() => {
  const output = document.getElementById('output');
  const channel = new BroadcastChannel('corvane_debug');

  function valueText(value) {
    if (typeof value !== 'object') return String(value);
    try {
      return JSON.stringify(value);
    } catch {
      // Structured clone carries cycles and BigInts that JSON cannot.
      return String(value);
    }
  }

  channel.onmessage = (event) => {
    const { type, timestamp, data } = event.data ?? {};
    if (!Array.isArray(data)) return;

    const entry = document.createElement('div');
    entry.className = 'log-entry';

    const time = document.createElement('span');
    time.className = 'log-time';
    time.textContent = `[${new Date(timestamp).toLocaleTimeString()}]`;

    const text = document.createElement('span');
    text.className = `log-type-${type}`;
    text.textContent = data.map(valueText).join(' ');

    entry.append(time, text);
    output.prepend(entry);
  };
})();
