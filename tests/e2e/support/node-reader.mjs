// Test support: reads what one storage node holds, straight over TLS from the test process
// (trusting only the local CA), so tests can see the fragments each node really stores.
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const caFile = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../.local/pki/ca.pem');

/** GET <origin>/api/getcurrent?recordId=<id>; resolves with { status, body } (body parsed when JSON). */
export function readNode(origin, token, recordId) {
  const url = new URL('/api/getcurrent', origin);
  url.searchParams.set('recordId', recordId);
  return new Promise((resolve, reject) => {
    const req = https.get(url, { ca: fs.readFileSync(caFile), headers: { Authorization: `Bearer ${token}` } }, (res) => {
      const chunks = [];
      res.on('data', (chunk) => chunks.push(chunk));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        let body = text;
        try { body = JSON.parse(text); } catch { /* left as text */ }
        resolve({ status: res.statusCode, body });
      });
    });
    req.on('error', reject);
  });
}

/** The node's fragments as a map index -> text. */
export async function nodeFragments(origin, token, recordId) {
  const { body } = await readNode(origin, token, recordId);
  const map = new Map();
  for (const part of body?.parts ?? []) map.set(part.i, part.d);
  return map;
}
