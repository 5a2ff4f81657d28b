// Test support: a storage node that answers as a test tells it to, over real TLS on loopback.
//
// It stands in for one real node on that node's port (stop the real one first with
// cluster.stop(i)) when a test needs an answer a healthy node never gives: a 500, an empty
// object, a body that is not a fragment list, fragments of the test's choosing, no answer at
// all, or a change stream whose chunks the test writes itself. Every request is recorded.
//
//   const node = await startScriptedStorageNode(port);          // answers reads with {} and writes with 200
//   node.answerReads({ status: 500 });                   // or { body: {...} } / { raw: 'text' } / 'hang' / (req) => ...
//   node.answerWrites('hang');                           // or { status, body, delayMs }
//   node.holdFragments(recordId, parts);                 // a read of recordId answers { parts }
//   node.requests                                        // [{ method, path, query, recordId, headers, body, rawUrl }]
//   await node.waitForStreams(1);                        // listen requests that are open now
//   await node.sendChunk('data: UPDATE\n\n');            // one HTTP chunk to every open stream
//   node.announceWrites(false);                          // stored writes announce on their streams unless off
//   node.endStreams();  await node.stop();
//
// Writes are stored like a real node does (last write wins per record id) unless
// answerWrites() says otherwise, so a scripted node can also take part in a normal read. Like a
// real node it answers reads with the record's ETag and refuses a write whose If-Match is not
// the current tag with 412; a scripted read answer carries an ETag only when it names one (`tag`).
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { once } from 'node:events';
import { fileURLToPath } from 'node:url';

const pkiDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../.local/pki');

const CORS_HEADERS = {
  'Access-Control-Allow-Origin': '*',
  'Access-Control-Allow-Methods': 'GET, POST, OPTIONS',
  'Access-Control-Max-Age': '600',
  'Access-Control-Expose-Headers': 'ETag',
};

const NEVER_WRITTEN_TAG = '"empty"';

