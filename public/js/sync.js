'use strict';

// Record sync: the one way a record is read and written
//
// Each record the page writes has one sync. It holds the record as last read or stored and the
// operations not yet stored, and runs one cycle at a time: read the record with each node's
// version, replay the pending operations onto it, and write it conditioned on those versions.
// When another writer got there first (a node answers 412 and fewer than two took the write),
// the cycle reads and replays again, up to WRITE_ATTEMPTS times with a random back-off.
// Operations that could not be stored stay pending and go out with the next cycle: the next
// change, the next change-stream announcement, or a retry after a back-off.

// A write that another writer overtook is read, replayed and written again up to this many times,
// after a random wait under a ceiling that doubles from the first value up to the maximum.
const WRITE_ATTEMPTS = 10;
const WRITE_BACKOFF_FIRST_MS = 40;
const WRITE_BACKOFF_MAX_MS = 1000;
// Changes that could not be stored are tried again after this long, doubling up to the maximum.
const SYNC_RETRY_FIRST_MS = 2000;
const SYNC_RETRY_MAX_MS = 30000;
// A record that no node pair holds whole is written over only once what the nodes hold has stayed
// the same for this long: a write that has begun lands on its other nodes, or is given up, within
// a node request's time limit. Until then it may be a write another member is still making, whose
// last node took it after this page read that node, and writing over it would lose it.
const CUT_RECORD_SETTLED_MS = NODE_REQUEST_TIMEOUT_MS + SILENT_NODE_WAIT_MS;
// The versions (node and tag) of records this page read whole or wrote, the most recent this many.
const MAX_KNOWN_VERSIONS = 24;

/** Replaces the whole document: the plain write of a record. */
function replaceDocumentOp(document) {
  return { kind: 'replace', apply: () => document };
}

function applyOps(document, ops) {
  return ops.reduce((current, op) => op.apply(current), document);
}

// The compact JSON of documents already written out, as pieced texts (see piecedText): a room's
// is its outline and the texts of its messages. Documents are never changed in place (operations
// make new ones), so a document's text stays its text; a cycle compares the text of the record it
// read with the text it is about to seal, and a large room's is megabytes.
const documentTexts = new WeakMap();

/** The document's compact JSON as a pieced text, or null for a value JSON cannot hold. */
function documentPieces(document) {
  if (document === null || typeof document !== 'object') return jsonInOnePiece(document);
  let text = documentTexts.get(document);
  if (text === undefined) {
    text = roomPiecesFromMessageTexts(document) || jsonInOnePiece(document);
    if (text) documentTexts.set(document, text);
  }
  return text;
}

function jsonInOnePiece(value) {
  const json = toCompactJson(value);
  return typeof json === 'string' ? piecedText([json]) : null;
}

// The same for each message of a room: a change makes a new room that shares every message but
// the one it touched, so writing out a room of thousands of messages is mostly joining the texts
// of messages written before.
const messageTexts = new WeakMap();

function messageText(message) {
  if (message === null || typeof message !== 'object' || typeof message.toJSON === 'function') {
    return toCompactJson(message) ?? 'null';
  }
  let text = messageTexts.get(message);
  if (text === undefined) {
    text = toCompactJson(message) ?? 'null';
    messageTexts.set(message, text);
  }
  return text;
}

// Writing out every message of a large room at its first change held the page's thread for tens
// of ms at once; an opened room's messages are written out ahead, a slice at a time when idle.
const MESSAGE_TEXTS_PER_SLICE = 500;

/**
 * Writes out the texts of a room's messages ahead of its first change, while `wanted()` holds,
 * and then, in an idle moment of its own, calls `then()`.
 */
function keepMessageTextsAhead(messages, wanted, then = () => {}) {
  const whenIdle = typeof requestIdleCallback === 'function'
    ? (work) => requestIdleCallback(work, { timeout: 1000 })
    : (work) => setTimeout(work, 0);
  let next = 0;
  const slice = () => {
    if (!wanted()) return;
    const end = Math.min(messages.length, next + MESSAGE_TEXTS_PER_SLICE);
    for (; next < end; next++) messageText(messages[next]);
    if (next < messages.length) whenIdle(slice);
    else whenIdle(() => { if (wanted()) then(); });
  };
  whenIdle(slice);
}

// Stands in for a room's messages list while the rest of the room is written out. Random, so
// that no stored text holds it by design; a text that holds it more than once is written plainly.
const MESSAGES_PLACEHOLDER = `messages ${Math.random().toString(36).slice(2)} ${Date.now().toString(36)}`;

/**
 * A room's JSON as the pieces it is made of: its outline up to the messages list, each message's
 * text with the commas between them, and the rest of the outline. Their join is exactly what
 * toCompactJson writes for the room; undefined for anything that is not a room with a plain list
 * of messages.
 */
