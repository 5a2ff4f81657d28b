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
const COPIED_LABEL_MS = 1500;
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
// Raised by every opening of a chat; an opening or reload that sees another value has been overtaken.
let chatOpenGeneration = 0;
// recordId -> { running, waiting }: writes of one record go out one after another (see enqueueRecordWrite).
let recordWriteQueues = new Map();
// Every reload of the open chat takes a number when it starts; a result older than the one
// last shown is dropped, so reloads that overlap cannot bring back an older list.
let lastReloadStarted = 0;
let lastReloadShown = 0;
// recordId -> number of writes this page has handed to the queue; a reload compares it
// before and after its read to see whether its own writes overlapped the read.
let recordWritesStarted = new Map();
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
  return JSON.stringify(value);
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
    // The library rejects with a plain { message, code } object; hand callers a real Error.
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

/** Opens a serialised envelope; throws when it does not parse or does not decrypt. */
async function openSealedRecord(recordText, key) {
  const envelope = JSON.parse(recordText);
  const plaintext = await decryptData(key, envelope);
  return { document: JSON.parse(plaintext), timestamp: Number(envelope.timestamp) || 0 };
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
 * `parts` the fragment list it contributes (empty for anything else).
 */
async function readNodeFragments(node, recordId, token) {
  try {
    return await withNodeTimeLimit(async (signal) => {
      const response = await nodeFetch(nodeUrl(node, 'getcurrent', recordId),
        { method: 'GET', headers: { Authorization: 'Bearer ' + token } }, signal);
      if (!response.ok) return { succeeded: false, parts: [] };
      // A body that breaks off is no proof of anything: the node counts as failed.
      const text = await response.text();
      let body;
      try {
        body = JSON.parse(text);
      } catch {
        return { succeeded: true, parts: [] };
      }
      const parts = isPlainObject(body) && Array.isArray(body.parts) ? body.parts : [];
      return { succeeded: true, parts };
    });
  } catch {
    return { succeeded: false, parts: [] };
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
 */
async function openFromCandidates(candidates, key) {
  const plainJoin = candidates.map((list) => list[list.length - 1]).join('');
  let firstError;
  try {
    return (await openSealedRecord(plainJoin, key)).document;
  } catch (error) {
    firstError = error;
  }
  let best = null;
  for (const joined of alternativeJoins(candidates)) {
    try {
      const opened = await openSealedRecord(joined, key);
      if (!best || opened.timestamp > best.timestamp) best = opened;
    } catch {
      // Fragments of different writes; try the next combination.
    }
  }
  if (best) return best.document;
  console.error('Decrypt Failed', firstError);
  return { error: DECRYPT_FAILED };
}

async function loadFromNodes(recordId, keyToDecrypt) {
  const token = authToken;
  if (!token) return null;
  const id = normaliseRecordId(recordId);
  const answers = await Promise.all(NODES.map((node) => readNodeFragments(node, id, token)));
  const succeeded = answers.filter((answer) => answer.succeeded).length;
  const gathered = answers.flatMap((answer) => answer.parts);
  if (gathered.length === 0) return succeeded >= 2 ? { isEmpty: true } : null;
  const candidates = fragmentCandidates(gathered);
  if (candidates.some((list) => list.length === 0)) return null;
  return openFromCandidates(candidates, keyToDecrypt);
}

function isDecryptFailure(outcome) {
  return isPlainObject(outcome) && outcome.error === DECRYPT_FAILED;
}

function isEmptyOutcome(outcome) {
  return isPlainObject(outcome) && outcome.isEmpty === true;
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

function setSyncStatus(text) {
  const line = document.getElementById('sync-status');
  if (line) line.textContent = text;
}

async function writeNodeFragments(node, recordId, body, token) {
  try {
    const response = await withNodeTimeLimit((signal) => nodeFetch(nodeUrl(node, 'hereyouare', recordId), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: 'Bearer ' + token },
      body,
    }, signal));
    if (response.ok) return true;
    console.warn('Node Error', `${node.name} answered ${response.status}`);
    return false;
  } catch (error) {
    console.warn('Node Error', `${node.name}:`, error);
    return false;
  }
}

/** One write of the whole record to all three nodes; reports on the status line, never throws. */
async function writeRecordToNodes(recordId, documentJson, key) {
  const token = authToken;
  if (!token) return;
  setSyncStatus('Saving...');
  let bodies;
  try {
    bodies = fragmentBodies(cutIntoFragments(await sealDocument(documentJson, key)));
  } catch (error) {
    setSyncStatus('Save Failed');
    console.error('Save Failed', error);
    return;
  }
  const stored = await Promise.all(NODES.map((node, i) => writeNodeFragments(node, recordId, bodies[i], token)));
  const failedNodes = NODES.filter((_, i) => !stored[i]).map((node) => node.name);
  if (stored.length - failedNodes.length >= NODES_NEEDED_FOR_SYNC) {
    setSyncStatus('Synced');
  } else {
    setSyncStatus('Save Failed');
    console.error('Save Failed', `record ${recordId} not stored on ${failedNodes.join(', ')}`);
  }
}

/**
 * Writes of one record id leave one after another, so an older document can never overtake a
 * newer one on its way to a node. Writes that wait behind a running one collapse into a single
 * write of the newest document (each write carries the whole document, so nothing is lost);
 * every caller's promise settles when the write carrying its document (or a newer one) is done.
 */
function enqueueRecordWrite(recordId, documentJson, key) {
  recordWritesStarted.set(recordId, (recordWritesStarted.get(recordId) || 0) + 1);
  let queue = recordWriteQueues.get(recordId);
  if (!queue) {
    queue = { running: false, waiting: null };
    recordWriteQueues.set(recordId, queue);
  }
  if (queue.waiting) {
    queue.waiting.documentJson = documentJson;
    queue.waiting.key = key;
    return queue.waiting.done;
  }
  const job = { documentJson, key };
  job.done = new Promise((resolve) => { job.resolve = resolve; });
  queue.waiting = job;
  if (!queue.running) drainRecordWriteQueue(recordId, queue);
  return job.done;
}

async function drainRecordWriteQueue(recordId, queue) {
  queue.running = true;
  while (queue.waiting) {
    const job = queue.waiting;
    queue.waiting = null;
    try {
      await writeRecordToNodes(recordId, job.documentJson, job.key);
    } catch (error) {
      console.error('Save Failed', error);
    } finally {
      job.resolve();
    }
  }
  queue.running = false;
  if (recordWriteQueues.get(recordId) === queue) recordWriteQueues.delete(recordId);
  if (queue.reloadWhenDone && recordId === currentChatId) reloadOpenChat();
}

/** True while this page has a write of the record waiting or under way. */
function hasPendingWrite(recordId) {
  return recordWriteQueues.has(recordId);
}

async function saveToNodes(recordId, data, keyToEncrypt) {
  if (!authToken) return;
  setSyncStatus('Saving...');
  let documentJson;
  try {
    // Taken now: changes made to the page's copy while the write waits or runs do not reach it.
    documentJson = toCompactJson(data);
    if (typeof documentJson !== 'string') throw new Error('the document has no JSON form');
  } catch (error) {
    setSyncStatus('Save Failed');
    console.error('Save Failed', error);
    return;
  }
  await enqueueRecordWrite(normaliseRecordId(recordId), documentJson, keyToEncrypt);
}

// ---------------------------------------------------------------------------
// Change listening

function startSSEListeners(recordId) {
  // Without a token the node would only refuse the stream.
  if (!authToken) return;
  for (const node of NODES) {
    const controller = new AbortController();
    activeControllers.push(controller);
    listenToNode(node, recordId, controller);
  }
}

function stopSSEListeners() {
  for (const controller of activeControllers) controller.abort();
  activeControllers = [];
}

async function listenToNode(node, recordId, controller) {
  try {
    const response = await fetch(nodeUrl(node, 'listen', recordId), {
      method: 'GET',
      headers: { Authorization: 'Bearer ' + authToken, Accept: 'text/event-stream' },
      cache: 'no-store',
      signal: controller.signal,
    });
    if (!response.body) return;
    const reader = response.body.getReader();
    for (;;) {
      const { done, value } = await reader.read();
      if (done) return;
      // Each chunk on its own: an announcement split across chunks is not seen, by design.
      const text = utf8Decode(value);
      if (text.includes(UPDATE_ANNOUNCEMENT)) await reloadOpenChat();
    }
  } catch {
    // A stream that cannot be had, breaks or is aborted simply ends.
  }
}

/** Reads the open chat again; the result is dropped when another chat was opened meanwhile. */
async function reloadOpenChat() {
  const generation = chatOpenGeneration;
  const chatId = currentChatId;
  const key = currentChatKey;
  if (!chatId || !key) return;
  const reloadNumber = ++lastReloadStarted;
  const writesBefore = recordWritesStarted.get(chatId) || 0;
  const outcome = await loadFromNodes(chatId, key);
  if (generation !== chatOpenGeneration || chatId !== currentChatId) return;
  // A read that overlapped this page's own write of the chat may hold the list from before it.
  // Taking it would hide the newest local messages, and a send or reaction made meanwhile
  // would store that older list and lose them. Read again once the writes are done.
  if (hasPendingWrite(chatId)) {
    recordWriteQueues.get(chatId).reloadWhenDone = true;
    return;
  }
  if ((recordWritesStarted.get(chatId) || 0) !== writesBefore) {
    reloadOpenChat();
    return;
  }
  if (!isRoomDocument(outcome)) return;
  if (reloadNumber < lastReloadShown) return;
  // A result equal to what is shown confirms it, and older results must not undo that either.
  lastReloadShown = reloadNumber;
  if (toCompactJson(roomMessages(outcome)) === toCompactJson(roomMessages(chatData))) return;
  chatData = outcome;
  renderMessages();
  updateInactivityTimer();
}

// ---------------------------------------------------------------------------
// Status, escaping and small page helpers

function logToUI(msg, isError = false) {
  const unlockMessage = document.getElementById('unlock-message');
  if (unlockMessage) {
    unlockMessage.textContent = msg;
    unlockMessage.style.color = isError ? 'var(--danger-color)' : 'var(--secondary-color)';
  }
  const syncStatus = document.getElementById('sync-status');
  if (syncStatus) {
    syncStatus.textContent = msg;
    syncStatus.style.color = isError ? 'var(--danger-color)' : '';
  }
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

async function createNewChat() {
  if (!masterKey) return;
  const subjectField = byId('new-chat-subject');
  const passwordField = byId('new-chat-password');
  const name = subjectField.value;
  const savedPass = passwordField.value;
  if (!name || !savedPass) return;
  const entry = { id: crypto.randomUUID(), name, savedPass };
  userChatList.push(entry);
  await saveToNodes(KEYCHAIN_RECORD_ID, userChatList, masterKey);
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
    userChatList.push(entry);
    await saveToNodes(KEYCHAIN_RECORD_ID, userChatList, masterKey);
    renderSidebar();
    switchChat(entry);
  }
  setShown('join-modal', false);
  idField.value = '';
  passwordField.value = '';
}

async function deleteChatLocally(id) {
  userChatList = userChatList.filter((entry) => !(isPlainObject(entry) && entry.id === id));
  await saveToNodes(KEYCHAIN_RECORD_ID, userChatList, masterKey);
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

/** Makes sure chatData has a list to append to, keeping every other field it carries. */
function ensureMessageList() {
  if (!Array.isArray(chatData.messages)) chatData.messages = [];
  return chatData.messages;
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
    const outcome = await loadFromNodes(chatConfig.id, currentChatKey);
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
    if (isEmptyOutcome(outcome)) {
      chatData = newRoomDocument();
    } else if (isRoomDocument(outcome)) {
      chatData = outcome;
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
  const generation = chatOpenGeneration;
  const chatId = currentChatId;
  const chatKey = currentChatKey;
  const signKey = currentSignKey;
  if (!chatId || !chatKey || !signKey) return;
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
  // The user opened another chat while signing: this message belongs to none that is shown.
  if (generation !== chatOpenGeneration) return;
  ensureMessageList().push({ ...fields, signature });
  chatData.lastActive = Date.now();
  input.value = '';
  renderMessages();
  updateInactivityTimer();
  await saveToNodes(chatId, chatData, chatKey);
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
  if (!message || !currentChatId || !currentChatKey) return;
  if (!isPlainObject(message.reactions)) message.reactions = {};
  if (!Array.isArray(message.reactions[emoji])) message.reactions[emoji] = [];
  const names = message.reactions[emoji];
  const mine = names.indexOf(userHandle);
  if (mine !== -1) names.splice(mine, 1);
  else names.push(userHandle);
  chatData.lastActive = Date.now();
  renderMessages();
  updateInactivityTimer();
  setShown('message-options-modal', false);
  await saveToNodes(currentChatId, chatData, currentChatKey);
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
  const chatKey = currentChatKey;
  if (!chatId || !chatKey) {
    setShown('delete-modal', false);
    return;
  }
  deletionInProgress = true;
  try {
    if ((byId('modal-title').textContent || '').includes('Message')) {
      const message = findPendingMessage();
      if (message) {
        chatData.messages = roomMessages(chatData).filter((candidate) => candidate !== message);
        renderMessages();
        await saveToNodes(chatId, chatData, chatKey);
      }
      setShown('delete-modal', false);
    } else {
      chatData.messages = [];
      chatData.status = 'DELETED';
      await saveToNodes(chatId, chatData, chatKey);
      setShown('delete-modal', false);
      await deleteChatLocally(chatId);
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
  let reference = Number(isPlainObject(chatData) ? chatData.lastActive : 0) || 0;
  if (!reference && messages.length > 0) {
    const last = messages[messages.length - 1];
    reference = (isPlainObject(last) && Date.parse(last.timestamp)) || 0;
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

function formatMessageText(text) {
  const escaped = escapeHtml(String(text ?? '')) || '';
  return escaped.replace(/https?:\/\/\S+/g,
    (url) => `<a href="${url}" target="_blank" rel="noopener noreferrer">${url}</a>`);
}

function formatMessageTime(timestamp) {
  const date = new Date(timestamp);
  if (Number.isNaN(date.getTime())) return '';
  return date.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
}

function buildReactionContainer(reactions) {
  if (!isPlainObject(reactions)) return null;
  const pills = Object.keys(reactions)
    .filter((emoji) => Array.isArray(reactions[emoji]) && reactions[emoji].length > 0)
    .map((emoji) => {
      const pill = document.createElement('span');
      pill.className = 'reaction-pill';
      pill.textContent = `${emoji} ${reactions[emoji].length}`;
      return pill;
    });
  if (pills.length === 0) return null;
  const container = document.createElement('div');
  container.className = 'reaction-container';
  container.append(...pills);
  return container;
}

function buildMessageBubble(message) {
  const bubble = document.createElement('div');
  bubble.className = 'message-bubble ' + (message.handle === userHandle ? 'sent' : 'received');
  const meta = document.createElement('div');
  meta.className = 'message-meta';
  meta.textContent = String(message.handle ?? '');
  const body = document.createElement('div');
  body.innerHTML = formatMessageText(message.text);
  const time = document.createElement('div');
  time.className = 'message-time';
  time.textContent = formatMessageTime(message.timestamp);
  bubble.append(meta, body, time);
  const reactions = buildReactionContainer(message.reactions);
  if (reactions) bubble.appendChild(reactions);
  bubble.addEventListener('click', (event) => {
    if (event.target instanceof Element && event.target.closest('a')) return;
    openMessageOptions(message);
  });
  return bubble;
}

function renderMessages() {
  const wrapper = byId('messages-wrapper');
  if (!wrapper) return;
  wrapper.replaceChildren();
  for (const message of roomMessages(chatData)) {
    if (isPlainObject(message)) wrapper.appendChild(buildMessageBubble(message));
  }
  const scroller = byId('chat-messages-container');
  if (scroller) scroller.scrollTop = scroller.scrollHeight;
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
