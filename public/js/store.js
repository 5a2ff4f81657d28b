'use strict';

// Replicated storage on the three nodes

// The access token every node request carries; the session sets it.
let authToken = null;

function normaliseRecordId(recordId) {
  return recordId === undefined || recordId === null || recordId === '' ? DEFAULT_RECORD_ID : String(recordId);
}

/** Percent-encodes every UTF-8 byte except A-Z a-z 0-9 - . _ ~ (unlike encodeURIComponent, which spares !'()*). */
function encodeRecordId(recordId) {
  let encoded = '';
  for (const byte of utf8Encode(recordId)) {
    const char = String.fromCharCode(byte);
    encoded += /[A-Za-z0-9\-._~]/.test(char) ? char : '%' + byte.toString(16).toUpperCase().padStart(2, '0');
  }
  return encoded;
}

function nodeUrl(node, endpoint, recordId) {
  return `${node.url}/api/${endpoint}?recordId=${encodeRecordId(normaliseRecordId(recordId))}`;
}

function hasNativeFetch() {
  const host = globalThis.__HOST__;
  return Boolean(host && host.http && typeof host.http.fetch === 'function');
}

/**
 * Runs one node request under NODE_REQUEST_TIMEOUT_MS. The page's own fetch is aborted at the limit;
 * the native fetch takes no abort signal, so its late answer is simply ignored.
 */
function withNodeTimeLimit(work) {
  const controller = new AbortController();
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => {
      controller.abort();
      reject(new Error(`no answer within ${NODE_REQUEST_TIMEOUT_MS} ms`));
    }, NODE_REQUEST_TIMEOUT_MS);
  });
  return Promise.race([work(controller.signal), limit]).finally(() => clearTimeout(timer));
}

/** Lets go of an answer's body that will not be read, so that it holds no request open. */
function releaseBody(response) {
  if (response.body && !response.bodyUsed) response.body.cancel().catch(() => {});
}

/** The desktop shell's fetch route for workers ({ url, callHeader }), or null elsewhere. */
function nativeFetchRouteOf(host = globalThis.__HOST__) {
  const route = host && host.http && host.http.fetchRoute;
  return route && typeof route.url === 'string' && typeof route.callHeader === 'string' ? route : null;
}

// A seal worker in the desktop shell sends its writes through the shell's fetch route.
let workerFetchRoute = null;

/** The native fetch through its route: the call in a header, the body as the route's own bytes. */
function fetchThroughRoute(route, url, init, signal) {
  const headers = new Headers(init.headers);
  if (typeof init.body === 'string' && !headers.has('content-type')) headers.set('content-type', 'text/plain;charset=UTF-8');
  const call = { id: 1, cmd: 'http|fetch', args: { method: init.method || 'GET', url, headers: Array.from(headers) } };
  return globalThis.fetch(route.url, {
    method: 'POST',
    headers: { [route.callHeader]: encodeURIComponent(JSON.stringify(call)) },
    body: init.body,
    cache: 'no-store',
    signal,
  });
}

function nodeFetch(url, init, signal) {
  if (hasNativeFetch()) return globalThis.__HOST__.http.fetch(url, init);
  if (workerFetchRoute) return fetchThroughRoute(workerFetchRoute, url, init, signal);
  // No HTTP cache: a browser would otherwise hold identical reads back behind a slow one.
  return globalThis.fetch(url, { ...init, cache: 'no-store', signal });
}

// Conditional reads. For each record the page keeps, per node, the parts and tag it last read
// from or wrote to that node; a read then asks each node for the record only if it holds another
// version (If-None-Match), and a 304 means the node still holds exactly the kept parts. The tag
// alone decides: a 304 that does not name the kept tag is not trusted, and the record is read in
// full. The most recently used records are kept, up to this many (a large chat's copy is a few
// megabytes per node).
const MAX_RECORDS_KEPT_FOR_CONDITIONAL_READS = 8;
// A tag is kept only in the strong form a node gives and of a sane length: it goes back in a header.
const KEPT_TAG_PATTERN = /^"[\x21\x23-\x7E]{0,128}"$/;

// record id -> { token, copies: per node { tag, parts } or null }, least recently used first
const keptNodeCopies = new Map();

