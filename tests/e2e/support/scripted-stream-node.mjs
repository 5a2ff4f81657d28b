// A storage node for tests that need to control what the page sees on its change stream
// and when its reads are answered. It stands in for one real node on that node's port
// (stop the real one first), speaks the same three endpoints with the same CORS rules,
// keeps what is written to it in memory, and lets the test:
//   - write arbitrary chunks on an open change stream (one write = one chunk on the wire),
//   - count the reads of a record (every reload of the open chat reads every node),
//   - hold the next read of a record until the test releases it,
//   - see when change streams open and close, in order;
//   - answer the change streams of a record and end them at once (a node that hangs up).
// Like a real node it gives each version of a record an ETag (on reads and writes; conditions
// are not checked), so that the test can announce a version the page holds (`tagOf`).
// Any bearer token is accepted: token checks are the real node's business and are
// tested there.

import crypto from 'node:crypto';
import https from 'node:https';
import fs from 'node:fs';

const CORS_HEADERS = {
  'Access-Control-Allow-Origin': '*',
  'Access-Control-Allow-Methods': 'GET, POST, OPTIONS',
  'Access-Control-Allow-Headers': 'Authorization, Content-Type, Accept, If-Match, If-None-Match',
  'Access-Control-Max-Age': '600',
  'Access-Control-Expose-Headers': 'ETag',
};

/** The ETag of a version: quoted, from the parts' digest, as a node gives it. */
function tagOf(parts) {
  if (!parts) return '"empty"';
  return `"${crypto.createHash('sha256').update(JSON.stringify(parts)).digest('hex').slice(0, 32)}"`;
}

function deferred() {
  let resolve;
  const promise = new Promise((r) => { resolve = r; });
  return { promise, resolve };
}

export async function startScriptedNode({ port, host = '127.0.0.1', certFile, keyFile }) {
  const records = new Map();        // record id -> parts list of the last write
  const events = [];                // { kind, recordId, seq } in arrival order
  const openStreams = new Map();    // record id -> the newest open listen response
  const holds = new Map();          // record id -> hold waiting for its read
  const waiters = new Set();        // functions re-checked after every event
  const hangingUp = new Set();      // record ids whose change streams end as soon as they are answered
  let seq = 0;

  const note = (kind, recordId) => {
    events.push({ kind, recordId, seq: seq++, t: Date.now() });
    for (const check of [...waiters]) check();
  };

  const answerRead = (res, parts) => {
    res.writeHead(200, { ...CORS_HEADERS, 'Content-Type': 'application/json', ETag: tagOf(parts) });
    res.end(JSON.stringify(parts ? { parts } : {}));
  };

  const server = https.createServer({
    cert: fs.readFileSync(certFile),
    key: fs.readFileSync(keyFile),
    noDelay: true,
  }, (req, res) => {
    const url = new URL(req.url, `https://${req.headers.host ?? 'localhost'}`);
    const recordId = url.searchParams.get('recordId') || 'default';
    if (req.method === 'OPTIONS') {
      res.writeHead(204, CORS_HEADERS);
      res.end();
      return;
    }
    if (req.method === 'GET' && url.pathname === '/api/getcurrent') {
      note('read', recordId);
      // What the node holds now is the answer, even when it is sent later.
      const parts = records.get(recordId);
      const hold = holds.get(recordId);
      if (hold && !hold.taken) {
        hold.taken = true;
        hold.arrived.resolve();
        hold.released.promise.then(() => {
          res.on('finish', () => hold.answered.resolve());
          answerRead(res, parts);
        });
        return;
      }
      answerRead(res, parts);
      return;
    }
    if (req.method === 'POST' && url.pathname === '/api/hereyouare') {
      const chunks = [];
      req.on('data', (c) => chunks.push(c));
      req.on('end', () => {
        try {
          const body = JSON.parse(Buffer.concat(chunks).toString('utf8'));
          records.set(recordId, body.parts);
          note('write', recordId);
          res.writeHead(200, { ...CORS_HEADERS, 'Content-Type': 'application/json', ETag: tagOf(body.parts) });
          res.end('{"ok":true}');
        } catch {
          res.writeHead(400, { ...CORS_HEADERS, 'Content-Type': 'application/json' });
          res.end('{"error":"body is not JSON"}');
        }
      });
      return;
    }
    if (req.method === 'GET' && url.pathname === '/api/listen') {
      res.writeHead(200, {
        ...CORS_HEADERS,
        'Content-Type': 'text/event-stream',
        'Cache-Control': 'no-cache',
      });
      res.flushHeaders();
      if (hangingUp.has(recordId)) {
        note('listen-open', recordId);
        res.end();
        note('listen-close', recordId);
        return;
      }
      openStreams.set(recordId, res);
      note('listen-open', recordId);
      res.on('close', () => {
        if (openStreams.get(recordId) === res) openStreams.delete(recordId);
        note('listen-close', recordId);
      });
      return;
    }
    res.writeHead(404, { ...CORS_HEADERS, 'Content-Type': 'application/json' });
    res.end('{"error":"not found"}');
  });

  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, resolve);
  });

  const sockets = new Set();
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });

  function until(predicate, { timeout = 20000, message = 'a node event' } = {}) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const v = predicate();
        if (v) { waiters.delete(check); clearTimeout(timer); resolve(v); }
      };
      const timer = setTimeout(() => {
        waiters.delete(check);
        reject(new Error(`scripted node: timed out waiting for ${message}`));
      }, timeout);
      waiters.add(check);
      check();
    });
  }

  return {
    port,
    events,
    /** Number of reads of the record so far. */
    reads(recordId) {
      return events.filter((e) => e.kind === 'read' && e.recordId === recordId).length;
    },
    /** The ETag of the version of the record this node holds now. */
    tagOf(recordId) { return tagOf(records.get(recordId)); },
    /** Sequence number of the last event so far, to look only at what follows. */
    mark() { return seq; },
    /** Waits until a change stream of the record is open, and returns it. */
    async stream(recordId, { after = -1 } = {}) {
      await until(() => events.some((e) => e.kind === 'listen-open' && e.recordId === recordId && e.seq > after)
        && openStreams.has(recordId), { message: `a change stream of ${recordId}` });
      const res = openStreams.get(recordId);
      return {
        /** Writes one chunk (one TLS record on the wire). */
        write: (text) => new Promise((resolve, reject) => res.write(text, (err) => (err ? reject(err) : resolve()))),
        end: () => res.end(),
      };
    },
    /** From now on, change streams of the record are answered and ended at once (or no longer). */
    hangUpStreams(recordId, on = true) {
      if (on) hangingUp.add(recordId);
      else hangingUp.delete(recordId);
    },
    /** Waits until an event matching the predicate has been seen. */
    waitEvent(predicate, message) { return until(() => events.find(predicate), { message }); },
    /**
     * Holds the next read of the record: returns { arrived, release, answered }.
     * `arrived` resolves when that read has come in; nothing is answered until `release()`,
     * and then with what the node held when the read came in.
     */
    holdNextRead(recordId) {
      const hold = { taken: false, arrived: deferred(), released: deferred(), answered: deferred() };
      holds.set(recordId, hold);
      return {
        arrived: hold.arrived.promise,
        release: () => { holds.delete(recordId); hold.released.resolve(); },
        answered: hold.answered.promise,
      };
    },
    async stop() {
      for (const hold of holds.values()) hold.released.resolve();
      for (const res of openStreams.values()) res.end();
      await new Promise((resolve) => {
        server.close(() => resolve());
        for (const s of sockets) s.destroy();
      });
    },
  };
}
