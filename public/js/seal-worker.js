'use strict';

// Seals records and sends their bodies to the nodes for the page (see sealer.js). The page posts
//   { id, type: 'seal', version, documentJson or change, key, bodiesBack, route }  ->  { id, record, timestamp } or { id, text, bodies }
//   { id, type: 'post', record, nodeIndex, url, headers }  ->  { id, status, tag }
//   { type: 'drop', record }
//   { type: 'hold', version, documentJson }: a document text the next seal request may be a change of
// and gets { id, error } for a request that failed. `change` is the document text as a change
// of the one the last seal request carried ({ base: its version, keepStart, keepEnd, middle });
// one of another base is refused with { id, error, textChangeRefused: true }.
importScripts('config.js', 'codec.js', 'crypto.js', 'store.js');

// The bodies of records the page may still send, oldest first. The page drops a record once its
// writes are over; past this many, the oldest go.
const MAX_SEALED_RECORDS_HELD = 8;
const heldBodies = new Map();

function holdBodies(record, bodies) {
  heldBodies.set(record, bodies);
  while (heldBodies.size > MAX_SEALED_RECORDS_HELD) heldBodies.delete(heldBodies.keys().next().value);
}

// The document text of the last seal request: { version, text }.
let heldText = null;

/** Takes a seal request's document text, whole or as a change of the one held. */
function takeDocumentText(request) {
  let text = request.documentJson;
  if (request.change !== undefined) {
    const base = heldText;
    heldText = null;
    const refused = () => Object.assign(new Error('the text the change was made from is not held'), { textChangeRefused: true });
    if (!base || !isPlainObject(request.change) || base.version !== request.change.base) throw refused();
    try {
      text = applyTextDelta(base.text, request.change);
    } catch {
      throw refused();
    }
  }
  heldText = { version: request.version, text };
  return text;
}

async function answer(request) {
  if (request.type === 'seal') {
    const documentJson = takeDocumentText(request);
    // The desktop shell's fetch route, which this worker's writes go through there.
    if (request.route) workerFetchRoute = nativeFetchRouteOf({ http: { fetchRoute: request.route } });
    const text = await sealDocument(documentJson, request.key);
    const bodies = fragmentBodies(cutIntoFragments(text));
    if (request.bodiesBack) return { text, bodies };
    holdBodies(request.id, bodies);
    // The record itself stays here: the page goes on with a stand-in for it.
    return { record: request.id, timestamp: sealedRecordTimestamp(text) };
  }
  if (request.type === 'post') {
    const bodies = heldBodies.get(request.record);
    if (!bodies) throw new Error('the sealed record is no longer held');
    const body = Number.isInteger(request.nodeIndex) ? bodies[request.nodeIndex] : undefined;
    if (typeof body !== 'string') throw new Error(`no body for node ${request.nodeIndex}`);
    return postToNode(request.url, request.headers, body);
  }
  throw new Error(`unknown request ${request.type}`);
}

self.onmessage = (event) => {
  const request = event.data || {};
  if (request.type === 'drop') {
    heldBodies.delete(request.record);
    return;
  }
  if (request.type === 'hold') {
    heldText = typeof request.documentJson === 'string' ? { version: request.version, text: request.documentJson } : null;
    return;
  }
  answer(request).then(
    (result) => self.postMessage({ id: request.id, ...result }),
    (error) => self.postMessage({
      id: request.id,
      error: error && error.message ? error.message : String(error),
      textChangeRefused: Boolean(error && error.textChangeRefused),
    }));
};
