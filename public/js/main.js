'use strict';

// Build-time settings, put in by the build step.
const PAGE_SETTINGS = /*@PAGE_SETTINGS@*/null;

const NODES = PAGE_SETTINGS.nodes.map((url, i) => ({ name: 'Node ' + (i + 1), url }));
const INVITE_HOST = PAGE_SETTINGS.inviteHost;

// A room counts down from here after its last message or reaction.
const INACTIVITY_LIMIT_MS = 30 * 60 * 1000;
// A storage node that has not answered within this time counts as failed, like an unreachable one.
const NODE_REQUEST_TIMEOUT_MS = 10000;
// Every client derives the master key from the same salt, so one password opens the keychain anywhere.
const MASTER_SALT = 'Corvane_Zizezavuz_Base_Pep';
const KEYCHAIN_RECORD_ID = 'keychain';
const DEFAULT_RECORD_ID = 'default';
const HANDLE_STORAGE_KEY = 'corvane_handle';
const DECRYPT_FAILED = 'DECRYPT_FAILED';
const UPDATE_ANNOUNCEMENT = 'data: UPDATE';
const ARGON2_FAILED_TEXT = 'Argon2 Failed. Check /js/argon2.js';
const ARGON2_PARAMS = { time: 2, mem: 32768, hashLen: 64, parallelism: 1 };
// A write is safe once two nodes hold it: any two nodes together carry all three fragments.
const NODES_NEEDED_FOR_SYNC = 2;
// With at most two copies per fragment index from healthy nodes, this bounds the joins tried on a read.
const MAX_COPIES_TRIED_PER_INDEX = 3;
// A write that another writer overtook is read, replayed and written again up to this many times,
// after a random wait under a ceiling that doubles from the first value up to the maximum.
const WRITE_ATTEMPTS = 10;
const WRITE_BACKOFF_FIRST_MS = 40;
const WRITE_BACKOFF_MAX_MS = 1000;
// Changes that could not be stored are tried again after this long, doubling up to the maximum.
const SYNC_RETRY_FIRST_MS = 2000;
const SYNC_RETRY_MAX_MS = 30000;
const COPIED_LABEL_MS = 1500;
// A change stream that ends or cannot be had is opened again after a random wait under a ceiling
// that doubles from the first value up to the maximum. One that stayed open this long was
// healthy, and the ceiling starts from the first value again; one that ends sooner (a node that
// answers and hangs up at once) counts as another failure.
const STREAM_RETRY_FIRST_MS = 1000;
const STREAM_RETRY_MAX_MS = 30000;
const STREAM_HEALTHY_MS = 10000;
const RECONNECTING_TEXT = 'Reconnecting...';
// What one bubble draws of a message at first, and how much more each "Show more" adds: layout
// of a long text costs the window its responsiveness, and nobody reads that much at once.
const MESSAGE_DRAWN_CHARS = 4000;
const MESSAGE_MORE_CHARS = 20000;
// Longer messages are refused at sending: every member carries the whole room in every write.
const MESSAGE_SEND_LIMIT = 10000;
// A display name is drawn up to this many characters.
const HANDLE_DRAWN_CHARS = 100;
// A chat draws its last messages at first, and earlier ones in pages as the reader scrolls up
// to within a margin of the top.
const MESSAGES_DRAWN_AT_FIRST = 200;
const EARLIER_MESSAGES_PAGE = 200;
const EARLIER_MESSAGES_MARGIN_PX = 600;
// A view that is this close to its bottom follows new messages down.
const STICK_TO_BOTTOM_PX = 40;
const UNREADABLE_MESSAGE_TEXT = 'Unreadable message';
const SHOW_MORE_TEXT = 'Show more';
const REACTION_EMOJI = ['\u{1F44D}', '\u2764\uFE0F', '\u{1F602}', '\u{1F62E}', '\u{1F622}'];
// Bidirectional formatting characters: embeddings, overrides, isolates and the three marks.
const BIDI_CONTROLS = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/g;
const TIME_FORMAT = new Intl.DateTimeFormat([], { hour: '2-digit', minute: '2-digit' });
// Values nested deeper than this are written to JSON by the page's own writer (see toCompactJson).
const NATIVE_JSON_DEPTH = 1000;
const LOCKED_CREATE_TOOLTIP = 'Unlock the hub first: chats are saved in your keychain';
const LOCKED_JOIN_TOOLTIP = 'Unlock the hub first: joined chats are saved in your keychain';
const CREATE_TOOLTIP = 'New Rizivi Chat';

// ---------------------------------------------------------------------------
// Page state (memory only; a reload discards all of it)

let authToken = null;
let masterKey = null;
let userChatList = [];
let currentChatId = null;
let currentChatKey = null;
let currentSignKey = null;
let chatData = newRoomDocument();
let userHandle = '';
let timerInterval = null;
let pendingActionMsgId = null;
// The nonce of the message whose options bar was opened: ids can repeat, nonces do not.
let pendingActionMsgNonce = null;
let activeControllers = [];
// The listeners of the open chat's change streams, one per node: whether its stream is open, and
// whether it is down (failed, waiting to try again).
let changeListeners = [];
// The last text the chat status line was given; "Reconnecting..." stands in for it at times.
let syncStatusText = null;
// The bubbles drawn for the open chat (see Drawing the messages).
let messageView = newMessageView();
// Raised by every opening of a chat; an opening or reload that sees another value has been overtaken.
let chatOpenGeneration = 0;
// The sync of the keychain, from the unlock on.
let keychainSync = null;
let deletionInProgress = false;

function newRoomDocument() {
  return { messages: [], lastActive: Date.now() };
}

// ---------------------------------------------------------------------------
// Bytes, text and compact JSON

const utf8Encoder = new TextEncoder();

function utf8Encode(text) {
  return utf8Encoder.encode(String(text));
}

function utf8Decode(bytes) {
  // Malformed sequences become U+FFFD; a leading BOM is content, not a marker.
  return new TextDecoder('utf-8', { fatal: false, ignoreBOM: true }).decode(bytes);
}

/**
 * The one JSON form the page writes: no white space, keys in insertion order, "/" and non-ASCII
 * as themselves, \b \t \n \f \r and lower-case \u00xx for the other control characters.
 * JSON.stringify does exactly this. A lone surrogate (which has no UTF-8 form) comes out as a
 * \udxxx escape, so it survives a round trip instead of turning into U+FFFD.
 */
function toCompactJson(value) {
  // The engines write JSON recursively: WebKit gives up somewhere between 20,000 and 50,000
  // levels of nesting, after seconds, and any member can nest a room that deep. Such values
  // get the same text from a writer without recursion.
  if (nestsDeeperThan(value, NATIVE_JSON_DEPTH)) return compactJsonWithoutRecursion(value);
  return JSON.stringify(value);
}

/** Whether arrays and objects nest more than `limit` levels deep; walked without recursion. */
function nestsDeeperThan(root, limit) {
  if (root === null || typeof root !== 'object') return false;
  const stack = [root, 1];
  while (stack.length > 0) {
    const depth = stack.pop();
    const value = stack.pop();
    if (depth > limit) return true;
    if (Array.isArray(value)) {
      for (let i = 0; i < value.length; i++) {
        const item = value[i];
        if (item !== null && typeof item === 'object') stack.push(item, depth + 1);
      }
    } else {
      for (const key in value) {
        const item = value[key];
        if (item !== null && typeof item === 'object') stack.push(item, depth + 1);
      }
    }
  }
  return false;
}

/** The JSON text of a value that is not an array or object, or undefined where JSON leaves it out. */
function jsonLeaf(value) {
  if (value === null) return 'null';
  switch (typeof value) {
    case 'string':
    case 'boolean':
      return JSON.stringify(value);
    case 'number':
      return Number.isFinite(value) ? JSON.stringify(value) : 'null';
    case 'bigint':
      throw new TypeError('a BigInt has no JSON form');
    default:
      return undefined;
  }
}

