'use strict';

// Sealing and sending a record off the page's thread
//
// A large room's write is megabytes: its JSON encoded, encrypted and written in base64, cut into
// fragments, and three node bodies of twice a fragment each. Where the engine has workers, a
// worker does all of that and sends the bodies too, so they never cross to the page: handing a
// fetch a body of megabytes costs the thread that calls it tens of milliseconds. Nor does the
// record: the page goes on with a stand-in for it (see newStandInText). In the desktop
// shell the worker sends them through the shell's fetch route (a shell without one gets them
// back on the page for its bridge fetch). Where no worker can be started (no Worker, a script
// that does not load, a key the engine cannot hand over), the page does the same work itself.

const SEAL_WORKER_URL = besideLoadingScript('seal-worker.js');

let sealWorker = null;
let sealWorkerUnusable = typeof Worker !== 'function';
let sealWorkerRequests = new Map();
let sealWorkerNextId = 1;
// Records sealed in the worker, and node writes it sent itself.
let sealWorkerRecords = 0;
let sealWorkerPosts = 0;

// A change of a large room leaves most of its JSON as it was, and posting megabytes to the
// worker costs the page's thread milliseconds per megabyte: a document text is sent as a change
// of the one sent before it (piecedTextDelta), when that is less than this share of it. The
// worker holds the last text under its number, and refuses a change of any other (the page then
// sends the whole text).
const SEAL_TEXT_CHANGE_MAX_SHARE = 0.5;
const SEAL_TEXT_CHANGE_MIN_LENGTH = 64 * 1024;
// A change is made only of a text sealed with the same key: that of another record shares
// little with it, and comparing the two cost the first change of a large room milliseconds.
let sealWorkerText = null;  // { version, text, key }: the last document text posted to the worker, pieced
let sealWorkerTextVersion = 0;
// Document texts sent to the worker as a change, and posted to it ahead of a change.
let sealWorkerTextChanges = 0;
let sealWorkerTextsHeldAhead = 0;

function startSealWorker() {
  const worker = new Worker(SEAL_WORKER_URL);
  worker.onmessage = (event) => {
    const { id, error, textChangeRefused, ...answer } = event.data || {};
    const request = sealWorkerRequests.get(id);
    if (!request) return;
    sealWorkerRequests.delete(id);
    if (error !== undefined) request.reject(Object.assign(new Error(error), { textChangeRefused: Boolean(textChangeRefused) }));
    else request.resolve(answer);
  };
  // A worker that cannot load or breaks: what waits on it fails (a write is tried again by its
  // sync) and later records are sealed on the page.
  worker.onerror = (event) => {
    if (event && typeof event.preventDefault === 'function') event.preventDefault();
    console.warn('Seal worker unusable; sealing on the page', event && event.message);
    giveUpSealWorker(worker, 'the seal worker stopped');
  };
  return worker;
}

function giveUpSealWorker(worker, reason) {
  sealWorkerUnusable = true;
  worker.terminate();
  if (sealWorker === worker) sealWorker = null;
  sealWorkerText = null;
  const waiting = [...sealWorkerRequests.values()];
  sealWorkerRequests = new Map();
  for (const request of waiting) request.reject(new Error(reason));
}

/** The seal worker, started on first use; null where sealing happens on the page. */
function usableSealWorker() {
  if (sealWorkerUnusable) return null;
  try {
    if (!sealWorker) sealWorker = startSealWorker();
  } catch (error) {
    sealWorkerUnusable = true;
  }
  return sealWorker;
}

/**
 * Posts a record's document text (a pieced text) to the worker ahead of its first change, so
 * that the change goes as a change of it. Otherwise the first change in a large room posts the
 * whole text: tens of ms of the page's thread, at the moment a member sends. Small texts always
 * go whole, and a text the worker holds already is not posted again.
 */
function holdTextInSealWorker(text, key) {
  if (!text || text.length < SEAL_TEXT_CHANGE_MIN_LENGTH) return;
  if (sealWorkerText && sealWorkerText.key === key && samePiecedText(sealWorkerText.text, text)) return;
  const worker = usableSealWorker();
  if (!worker) return;
  const version = ++sealWorkerTextVersion;
  sealWorkerText = { version, text, key };
  // Joined for the post alone: the page need not keep megabytes of it.
  worker.postMessage({ type: 'hold', version, documentJson: text.whole ?? text.pieces.join('') });
  sealWorkerTextsHeldAhead += 1;
}