function roomPiecesFromMessageTexts(room) {
  if (!isPlainObject(room) || typeof room.toJSON === 'function') return undefined;
  const messages = room.messages;
  if (!Array.isArray(messages) || typeof messages.toJSON === 'function') return undefined;
  const outline = toCompactJson({ ...room, messages: MESSAGES_PLACEHOLDER });
  const placeholder = JSON.stringify(MESSAGES_PLACEHOLDER);
  const at = typeof outline === 'string' ? outline.indexOf(placeholder) : -1;
  if (at === -1 || outline.indexOf(placeholder, at + 1) !== -1) return undefined;
  const pieces = [`${outline.slice(0, at)}[`];
  for (let i = 0; i < messages.length; i++) {
    if (i > 0) pieces.push(',');
    pieces.push(messageText(messages[i]));
  }
  pieces.push(`]${outline.slice(at + placeholder.length)}`);
  return piecedText(pieces);
}

/** Reports "Saving...", "Synced" and "Save Failed"; the page shows them on the chat status line. */
let reportSyncStatus = () => {};
/** Told whether any change waits to be stored, each time that turns. */
let onUnstoredChangesTurned = () => {};
let changesWereWaiting = false;

function createRecordSync(recordId, key, freshDocument) {
  return {
    recordId,
    key,
    freshDocument,
    stored: null,          // the record as last read or written, or null before the first read
    pending: [],           // operations not yet stored, oldest first
    running: false,
    runAgain: false,
    waiters: [],           // { resolve, stillNews }, answered when the cycle after their request ends
    retryTimer: null,
    retryDelay: 0,
    lastAttempt: null,     // the serialised record of this page's last write, stored or not
    cutSeen: null,         // { key, since }: what the nodes held when none held the record whole
    knownVersions: new Set(), // "node tag" of records read whole or written here, oldest first
    onView: null,          // called with the record as the page should show it (stored + pending)
    writeRounds: 0,        // writes sent to the nodes, refused ones included
    writesStored: 0,
  };
}

const recordSyncs = new Map();

/**
 * The sync of a record, made on first use; a later key replaces the earlier one. `freshDocument`
 * makes the document a change starts from when the nodes hold none.
 */
function recordSyncFor(recordId, key, freshDocument) {
  const id = normaliseRecordId(recordId);
  let sync = recordSyncs.get(id);
  if (!sync) {
    sync = createRecordSync(id, key, freshDocument || (() => null));
    recordSyncs.set(id, sync);
  }
  sync.key = key;
  if (freshDocument) sync.freshDocument = freshDocument;
  return sync;
}

/** How many changes of every record wait to be stored (written, refused or not yet tried). */
function unstoredChangeCount() {
  let count = 0;
  for (const sync of recordSyncs.values()) count += sync.pending.length;
  return count;
}

function noteUnstoredChanges() {
  const waiting = unstoredChangeCount() > 0;
  if (waiting === changesWereWaiting) return;
  changesWereWaiting = waiting;
  // Whoever listens must not stand between a change and its write.
  try {
    onUnstoredChangesTurned(waiting);
  } catch (error) {
    console.error('Reporting unstored changes failed', error);
  }
}

/** The record as the page should show it: the stored one with every pending operation replayed. */
function viewOf(sync) {
  if (sync.pending.length === 0) return sync.stored;
  try {
    return applyOps(sync.stored, sync.pending);
  } catch (error) {
    console.error('Save Failed', error);
    return sync.stored;
  }
}

/** Hands the view to the page; a view that cannot be drawn never stops a write. */
function showView(sync) {
  if (!sync.onView) return;
  try {
    sync.onView(viewOf(sync));
  } catch (error) {
    console.error('Drawing failed', error);
  }
}

/** Adds a change: shown at once, stored by the next cycle. Resolves once a cycle has tried it. */
function changeRecord(sync, op) {
  sync.pending.push(op);
  noteUnstoredChanges();
  // The write is under way before anything is drawn.
  const tried = syncRecord(sync);
  showView(sync);
  return tried;
}

/**
 * Runs a cycle (or one more after the running one) and resolves with its result. A request with
 * `stillNews` (an announcement that names a version) needs no cycle of its own once that says
 * the page holds what was announced: at once, or when the cycle under way has ended, which then
 * answers it (with null when no cycle ran).
 */
function syncRecord(sync, stillNews = null) {
  if (stillNews && !sync.running && !stillNews()) return Promise.resolve(null);
  const done = new Promise((resolve) => sync.waiters.push({ resolve, stillNews }));
  if (sync.running) {
    if (!stillNews) sync.runAgain = true;
  } else {
    runRecordSync(sync);
  }
  return done;
}