// Node addresses that are asked plainly: a browser refuses a request with If-None-Match outright
// when the node's preflight does not allow that header (a node from before conditional reads),
// so a node whose conditional read failed that way while a plain read worked stays unasked.
const nodesWithoutConditionalReads = new Set();

function keptCopy(recordId, token, nodeIndex) {
  const entry = keptNodeCopies.get(recordId);
  if (!entry || entry.token !== token) return null;
  return entry.copies[nodeIndex] || null;
}

/** The version of the record this page last read from or wrote to the node, or null if it keeps none. */
function heldNodeTag(recordId, nodeIndex) {
  const copy = keptCopy(normaliseRecordId(recordId), authToken, nodeIndex);
  return copy ? copy.tag : null;
}

/** Keeps what a node holds of a record (or forgets it, for a tag that cannot be kept). */
function keepNodeCopy(recordId, token, nodeIndex, tag, parts) {
  let entry = keptNodeCopies.get(recordId);
  if (!entry || entry.token !== token) entry = { token, copies: NODES.map(() => null) };
  keptNodeCopies.delete(recordId);
  entry.copies[nodeIndex] = typeof tag === 'string' && KEPT_TAG_PATTERN.test(tag) ? { tag, parts } : null;
  if (entry.copies.every((copy) => copy === null)) return;
  keptNodeCopies.set(recordId, entry);
  while (keptNodeCopies.size > MAX_RECORDS_KEPT_FOR_CONDITIONAL_READS) {
    keptNodeCopies.delete(keptNodeCopies.keys().next().value);
  }
}

/** Marks a record most recently used. */
function touchKeptCopies(recordId) {
  const entry = keptNodeCopies.get(recordId);
  if (!entry) return;
  keptNodeCopies.delete(recordId);
  keptNodeCopies.set(recordId, entry);
}

/**
 * One request for a record, conditioned on `unlessTag` when given; `progress.answering` is set once
 * the node's answer has begun (its head arrived). Resolves to `succeeded` when
 * the node answered 2xx with a body that arrived whole, `notModified` when it answered 304,
 * `parts` the fragment list it contributes (empty for anything else), and `tag` the version it
 * holds (its ETag; null from a node that keeps no versions or did not answer).
 */
async function requestNodeFragments(node, recordId, token, unlessTag, progress = {}) {
  const failed = { succeeded: false, notModified: false, parts: [], tag: null, refused: false };
  const headers = { Authorization: 'Bearer ' + token };
  if (unlessTag) headers['If-None-Match'] = unlessTag;
  try {
    return await withNodeTimeLimit(async (signal) => {
      const response = await nodeFetch(nodeUrl(node, 'getcurrent', recordId), { method: 'GET', headers }, signal);
      progress.answering = true;
      const tag = response.headers.get('ETag');
      if (response.status === 304) {
        releaseBody(response);
        return { succeeded: false, notModified: true, parts: [], tag };
      }
      if (!response.ok) {
        releaseBody(response);
        return failed;
      }
      // A body that breaks off is no proof of anything: the node counts as failed.
      const text = await response.text();
      let body;
      try {
        body = JSON.parse(text);
      } catch {
        return { succeeded: true, notModified: false, parts: [], tag };
      }
      const parts = isPlainObject(body) && Array.isArray(body.parts) ? body.parts : [];
      return { succeeded: true, notModified: false, parts, tag };
    });
  } catch (error) {
    // A TypeError is the fetch refused before any answer (a network error or a preflight's
    // refusal), not the time limit running out.
    return { ...failed, refused: error instanceof TypeError };
  }
}

/**
 * One node's answer to a read: `succeeded` when it answered 2xx with a body that arrived whole
 * (or 304 on the kept copy), `parts` the fragment list it contributes (empty for anything else),
 * and `tag` the version it holds (its ETag; null from a node that keeps no versions or did not
 * answer). The same whether or not a kept copy saved reading the record. `progress` is as for
 * requestNodeFragments.
 */
