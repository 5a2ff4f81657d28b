'use strict';

// Key derivation, sealing and signing

/** Tells the user that a derivation failed; the page shows it where the user unlocks. */
let reportDerivationFailure = (text) => console.error(text);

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
