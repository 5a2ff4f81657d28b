// Test support: reads what one storage node holds, straight over TLS from the test process
// (trusting only the local CA), so tests can see the fragments each node really stores; and
// writes fragments the way another client would.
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

/** POST <origin>/api/hereyouare?recordId=<id> with { parts }; resolves with { status, tag }. */
export function writeNode(origin, token, recordId, parts, ifMatch) {
  const url = new URL('/api/hereyouare', origin);
  url.searchParams.set('recordId', recordId);
  const headers = { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' };
  if (ifMatch) headers['If-Match'] = ifMatch;
  return new Promise((resolve, reject) => {
    const req = https.request(url, { method: 'POST', ca: fs.readFileSync(caFile), headers }, (res) => {
      res.resume();
      res.on('end', () => resolve({ status: res.statusCode, tag: res.headers.etag }));
    });
    req.on('error', reject);
    req.end(JSON.stringify({ parts }));
  });
}

/** Writes three fragments to three nodes in the page's placement (0,1 / 1,2 / 2,0), unconditionally. */
export function writeRecordAsAnotherClient(origins, token, recordId, fragments) {
  return Promise.all(origins.map((origin, n) => writeNode(origin, token, recordId,
    [{ i: n % 3, d: fragments[n % 3] }, { i: (n + 1) % 3, d: fragments[(n + 1) % 3] }])));
}
