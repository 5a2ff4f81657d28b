// __HOST__.http.fetch: the native fetch, answering with a standard Response whose body
// streams chunk by chunk as the shell pulls it from the network.
(() => {
  'use strict';
  const host = window.__HOST__;
  if (!host || host.http) return;
  const invoke = host.core.invoke;

  const NULL_BODY_STATUSES = new Set([101, 103, 204, 205, 304]);

  // Bytes cross the bridge as Base64 text, and texts as themselves: WebKit's script messages
  // carry no binary data. The engine's own codec (Uint8Array.fromBase64 / toBase64) does it in native code; the
  // loops below are for engines without it. Both are taken before any page script runs.
  const nativeToBase64 = Uint8Array.prototype.toBase64;
  const nativeFromBase64 = Uint8Array.fromBase64;
  const toBase64 = typeof nativeToBase64 === 'function'
    ? (bytes) => nativeToBase64.call(bytes)
    : (bytes) => {
      let binary = '';
      for (let i = 0; i < bytes.length; i += 0x8000) {
        binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
      }
      return btoa(binary);
    };

  // A text body crosses as text: the bridge's JSON carries it as it is, with no encoding to
  // bytes and Base64 on the page's thread, and a third less to copy on the way. Unpaired
  // surrogates become U+FFFD, as the standard's encoding of a text body makes them.
  const nativeToWellFormed = String.prototype.toWellFormed;
  const wellFormed = typeof nativeToWellFormed === 'function'
    ? (text) => nativeToWellFormed.call(text)
    : (text) => new TextDecoder().decode(new TextEncoder().encode(text));
  const TEXT_CONTENT_TYPE = 'text/plain;charset=UTF-8';
  const BODYLESS_METHODS = new Set(['GET', 'HEAD']);

  const fromBase64 = typeof nativeFromBase64 === 'function'
    ? (text) => nativeFromBase64.call(Uint8Array, text)
    : (text) => {
      const binary = atob(text);
      const bytes = new Uint8Array(binary.length);
      for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
      return bytes;
    };

  // A body the page drops unread still holds a transfer in the shell: let it go. What is
  // watched is the stream's own source, a plain object that lives as long as the stream.
  // Not the Response: a page may keep only the body's reader. Not the stream either: WebKit
  // ran the clean-up for a body stream that the page still held and read from, which cut a
  // slowly read body off.
  const cancelWhenCollected = typeof FinalizationRegistry === 'function'
    ? new FinalizationRegistry((rid) => {
      bodyInbox.delete(rid);
      invoke('http|fetch_cancel', { rid }).catch(() => {});
    })
    : null;

  // Where the shell's web process extension is there, an answer body's pieces come as bytes: the
  // extension hands each one here (a Uint8Array) before the shell's reply to the read, which says
  // only how many bytes it sent that way. No text is made of them on either side.
  // request id -> { pieces: Uint8Array[], wake: function or null }, for bodies being read
  const bodyInbox = new Map();
  // Only a guard: the bytes travel ahead of the reply on the same channel.
  const BODY_BYTES_WAIT_MS = 10000;

  function receiveBody(rid, bytes) {
    const box = bodyInbox.get(rid);
    if (!box || !(bytes instanceof Uint8Array)) return;
    box.pieces.push(bytes);
    if (box.wake) box.wake();
  }

  async function bytesSent(rid, size) {
    const box = bodyInbox.get(rid);
    if (!Number.isSafeInteger(size) || size < 0 || !box) throw new TypeError('unexpected answer body piece');
    if (size === 0) return NO_BYTES;
    if (box.pieces.length === 0) {
      await new Promise((resolve, reject) => {
        const timer = setTimeout(() => {
          box.wake = null;
          reject(new TypeError('an answer body piece did not arrive'));
        }, BODY_BYTES_WAIT_MS);
        box.wake = () => {
          clearTimeout(timer);
          box.wake = null;
          resolve();
        };
      });
    }
    const bytes = box.pieces.shift();
    if (bytes.length !== size) throw new TypeError('an answer body piece arrived cut');
    return bytes;
  }

  // An answer body crosses as text while it is UTF-8, each piece whole characters, and as
  // Base64 otherwise: the text's UTF-8 is the very bytes the shell received.
  const textEncoder = new TextEncoder();
  const encodeText = TextEncoder.prototype.encode;
  const NO_BYTES = new Uint8Array(0);

  function bytesOfPiece(piece) {
    if (piece && typeof piece.text === 'string') return encodeText.call(textEncoder, piece.text);
    if (piece && typeof piece.chunk === 'string') return fromBase64(piece.chunk);
    return NO_BYTES;
  }

  function bodyStream(rid) {
    bodyInbox.set(rid, { pieces: [], wake: null });
    const source = {
      async pull(controller) {
        // A piece may hold no whole character yet: read on, as the stream asks only once.
        for (;;) {
          let piece;
          let bytes;
          try {
            piece = await invoke('http|fetch_read_body', { rid });
            bytes = piece && typeof piece.bytes === 'number' ? await bytesSent(rid, piece.bytes) : bytesOfPiece(piece);
          } catch (error) {
            bodyInbox.delete(rid);
            controller.error(new TypeError(error.message));
            return;
          }
          if (bytes.length > 0) controller.enqueue(bytes);
          if (piece && piece.done) {
            bodyInbox.delete(rid);
            controller.close();
            return;
          }
          if (bytes.length > 0) return;
        }
      },
      cancel() {
        bodyInbox.delete(rid);
        return invoke('http|fetch_cancel', { rid }).catch(() => {});
      },
    };
    if (cancelWhenCollected) cancelWhenCollected.register(source, rid);
    return new ReadableStream(source, { highWaterMark: 0 });
  }

  /** The arguments of "http|fetch" for a standard request, and a text body given apart. */
  async function fetchArguments(request, text) {
    const { method, url } = request;
    if (text === null) {
      const bytes = new Uint8Array(await request.arrayBuffer());
      return { method, url, headers: Array.from(request.headers), body: bytes.length ? toBase64(bytes) : null };
    }
    const headers = new Headers(request.headers);
    if (!headers.has('content-type')) headers.set('content-type', TEXT_CONTENT_TYPE);
    return { method, url, headers: Array.from(headers), bodyText: text ? wellFormed(text) : null };
  }

  async function fetch(input, init) {
    // The standard request only normalises: lower-case header names, the body as bytes,
    // a content type for the body's kind unless the caller gave one. A text body is left out
    // of it and handled the same way here.
    let text = init !== null && typeof init === 'object' && typeof init.body === 'string' ? init.body : null;
    let request = new Request(input, text === null ? init : { ...init, body: null });
    if (text !== null && BODYLESS_METHODS.has(request.method)) {
      // The standard's own refusal of a body on GET or HEAD.
      request = new Request(input, init);
      text = null;
    }
    if (request.signal.aborted) throw new DOMException('The operation was aborted.', 'AbortError');
    const { rid } = await invoke('http|fetch', await fetchArguments(request, text));
    const abort = () => { invoke('http|fetch_cancel', { rid }).catch(() => {}); };
    request.signal.addEventListener('abort', abort);
    let head;
    try {
      head = await invoke('http|fetch_send', { rid });
    } finally {
      request.signal.removeEventListener('abort', abort);
    }
    if (request.signal.aborted) throw new DOMException('The operation was aborted.', 'AbortError');
    const hasBody = head.hasBody && !NULL_BODY_STATUSES.has(head.status);
    const headers = new Headers();
    for (const [name, value] of head.headers) {
      try {
        headers.append(name, value);
      } catch {
        // A header the standard cannot hold is left out, as the web view's fetch would.
      }
    }
    let statusText = head.statusText;
    if (!/^[\t\x20-\x7E\x80-\xFF]*$/.test(statusText)) statusText = '';
    const response = new Response(hasBody ? bodyStream(rid) : null, { status: head.status, statusText, headers });
    Object.defineProperty(response, 'url', { value: head.url });
    return response;
  }

  // The same fetch for the page's workers, which cannot reach the bridge: a POST to this
  // address of the shell's own scheme, carrying the "http|fetch" call (less its body) in the
  // header, and the body as its own bytes; the answer is the fetched one. A body sent that way
  // crosses no script message at all.
  const fetchRoute = Object.freeze({
    url: new URL('/.native-fetch', location.href).href,
    callHeader: 'Corvane-Fetch-Call',
  });

  Object.defineProperty(host, 'http', { value: Object.freeze({ fetch, fetchRoute, receiveBody }), enumerable: true });
})();