async function readNodeFragments(node, nodeIndex, recordId, token, progress = {}) {
  const kept = nodesWithoutConditionalReads.has(node.url) ? null : keptCopy(recordId, token, nodeIndex);
  let answer = await requestNodeFragments(node, recordId, token, kept ? kept.tag : null, progress);
  if (kept && answer.refused) {
    answer = await requestNodeFragments(node, recordId, token, null, progress);
    if (answer.succeeded) nodesWithoutConditionalReads.add(node.url);
  }
  if (answer.notModified) {
    if (kept && answer.tag === kept.tag) return { succeeded: true, parts: kept.parts, tag: kept.tag };
    // A 304 for a version the page does not hold proves nothing: read the record in full.
    answer = await requestNodeFragments(node, recordId, token, null, progress);
    if (answer.notModified) answer = { succeeded: false, parts: [], tag: null };
  }
  if (answer.succeeded) keepNodeCopy(recordId, token, nodeIndex, answer.tag, answer.parts);
  return { succeeded: answer.succeeded, parts: answer.parts, tag: answer.tag };
}

function isUsableFragment(entry) {
  return isPlainObject(entry) && Number.isInteger(entry.i) && entry.i >= 0 && entry.i <= 2 &&
    typeof entry.d === 'string' && entry.d !== '';
}

/**
 * For each index, the distinct fragment texts in gathered order, last copy last (the copy
 * that wins the plain join), keeping only the last MAX_COPIES_TRIED_PER_INDEX.
 */
function fragmentCandidates(entries) {
  const candidates = [[], [], []];
  for (const entry of entries) {
    if (!isUsableFragment(entry)) continue;
    const list = candidates[entry.i];
    const known = list.indexOf(entry.d);
    if (known !== -1) list.splice(known, 1);
    list.push(entry.d);
    if (list.length > MAX_COPIES_TRIED_PER_INDEX) list.shift();
  }
  return candidates;
}

function* alternativeJoins(candidates) {
  const [zeros, ones, twos] = candidates;
  for (let a = zeros.length - 1; a >= 0; a--) {
    for (let b = ones.length - 1; b >= 0; b--) {
      for (let c = twos.length - 1; c >= 0; c--) {
        const isPlainJoin = a === zeros.length - 1 && b === ones.length - 1 && c === twos.length - 1;
        if (!isPlainJoin) yield zeros[a] + ones[b] + twos[c];
      }
    }
  }
}

/** The join of the last copy of each index: the record as the nodes agree on it, when they do. */
function plainJoinOf(candidates) {
  const fragments = candidates.map((list) => list[list.length - 1]);
  // After this page's own write, the nodes' answers are its kept copies of that very cut: the
  // record it cut is the join, and megabytes need not be copied to make it again.
  if (lastCut && fragments.every((fragment, i) => fragment === lastCut.fragments[i])) return lastCut.text;
  return fragments.join('');
}

/**
 * What the nodes' answers to a read hold, before any key is needed: per node whether it
 * `answered`, its version `tag` and the `parts` it holds; the fragment `candidates` with their
 * `plainJoin` when every index has one; otherwise `isEmpty` when at least two nodes answered that
 * they hold nothing.
 */
function gatherNodeAnswers(answers) {
  const nodes = answers.map(({ succeeded, tag, parts }) => ({ answered: succeeded, tag: succeeded ? tag : null, parts }));
  const succeeded = answers.filter((answer) => answer.succeeded).length;
  const gathered = answers.flatMap((answer) => answer.parts);
  if (gathered.length === 0) return { nodes, candidates: null, isEmpty: succeeded >= 2 };
  const candidates = fragmentCandidates(gathered);
  if (candidates.some((list) => list.length === 0)) return { nodes, candidates: null, isEmpty: false };
  return { nodes, candidates, plainJoin: plainJoinOf(candidates), isEmpty: false };
}

/**
 * Opens the record from its gathered fragments. The last copy of each index wins first; when
 * that join does not open (a node missed a write), the other copies are tried and the opening
 * combination with the newest envelope wins, so a record two nodes hold whole always reads.
 * Resolves to { document, recordText } (the serialised record that opened), or to the
 * decrypt-failure marker.
 */
