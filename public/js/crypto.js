'use strict';

// Key derivation, sealing and signing

/** Tells the user that a derivation failed; the page shows it where the user unlocks. */
let reportDerivationFailure = (text) => console.error(text);

// Derivations run in a worker where the engine has workers, so that the page stays responsive;
// where none can be started (no Worker, or the worker script does not load), on the page.
const ARGON2_WORKER_URL = besideLoadingScript('argon2-worker.js');
let argon2Worker = null;
let argon2WorkerUnusable = typeof Worker !== 'function';
let argon2WorkerRequests = new Map();
let argon2NextRequestId = 1;
// Derivations done in the worker, and the build of libargon2 it runs ("simd" or "portable").
let argon2WorkerDerivations = 0;
let argon2WorkerBuild = null;
// A derivation takes well under a second in the worker. One that has had no answer after this
// long never will (a worker whose script or module never finished loading): the worker is given
// up, and what waits for it is derived on the page.
let argon2WorkerAnswerLimitMs = 20000;

function startArgon2Worker() {
  const worker = new Worker(ARGON2_WORKER_URL);
  worker.onmessage = (event) => {
    const { id, hash, error, build } = event.data || {};
    const request = argon2WorkerRequests.get(id);
    if (!request) return;
    argon2WorkerRequests.delete(id);
    if (error !== undefined) request.reject(new Error(error));
    else {
      argon2WorkerBuild = build;
      request.resolve({ hash: new Uint8Array(hash) });
    }
  };
  // A worker that cannot load or breaks: every waiting derivation is done on the page instead.
  worker.onerror = (event) => {
    if (event && typeof event.preventDefault === 'function') event.preventDefault();
    giveUpArgon2Worker(worker, event && event.message);
  };
  return worker;
}

function giveUpArgon2Worker(worker, why) {
  if (argon2Worker !== worker) return;
  console.warn('Argon2 worker unusable; deriving on the page', why);
  argon2WorkerUnusable = true;
  worker.terminate();
  argon2Worker = null;
  const waiting = [...argon2WorkerRequests.values()];
  argon2WorkerRequests = new Map();
  for (const request of waiting) argon2.hash(request.params).then(request.resolveOnPage, request.reject);
}

/** argon2.hash, in the worker when there can be one. */
function argon2HashOffThread(params) {
  if (argon2WorkerUnusable) return argon2.hash(params);
  try {
    if (!argon2Worker) argon2Worker = startArgon2Worker();
  } catch (error) {
    argon2WorkerUnusable = true;
    return argon2.hash(params);
  }
  const id = argon2NextRequestId++;
  const worker = argon2Worker;
  return new Promise((resolve, reject) => {
    const answerLimit = setTimeout(() => {
      if (argon2WorkerRequests.has(id)) giveUpArgon2Worker(worker, `no answer in ${argon2WorkerAnswerLimitMs} ms`);
    }, argon2WorkerAnswerLimitMs);
    argon2WorkerRequests.set(id, {
      params,
      resolve: (result) => { clearTimeout(answerLimit); argon2WorkerDerivations += 1; resolve(result); },
      resolveOnPage: (result) => { clearTimeout(answerLimit); resolve(result); },
      reject: (error) => { clearTimeout(answerLimit); reject(error); },
    });
    worker.postMessage({ id, params });
  });
}

async function deriveKeysArgon2(password, salt) {
  try {
    const saltBytes = typeof salt === 'string' ? utf8Encode(salt) : new Uint8Array(salt);
    const result = await argon2HashOffThread({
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
    reportDerivationFailure(ARGON2_FAILED_TEXT);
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

/** The time a serialised envelope names, read off its start (0 when it names none). */
function sealedRecordTimestamp(recordText) {
  return Number(/^\{"timestamp":(\d+),/.exec(recordText)?.[1]) || 0;
}

// A record sealed in the seal worker stays there (see sealer.js): a large room's is megabytes,
// and making a text that long costs the page's thread as much as a copy. The page goes on with a
// stand-in text of a few dozen characters, which it cuts, keeps for its conditional reads and
// compares like the record itself, and which opens here to the document it was sealed from. Its
// three thirds each start with a NUL, which no stored record holds, and carry a random name, so
// that each third is exactly one fragment and no node holds one but by the page's own write.
const STAND_IN_MARK = '\u0000sealed ';
const MAX_STAND_INS_REMEMBERED = 16;
// stand-in text -> { key, opened }, oldest first
const standInRecords = new Map();
let standInsMade = 0;

function standInTextNamed(name) {
  return [0, 1, 2].map((third) => `${STAND_IN_MARK}${name}:${third}`).join('');
}

/** A new stand-in text, for a record sealed in the worker. */
function newStandInText() {
  standInsMade += 1;
  return standInTextNamed(`${bytesToHex(crypto.getRandomValues(new Uint8Array(8)))}-${standInsMade}`);
}

/** The name of the stand-in that a fragment is a third of, or null. */
function standInNameOf(fragment) {
  if (typeof fragment !== 'string' || !fragment.startsWith(STAND_IN_MARK)) return null;
  const end = fragment.indexOf(':', STAND_IN_MARK.length);
  return end === -1 ? null : fragment.slice(STAND_IN_MARK.length, end);
}

function isStandInText(text) {
  const name = standInNameOf(text);
  return name !== null && text === standInTextNamed(name);
}

/** What a stand-in this page remembers opens to with `key`, or null. */
function openedStandIn(standIn, key) {
  const known = standInRecords.get(standIn);
  return known && known.key === key ? known.opened : null;
}

/**
 * True when fragments a read gathered hold thirds of a stand-in that cannot stand for the record
 * there: a stand-in that no longer opens with `key` (a kept copy that outlived it), or one beside
 * fragments of a record itself. A node read in full answers with the record a stand-in stands
 * for, and its fragments and the stand-in's thirds never join to it.
 */
function holdsStandInThatCannotOpen(fragments, key) {
  const names = fragments.map(standInNameOf).filter((name) => name !== null);
  if (names.length === 0) return false;
  if (names.length < fragments.length) return true;
  return names.some((name) => openedStandIn(standInTextNamed(name), key) === null);
}

/**
 * Remembers a record this page sealed, so that reading it back costs no decryption: its text,
 * or its stand-in with the time the worker sealed it at.
 */
function rememberSealedRecord(key, recordText, document, timestamp = sealedRecordTimestamp(recordText)) {
  const opened = { document, timestamp };
  if (!isStandInText(recordText)) {
    rememberOpenedRecord(key, recordText, opened);
    return;
  }
  standInRecords.set(recordText, { key, opened });
  while (standInRecords.size > MAX_STAND_INS_REMEMBERED) standInRecords.delete(standInRecords.keys().next().value);
}

/**
 * Opens a serialised envelope, or a stand-in this page remembers; throws when it does not parse
 * or does not decrypt.
 */
async function openSealedRecord(recordText, key) {
  const known = openedRecords.get(key);
  if (known && known.recordText === recordText) return known.opened;
  if (isStandInText(recordText)) {
    const opened = openedStandIn(recordText, key);
    if (!opened) throw new Error('the record sealed in the worker is no longer remembered');
    return opened;
  }
  const envelope = JSON.parse(recordText);
  const plaintext = await decryptData(key, envelope);
  const opened = { document: JSON.parse(plaintext), timestamp: finiteNumberOr(envelope.timestamp, 0) };
  rememberOpenedRecord(key, recordText, opened);
  return opened;
}