/** Answers with `result` the requests that came during a cycle and are no news after it. */
function answerOldNews(sync, result) {
  sync.waiters = sync.waiters.filter((waiter) => {
    if (!waiter.stillNews || waiter.stillNews()) return true;
    waiter.resolve(result);
    return false;
  });
}

async function runRecordSync(sync) {
  sync.running = true;
  clearTimeout(sync.retryTimer);
  sync.retryTimer = null;
  let result;
  do {
    sync.runAgain = false;
    const waiters = sync.waiters.splice(0);
    try {
      result = await syncCycle(sync);
    } catch (error) {
      result = failSync(sync, error);
    }
    showView(sync);
    for (const waiter of waiters) waiter.resolve(result);
    answerOldNews(sync, result);
  } while (sync.runAgain || sync.waiters.length > 0);
  sync.running = false;
  if (sync.pending.length > 0 && result.reason !== 'no-token') scheduleSyncRetry(sync);
  else sync.retryDelay = 0;
}

function scheduleSyncRetry(sync) {
  sync.retryDelay = Math.min(SYNC_RETRY_MAX_MS, Math.max(SYNC_RETRY_FIRST_MS, sync.retryDelay * 2));
  sync.retryTimer = setTimeout(() => {
    sync.retryTimer = null;
    if (!sync.running && sync.pending.length > 0) runRecordSync(sync);
  }, sync.retryDelay * (0.5 + Math.random() / 2));
}

function backOff(attempt) {
  const ceiling = Math.min(WRITE_BACKOFF_MAX_MS, WRITE_BACKOFF_FIRST_MS * 2 ** attempt);
  return new Promise((resolve) => setTimeout(resolve, Math.random() * ceiling));
}

/**
 * The record to replay onto, from a read that found a whole record or none: the document, or a
 * fresh one when the nodes hold nothing -- unless this page has seen the record stored: records
 * are never deleted, so the nodes lost it, and the page's last copy is the base.
 */
function replayBase(sync, outcome) {
  if (isEmptyOutcome(outcome)) return sync.stored === null ? sync.freshDocument() : sync.stored;
  return outcome;
}

/**
 * Which answered nodes hold something other than the record the write builds on, as a key that
 * changes when any of them changes. A node that holds this page's own last attempt is not
 * counted: that write is known to have stopped.
 */
function divergenceKey(sync, nodes, holdsBase) {
  return nodes.map((node, i) => {
    if (!node.answered || holdsBase[i]) return '';
    const held = node.parts.filter(isUsableFragment);
    if (holdsOwnLastAttempt(sync, held, i)) return '';
    return `${i}:${node.tag ?? toCompactJson(held)}`;
  }).filter(Boolean).join(' ');
}

function holdsOwnLastAttempt(sync, held, nodeIndex) {
  return sync.lastAttempt !== null && toCompactJson(held) === toCompactJson(nodeFragmentsOf(sync.lastAttempt, nodeIndex));
}

function noteKnownVersion(sync, nodeIndex, tag) {
  if (typeof tag !== 'string') return;
  const version = `${nodeIndex} ${tag}`;
  sync.knownVersions.delete(version);
  sync.knownVersions.add(version);
  if (sync.knownVersions.size > MAX_KNOWN_VERSIONS) sync.knownVersions.delete(sync.knownVersions.values().next().value);
}

/**
 * True when the answered nodes hold what a write halfway over a stored record leaves: pieces on
 * two nodes or more, and on one of them pieces of a record this page has neither read whole nor
 * written, of a write another writer may still be making. (Pieces on one node beside nodes that
 * hold nothing are a record that lost its other copies, or a first write, which no condition
 * guards either way.)
 */
function cutByAnotherWriter(sync, nodes) {
  const holding = nodes.map((node, i) => ({ node, i, held: node.answered ? node.parts.filter(isUsableFragment) : [] }))
    .filter(({ held }) => held.length > 0);
  return holding.length >= 2 && holding.some(({ node, i, held }) => !holdsOwnLastAttempt(sync, held, i) &&
    !(typeof node.tag === 'string' && sync.knownVersions.has(`${i} ${node.tag}`)));
}

/**
 * True once the nodes have held the same pieces, none of them a whole record, for
 * CUT_RECORD_SETTLED_MS: no write is still being made on them. `key` names what they hold
 * (see divergenceKey); a whole record read in between starts the wait afresh.
 */
function cutHasSettled(sync, key, now = Date.now()) {
  if (!sync.cutSeen || sync.cutSeen.key !== key) {
    sync.cutSeen = { key, since: now };
    return false;
  }
  return now - sync.cutSeen.since >= CUT_RECORD_SETTLED_MS;
}

