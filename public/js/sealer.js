'use strict';

// Sealing and sending a record off the page's thread
//
// A large room's write is megabytes: its JSON encoded, encrypted and written in base64, cut into
// fragments, and three node bodies of twice a fragment each. Where the engine has workers, a
// worker does all of that and sends the bodies too, so they never cross to the page: handing a
// fetch a body of megabytes costs the thread that calls it tens of milliseconds. In the desktop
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

function startSealWorker() {
  const worker = new Worker(SEAL_WORKER_URL);
  worker.onmessage = (event) => {
    const { id, error, ...answer } = event.data || {};
    const request = sealWorkerRequests.get(id);
    if (!request) return;
    sealWorkerRequests.delete(id);
    if (error !== undefined) request.reject(new Error(error));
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
  const waiting = [...sealWorkerRequests.values()];
  sealWorkerRequests = new Map();
  for (const request of waiting) request.reject(new Error(reason));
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
    post: (nodeIndex, url, headers) => postToNode(url, headers, bodies[nodeIndex]),
    release: () => {},
  };
}

/** A record sealed in the worker, which keeps its bodies and sends them when asked. */
function sealedInWorker(id, text) {
  return {
    text,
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
 * Seals a document's JSON with `key` and readies the nodes' bodies. Resolves to { text, post,
 * release }: `text` the serialised record, `post(nodeIndex, url, headers)` one node's write,
 * resolving to { status, tag }, and `release()` once no more writes of it are to be sent.
 */
async function sealRecord(documentJson, key) {
  if (sealWorkerUnusable) return sealOnPage(documentJson, key);
  try {
    if (!sealWorker) sealWorker = startSealWorker();
  } catch (error) {
    sealWorkerUnusable = true;
    return sealOnPage(documentJson, key);
  }
  const worker = sealWorker;
  // In the desktop shell the worker sends the bodies through the shell's fetch route; a shell
  // without one has the worker hand them back for its fetch on the page.
  const route = nativeFetchRouteOf();
  const bodiesBack = hasNativeFetch() && !route;
  let answer;
  try {
    answer = await askSealWorker({ type: 'seal', documentJson, key, bodiesBack, route: route && { ...route } });
  } catch (error) {
    // A key this engine cannot hand to a worker is refused at once: seal on the page from now on.
    if (error && error.name === 'DataCloneError') giveUpSealWorker(worker, 'keys cannot reach the seal worker');
    if (sealWorkerUnusable) return sealOnPage(documentJson, key);
    throw error;
  }
  sealWorkerRecords += 1;
  if (bodiesBack) return sealedWithBodies(answer.text, answer.bodies);
  return sealedInWorker(answer.record, answer.text);
}
