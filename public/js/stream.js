'use strict';

// Change listening
//
// One listener per node follows that node's change stream for as long as the chat is open. A
// stream that ends, breaks or cannot be had is opened again after a jittered back-off, and every
// stream that comes back reloads the chat once: what was written while it was away was never
// announced to this page. Leaving the chat aborts the listeners, their waits included.
//
// A node names in its stream's head the version of the record the stream starts from. A change
// written between the page's read and that start is never announced on the stream, so a stream
// that starts from another version than the page holds from that node reloads the chat at once,
// like one that comes back: otherwise a message sent while a chat was opening would stay unseen
// until the next change.
//
// A node also names the version each announcement is about (an `id:` line before the
// announcement). Every change is announced by all three nodes, and the first announcement's
// reload usually reads the new version from all of them; an announcement of a version the page
// already holds from that node, by the time its reload would start, asks for no reload. The
// page's own writes are skipped that way too. An announcement that names no version always
// reloads.
//
// A few chats that were open earlier go on being listened to in the background, one listener
// set per record id, so that their news can be counted; the oldest is dropped when there are
// more than BACKGROUND_STREAM_SETS. A browser keeps at most six connections to one node, and
// record reads and writes need some of them too.

// A change stream that ends or cannot be had is opened again after a random wait under a ceiling
// that doubles from the first value up to the maximum. One that stayed open this long was
// healthy, and the ceiling starts from the first value again; one that ends sooner (a node that
// answers and hangs up at once) counts as another failure.
const STREAM_RETRY_FIRST_MS = 1000;
const STREAM_RETRY_MAX_MS = 30000;
const STREAM_HEALTHY_MS = 10000;
const RECONNECTING_TEXT = 'Reconnecting...';
const BACKGROUND_STREAM_SETS = 2;
const STREAM_START_TAG_HEADER = 'Record-ETag';

// What the page does when a stream announces a change of the record (with, for an announcement
// that names a version, a function that tells whether it is still news), and when a stream opens
// or goes down (set by the page's wiring).
let onChangeAnnounced = async () => {};
let onStreamStateChange = () => {};

let activeControllers = [];
// The listeners of the open chat's change streams, one per node: whether its stream is open, and
// whether it is down (failed, waiting to try again).
let changeListeners = [];
// Listener sets of chats followed in the background, by record id, oldest first.
const backgroundStreams = new Map();

/** One listener per node for the record; `background` listeners leave the status line alone. */
function startListenerSet(recordId, background) {
  const set = { controllers: [], listeners: [] };
  NODES.forEach((node, nodeIndex) => {
    const controller = new AbortController();
    const listener = { controller, open: false, down: false, background };
    set.controllers.push(controller);
    set.listeners.push(listener);
    listenToNode(node, nodeIndex, recordId, listener);
  });
  return set;
}

function startSSEListeners(recordId) {
  // Without a token the node would only refuse the stream.
  if (!authToken) return;
  const set = startListenerSet(recordId, false);
  activeControllers.push(...set.controllers);
  changeListeners.push(...set.listeners);
}

/** Follows the record's changes in the background; the oldest background record beyond the bound is dropped. */
function listenInBackground(recordId) {
  if (!authToken || backgroundStreams.has(recordId)) return;
  backgroundStreams.set(recordId, startListenerSet(recordId, true));
  while (backgroundStreams.size > BACKGROUND_STREAM_SETS) {
    stopListeningInBackground(backgroundStreams.keys().next().value);
  }
}

function stopListeningInBackground(recordId) {
  const set = backgroundStreams.get(recordId);
  if (!set) return;
  for (const controller of set.controllers) controller.abort();
  backgroundStreams.delete(recordId);
}

function backgroundRecordIds() {
  return [...backgroundStreams.keys()];
}

function stopSSEListeners() {
  for (const controller of activeControllers) controller.abort();
  activeControllers = [];
  changeListeners = [];
  onStreamStateChange();
}

/** True while every change stream of the open chat is down: the chat hears of no change. */
function changeStreamsDown() {
  return changeListeners.length > 0 && changeListeners.every((listener) => listener.down);
}

function setListenerState(listener, open) {
  if (listener.controller.signal.aborted) return;
  listener.open = open;
  listener.down = !open;
  if (!listener.background) onStreamStateChange();
}