async function syncCycle(sync) {
  if (!authToken) return { stored: false, reason: 'no-token', outcome: null };
  if (sync.pending.length > 0) reportSyncStatus('Saving...');
  let lastDivergence = '';
  for (let attempt = 0; ; attempt++) {
    const { outcome, nodes, recordText } = await readRecord(sync.recordId, sync.key);
    const whole = isDocumentOutcome(outcome) || isEmptyOutcome(outcome);
    if (whole) sync.stored = replayBase(sync, outcome);
    if (sync.pending.length === 0) return { stored: true, outcome };
    const answered = nodes.filter((node) => node.answered).length;
    if (answered < NODES_NEEDED_FOR_SYNC) {
      return failSync(sync, `record ${sync.recordId} not stored on ${NODES.map((node) => node.name).join(', ')}`, outcome);
    }
    const ops = sync.pending.slice();
    // No node pair holds a whole record (writers cut it between them, or it does not open):
    // the page's last copy is the base, and every answered node is written like one that held it.
    const base = whole ? replayBase(sync, outcome) : sync.stored;
    if ((base === null || base === undefined) && ops[0].kind !== 'replace') {
      return failSync(sync, 'the record could not be read', outcome);
    }
    const holdsBase = nodes.map((node, i) => node.answered && (!whole || nodeHoldsRecord(node, recordText, i)));
    if (whole) nodes.forEach((node, i) => { if (holdsBase[i]) noteKnownVersion(sync, i, node.tag); });
    const divergence = whole ? divergenceKey(sync, nodes, holdsBase)
      : divergenceKey(sync, nodes, nodes.map(() => false));
    if (whole || !cutByAnotherWriter(sync, nodes)) {
      sync.cutSeen = null;
    } else if (!cutHasSettled(sync, divergence)) {
      // Every node is written like one that held the base, and the base is this page's own copy:
      // never while another writer may still be making its write on what the nodes hold. The
      // changes stay pending.
      if (attempt + 1 >= WRITE_ATTEMPTS) {
        return failSync(sync, `record ${sync.recordId} is being written by another writer`, outcome);
      }
      await backOff(attempt);
      continue;
    }
    // Another writer may be halfway through its write: give it the time to finish, and only
    // take what a node holds for left over once it has stayed the same across two reads.
    if (divergence && divergence !== lastDivergence && attempt + 1 < WRITE_ATTEMPTS) {
      lastDivergence = divergence;
      await backOff(attempt);
      continue;
    }
    const document = applyOps(base, ops);
    const documentJson = documentPieces(document);
    if (!documentJson) throw new Error('the document has no JSON form');
    const storedJson = isDocumentOutcome(outcome) ? documentPieces(outcome) : null;
    if (storedJson && samePiecedText(documentJson, storedJson)) {
      // The changes are in the stored record already (a write whose answer was lost, or a no-op).
      return settleOps(sync, ops.length, outcome, outcome);
    }
    const sealed = await sealRecord(documentJson, sync.key);
    rememberSealedRecord(sync.key, sealed.text, document, sealed.timestamp);
    sync.lastAttempt = sealed.text;
    let written;
    try {
      written = await writeRecordToNodes(sync.recordId, sealed, nodes, holdsBase);
    } finally {
      sealed.release();
    }
    sync.writeRounds += 1;
    written.takenTags.forEach((tag, i) => noteKnownVersion(sync, i, tag));
    if (written.stored) {
      sync.writesStored += 1;
      return settleOps(sync, ops.length, document, outcome);
    }
    if (!written.conflict || attempt + 1 >= WRITE_ATTEMPTS) {
      return failSync(sync, `record ${sync.recordId} not stored on ${written.failedNodes.join(', ')}`, outcome);
    }
    await backOff(attempt);
  }
}

function settleOps(sync, count, document, outcome) {
  sync.pending.splice(0, count);
  noteUnstoredChanges();
  sync.stored = document;
  if (sync.pending.length === 0) reportSyncStatus('Synced');
  else sync.runAgain = true;
  return { stored: true, outcome };
}

function failSync(sync, reason, outcome) {
  reportSyncStatus('Save Failed');
  console.error('Save Failed', reason);
  return { stored: false, reason, outcome };
}

/** Writes a document whole under the record id: the plain write, replayed like any change. */
async function saveToNodes(recordId, data, keyToEncrypt) {
  if (!authToken) return;
  let document;
  try {
    if (!keyToEncrypt) throw new Error('no key to seal with');
    // Taken now: changes made to the caller's copy afterwards do not reach the write. Through
    // JSON, not structuredClone, which gives up on deep nesting in Chromium.
    const json = toCompactJson(data);
    if (typeof json !== 'string') throw new Error('the document has no JSON form');
    document = JSON.parse(json);
  } catch (error) {
    reportSyncStatus('Save Failed');
    console.error('Save Failed', error);
    return;
  }
  await changeRecord(recordSyncFor(recordId, keyToEncrypt), replaceDocumentOp(document));
}