function tagOf(parts) {
  if (!parts) return NEVER_WRITTEN_TAG;
  return `"${crypto.createHash('sha256').update(JSON.stringify(parts)).digest('hex').slice(0, 32)}"`;
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

function writeChunk(res, text) {
  return new Promise((resolve) => res.write(text, () => resolve()));
}

export async function startScriptedStorageNode(port, { host = '127.0.0.1' } = {}) {
  const requests = [];
  const stored = new Map();
  const openStreams = new Map(); // response -> record id it listens to
  let announcing = true;
  const hungSockets = new Set();
  let readBehaviour = null;
  let writeBehaviour = null;
  let beforeNextWrite = null;
  let writesInFlight = 0;
  let maxWritesInFlight = 0;
  const streamWaiters = [];

  function notifyStreamWaiters() {
    for (const waiter of [...streamWaiters]) {
      if (openStreams.size >= waiter.count) {
        streamWaiters.splice(streamWaiters.indexOf(waiter), 1);
        waiter.resolve();
      }
    }
  }

  function hang(req) {
    hungSockets.add(req.socket);
    req.socket.once('close', () => hungSockets.delete(req.socket));
  }

  function sendJson(res, status, value, raw, tag) {
    const body = raw !== undefined ? raw : JSON.stringify(value);
    res.writeHead(status, { ...CORS_HEADERS, 'Content-Type': 'application/json', ...(tag ? { ETag: tag } : {}) });
    res.end(body);
  }

  async function answerRead(req, res, recordId) {
    const behaviour = typeof readBehaviour === 'function' ? readBehaviour(req) : readBehaviour;
    if (behaviour === 'hang') return hang(req);
    if (behaviour) return sendJson(res, behaviour.status ?? 200, behaviour.body ?? {}, behaviour.raw, behaviour.tag);
    const parts = stored.get(recordId);
    return sendJson(res, 200, parts ? { parts } : {}, undefined, tagOf(parts));
  }

  async function answerWrite(req, res, recordId, body) {
    const behaviour = writeBehaviour;
    if (behaviour === 'hang') return hang(req);
    writesInFlight += 1;
    maxWritesInFlight = Math.max(maxWritesInFlight, writesInFlight);
    try {
      const intercept = beforeNextWrite;
      beforeNextWrite = null;
      if (intercept) await intercept(recordId);
      if (behaviour?.delayMs) await new Promise((resolve) => setTimeout(resolve, behaviour.delayMs));
      const current = tagOf(stored.get(recordId));
      const condition = req.headers['if-match'];
      if (!behaviour?.status && condition !== undefined && condition !== current) {
        return sendJson(res, 412, { error: 'the record has changed' }, undefined, current);
      }
      const status = behaviour?.status ?? 200;
      if (status >= 200 && status < 300) {
        try {
          const parsed = JSON.parse(body);
          if (Array.isArray(parsed?.parts)) {
            stored.set(recordId, parsed.parts);
            if (announcing) announce(recordId);
            if (status === 200 && !behaviour?.body) return sendJson(res, 200, {}, undefined, tagOf(parsed.parts));
          }
        } catch { /* kept as received in `requests` only */ }
      }
      sendJson(res, status, behaviour?.body ?? {});
    } finally {
      writesInFlight -= 1;
    }
  }

  function announce(recordId) {
    for (const [res, listened] of openStreams) if (listened === recordId) res.write('data: UPDATE\n\n');
  }

  function openStream(req, res, recordId) {
    res.writeHead(200, {
      ...CORS_HEADERS,
      'Content-Type': 'text/event-stream',
      'Cache-Control': 'no-cache',
    });
    res.flushHeaders();
    openStreams.set(res, recordId);
    const forget = () => { openStreams.delete(res); };
    res.once('close', forget);
    req.socket.once('close', forget);
    notifyStreamWaiters();
  }

  const server = https.createServer({
    cert: fs.readFileSync(path.join(pkiDir, 'node.pem')),
    key: fs.readFileSync(path.join(pkiDir, 'node-key.pem')),
  }, async (req, res) => {
    const url = new URL(req.url, `https://localhost:${port}`);
    if (req.method === 'OPTIONS') {
      res.writeHead(204, {
        ...CORS_HEADERS,
        'Access-Control-Allow-Headers': req.headers['access-control-request-headers'] || 'Authorization, Content-Type',
      });
      res.end();
      return;
    }
    const body = await readBody(req);
    const recordId = url.searchParams.get('recordId');
    requests.push({
      method: req.method,
      path: url.pathname,
      rawUrl: req.url,
      query: url.search,
      recordId,
      headers: { ...req.headers },
      body,
      at: Date.now(),
    });
    if (url.pathname === '/api/getcurrent' && req.method === 'GET') return answerRead(req, res, recordId);
    if (url.pathname === '/api/hereyouare' && req.method === 'POST') return answerWrite(req, res, recordId, body);
    if (url.pathname === '/api/listen' && req.method === 'GET') return openStream(req, res, recordId);
    sendJson(res, 404, { error: 'not found' });
  });
  server.keepAliveTimeout = 1000;
  server.listen(port, host);
  await once(server, 'listening');

  return {
    port,
    requests,
    /** Highest number of writes this node had in progress at one time. */
    get maxWritesInFlight() { return maxWritesInFlight; },
    get openStreamCount() { return openStreams.size; },
    /**
     * How reads answer: null (like a node: stored parts or {}), 'hang', or { status, body, raw, tag };
     * or a function of the request that gives one of those for each read.
     */
    answerReads(behaviour) { readBehaviour = behaviour; },
    /** How writes answer: null (store and 200), 'hang', or { status, body, delayMs }. */
    answerWrites(behaviour) { writeBehaviour = behaviour; },
    /** Runs `fn(recordId)` once, when the next write arrives and before it is handled (another writer's turn). */
    beforeNextWrite(fn) { beforeNextWrite = fn; },
    /** Whether a stored write sends "data: UPDATE" on the streams of its record (on by default, like a node). */
    announceWrites(on) { announcing = on; },
    holdFragments(recordId, parts) { stored.set(recordId, parts); },
    /** The ETag this node gives the record now. */
    tagOf(recordId) { return tagOf(stored.get(recordId)); },
    storedFragments(recordId) { return stored.get(recordId); },
    clearRequests() { requests.length = 0; },
    waitForStreams(count) {
      if (openStreams.size >= count) return Promise.resolve();
      return new Promise((resolve) => streamWaiters.push({ count, resolve }));
    },
    /** Writes `text` as one HTTP chunk to every open change stream; resolves once it is on the wire. */
    async sendChunk(text) {
      await Promise.all([...openStreams.keys()].map((res) => writeChunk(res, text)));
    },
    endStreams() {
      for (const res of openStreams.keys()) res.end();
      openStreams.clear();
    },
    async stop() {
      this.endStreams();
      for (const socket of hungSockets) socket.destroy();
      server.closeAllConnections();
      server.close();
      await once(server, 'close');
    },
  };
}