/** The wait before the next attempt after `failures` failures in a row: random under a doubling ceiling. */
function streamRetryDelay(failures) {
  const ceiling = Math.min(STREAM_RETRY_MAX_MS, STREAM_RETRY_FIRST_MS * 2 ** Math.max(0, failures - 1));
  return ceiling / 2 + Math.random() * ceiling / 2;
}

/** Resolves after `ms`, or at once when the signal aborts. */
function abortableWait(ms, signal) {
  return new Promise((resolve) => {
    if (signal.aborted) {
      resolve();
      return;
    }
    const done = () => {
      clearTimeout(timer);
      signal.removeEventListener('abort', done);
      resolve();
    };
    const timer = setTimeout(done, ms);
    signal.addEventListener('abort', done);
  });
}

async function listenToNode(node, nodeIndex, recordId, listener) {
  const { signal } = listener.controller;
  let failures = 0;
  for (let attempt = 0; !signal.aborted; attempt++) {
    const openedAt = await followChangeStream(node, nodeIndex, recordId, listener, attempt > 0);
    if (signal.aborted) return;
    setListenerState(listener, false);
    const healthy = openedAt !== null && Date.now() - openedAt >= STREAM_HEALTHY_MS;
    failures = healthy ? 1 : failures + 1;
    await abortableWait(streamRetryDelay(failures), signal);
  }
}

/**
 * Opens one change stream and reads it to its end; resolves with the time it was answered, or
 * null when it never was (refused, unreachable, no answer within the time limit). A stream that
 * comes back after a failure, or that starts past the version the page holds, first reloads the
 * chat.
 */
async function followChangeStream(node, nodeIndex, recordId, listener, isReconnect) {
  const attempt = new AbortController();
  const stop = () => attempt.abort();
  listener.controller.signal.addEventListener('abort', stop);
  const answerLimit = setTimeout(stop, NODE_REQUEST_TIMEOUT_MS);
  let openedAt = null;
  try {
    const response = await fetch(nodeUrl(node, 'listen', recordId), {
      method: 'GET',
      headers: { Authorization: 'Bearer ' + authToken, Accept: 'text/event-stream' },
      cache: 'no-store',
      signal: attempt.signal,
    });
    clearTimeout(answerLimit);
    // A refusal carries no announcement; it counts as a failure, not as a stream.
    if (!response.ok || !response.body) return null;
    const reader = response.body.getReader();
    openedAt = Date.now();
    setListenerState(listener, true);
    if (isReconnect || startsPastHeldVersion(response, recordId, nodeIndex)) await onChangeAnnounced(recordId);
    for (;;) {
      const { done, value } = await reader.read();
      if (done) return openedAt;
      // Each chunk on its own: an announcement split across chunks is not seen, by design.
      const text = utf8Decode(value);
      if (text.includes(UPDATE_ANNOUNCEMENT)) {
        await onChangeAnnounced(recordId, newsUnlessHeld(recordId, nodeIndex, announcedVersion(text)));
      }
    }
  } catch {
    // A stream that cannot be had, breaks or is aborted ends here; the caller decides what follows.
    return openedAt;
  } finally {
    clearTimeout(answerLimit);
    listener.controller.signal.removeEventListener('abort', stop);
  }
}

/**
 * The version a chunk's announcements name: the `id:` of its last announcement, or null when one
 * of them names none.
 */
function announcedVersion(text) {
  let version = null;
  for (const event of text.split(/\r?\n\r?\n/)) {
    if (!event.includes(UPDATE_ANNOUNCEMENT)) continue;
    const idLine = event.split(/\r?\n/).find((line) => line.startsWith('id: '));
    if (!idLine) return null;
    version = idLine.slice('id: '.length);
  }
  return version;
}

/** For an announcement of `version`: whether it is still news, asked when its reload would start. */
function newsUnlessHeld(recordId, nodeIndex, version) {
  if (version === null) return null;
  return () => heldNodeTag(recordId, nodeIndex) !== version;
}

/** True when the node says its stream starts from a version of the record the page does not hold. */
function startsPastHeldVersion(response, recordId, nodeIndex) {
  const tag = response.headers.get(STREAM_START_TAG_HEADER);
  return tag !== null && tag !== heldNodeTag(recordId, nodeIndex);
}