/** JSON.stringify's text for any depth of nesting, written with a stack of its own. */
function compactJsonWithoutRecursion(root) {
  const out = [];
  const open = [];          // the arrays and objects being written, outermost first
  const onPath = new Set();
  // Writes a value, or opens it when it is an array or object; false when JSON leaves it out.
  const put = (key, raw) => {
    const value = raw !== null && typeof raw === 'object' && typeof raw.toJSON === 'function' ? raw.toJSON(key) : raw;
    if (value === null || typeof value !== 'object') {
      const leaf = jsonLeaf(value);
      if (leaf === undefined) return false;
      out.push(leaf);
      return true;
    }
    if (onPath.has(value)) throw new TypeError('a cyclic structure has no JSON form');
    onPath.add(value);
    const isArray = Array.isArray(value);
    out.push(isArray ? '[' : '{');
    open.push({ value, isArray, keys: isArray ? null : Object.keys(value), next: 0, written: 0 });
    return true;
  };
  if (!put('', root)) return undefined;
  while (open.length > 0) {
    const frame = open[open.length - 1];
    const length = frame.isArray ? frame.value.length : frame.keys.length;
    if (frame.next >= length) {
      out.push(frame.isArray ? ']' : '}');
      onPath.delete(frame.value);
      open.pop();
      continue;
    }
    const index = frame.next++;
    if (frame.isArray) {
      if (frame.written++ > 0) out.push(',');
      if (!put(String(index), frame.value[index])) out.push('null');
    } else {
      const key = frame.keys[index];
      const mark = out.length;
      out.push(frame.written > 0 ? ',' : '', JSON.stringify(key), ':');
      if (put(key, frame.value[key])) frame.written += 1;
      else out.length = mark;
    }
  }
  return out.join('');
}

function bytesToHex(bytes) {
  let hex = '';
  for (const byte of bytes) hex += byte.toString(16).padStart(2, '0');
  return hex;
}

function hexToBytes(hex) {
  if (typeof hex !== 'string' || hex.length === 0) throw new Error('hexToBytes: empty or missing hex text');
  if (!/^[0-9a-fA-F]+$/.test(hex)) throw new Error('hexToBytes: not a hex text');
  const bytes = new Uint8Array(Math.ceil(hex.length / 2));
  for (let i = 0; i < bytes.length; i++) bytes[i] = parseInt(hex.slice(2 * i, 2 * i + 2), 16);
  return bytes;
}

function bytesToBase64(bytes) {
  let binary = '';
  const chunk = 0x8000;
  for (let i = 0; i < bytes.length; i += chunk) {
    binary += String.fromCharCode.apply(null, bytes.subarray(i, i + chunk));
  }
  return btoa(binary);
}