async function openFromCandidates(candidates, key, plainJoin = plainJoinOf(candidates)) {
  let firstError;
  try {
    return { document: (await openSealedRecord(plainJoin, key)).document, recordText: plainJoin };
  } catch (error) {
    firstError = error;
  }
  let best = null;
  for (const joined of alternativeJoins(candidates)) {
    try {
      const opened = await openSealedRecord(joined, key);
      if (!best || opened.timestamp > best.timestamp) best = { ...opened, recordText: joined };
    } catch {
      // Fragments of different writes; try the next combination.
    }
  }
  if (best) return { document: best.document, recordText: best.recordText };
  console.error('Decrypt Failed', firstError);
  return { error: DECRYPT_FAILED };
}

// A chat's nodes are read, and their fragments joined, while its key is being derived: none of it
// needs the key. The next read of that record takes that read if its answers are no older than
// this. A change written after the read is caught when the chat's change streams start: each
// names the version it starts from (see stream.js).
const EARLY_READ_FRESH_MS = 1000;
// The one early read under way or waiting to be taken: { recordId, token, read, answeredAt }.
let earlyRead = null;

const NOT_ANSWERED = Object.freeze({ succeeded: false, parts: [], tag: null });

/** True when the answers give each fragment index one text at most: they name one version. */
function answersAgree(answers) {
  return fragmentCandidates(answers.flatMap((answer) => answer.parts)).every((copies) => copies.length <= 1);
}

/**
 * Every node's answer to a read of the record (see readNodeFragments). Once two nodes have
 * answered in full and agree, a node whose answer has not begun within SILENT_NODE_WAIT_MS counts
 * as one that did not answer; its read goes on, and what it brings is kept for the next read. A
 * node that has begun to answer is waited for, and so is every node while the answers disagree
 * (a write may be halfway through).
 */
function readAllNodes(recordId, token) {
  return new Promise((resolve) => {
    const answers = NODES.map(() => null);
    const progress = NODES.map(() => ({ answering: false }));
    let silenceTimer = null;
    const settle = () => {
      clearTimeout(silenceTimer);
      resolve(answers.map((answer) => answer ?? NOT_ANSWERED));
    };
    const settleUnlessAnswering = () => {
      if (answers.every((answer, i) => answer !== null || !progress[i].answering)) settle();
    };
    const take = (i, answer) => {
      answers[i] = answer;
      if (answers.every((a) => a !== null)) return settle();
      const whole = answers.filter((a) => a !== null && a.succeeded);
      if (silenceTimer === null && whole.length >= NODES_NEEDED_FOR_SYNC && answersAgree(whole)) {
        silenceTimer = setTimeout(settleUnlessAnswering, SILENT_NODE_WAIT_MS);
      }
    };
    NODES.forEach((node, i) => {
      readNodeFragments(node, i, recordId, token, progress[i]).then((answer) => take(i, answer), () => take(i, NOT_ANSWERED));
    });
  });
}

/** Starts reading a record from the nodes ahead of the read that will need it (see readRecord). */
function readRecordEarly(recordId) {
  const token = authToken;
  if (!token) return;
  const early = { recordId: normaliseRecordId(recordId), token, answeredAt: null };
  early.read = readAllNodes(early.recordId, token).then((answers) => {
    early.answeredAt = Date.now();
    return gatherNodeAnswers(answers);
  });
  earlyRead = early;
}

/** The gathered answers of an early read of this record, once, if made with this token and still fresh. */
function takeEarlyRead(recordId, token) {
  const early = earlyRead;
  if (!early || early.recordId !== recordId) return null;
  earlyRead = null;
  if (early.token !== token) return null;
  if (early.answeredAt !== null && Date.now() - early.answeredAt > EARLY_READ_FRESH_MS) return null;
  return early.read;
}

/**
 * Reads a record from all three nodes. Besides the read outcome it hands back what a write
 * built on this read needs: per node whether it `answered`, its version `tag` and the `parts`
 * it holds, and `recordText`, the serialised record that opened (null when none did).
 */