function askSealWorker(message) {
  const id = sealWorkerNextId++;
  return new Promise((resolve, reject) => {
    sealWorkerRequests.set(id, { resolve, reject });
    try {
      sealWorker.postMessage({ ...message, id });
    } catch (error) {
      sealWorkerRequests.delete(id);
      reject(error);
    }
  });
}

/** A record sealed and cut on the page, with its three bodies. */
async function sealOnPage(documentJson, key) {
  const text = await sealDocument(documentJson, key);
  return sealedWithBodies(text, fragmentBodies(cutIntoFragments(text)));
}

function sealedWithBodies(text, bodies) {
  return {
    text,
    timestamp: sealedRecordTimestamp(text),
    post: (nodeIndex, url, headers) => postToNode(url, headers, bodies[nodeIndex]),
    release: () => {},
  };
}

/**
 * A record sealed in the worker, which keeps it with its bodies and sends them when asked. The
 * page holds a stand-in text for it (see newStandInText).
 */
function sealedInWorker(id, timestamp) {
  return {
    text: newStandInText(),
    timestamp,
    post: async (nodeIndex, url, headers) => {
      const answer = await withNodeTimeLimit(() => askSealWorker({ type: 'post', record: id, nodeIndex, url, headers }));
      sealWorkerPosts += 1;
      return answer;
    },
    release: () => {
      if (sealWorker) sealWorker.postMessage({ type: 'drop', record: id });
    },
  };
}

/**
 * The document text of a seal request: { version, documentJson } or, where it is worth it and
 * `asChange` allows, { version, change } against the text posted before.
 */
function documentTextForWorker(text, key, asChange) {
  const base = sealWorkerText;
  const version = ++sealWorkerTextVersion;
  sealWorkerText = { version, text, key };
  if (asChange && base && base.key === key && text.length >= SEAL_TEXT_CHANGE_MIN_LENGTH) {
    const change = piecedTextDelta(base.text, text);
    if (change.middle.length < text.length * SEAL_TEXT_CHANGE_MAX_SHARE) {
      sealWorkerTextChanges += 1;
      return { version, change: { base: base.version, ...change } };
    }
  }
  return { version, documentJson: wholeText(text) };
}

/**
 * Seals a document's JSON (a text, or a pieced text: see piecedText) with `key` and readies the
 * nodes' bodies. Resolves to { text, timestamp, post, release }: `text` the serialised record, or
 * its stand-in when the worker keeps it, `timestamp` the time it was sealed at,
 * `post(nodeIndex, url, headers)` one node's write, resolving to { status, tag }, and `release()`
 * once no more writes of it are to be sent.
 */
async function sealRecord(documentJson, key) {
  const text = typeof documentJson === 'string' ? piecedText([documentJson]) : documentJson;
  const worker = usableSealWorker();
  if (!worker) return sealOnPage(wholeText(text), key);
  // In the desktop shell the worker sends the bodies through the shell's fetch route; a shell
  // without one has the worker hand them back for its fetch on the page.
  const route = nativeFetchRouteOf();
  const bodiesBack = hasNativeFetch() && !route;
  const request = { type: 'seal', key, bodiesBack, route: route && { ...route } };
  let answer;
  try {
    try {
      answer = await askSealWorker({ ...request, ...documentTextForWorker(text, key, true) });
    } catch (error) {
      if (!(error && error.textChangeRefused)) throw error;
      answer = await askSealWorker({ ...request, ...documentTextForWorker(text, key, false) });
    }
  } catch (error) {
    // A key this engine cannot hand to a worker is refused at once: seal on the page from now on.
    if (error && error.name === 'DataCloneError') giveUpSealWorker(worker, 'keys cannot reach the seal worker');
    if (sealWorkerUnusable) return sealOnPage(wholeText(text), key);
    throw error;
  }
  sealWorkerRecords += 1;
  if (bodiesBack) return sealedWithBodies(answer.text, answer.bodies);
  return sealedInWorker(answer.record, answer.timestamp);
}
