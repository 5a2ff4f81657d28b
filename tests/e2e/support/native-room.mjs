// Test support: room records made and read by a tool independent of the page. The room key is
// the native Argon2id output (see native-argon2.mjs) for the chat password with the chat id as
// salt; documents are sealed and opened with node's own AES-256-GCM, cut into three fragments
// and written to the three nodes in the page's placement, as another client would.
import crypto from 'node:crypto';
import { nativeArgon2id } from './native-argon2.mjs';
import { nodeFragments, writeRecordAsAnotherClient } from './node-reader.mjs';

const keys = new Map();

/** The 64 raw key bytes of a chat: AES key first, HMAC key second. */
export function nativeRoomKey(chatId, password) {
  const name = `${chatId}\u0000${password}`;
  if (!keys.has(name)) keys.set(name, nativeArgon2id(password, chatId));
  return keys.get(name);
}

/** The serialised sealed record of a document text. */
export function sealRecord(raw, documentText) {
  const iv = crypto.randomBytes(12);
  const cipher = crypto.createCipheriv('aes-256-gcm', raw.subarray(0, 32), iv);
  const sealed = Buffer.concat([cipher.update(documentText, 'utf8'), cipher.final(), cipher.getAuthTag()]);
  return JSON.stringify({ timestamp: Date.now(), iv: iv.toString('hex'), payload: sealed.toString('base64') });
}

export function openRecord(raw, recordText) {
  const { iv, payload } = JSON.parse(recordText);
  const sealed = Buffer.from(payload, 'base64');
  const decipher = crypto.createDecipheriv('aes-256-gcm', raw.subarray(0, 32), Buffer.from(iv, 'hex'));
  decipher.setAuthTag(sealed.subarray(sealed.length - 16));
  return Buffer.concat([decipher.update(sealed.subarray(0, sealed.length - 16)), decipher.final()]).toString('utf8');
}

function cutRecord(recordText) {
  const n = Math.ceil(recordText.length / 3);
  return [recordText.slice(0, n), recordText.slice(n, 2 * n), recordText.slice(2 * n)];
}

/** Seals `documentText` (taken as it is, so it may hold anything) and writes it to all three nodes. */
export async function writeRoomText(urls, token, chatId, password, documentText) {
  const record = sealRecord(nativeRoomKey(chatId, password), documentText);
  const answers = await writeRecordAsAnotherClient(urls, token, chatId, cutRecord(record));
  for (const { status } of answers) if (status !== 200) throw new Error(`a node refused the room write: ${status}`);
}

/**
 * The document text the nodes hold for the chat: of the joins of the fragments they hold, the one
 * that opens with the newest envelope. A node can hold an older write than the other two (its
 * write was refused because another member's reached it first), so the first copy of each
 * fragment need not belong with the others. Null when some fragment is on no node.
 */
export async function readRoomText(urls, token, chatId, password) {
  const held = await Promise.all(urls.map((url) => nodeFragments(url, token, chatId)));
  const copies = [0, 1, 2].map((i) => [...new Set(held.filter((map) => map.has(i)).map((map) => map.get(i)))]);
  if (copies.some((list) => list.length === 0)) return null;
  const raw = nativeRoomKey(chatId, password);
  let newest = null;
  let firstError = null;
  for (const a of copies[0]) {
    for (const b of copies[1]) {
      for (const c of copies[2]) {
        const recordText = a + b + c;
        try {
          const opened = { text: openRecord(raw, recordText), timestamp: JSON.parse(recordText).timestamp };
          if (!newest || opened.timestamp > newest.timestamp) newest = opened;
        } catch (error) {
          firstError ??= error;
        }
      }
    }
  }
  if (!newest) throw firstError;
  return newest.text;
}

/** A message record as the page writes it; the signature is not checked by anyone. */
export function plainMessage(n, text, handle = 'Writer') {
  const id = 1700000000000 + n;
  return {
    id,
    nonce: crypto.randomUUID(),
    handle,
    text,
    timestamp: new Date(id).toISOString(),
    reactions: {},
    signature: '0'.repeat(64),
  };
}