function base64ToBytes(text) {
  if (typeof text !== 'string') throw new Error('payload is not a text');
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

function isPlainObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

/**
 * A number, or a text of one, as a finite number; anything else gives `fallback`. Stored values
 * are untrusted: Number() of an object whose toString is not a function throws.
 */
function finiteNumberOr(value, fallback) {
  if (typeof value !== 'number' && typeof value !== 'string') return fallback;
  const number = Number(value);
  return Number.isFinite(number) ? number : fallback;
}

// ---------------------------------------------------------------------------
// Key derivation, sealing and signing

async function deriveKeysArgon2(password, salt) {
  try {
    const saltBytes = typeof salt === 'string' ? utf8Encode(salt) : new Uint8Array(salt);
    const result = await argon2.hash({
      // Bytes, not text: the library would otherwise encode the text itself.
      pass: utf8Encode(password),
      salt: saltBytes,
      ...ARGON2_PARAMS,
      type: argon2.ArgonType.Argon2id,
    });
    const raw = result.hash;
    const encKey = await crypto.subtle.importKey('raw', raw.slice(0, 32), { name: 'AES-GCM' }, false,
      ['encrypt', 'decrypt']);
    const sigKey = await crypto.subtle.importKey('raw', raw.slice(32, 64), { name: 'HMAC', hash: 'SHA-256' },
      false, ['sign', 'verify']);
    return { encKey, sigKey };
  } catch (error) {
    logToUI(ARGON2_FAILED_TEXT, true);
    // The loader rejects with Errors; anything else (a failed key import) is made one for callers.
    if (error instanceof Error) throw error;
    throw new Error(`Argon2: ${error && error.message ? error.message : String(error)}`);
  }
}

async function encryptData(key, jsonData) {
  if (!key) throw new Error('no key to seal with');
  const iv = crypto.getRandomValues(new Uint8Array(12));
  const sealed = await crypto.subtle.encrypt({ name: 'AES-GCM', iv, tagLength: 128 }, key, utf8Encode(jsonData));
  return { iv: bytesToHex(iv), payload: bytesToBase64(new Uint8Array(sealed)) };
}

async function decryptData(key, packet) {
  if (!isPlainObject(packet)) throw new Error('sealed record is not an object');
  const iv = hexToBytes(packet.iv);
  const sealed = base64ToBytes(packet.payload);
  const plain = await crypto.subtle.decrypt({ name: 'AES-GCM', iv, tagLength: 128 }, key, sealed);
  return utf8Decode(new Uint8Array(plain));
}

async function signMessage(messageData, key) {
  const mac = await crypto.subtle.sign('HMAC', key, utf8Encode(toCompactJson(messageData)));
  return bytesToHex(new Uint8Array(mac));
}

/** Seals a document into the serialised envelope that the nodes store (pure ASCII). */
async function sealDocument(documentJson, key) {
  const { iv, payload } = await encryptData(key, documentJson);
  return toCompactJson({ timestamp: Date.now(), iv, payload });
}

// The last record each key opened or sealed, with what it opens to. Every change of a room is
// announced by three nodes, and each announcement reads the record again: the same serialised
// record opens to the same document without being decrypted and parsed again, which is most of
// the cost of a large room. Documents are never changed in place (operations make new ones), so
// one can be handed out more than once.
const openedRecords = new WeakMap();

function rememberOpenedRecord(key, recordText, opened) {
  openedRecords.set(key, { recordText, opened });
}

/** Remembers a record this page sealed, so that reading it back costs no decryption. */
function rememberSealedRecord(key, recordText, document) {
  const timestamp = Number(/^\{"timestamp":(\d+),/.exec(recordText)?.[1]) || 0;
  rememberOpenedRecord(key, recordText, { document, timestamp });
}

/** Opens a serialised envelope; throws when it does not parse or does not decrypt. */
async function openSealedRecord(recordText, key) {
  const known = openedRecords.get(key);
  if (known && known.recordText === recordText) return known.opened;
  const envelope = JSON.parse(recordText);
  const plaintext = await decryptData(key, envelope);
  const opened = { document: JSON.parse(plaintext), timestamp: finiteNumberOr(envelope.timestamp, 0) };
  rememberOpenedRecord(key, recordText, opened);
  return opened;
}

// ---------------------------------------------------------------------------
// Replicated storage on the three nodes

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
  return Boolean(window.__HOST__ && window.__HOST__.http && typeof window.__HOST__.http.fetch === 'function');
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

function nodeFetch(url, init, signal) {
  if (hasNativeFetch()) return window.__HOST__.http.fetch(url, init);
  // No HTTP cache: a browser would otherwise hold identical reads back behind a slow one.
  return window.fetch(url, { ...init, cache: 'no-store', signal });
}

/**
 * One node's answer to a read: `succeeded` when it answered 2xx with a body that arrived whole,
 * `parts` the fragment list it contributes (empty for anything else), and `tag` the version it
 * holds (its ETag; null from a node that keeps no versions or did not answer).
 */
async function readNodeFragments(node, recordId, token) {
  try {
    return await withNodeTimeLimit(async (signal) => {
      const response = await nodeFetch(nodeUrl(node, 'getcurrent', recordId),
        { method: 'GET', headers: { Authorization: 'Bearer ' + token } }, signal);
      if (!response.ok) return { succeeded: false, parts: [], tag: null };
      // A body that breaks off is no proof of anything: the node counts as failed.
      const text = await response.text();
      const tag = response.headers.get('ETag');
      let body;
      try {
        body = JSON.parse(text);
      } catch {
        return { succeeded: true, parts: [], tag };
      }
      const parts = isPlainObject(body) && Array.isArray(body.parts) ? body.parts : [];
      return { succeeded: true, parts, tag };
    });
  } catch {
    return { succeeded: false, parts: [], tag: null };
  }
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

/**
 * Opens the record from its gathered fragments. The last copy of each index wins first; when
 * that join does not open (a node missed a write), the other copies are tried and the opening
 * combination with the newest envelope wins, so a record two nodes hold whole always reads.
 * Resolves to { document, recordText } (the serialised record that opened), or to the
 * decrypt-failure marker.
 */
async function openFromCandidates(candidates, key) {
  const plainJoin = candidates.map((list) => list[list.length - 1]).join('');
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

/**
 * Reads a record from all three nodes. Besides the read outcome it hands back what a write
 * built on this read needs: per node whether it `answered`, its version `tag` and the `parts`
 * it holds, and `recordText`, the serialised record that opened (null when none did).
 */
async function readRecord(recordId, keyToDecrypt) {
  const token = authToken;
  if (!token) return { outcome: null, nodes: [], recordText: null };
  const id = normaliseRecordId(recordId);
  const answers = await Promise.all(NODES.map((node) => readNodeFragments(node, id, token)));
  const nodes = answers.map(({ succeeded, tag, parts }) => ({ answered: succeeded, tag: succeeded ? tag : null, parts }));
  const succeeded = answers.filter((answer) => answer.succeeded).length;
  const gathered = answers.flatMap((answer) => answer.parts);
  if (gathered.length === 0) return { outcome: succeeded >= 2 ? { isEmpty: true } : null, nodes, recordText: null };
  const candidates = fragmentCandidates(gathered);
  if (candidates.some((list) => list.length === 0)) return { outcome: null, nodes, recordText: null };
  const opened = await openFromCandidates(candidates, keyToDecrypt);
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

/** Cuts a serialised record into three fragments: two of ceil(L/3) characters, then the rest. */
function cutIntoFragments(recordText) {
  const n = Math.ceil(recordText.length / 3);
  return [recordText.slice(0, n), recordText.slice(n, 2 * n), recordText.slice(2 * n)];
}

/** Node 1 gets fragments 0,1; Node 2 gets 1,2; Node 3 gets 2,0: any two nodes hold all three. */
function fragmentBodies(fragments) {
  return NODES.map((_, nodeIndex) => {
    const first = nodeIndex % 3;
    const second = (nodeIndex + 1) % 3;
    return toCompactJson({ parts: [{ i: first, d: fragments[first] }, { i: second, d: fragments[second] }] });
  });
}

/**
 * One node's write. With a tag the node stores it only while it still holds that version:
 * `conflict` says it has moved on (412). A refusal or failure is logged as "Node Error".
 */
async function writeNodeFragments(node, recordId, body, token, tag) {
  const headers = { 'Content-Type': 'application/json', Authorization: 'Bearer ' + token };
  if (tag) headers['If-Match'] = tag;
  try {
    const response = await withNodeTimeLimit((signal) => nodeFetch(nodeUrl(node, 'hereyouare', recordId),
      { method: 'POST', headers, body }, signal));
    if (response.ok) return { stored: true, conflict: false };
    if (response.status === 412) return { stored: false, conflict: true };
    console.warn('Node Error', `${node.name} answered ${response.status}`);
    return { stored: false, conflict: false };
  } catch (error) {
    console.warn('Node Error', `${node.name}:`, error);
    return { stored: false, conflict: false };
  }
}

/** The fragment body a node is sent for a serialised record (see fragmentBodies). */
function nodeFragmentsOf(recordText, nodeIndex) {
  const fragments = cutIntoFragments(recordText);
  return [nodeIndex % 3, (nodeIndex + 1) % 3].map((i) => ({ i, d: fragments[i] }));
}

/** True when the node holds exactly its two fragments of `recordText`, or nothing when that is null. */
function nodeHoldsRecord(node, recordText, nodeIndex) {
  const held = node.parts.filter(isUsableFragment);
  if (recordText === null) return held.length === 0;
  const expected = nodeFragmentsOf(recordText, nodeIndex);
  return held.length === expected.length && expected.every((want) => held.some((p) => p.i === want.i && p.d === want.d));
}

/**
 * Writes a sealed record to the nodes. A write is built on a read: `nodes` is what each node
 * answered then, and `holdsBase[i]` says whether node i held the record the write was built on.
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
 * another writer is still making. Resolves to { stored, conflict, failedNodes }; `conflict`
 * when a node had moved on since the read (412).
 */
async function writeRecordToNodes(recordId, recordText, nodes, holdsBase) {
  const token = authToken;
  const bodies = fragmentBodies(cutIntoFragments(recordText));
  const results = NODES.map(() => null);
  const write = async (i, tag) => {
    results[i] = await writeNodeFragments(NODES[i], recordId, bodies[i], token, tag);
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
    await Promise.all(NODES.map((_, i) => i).filter((i) => !first.includes(i))
      .map((i) => write(i, nodes[i] && nodes[i].answered ? nodes[i].tag : null)));
  }
  return {
    stored,
    conflict: results.some((result) => result && result.conflict),
    failedNodes: NODES.filter((_, i) => !results[i] || !results[i].stored).map((node) => node.name),
  };
}

// ---------------------------------------------------------------------------
// Record changes, kept as operations until stored
//
// A change is never written as the page's copy of a record: it is kept as an operation and
// replayed onto the newest stored record before each write, so that what other members (or this
// user's other windows) wrote meanwhile is kept. Each operation can be replayed any number of
// times with the same result, since a write whose answer was lost may already be stored.
// Operations return a new document and never change the one they are given.

/** Replaces the whole document: the plain write of a record. */
function replaceDocumentOp(document) {
  return { kind: 'replace', apply: () => document };
}

/** A copy of the room with its own messages list, ready to be changed; other members stay as they are. */
function roomForChange(room) {
  const copy = isPlainObject(room) ? { ...room } : newRoomDocument();
  copy.messages = Array.isArray(copy.messages) ? copy.messages.slice() : [];
  return copy;
}

function isDeletedRoom(room) {
  return isPlainObject(room) && room.status === 'DELETED';
}

function laterLastActive(room, at) {
  const current = finiteNumberOr(room.lastActive, 0);
  if (at > current) room.lastActive = at;
}

function isSameMessage(message, id, nonce) {
  return isPlainObject(message) && message.id === id && message.nonce === nonce;
}

/** Adds a message once: a message with the same id and nonce is already there after a replay. */
function sendMessageOp(message, at) {
  return {
    kind: 'send',
    apply(room) {
      if (isDeletedRoom(room)) return room;
      const changed = roomForChange(room);
      if (!changed.messages.some((existing) => isSameMessage(existing, message.id, message.nonce))) {
        changed.messages.push(message);
      }
      laterLastActive(changed, at);
      return changed;
    },
  };
}

/**
 * The user's reaction as they chose it: `present` says whether their handle is to stand under the
 * emoji (the opposite of what they saw when they clicked), so a replay never takes it back again.
 * A message that is gone by then takes no reaction.
 */
function reactionOp(messageId, messageNonce, emoji, handle, present, at) {
  return {
    kind: 'react',
    apply(room) {
      if (isDeletedRoom(room)) return room;
      const changed = roomForChange(room);
      const index = changed.messages.findIndex((m) => isSameMessage(m, messageId, messageNonce));
      if (index === -1) return room;
      const message = { ...changed.messages[index] };
      message.reactions = isPlainObject(message.reactions) ? { ...message.reactions } : {};
      const names = Array.isArray(message.reactions[emoji]) ? message.reactions[emoji].slice() : [];
      const mine = names.indexOf(handle);
      if (present && mine === -1) names.push(handle);
      if (!present && mine !== -1) names.splice(mine, 1);
      message.reactions[emoji] = names;
      changed.messages[index] = message;
      laterLastActive(changed, at);
      return changed;
    },
  };
}

/** Removes that one message (id and nonce); a message already gone stays gone. */
function deleteMessageOp(messageId, messageNonce) {
  return {
    kind: 'delete-message',
    apply(room) {
      if (isDeletedRoom(room)) return room;
      const changed = roomForChange(room);
      changed.messages = changed.messages.filter((m) => !isSameMessage(m, messageId, messageNonce));
      return changed;
    },
  };
}

/** Deleting the chat wins over everything, before or after it. */
function deleteChatOp() {
  return {
    kind: 'delete-chat',
    apply(room) {
      const changed = roomForChange(room);
      changed.messages = [];
      changed.status = 'DELETED';
      return changed;
    },
  };
}

/** The keychain lists each chat id once. */
function addChatEntryOp(entry) {
  return {
    kind: 'add-chat',
    apply(list) {
      const entries = Array.isArray(list) ? list : [];
      if (entries.some((existing) => isPlainObject(existing) && existing.id === entry.id)) return entries;
      return [...entries, entry];
    },
  };
}

function dropChatEntryOp(id) {
  return {
    kind: 'drop-chat',
    apply(list) {
      const entries = Array.isArray(list) ? list : [];
      return entries.filter((existing) => !(isPlainObject(existing) && existing.id === id));
    },
  };
}

function applyOps(document, ops) {
  return ops.reduce((current, op) => op.apply(current), document);
}

// ---------------------------------------------------------------------------
// Record sync: the one way a record is read and written
//
// Each record the page writes has one sync. It holds the record as last read or stored and the
// operations not yet stored, and runs one cycle at a time: read the record with each node's
// version, replay the pending operations onto it, and write it conditioned on those versions.
// When another writer got there first (a node answers 412 and fewer than two took the write),
// the cycle reads and replays again, up to WRITE_ATTEMPTS times with a random back-off.
// Operations that could not be stored stay pending and go out with the next cycle: the next
// change, the next change-stream announcement, or a retry after a back-off.

/** Reports "Saving...", "Synced" and "Save Failed"; the page shows them on the chat status line. */
let reportSyncStatus = (text) => setSyncStatus(text);

function createRecordSync(recordId, key, freshDocument) {
  return {
    recordId,
    key,
    freshDocument,
    stored: null,          // the record as last read or written, or null before the first read
    pending: [],           // operations not yet stored, oldest first
    running: false,
    runAgain: false,
    waiters: [],           // resolved when the cycle that follows their request has ended
    retryTimer: null,
    retryDelay: 0,
    lastAttempt: null,     // the serialised record of this page's last write, stored or not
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
  // The write is under way before anything is drawn.
  const tried = syncRecord(sync);
  showView(sync);
  return tried;
}

/** Runs a cycle (or one more after the running one) and resolves with its result. */
function syncRecord(sync) {
  const done = new Promise((resolve) => sync.waiters.push(resolve));
  if (sync.running) sync.runAgain = true;
  else runRecordSync(sync);
  return done;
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
    for (const resolve of waiters) resolve(result);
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
    if (sync.lastAttempt && toCompactJson(held) === toCompactJson(nodeFragmentsOf(sync.lastAttempt, i))) return '';
    return `${i}:${node.tag ?? toCompactJson(held)}`;
  }).filter(Boolean).join(' ');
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
    const divergence = whole ? divergenceKey(sync, nodes, holdsBase)
      : divergenceKey(sync, nodes, nodes.map(() => false));
    // Another writer may be halfway through its write: give it the time to finish, and only
    // take what a node holds for left over once it has stayed the same across two reads.
    if (divergence && divergence !== lastDivergence && attempt + 1 < WRITE_ATTEMPTS) {
      lastDivergence = divergence;
      await backOff(attempt);
      continue;
    }
    const document = applyOps(base, ops);
    const documentJson = toCompactJson(document);
    if (typeof documentJson !== 'string') throw new Error('the document has no JSON form');
    if (isDocumentOutcome(outcome) && documentJson === toCompactJson(outcome)) {
      // The changes are in the stored record already (a write whose answer was lost, or a no-op).
      return settleOps(sync, ops.length, outcome, outcome);
    }
    const sealed = await sealDocument(documentJson, sync.key);
    rememberSealedRecord(sync.key, sealed, document);
    sync.lastAttempt = sealed;
    const written = await writeRecordToNodes(sync.recordId, sealed, nodes, holdsBase);
    sync.writeRounds += 1;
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

// ---------------------------------------------------------------------------
// Change listening
//
// One listener per node follows that node's change stream for as long as the chat is open. A
// stream that ends, breaks or cannot be had is opened again after a jittered back-off, and every
// stream that comes back reloads the chat once: what was written while it was away was never
// announced to this page. Leaving the chat aborts the listeners, their waits included.

function startSSEListeners(recordId) {
  // Without a token the node would only refuse the stream.
  if (!authToken) return;
  for (const node of NODES) {
    const controller = new AbortController();
    const listener = { controller, open: false, down: false };
    activeControllers.push(controller);
    changeListeners.push(listener);
    listenToNode(node, recordId, listener);
  }
}

function stopSSEListeners() {
  for (const controller of activeControllers) controller.abort();
  activeControllers = [];
  changeListeners = [];
  drawSyncStatus();
}

/** True while every change stream of the open chat is down: the chat hears of no change. */
function changeStreamsDown() {
  return changeListeners.length > 0 && changeListeners.every((listener) => listener.down);
}

function setListenerState(listener, open) {
  if (listener.controller.signal.aborted) return;
  listener.open = open;
  listener.down = !open;
  drawSyncStatus();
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

async function listenToNode(node, recordId, listener) {
  const { signal } = listener.controller;
  let failures = 0;
  for (let attempt = 0; !signal.aborted; attempt++) {
    const openedAt = await followChangeStream(node, recordId, listener, attempt > 0);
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
 * comes back after a failure first reloads the chat.
 */
async function followChangeStream(node, recordId, listener, isReconnect) {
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
    if (isReconnect) await reloadOpenChat(recordId);
    for (;;) {
      const { done, value } = await reader.read();
      if (done) return openedAt;
      // Each chunk on its own: an announcement split across chunks is not seen, by design.
      const text = utf8Decode(value);
      if (text.includes(UPDATE_ANNOUNCEMENT)) await reloadOpenChat(recordId);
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
 * Reads the open chat again through its sync, which also stores any change still pending. What
 * the read brings is shown only while the chat it read is still the open one (see showRoom).
 */
async function reloadOpenChat(recordId = currentChatId) {
  if (!currentChatId || !currentChatKey || recordId !== currentChatId) return;
  const sync = recordSyncs.get(normaliseRecordId(currentChatId));
  if (sync) await syncRecord(sync);
}

// ---------------------------------------------------------------------------
// Status, escaping and small page helpers

function logToUI(msg, isError = false) {
  const unlockMessage = document.getElementById('unlock-message');
  if (unlockMessage) {
    unlockMessage.textContent = msg;
    unlockMessage.style.color = isError ? 'var(--danger-color)' : 'var(--secondary-color)';
  }
  setSyncStatus(msg, isError);
  if (isError) console.error('UI:', msg);
  else console.info('UI:', msg);
}

function escapeHtml(text) {
  if (text === undefined || text === null || text === '') return text;
  return String(text)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#039;');
}

function byId(id) {
  return document.getElementById(id);
}

function setSyncStatus(text, isError = false) {
  syncStatusText = text;
  const line = byId('sync-status');
  if (line) line.style.color = isError ? 'var(--danger-color)' : '';
  drawSyncStatus();
}

/**
 * The chat status line shows the last status it was given, except that "Reconnecting..." stands
 * in for it while every change stream is down. A change that is being stored or could not be
 * stored is the more urgent news ("Saving...", "Save Failed"), so it is never hidden.
 */
function drawSyncStatus() {
  const line = byId('sync-status');
  if (!line) return;
  const saveNews = syncStatusText === 'Saving...' || syncStatusText === 'Save Failed';
  const text = !saveNews && changeStreamsDown() ? RECONNECTING_TEXT : syncStatusText;
  if (text !== null && line.textContent !== text) line.textContent = text;
}

function setShown(id, shown) {
  const element = byId(id);
  if (element) element.style.display = shown ? 'flex' : 'none';
}

function isShown(id) {
  const element = byId(id);
  return Boolean(element) && element.style.display === 'flex';
}

function focusField(id) {
  const field = byId(id);
  if (field) field.focus();
}

function openModal(id, firstFieldId) {
  setShown(id, true);
  if (firstFieldId) focusField(firstFieldId);
}

/** Lets the browser paint what was just set before the page blocks on a derivation. */
function nextPaint() {
  return new Promise((resolve) => {
    let settled = false;
    const finish = () => {
      if (!settled) {
        settled = true;
        resolve();
      }
    };
    requestAnimationFrame(() => setTimeout(finish, 0));
    // A hidden window gets no animation frames; don't wait for one forever.
    setTimeout(finish, 100);
  });
}

function readStoredHandle() {
  try {
    return sessionStorage.getItem(HANDLE_STORAGE_KEY) || '';
  } catch {
    return '';
  }
}

function storeHandle(handle) {
  try {
    sessionStorage.setItem(HANDLE_STORAGE_KEY, handle);
  } catch {
    // Storage refused: the name holds for this page only.
  }
}

/** The text after the first `marker`, up to a further `marker` if one follows. */
function textAfterMarker(text, marker) {
  return text.split(marker)[1];
}

// ---------------------------------------------------------------------------
// Session start: token, unlock, keychain

function setKeychainControlsEnabled(enabled) {
  const createButton = byId('open-create-modal-btn');
  if (createButton) {
    createButton.disabled = !enabled;
    createButton.title = enabled ? CREATE_TOOLTIP : LOCKED_CREATE_TOOLTIP;
  }
  const joinButton = byId('sidebar-join-btn');
  if (joinButton) {
    joinButton.disabled = !enabled;
    if (enabled) joinButton.removeAttribute('title');
    else joinButton.title = LOCKED_JOIN_TOOLTIP;
  }
}

function acceptManualToken() {
  const typed = (byId('manual-token-input')?.value || '').trim();
  const candidate = typed.includes('token=') ? textAfterMarker(typed, 'token=') : typed;
  if (candidate.length <= 20) return;
  authToken = candidate;
  setShown('login-modal', false);
  setShown('unlock-container', true);
  focusField('master-password');
  const connection = byId('connection-status');
  if (connection) connection.textContent = 'Connected';
}

async function unlockHub(password) {
  logToUI('Decrypting...');
  await nextPaint();
  try {
    const { encKey } = await deriveKeysArgon2(password, MASTER_SALT);
    const outcome = await loadFromNodes(KEYCHAIN_RECORD_ID, encKey);
    // An unlock that finished first already holds the list; an older read must not replace it.
    if (masterKey) return;
    if (isDecryptFailure(outcome)) {
      logToUI('Incorrect Password.', true);
      return;
    }
    if (outcome === null || outcome === undefined) {
      logToUI('Unlock failed. Check connection.', true);
      return;
    }
    userChatList = Array.isArray(outcome) ? outcome : [];
    masterKey = encKey;
    keychainSync = recordSyncFor(KEYCHAIN_RECORD_ID, encKey, () => []);
    keychainSync.stored = userChatList;
    keychainSync.onView = showKeychain;
    setShown('unlock-container', false);
    setShown('empty-state', true);
    setKeychainControlsEnabled(true);
    renderSidebar();
    const joinId = byId('join-id-input');
    if (joinId && joinId.value) openModal('join-modal', 'join-id-input');
  } catch (error) {
    console.error('Unlock failed', error);
    logToUI('Unlock failed. Check connection.', true);
  }
}

function renderSidebar() {
  const container = byId('chat-list-container');
  if (!container) return;
  container.replaceChildren();
  for (const entry of userChatList) {
    if (!isPlainObject(entry)) continue;
    const id = String(entry.id ?? '');
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'chat-list-item';
    if (entry.id === currentChatId) button.classList.add('active');
    button.innerHTML = `<div><h3>${escapeHtml(String(entry.name ?? ''))}</h3>` +
      `<small>ID: ${escapeHtml(id.substring(0, 8))}...</small></div>`;
    button.addEventListener('click', () => switchChat(entry));
    container.appendChild(button);
  }
}

/** Takes the keychain as stored plus this page's pending changes; another window's chats appear too. */
function showKeychain(list) {
  const entries = Array.isArray(list) ? list : [];
  if (toCompactJson(entries) === toCompactJson(userChatList)) return;
  userChatList = entries;
  renderSidebar();
}

async function createNewChat() {
  if (!masterKey) return;
  const subjectField = byId('new-chat-subject');
  const passwordField = byId('new-chat-password');
  const name = subjectField.value;
  const savedPass = passwordField.value;
  if (!name || !savedPass) return;
  const entry = { id: crypto.randomUUID(), name, savedPass };
  await changeRecord(keychainSync, addChatEntryOp(entry));
  setShown('create-modal', false);
  subjectField.value = '';
  passwordField.value = '';
  renderSidebar();
  switchChat(entry);
}

async function joinExternalChat() {
  if (!masterKey) return;
  const idField = byId('join-id-input');
  const passwordField = byId('join-pass-input');
  const idText = idField.value.trim();
  const savedPass = passwordField.value;
  if (!idText || !savedPass) return;
  const id = idText.includes('join=') ? textAfterMarker(idText, 'join=') : idText;
  if (userChatList.some((entry) => isPlainObject(entry) && entry.id === id)) {
    alert('You already have this chat.');
  } else {
    const entry = { id, name: 'Joined Channel', savedPass };
    await changeRecord(keychainSync, addChatEntryOp(entry));
    renderSidebar();
    switchChat(entry);
  }
  setShown('join-modal', false);
  idField.value = '';
  passwordField.value = '';
}

/**
 * Drops the chat from the keychain and restarts the page. Should the keychain write fail, the
 * entry comes back at the next unlock, and opening the deleted chat drops it again.
 */
async function deleteChatLocally(id) {
  if (keychainSync) await changeRecord(keychainSync, dropChatEntryOp(id));
  location.reload();
}

// ---------------------------------------------------------------------------
// Chat rooms and messages

function isRoomDocument(outcome) {
  return isPlainObject(outcome) && !isEmptyOutcome(outcome) && !isDecryptFailure(outcome);
}

/** The message list of a room document; a document written elsewhere without one has none. */
function roomMessages(room) {
  return isPlainObject(room) && Array.isArray(room.messages) ? room.messages : [];
}

/**
 * Shows a room that the open chat's sync delivered (stored record plus pending changes), unless
 * another chat has been opened since. Only a changed message list is taken and redrawn.
 */
function showRoom(chatId, generation, room) {
  if (generation !== chatOpenGeneration || chatId !== currentChatId || !isPlainObject(room)) return;
  if (room === chatData || sameMessageList(roomMessages(room), roomMessages(chatData))) return;
  chatData = room;
  renderMessages();
  updateInactivityTimer();
}

/**
 * Whether two message lists show and act the same: every field this page draws or acts on is
 * equal (id, nonce, handle, text, timestamp, reactions). Field by field rather than through
 * JSON: a room of ten thousand messages is compared on every reload, and a member may have
 * nested a field deeper than an engine's JSON writer goes.
 */
function sameMessageList(a, b) {
  if (a === b) return true;
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) {
    if (a[i] !== b[i] && !sameMessage(a[i], b[i])) return false;
  }
  return true;
}

function sameMessage(a, b) {
  if (!isPlainObject(a) || !isPlainObject(b)) return false;
  return a.id === b.id && a.nonce === b.nonce && a.handle === b.handle && a.text === b.text &&
    a.timestamp === b.timestamp && sameReactions(a.reactions, b.reactions);
}

function sameReactions(a, b) {
  if (a === b) return true;
  if (!isPlainObject(a) || !isPlainObject(b)) return false;
  const keys = Object.keys(a);
  const otherKeys = Object.keys(b);
  if (keys.length !== otherKeys.length) return false;
  return keys.every((key, i) => key === otherKeys[i] && sameNameList(a[key], b[key]));
}

function sameNameList(a, b) {
  if (a === b) return true;
  if (!Array.isArray(a) || !Array.isArray(b) || a.length !== b.length) return false;
  return a.every((name, i) => name === b[i]);
}

/** The sync of the open chat, or null while none is open. */
function openChatSync() {
  return currentChatId && currentChatKey ? recordSyncs.get(normaliseRecordId(currentChatId)) || null : null;
}

function stopTimerLoop() {
  if (timerInterval !== null) clearInterval(timerInterval);
  timerInterval = null;
}

async function switchChat(chatConfig) {
  if (!isPlainObject(chatConfig) || chatConfig.id === currentChatId) return;
  const generation = ++chatOpenGeneration;
  const overtaken = () => generation !== chatOpenGeneration;
  stopTimerLoop();
  stopSSEListeners();
  currentChatId = chatConfig.id;
  // Keys of the previous chat must never seal or open this one.
  currentChatKey = null;
  currentSignKey = null;
  renderSidebar();
  setShown('empty-state', false);
  setShown('chat-app', false);
  setShown('handle-container', false);
  setShown('message-options-modal', false);
  try {
    await nextPaint();
    if (overtaken()) return;
    const keys = await deriveKeysArgon2(String(chatConfig.savedPass ?? ''), utf8Encode(String(chatConfig.id ?? '')));
    if (overtaken()) return;
    currentChatKey = keys.encKey;
    currentSignKey = keys.sigKey;
    const sync = recordSyncFor(chatConfig.id, currentChatKey, newRoomDocument);
    // The read goes through the chat's sync, which also stores changes left from an earlier visit.
    const { outcome } = await syncRecord(sync);
    if (overtaken()) return;
    if (isDecryptFailure(outcome)) {
      alert('Cannot decrypt this chat. Password may be wrong or data corrupted.');
      return;
    }
    if (isRoomDocument(outcome) && outcome.status === 'DELETED') {
      alert('This chat has been deleted.');
      await deleteChatLocally(chatConfig.id);
      return;
    }
    if (isEmptyOutcome(outcome) || isRoomDocument(outcome)) {
      chatData = viewOf(sync);
      sync.onView = (room) => showRoom(chatConfig.id, generation, room);
    } else if (outcome === null || outcome === undefined) {
      alert('Error loading chat.');
      return;
    } else {
      // A record that opens to something other than a room document cannot be shown or extended.
      throw new Error('the chat record is not a room document');
    }
    byId('chat-title-display').textContent = String(chatConfig.name ?? '');
    byId('chat-id-display').textContent = 'ID: ' + String(chatConfig.id);
    const storedHandle = readStoredHandle();
    if (storedHandle) {
      userHandle = storedHandle;
      showChatInterface();
    } else {
      byId('handle-input').value = '';
      setShown('handle-container', true);
      focusField('handle-input');
    }
  } catch (error) {
    if (overtaken()) return;
    console.error('Error loading chat.', error);
    alert('Error loading chat.');
  }
}

function chooseHandle() {
  // Only while this window asks for a name (an opening got to step 12).
  if (!isShown('handle-container')) return;
  userHandle = (byId('handle-input')?.value || '').trim() || 'Guest';
  storeHandle(userHandle);
  showChatInterface();
}

function showChatInterface() {
  setShown('handle-container', false);
  setShown('chat-app', true);
  renderMessages();
  startTimerLoop();
  stopSSEListeners();
  startSSEListeners(currentChatId);
}

async function sendMessage() {
  const input = byId('message-input');
  const text = input.value.trim();
  if (!text) return;
  const length = characterCount(text, MESSAGE_SEND_LIMIT + 1);
  if (length > MESSAGE_SEND_LIMIT) {
    // The text stays in the field, to be shortened.
    setSyncStatus(`Message too long: at most ${MESSAGE_SEND_LIMIT} characters can be sent.`, true);
    return;
  }
  const generation = chatOpenGeneration;
  const sync = openChatSync();
  const signKey = currentSignKey;
  if (!sync || !signKey) return;
  const now = Date.now();
  const fields = {
    id: now,
    nonce: crypto.randomUUID(),
    handle: userHandle,
    text,
    timestamp: new Date(now).toISOString(),
    reactions: {},
  };
  const signature = await signMessage(fields, signKey);
  // The user opened another chat while signing: the text stays in the field, unsent.
  if (generation !== chatOpenGeneration) return;
  input.value = '';
  messageView.toBottom = true;
  return changeRecord(sync, sendMessageOp({ ...fields, signature }, Date.now()));
}

/** The number of characters (code points) in a text, counted up to `stopAt`. */
function characterCount(text, stopAt) {
  let count = 0;
  for (const _ of text) {
    count += 1;
    if (count >= stopAt) break;
  }
  return count;
}

/** The message whose options bar was opened: same id and same nonce. */
function findPendingMessage() {
  return roomMessages(chatData).find((message) => isPlainObject(message) &&
    message.id === pendingActionMsgId && message.nonce === pendingActionMsgNonce);
}

function openMessageOptions(message) {
  pendingActionMsgId = message.id;
  pendingActionMsgNonce = message.nonce;
  const deleteButton = byId('msg-opt-delete');
  if (deleteButton) deleteButton.style.display = message.handle === userHandle ? '' : 'none';
  setShown('message-options-modal', true);
}

async function toggleReaction(emoji) {
  const message = findPendingMessage();
  const sync = openChatSync();
  if (!message || !sync) return;
  const names = isPlainObject(message.reactions) && Array.isArray(message.reactions[emoji]) ? message.reactions[emoji] : [];
  const present = !names.includes(userHandle);
  setShown('message-options-modal', false);
  await changeRecord(sync, reactionOp(message.id, message.nonce, emoji, userHandle, present, Date.now()));
}

function askDeleteMessage() {
  setShown('message-options-modal', false);
  byId('modal-title').textContent = 'Delete Message?';
  byId('modal-text').textContent = 'Cannot be undone.';
  setShown('delete-modal', true);
}

function askDeleteChat() {
  byId('modal-title').textContent = 'Delete Entire Chat?';
  byId('modal-text').textContent = 'This permanently removes it for EVERYONE.';
  setShown('delete-modal', true);
}

async function confirmDeletion() {
  if (deletionInProgress) return;
  const chatId = currentChatId;
  const sync = openChatSync();
  if (!sync) {
    setShown('delete-modal', false);
    return;
  }
  deletionInProgress = true;
  try {
    if ((byId('modal-title').textContent || '').includes('Message')) {
      const message = findPendingMessage();
      if (message) await changeRecord(sync, deleteMessageOp(message.id, message.nonce));
      setShown('delete-modal', false);
    } else {
      const { stored } = await changeRecord(sync, deleteChatOp());
      setShown('delete-modal', false);
      // Until the nodes hold the deletion the chat stays listed; the deletion stays pending.
      if (stored) await deleteChatLocally(chatId);
    }
  } finally {
    deletionInProgress = false;
  }
}

async function copyInviteLink() {
  if (!currentChatId) return;
  const item = byId('copy-invite-link');
  const link = `https://${INVITE_HOST}/app?join=${currentChatId}`;
  try {
    await navigator.clipboard.writeText(link);
  } catch {
    return;
  }
  item.textContent = '✓ Copied';
  setTimeout(() => { item.textContent = 'Copy Invite Link'; }, COPIED_LABEL_MS);
}

function updateInactivityTimer() {
  const timer = byId('expiry-timer');
  if (!timer) return;
  const messages = roomMessages(chatData);
  let reference = isPlainObject(chatData) ? finiteNumberOr(chatData.lastActive, 0) : 0;
  if (!reference && messages.length > 0) {
    const last = messages[messages.length - 1];
    reference = (isPlainObject(last) && typeof last.timestamp === 'string' && Date.parse(last.timestamp)) || 0;
  }
  const now = Date.now();
  if (!reference) reference = now;
  const left = INACTIVITY_LIMIT_MS - (now - reference);
  if (left <= 0) {
    timer.textContent = 'EXPIRED';
    timer.className = 'expiry-timer critical';
    return;
  }
  const minutes = Math.floor(left / 60000);
  const seconds = Math.floor((left % 60000) / 1000);
  timer.textContent = String(minutes).padStart(2, '0') + ':' + String(seconds).padStart(2, '0');
  timer.classList.remove('critical');
  if (minutes < 5) timer.classList.add('critical');
}

function startTimerLoop() {
  stopTimerLoop();
  timerInterval = setInterval(updateInactivityTimer, 1000);
  updateInactivityTimer();
}

// ---------------------------------------------------------------------------
// Drawing the messages
//
// Every field of a stored message is untrusted: other members write them. A message is drawn
// from its fields only when the ones the page shows and acts on have the types this page
// writes; any other entry is drawn as a placeholder, and never stops the drawing of the rest.
// Bubbles are kept per message (id and nonce): a redraw adds, updates and removes only what
// changed. A chat draws its last messages first, and earlier ones as the reader scrolls up.

const WEB_ADDRESS = /https?:\/\/\S+/g;
const WEB_ADDRESS_START = /https?:\/\//;

function newMessageView(chatId = null, wrapper = null) {
  return {
    chatId,
    wrapper,
    bubbles: new Map(),   // message key -> drawn bubble
    firstKey: null,       // the key of the earliest drawn message
    drawnCount: 0,
    listLength: 0,        // the length of the list last drawn from
    undrawn: 0,           // earlier messages not drawn yet
    toBottom: true,       // the next redraw scrolls to the newest message
  };
}

/** True when the fields that the page shows and acts on have the types it writes. */
function isReadableMessage(message) {
  return isPlainObject(message) && typeof message.id === 'number' && Number.isFinite(message.id) &&
    typeof message.nonce === 'string' && typeof message.handle === 'string' && typeof message.text === 'string';
}

/** A key per message that stays with it while the list changes around it. */
function messageKeyOf(message, index) {
  return isReadableMessage(message) ? `m${message.id}:${message.nonce}` : `u${index}`;
}

/** What a bubble shows of a message: plain values only, compared to decide on a redraw. */
function messageDrawing(message) {
  const handle = isPlainObject(message) && typeof message.handle === 'string' ? message.handle : '';
  const readable = isReadableMessage(message);
  return {
    readable,
    own: handle !== '' && handle === userHandle,
    handle,
    text: readable ? message.text : '',
    timestamp: readable && typeof message.timestamp === 'string' ? message.timestamp : '',
    pills: readable ? reactionPills(message.reactions) : [],
  };
}

function sameDrawing(a, b) {
  return a.readable === b.readable && a.own === b.own && a.handle === b.handle && a.text === b.text &&
    a.timestamp === b.timestamp && a.pills.join('\n') === b.pills.join('\n');
}

/** "emoji count" for each of the five emoji with names under it, in the order of the map's keys. */
function reactionPills(reactions) {
  if (!isPlainObject(reactions)) return [];
  const pills = [];
  for (const emoji of Object.keys(reactions)) {
    if (!REACTION_EMOJI.includes(emoji) || !Array.isArray(reactions[emoji])) continue;
    const count = reactions[emoji].filter((name) => typeof name === 'string').length;
    if (count > 0) pills.push(`${emoji} ${count}`);
  }
  return pills;
}

/** Where to cut a text to at most `limit` UTF-16 units, never between the halves of a surrogate pair. */
function cutPoint(text, limit) {
  if (text.length <= limit) return text.length;
  const code = text.charCodeAt(limit - 1);
  return code >= 0xd800 && code <= 0xdbff ? limit - 1 : limit;
}

/**
 * The text a reader is shown of a web address: bidirectional formatting characters, which would
 * reorder what follows them, appear as the percent-escapes they become in the address itself.
 */
function visibleAddress(address) {
  return address.replace(BIDI_CONTROLS, (control) => encodeURIComponent(control));
}

function linkMarkup(address) {
  return `<a href="${escapeHtml(address)}" target="_blank" rel="noopener noreferrer" dir="auto">` +
    `${escapeHtml(visibleAddress(address))}</a>`;
}

/**
 * Markup for the first `end` UTF-16 units of a message text: escaped, each web address (from
 * http:// or https:// up to the next white space) a link. An address that the cut splits is
 * not a link yet: its shown text would not be its address.
 */
function formatMessagePart(text, end) {
  const shown = end < text.length ? text.slice(0, end) : text;
  const continues = end < text.length && /\S/.test(text[end]);
  let markup = '';
  let last = 0;
  for (const match of shown.matchAll(WEB_ADDRESS)) {
    const address = match[0];
    const after = match.index + address.length;
    markup += escapeHtml(shown.slice(last, match.index)) || '';
    markup += continues && after === shown.length ? escapeHtml(address) : linkMarkup(address);
    last = after;
  }
  return markup + (escapeHtml(shown.slice(last)) || '');
}

/** The markup for a message text: escaped, with every web address a link. */
function formatMessageText(text) {
  const value = typeof text === 'string' ? text : '';
  return formatMessagePart(value, value.length);
}

function formatMessageTime(timestamp) {
  if (typeof timestamp !== 'string') return '';
  const date = new Date(timestamp);
  if (Number.isNaN(date.getTime())) return '';
  return TIME_FORMAT.format(date);
}

function shortHandle(handle) {
  const end = cutPoint(handle, HANDLE_DRAWN_CHARS);
  return end < handle.length ? handle.slice(0, end) + '\u2026' : handle;
}

function newElement(tag, className) {
  const element = document.createElement(tag);
  if (className) element.className = className;
  return element;
}

function buildReactionContainer(pills) {
  if (pills.length === 0) return null;
  const container = newElement('div', 'reaction-container');
  for (const text of pills) {
    const pill = newElement('span', 'reaction-pill');
    pill.textContent = text;
    container.appendChild(pill);
  }
  return container;
}

/** A bubble that its message can be swapped into; a click opens the options of the message it holds now. */
function createBubble() {
  const drawn = { element: newElement('div'), drawing: null, message: null, shownChars: MESSAGE_DRAWN_CHARS,
    body: null, more: null };
  drawn.element.addEventListener('click', (event) => {
    if (event.target instanceof Element && event.target.closest('.show-more')) {
      showMoreOf(drawn);
      return;
    }
    if (!drawn.drawing.readable) return;
    if (event.target instanceof Element && event.target.closest('a')) return;
    openMessageOptions(drawn.message);
  });
  return drawn;
}

function fillBubble(drawn, drawing) {
  if (!drawn.drawing || drawn.drawing.text !== drawing.text) drawn.shownChars = MESSAGE_DRAWN_CHARS;
  drawn.drawing = drawing;
  drawn.element.className = `message-bubble ${drawing.own ? 'sent' : 'received'}${drawing.readable ? '' : ' unreadable'}`;
  const meta = newElement('div', 'message-meta');
  meta.dir = 'auto';
  meta.textContent = shortHandle(drawing.handle);
  drawn.body = newElement('div', 'message-text');
  drawn.body.dir = 'auto';
  drawn.more = null;
  const time = newElement('div', 'message-time');
  time.textContent = formatMessageTime(drawing.timestamp);
  drawn.element.replaceChildren(meta, drawn.body, time);
  const reactions = buildReactionContainer(drawing.pills);
  if (reactions) drawn.element.appendChild(reactions);
  drawMessageText(drawn);
}

/** Fills the text line with as much of the text as is to be shown, and offers the rest. */
function drawMessageText(drawn) {
  const { text, readable } = drawn.drawing;
  if (!readable) {
    drawn.body.textContent = UNREADABLE_MESSAGE_TEXT;
    return;
  }
  const end = cutPoint(text, drawn.shownChars);
  const shown = end < text.length ? text.slice(0, end) : text;
  // Most messages hold no address and need no markup.
  if (WEB_ADDRESS_START.test(shown)) drawn.body.innerHTML = formatMessagePart(text, end);
  else drawn.body.textContent = shown;
  if (end < text.length && !drawn.more) {
    drawn.more = newElement('button', 'show-more');
    drawn.more.type = 'button';
    drawn.more.textContent = SHOW_MORE_TEXT;
    drawn.body.after(drawn.more);
  } else if (end >= text.length && drawn.more) {
    drawn.more.remove();
    drawn.more = null;
  }
}

function showMoreOf(drawn) {
  drawn.shownChars += MESSAGE_MORE_CHARS;
  drawMessageText(drawn);
}

/**
 * The entries to draw, oldest first: the drawn stretch of the list again (from the earliest
 * drawn message on, so that what the reader has scrolled to stays), with what was added after
 * it; at first the last MESSAGES_DRAWN_AT_FIRST. Only this stretch is looked at.
 */
function messagesToDraw(view, messages) {
  // Messages added since the last drawing widen the stretch; a first drawing has none.
  const appended = view.firstKey === null ? 0 : Math.max(0, messages.length - view.listLength);
  const limit = Math.max(MESSAGES_DRAWN_AT_FIRST, view.drawnCount + appended);
  const occurrences = new Map();
  const entries = [];
  for (let i = messages.length - 1; i >= 0 && entries.length < limit; i--) {
    // Two entries with one id and nonce (only a hostile writer makes them) still get a bubble each.
    const base = messageKeyOf(messages[i], i);
    const seen = occurrences.get(base) || 0;
    occurrences.set(base, seen + 1);
    const key = seen === 0 ? base : `${base}#${seen}`;
    entries.push({ key, message: messages[i] });
    if (key === view.firstKey) break;
  }
  entries.reverse();
  view.listLength = messages.length;
  view.drawnCount = entries.length;
  view.firstKey = entries.length > 0 ? entries[0].key : null;
  view.undrawn = messages.length - entries.length;
  return entries;
}

/** Brings the wrapper's bubbles in line with the entries: removes, updates, adds and moves only what differs. */
function drawEntries(wrapper, view, entries) {
  const wanted = new Set(entries.map((entry) => entry.key));
  for (const [key, drawn] of view.bubbles) {
    if (wanted.has(key)) continue;
    drawn.element.remove();
    view.bubbles.delete(key);
  }
  let cursor = wrapper.firstElementChild;
  for (const { key, message } of entries) {
    const drawing = messageDrawing(message);
    let drawn = view.bubbles.get(key);
    if (!drawn) {
      drawn = createBubble();
      view.bubbles.set(key, drawn);
      fillBubble(drawn, drawing);
    } else if (!sameDrawing(drawn.drawing, drawing)) {
      fillBubble(drawn, drawing);
    }
    drawn.message = message;
    if (drawn.element === cursor) cursor = cursor.nextElementSibling;
    else wrapper.insertBefore(drawn.element, cursor);
  }
  // Whatever is left after the last wanted bubble is not the page's.
  while (cursor) {
    const next = cursor.nextElementSibling;
    cursor.remove();
    cursor = next;
  }
}

function isScrolledToBottom(scroller) {
  return scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight <= STICK_TO_BOTTOM_PX;
}

/**
 * Draws the messages of `chatData`. The view follows new messages when it stood at its bottom
 * (and always on a chat's first drawing and after the user's own message); a reader who has
 * scrolled up stays where they are.
 */
function renderMessages() {
  const wrapper = byId('messages-wrapper');
  if (!wrapper) return;
  if (messageView.chatId !== currentChatId || messageView.wrapper !== wrapper) {
    wrapper.replaceChildren();
    messageView = newMessageView(currentChatId, wrapper);
  }
  const view = messageView;
  const scroller = byId('chat-messages-container');
  const follow = view.toBottom || !scroller || isScrolledToBottom(scroller);
  drawEntries(wrapper, view, messagesToDraw(view, roomMessages(chatData)));
  if (scroller && follow) scroller.scrollTop = scroller.scrollHeight;
  view.toBottom = false;
  // A view too short to leave the top margin would never ask for the earlier messages.
  if (scroller && scroller.clientHeight > 0 && view.undrawn > 0 &&
      scroller.scrollHeight - scroller.clientHeight < EARLIER_MESSAGES_MARGIN_PX) {
    drawEarlierMessages();
  }
}

/** Draws another page of earlier messages above the drawn ones, keeping what the reader sees in place. */
function drawEarlierMessages() {
  const view = messageView;
  const scroller = byId('chat-messages-container');
  if (!scroller || view.undrawn <= 0 || view.chatId !== currentChatId) return;
  const fromBottom = scroller.scrollHeight - scroller.scrollTop;
  const follow = isScrolledToBottom(scroller);
  view.drawnCount += EARLIER_MESSAGES_PAGE;
  view.firstKey = null;
  renderMessages();
  if (!follow) scroller.scrollTop = scroller.scrollHeight - fromBottom;
}

function onMessagesScrolled() {
  const scroller = byId('chat-messages-container');
  if (scroller && scroller.scrollTop < EARLIER_MESSAGES_MARGIN_PX) drawEarlierMessages();
}

// ---------------------------------------------------------------------------
// Start-up and event wiring

function on(id, type, handler) {
  const element = byId(id);
  if (element) element.addEventListener(type, handler);
}

function onSubmit(id, handler) {
  on(id, 'submit', (event) => {
    event.preventDefault();
    handler();
  });
}

function wireWindowButtons() {
  const appWindow = window.__HOST__.window.getCurrentWindow();
  const ignoreRefusal = (promise) => Promise.resolve(promise).catch(() => {});
  on('minimize-btn', 'click', () => ignoreRefusal(appWindow.minimize()));
  on('maximize-btn', 'click', async () => {
    try {
      if (await appWindow.isMaximized()) await appWindow.unmaximize();
      else await appWindow.maximize();
    } catch {
      // A refused window operation simply has no effect.
    }
  });
  on('close-btn', 'click', () => ignoreRefusal(appWindow.close()));
}

function wireEventHandlers() {
  onSubmit('manual-login-form', acceptManualToken);
  onSubmit('unlock-form', () => unlockHub(byId('master-password').value));
  onSubmit('create-chat-form', createNewChat);
  onSubmit('join-chat-form', joinExternalChat);
  onSubmit('handle-form', chooseHandle);
  onSubmit('chat-form', sendMessage);

  on('open-create-modal-btn', 'click', () => {
    if (masterKey) openModal('create-modal', 'new-chat-subject');
  });
  on('sidebar-join-btn', 'click', () => {
    if (masterKey) openModal('join-modal', 'join-id-input');
  });
  on('create-modal-cancel-btn', 'click', () => setShown('create-modal', false));
  on('join-modal-cancel-btn', 'click', () => setShown('join-modal', false));
  on('delete-modal-cancel-btn', 'click', () => setShown('delete-modal', false));
  on('confirm-delete-btn', 'click', confirmDeletion);

  on('message-options-modal', 'click', (event) => {
    if (event.target === event.currentTarget) setShown('message-options-modal', false);
  });
  for (const button of document.querySelectorAll('.emoji-opt')) {
    button.addEventListener('click', () => toggleReaction(button.getAttribute('data-emoji')));
  }
  on('msg-opt-delete', 'click', askDeleteMessage);
  on('delete-chat-btn', 'click', askDeleteChat);
  on('copy-invite-link', 'click', copyInviteLink);

  on('burger-btn', 'click', (event) => {
    event.stopPropagation();
    byId('menu-dropdown')?.classList.toggle('show');
  });
  document.addEventListener('click', (event) => {
    const menu = byId('menu-dropdown');
    const burger = byId('burger-btn');
    if (!menu || !(event.target instanceof Node)) return;
    if (menu.contains(event.target) || (burger && burger.contains(event.target))) return;
    menu.classList.remove('show');
  });
  on('toggle-dark-mode', 'click', () => document.body.classList.toggle('dark-mode'));
  byId('chat-messages-container')?.addEventListener('scroll', onMessagesScrolled, { passive: true });
}

function takeJoinParameter() {
  const join = new URLSearchParams(location.search).get('join');
  const field = byId('join-id-input');
  if (join && field) field.value = join;
}

function takeTokenFromFragment() {
  const fragment = location.hash.startsWith('#') ? location.hash.slice(1) : location.hash;
  if (fragment.includes('token=')) {
    authToken = textAfterMarker(fragment, 'token=');
    history.replaceState(null, '', location.pathname);
    const connection = byId('connection-status');
    if (connection) connection.textContent = 'Connected';
    focusField('master-password');
  } else {
    setShown('unlock-container', false);
    setShown('login-modal', true);
    focusField('manual-token-input');
  }
}

function resetPageState() {
  authToken = null;
  masterKey = null;
  userChatList = [];
  currentChatId = null;
  currentChatKey = null;
  currentSignKey = null;
  chatData = newRoomDocument();
  userHandle = '';
  timerInterval = null;
  pendingActionMsgId = null;
  pendingActionMsgNonce = null;
  activeControllers = [];
  changeListeners = [];
  syncStatusText = byId('sync-status')?.textContent ?? null;
  messageView = newMessageView();
  keychainSync = null;
}

document.addEventListener('DOMContentLoaded', () => {
  if (window.__HOST__) {
    document.body.classList.add(navigator.userAgent.includes('Macintosh') ? 'platform-mac' : 'platform-windows');
    wireWindowButtons();
  }
  resetPageState();
  // No keychain write may happen before an unlock has succeeded.
  setKeychainControlsEnabled(false);
  wireEventHandlers();
  console.log('Corvane Desktop Loaded');
  takeJoinParameter();
  takeTokenFromFragment();
});