async function readRecord(recordId, keyToDecrypt) {
  const token = authToken;
  if (!token) return { outcome: null, nodes: [], recordText: null };
  const id = normaliseRecordId(recordId);
  let { nodes, candidates, plainJoin, isEmpty } =
    await (takeEarlyRead(id, token) || readAllNodes(id, token).then(gatherNodeAnswers));
  if (candidates && holdsStandInThatCannotOpen(candidates.flat(), keyToDecrypt)) {
    // What the page kept of its own write cannot stand for the record here: read it whole.
    keptNodeCopies.delete(id);
    ({ nodes, candidates, plainJoin, isEmpty } = gatherNodeAnswers(await readAllNodes(id, token)));
  }
  touchKeptCopies(id);
  if (!candidates) return { outcome: isEmpty ? { isEmpty: true } : null, nodes, recordText: null };
  const opened = await openFromCandidates(candidates, keyToDecrypt, plainJoin);
  if (isDecryptFailure(opened)) return { outcome: opened, nodes, recordText: null };
  return { outcome: opened.document, nodes, recordText: opened.recordText };
}

async function loadFromNodes(recordId, keyToDecrypt) {
  return (await readRecord(recordId, keyToDecrypt)).outcome;
}

function isDecryptFailure(outcome) {
  return isPlainObject(outcome) && outcome.error === DECRYPT_FAILED;
}

function isEmptyOutcome(outcome) {
  return isPlainObject(outcome) && outcome.isEmpty === true;
}

/** True for the outcome that carries a document (not no-token, incomplete, empty or a decrypt failure). */
function isDocumentOutcome(outcome) {
  return outcome !== null && outcome !== undefined && !isEmptyOutcome(outcome) && !isDecryptFailure(outcome);
}

// The last record cut, with its fragments: a write cuts its record once for its node bodies and
// its kept copies, and the reads its announcements bring compare what the nodes hold with that
// same cut. Handing out the same fragments again makes those comparisons of megabytes a check
// of identity.
let lastCut = null;

/** Cuts a serialised record into three fragments: two of ceil(L/3) characters, then the rest. */
function cutIntoFragments(recordText) {
  if (lastCut && lastCut.text === recordText) return lastCut.fragments;
  const n = Math.ceil(recordText.length / 3);
  const fragments = Object.freeze([recordText.slice(0, n), recordText.slice(n, 2 * n), recordText.slice(2 * n)]);
  lastCut = { text: recordText, fragments };
  return fragments;
}

/** Node 1 gets fragments 0,1; Node 2 gets 1,2; Node 3 gets 2,0: any two nodes hold all three. */
function partsOfNode(fragments, nodeIndex) {
  return [nodeIndex % 3, (nodeIndex + 1) % 3].map((i) => ({ i, d: fragments[i] }));
}

/**
 * Each node's write body, {"parts":[...]} as toCompactJson writes it. Put together from each
 * fragment's JSON text, written once: every fragment goes to two nodes, and a large room's
 * fragments are megabytes each.
 */
function fragmentBodies(fragments) {
  const quoted = fragments.map((fragment) => JSON.stringify(fragment));
  return NODES.map((_, nodeIndex) => {
    const [first, second] = partsOfNode(fragments, nodeIndex).map(({ i }) => `{"i":${i},"d":${quoted[i]}}`);
    return `{"parts":[${first},${second}]}`;
  });
}

/** Sends a write body; resolves to the answer's status and the version it names (its ETag). */
async function postToNode(url, headers, body) {
  const response = await withNodeTimeLimit((signal) => nodeFetch(url, { method: 'POST', headers, body }, signal));
  releaseBody(response);
  return { status: response.status, tag: response.headers.get('ETag') };
}

/**
 * One node's write of a sealed record (see sealRecord). With a tag the node stores it only while
 * it still holds that version: `conflict` says it has moved on (412). A refusal or failure is
 * logged as "Node Error". A stored write's `tag` is the version the node now holds (null when it
 * gave none).
 */
async function writeNodeFragments(nodeIndex, recordId, sealed, token, tag) {
  const node = NODES[nodeIndex];
  const headers = { 'Content-Type': 'application/json', Authorization: 'Bearer ' + token };
  if (tag) headers['If-Match'] = tag;
  try {
    const answer = await sealed.post(nodeIndex, nodeUrl(node, 'hereyouare', recordId), headers);
    if (answer.status >= 200 && answer.status < 300) return { stored: true, conflict: false, tag: answer.tag };
    if (answer.status === 412) return { stored: false, conflict: true };
    console.warn('Node Error', `${node.name} answered ${answer.status}`);
    return { stored: false, conflict: false };
  } catch (error) {
    console.warn('Node Error', `${node.name}:`, error);
    return { stored: false, conflict: false };
  }
}

/** The fragment body a node is sent for a serialised record (see fragmentBodies). */
function nodeFragmentsOf(recordText, nodeIndex) {
  return partsOfNode(cutIntoFragments(recordText), nodeIndex);
}

/** True when the node holds exactly its two fragments of `recordText`, or nothing when that is null. */
function nodeHoldsRecord(node, recordText, nodeIndex) {
  const held = node.parts.filter(isUsableFragment);
  if (recordText === null) return held.length === 0;
  const expected = nodeFragmentsOf(recordText, nodeIndex);
  return held.length === expected.length && expected.every((want) => held.some((p) => p.i === want.i && p.d === want.d));
}

/** Resolves when `work` settles or SILENT_NODE_WAIT_MS has passed, whichever comes first. */
function withinSilentNodeWait(work) {
  let timer;
  const wait = new Promise((resolve) => { timer = setTimeout(resolve, SILENT_NODE_WAIT_MS); });
  return Promise.race([work.catch(() => {}), wait]).finally(() => clearTimeout(timer));
}

/**
 * Writes a record sealed by sealRecord to the nodes. A write is built on a read: `nodes` is what
 * each node answered then, and `holdsBase[i]` says whether node i held the record the write was
 * built on.
 *
 * Those nodes are written first, each conditioned on the version it held (If-Match), and one at a
 * time until one takes the write: that node serialises writers, since every writer of the record
 * goes to the same node first and a writer it refuses stops there. Two nodes cut by two writers
 * would leave no node pair holding a whole record. Once one node has taken it, the other such
 * nodes are written at once. The write is stored when two of them took it.
 *
 * Only then are the other nodes written: one that held something else (a write that stopped
 * halfway, or an old record on a node that was away) conditioned on what it held, and one that
 * did not answer the read without a condition. Overwriting them earlier could cut a write that
 * another writer is still making. Those writes are waited for at most SILENT_NODE_WAIT_MS.
 * Resolves to { stored, conflict, failedNodes, takenTags }; `conflict` when a node had moved on
 * since the read (412), `failedNodes` those that had not taken the write by then, and `takenTags`
 * per node the version it answered for the write it took (null for one that had not).
 */
async function writeRecordToNodes(recordId, sealed, nodes, holdsBase) {
  const token = authToken;
  const id = normaliseRecordId(recordId);
  const fragments = cutIntoFragments(sealed.text);
  const results = NODES.map(() => null);
  const write = async (i, tag) => {
    results[i] = await writeNodeFragments(i, id, sealed, token, tag);
    // What a node took is what it holds now, under the tag it answered with.
    if (results[i].stored) keepNodeCopy(id, token, i, results[i].tag, partsOfNode(fragments, i));
    return results[i];
  };
  const first = NODES.map((_, i) => i).filter((i) => nodes[i] && nodes[i].answered && holdsBase[i]);
  let taken = -1;
  for (const i of first) {
    const result = await write(i, nodes[i].tag);
    if (result.stored) {
      taken = i;
      break;
    }
    if (result.conflict) break;
  }
  if (taken !== -1) await Promise.all(first.filter((i) => i > taken).map((i) => write(i, nodes[i].tag)));
  const stored = first.filter((i) => results[i] && results[i].stored).length >= NODES_NEEDED_FOR_SYNC;
  if (stored) {
    const others = NODES.map((_, i) => i).filter((i) => !first.includes(i))
      .map((i) => write(i, nodes[i] && nodes[i].answered ? nodes[i].tag : null));
    // The write is stored: a node that has not taken it within SILENT_NODE_WAIT_MS takes it, or
    // not, on its own time.
    await withinSilentNodeWait(Promise.all(others));
  }
  return {
    stored,
    conflict: results.some((result) => result && result.conflict),
    failedNodes: NODES.filter((_, i) => !results[i] || !results[i].stored).map((node) => node.name),
    takenTags: results.map((result) => (result && result.stored ? result.tag : null)),
  };
}
