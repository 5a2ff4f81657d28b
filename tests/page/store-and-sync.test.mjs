// The replicated store, the record sync and the change stream, run in node against three real
// storage nodes on loopback (TLS from the local CA: run with NODE_EXTRA_CA_CERTS=.local/pki/ca.pem,
// as the test command does). Nothing here has a DOM: status and news reach the page through hooks.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import path from 'node:path';
import { startNodes, sleep, pkiDir } from '../e2e/harness.mjs';
import { nodeFragments, readNode, writeNode, writeRecordAsAnotherClient } from '../e2e/support/node-reader.mjs';
import { loadPageLayersForFreePorts, randomKeys } from './support/page-layers.mjs';

const { ports, urls, page } = await loadPageLayersForFreePorts();
const {
  saveToNodes, loadFromNodes, readRecord, recordSyncFor, createRecordSync, changeRecord, syncRecord, sendMessageOp,
  newRoomDocument, sealDocument, toCompactJson, cutIntoFragments, nodeFragmentsOf, startSSEListeners,
  stopSSEListeners, changeStreamsDown, listenInBackground, stopListeningInBackground, backgroundRecordIds,
} = globalThis;

let nodes;
let keys;
const statuses = [];
globalThis.recordStatus = (text) => statuses.push(text);
const turns = [];  // whether changes wait to be stored, each time that turned
globalThis.recordTurn = (waiting) => turns.push(waiting);

before(async () => {
  nodes = await startNodes({ ports });
  keys = await randomKeys();
  page(`authToken = ${JSON.stringify(nodes.token)}`);
  page('reportSyncStatus = (text) => recordStatus(text)');
  page('onUnstoredChangesTurned = (waiting) => recordTurn(waiting)');
});

after(async () => {
  stopSSEListeners();
  for (const id of backgroundRecordIds()) stopListeningInBackground(id);
  await nodes?.cleanup();
});

const message = (n, who = 'ann') => ({ id: `${who}-${n}`, nonce: `${who}-nonce-${n}`, handle: who, text: `${who} ${n}`, timestamp: n });
const texts = (room) => room.messages.map((m) => m.text).sort();

async function waitUntil(condition, what, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

describe('replicated store', () => {
  test('a record is stored as two fragments on each node and reads back', async () => {
    await saveToNodes('plain', { n: 1 }, keys.encKey);
    assert.deepEqual(await loadFromNodes('plain', keys.encKey), { n: 1 });
    const held = await Promise.all(urls.map((url) => nodeFragments(url, nodes.token, 'plain')));
    const record = [0, 1, 2].map((i) => held[i].get(i)).join('');
    assert.deepEqual(held.map((map) => [...map.keys()]), [[0, 1], [1, 2], [2, 0]]);
    held.forEach((map, n) => assert.deepEqual([...map].map(([i, d]) => ({ i, d })), nodeFragmentsOf(record, n)));
    assert.deepEqual(await loadFromNodes('never-written', keys.encKey), { isEmpty: true });
  });

  test('with one node down a change is stored and read; with two down it waits and is stored once they are back', async () => {
    const sync = recordSyncFor('outage', keys.encKey, newRoomDocument);
    const other = recordSyncFor('outage-other', keys.encKey, newRoomDocument);
    await nodes.stop(2);
    statuses.length = 0;
    turns.length = 0;
    assert.equal((await changeRecord(sync, sendMessageOp(message(1), 1))).stored, true);
    assert.deepEqual(statuses, ['Saving...', 'Synced']);
    assert.deepEqual(turns, [true, false], 'the shell hears that a change waited, and that none waits now');
    assert.deepEqual(texts(await loadFromNodes('outage', keys.encKey)), ['ann 1']);

    await nodes.stop(1);
    statuses.length = 0;
    turns.length = 0;
    const refused = await changeRecord(sync, sendMessageOp(message(2), 2));
    assert.equal(refused.stored, false);
    assert.deepEqual(statuses, ['Saving...', 'Save Failed']);
    assert.equal(sync.pending.length, 1, 'the change is kept until it is stored');
    assert.equal((await changeRecord(other, sendMessageOp(message(1, 'bo'), 1))).stored, false);
    assert.deepEqual(turns, [true], 'told once while changes of two records wait');

    await Promise.all([nodes.start(1), nodes.start(2)]);
    assert.equal((await syncRecord(sync)).stored, true);
    // Unless its retry came first, a change of the other record still waits.
    assert.deepEqual(turns, other.pending.length > 0 ? [true] : [true, false]);
    assert.equal((await syncRecord(other)).stored, true);
    assert.deepEqual(turns, [true, false]);
    assert.equal(statuses.at(-1), 'Synced');
    assert.deepEqual(texts(await loadFromNodes('outage', keys.encKey)), ['ann 1', 'ann 2']);
  });
});

/** A server on `port` that takes connections and never answers. */
async function silentNode(port) {
  const sockets = [];
  const server = net.createServer((socket) => sockets.push(socket));
  await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
  return {
    accepted: () => sockets.length,
    close: () => new Promise((resolve) => {
      for (const socket of sockets) socket.destroy();
      if (server.listening) server.close(() => resolve());
      else resolve();
    }),
  };
}

/** A node on `port` that sends the head of `answer` at once and its body only after `delayMs`. */
async function slowNode(port, answer, delayMs) {
  const server = https.createServer({
    cert: fs.readFileSync(path.join(pkiDir, 'node.pem')),
    key: fs.readFileSync(path.join(pkiDir, 'node-key.pem')),
  }, (request, response) => {
    response.writeHead(200, { 'Content-Type': 'application/json', ETag: answer.tag });
    response.flushHeaders();
    setTimeout(() => response.end(answer.body), delayMs);
  });
  await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
  return { close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }) };
}

describe('a node that does not answer', () => {
  test('one that takes connections and never answers holds no read or write for its time limit', async () => {
    const sync = recordSyncFor('silent', keys.encKey, newRoomDocument);
    await changeRecord(sync, sendMessageOp(message(1), 1));
    await nodes.stop(2);
    const silent = await silentNode(ports[2]);
    // Every node request runs under the time limit; count the requests that ran out of it.
    const withTimeLimit = globalThis.withNodeTimeLimit;
    let timedOut = 0;
    globalThis.withNodeTimeLimit = (work) => withTimeLimit(work).catch((error) => {
      if (/no answer within/.test(error.message)) timedOut += 1;
      throw error;
    });
    try {
      const read = await readRecord('silent', keys.encKey);
      assert.deepEqual(texts(read.outcome), ['ann 1']);
      assert.deepEqual(read.nodes.map((node) => node.answered), [true, true, false]);
      assert.deepEqual([silent.accepted() > 0, timedOut], [true, 0], 'the silent node was asked, and not waited for');

      statuses.length = 0;
      assert.equal((await changeRecord(sync, sendMessageOp(message(2), 2))).stored, true);
      assert.deepEqual(statuses, ['Saving...', 'Synced']);
      assert.equal(timedOut, 0, 'the change was stored before any request ran out of time');
      assert.deepEqual(texts(await loadFromNodes('silent', keys.encKey)), ['ann 1', 'ann 2']);
    } finally {
      globalThis.withNodeTimeLimit = withTimeLimit;
      await silent.close();
      await nodes.start(2);
    }
  });

  test('one that has begun to answer is waited for, and so is every node while two answers disagree', async () => {
    const sync = recordSyncFor('slow', keys.encKey, newRoomDocument);
    await changeRecord(sync, sendMessageOp(message(1), 1));
    const held = await readNode(urls[2], nodes.token, 'slow');
    const tag = (await fetch(`${urls[2]}/api/getcurrent?recordId=slow`, { headers: { Authorization: `Bearer ${nodes.token}` } }))
      .headers.get('ETag');
    await nodes.stop(2);
    const slow = await slowNode(ports[2], { tag, body: JSON.stringify(held.body) }, 2 * page('SILENT_NODE_WAIT_MS'));
    try {
      page(`keptNodeCopies.delete('slow')`);
      const read = await readRecord('slow', keys.encKey);
      assert.deepEqual(read.nodes.map((node) => [node.answered, node.tag]), [[true, read.nodes[0].tag], [true, read.nodes[1].tag], [true, tag]]);
      assert.deepEqual(texts(read.outcome), ['ann 1']);
    } finally {
      await slow.close();
      await nodes.start(2);
    }

    // The second node holds a newer version than the first (a write halfway through); the third
    // never answers.
    const newer = { messages: [message(1), message(2, 'bob')], lastActive: 3 };
    const sealed = await sealDocument(toCompactJson(newer), keys.encKey);
    assert.equal((await writeNode(urls[1], nodes.token, 'slow', nodeFragmentsOf(sealed, 1))).status, 200);
    await nodes.stop(2);
    const silent = await silentNode(ports[2]);
    try {
      page(`keptNodeCopies.delete('slow')`);
      let settled = false;
      const reading = readRecord('slow', keys.encKey).finally(() => { settled = true; });
      await sleep(3 * page('SILENT_NODE_WAIT_MS'));
      assert.equal(settled, false, 'two answers that disagree wait for the third');
      await silent.close();
      assert.deepEqual((await reading).nodes.map((node) => node.answered), [true, true, false]);
    } finally {
      await silent.close();
      await nodes.start(2);
    }
  });
});

describe('record sync', () => {
  test('a change is replayed onto what another client wrote since this one read', async () => {
    const sync = recordSyncFor('overtaken', keys.encKey, newRoomDocument);
    await changeRecord(sync, sendMessageOp(message(1), 1));
    const theirs = { messages: [message(1), message(1, 'bob')], lastActive: 2 };
    const sealed = await sealDocument(toCompactJson(theirs), keys.encKey);
    await writeRecordAsAnotherClient(urls, nodes.token, 'overtaken', cutIntoFragments(sealed));
    await changeRecord(sync, sendMessageOp(message(2), 3));
    assert.deepEqual(texts(await loadFromNodes('overtaken', keys.encKey)), ['ann 1', 'ann 2', 'bob 1']);
  });

  test('a record no node pair holds whole is written over only once it has stayed so: another writer may still be making its write', async () => {
    const id = 'halfway';
    const sync = recordSyncFor(id, keys.encKey, newRoomDocument);
    await changeRecord(sync, sendMessageOp(message(1), 1));
    await nodes.stop(1);
    // Another member's write, halfway: its first node took it. Its second node takes it just
    // after this page has read that node twice, so the write is stored while the page still
    // holds it for a write that stopped.
    const theirs = await sealDocument(toCompactJson({ messages: [message(1), message(1, 'bob')], lastActive: 2 }), keys.encKey);
    assert.equal((await writeNode(urls[0], nodes.token, id, nodeFragmentsOf(theirs, 0))).status, 200);
    const realRead = readRecord;
    let reads = 0;
    globalThis.readRecord = async (recordId, key) => {
      const read = await realRead(recordId, key);
      if (recordId === id && ++reads === 2) await writeNode(urls[2], nodes.token, id, nodeFragmentsOf(theirs, 2));
      return read;
    };
    try {
      assert.equal((await changeRecord(sync, sendMessageOp(message(2), 3))).stored, true);
      assert.ok(reads >= 3, 'the page read the record again once the other write had landed');
      assert.deepEqual(texts(await loadFromNodes(id, keys.encKey)), ['ann 1', 'ann 2', 'bob 1']);

      // A write that stopped halfway for good (its writer went away): the changes wait, and once
      // the nodes have held the same for the settle time, this page's copy is the base.
      const stopped = await sealDocument(toCompactJson({ messages: [message(9, 'cy')], lastActive: 9 }), keys.encKey);
      assert.equal((await writeNode(urls[0], nodes.token, id, nodeFragmentsOf(stopped, 0))).status, 200);
      statuses.length = 0;
      const waited = await changeRecord(sync, sendMessageOp(message(3), 4));
      assert.equal(waited.stored, false);
      assert.match(waited.reason, /being written by another writer/);
      assert.deepEqual(statuses, ['Saving...', 'Save Failed']);
      assert.equal(sync.pending.length, 1, 'the change is kept');
      await sleep(page('CUT_RECORD_SETTLED_MS'));
      assert.equal((await syncRecord(sync)).stored, true);
      assert.deepEqual(texts(await loadFromNodes(id, keys.encKey)), ['ann 1', 'ann 2', 'ann 3', 'bob 1']);
    } finally {
      globalThis.readRecord = realRead;
      await nodes.start(1);
    }
  });

  test('three writers that send at once lose nothing', async () => {
    const writers = ['ann', 'bob', 'cy'].map((who) => ({ who, sync: createRecordSync('race', keys.encKey, newRoomDocument) }));
    // Each writer sends one message after another, as a member typing fast does.
    await Promise.all(writers.map(async ({ who, sync }) => {
      for (let n = 0; n < 10; n++) await changeRecord(sync, sendMessageOp(message(n, who), n));
    }));
    for (const { sync } of writers) if (sync.pending.length > 0) await syncRecord(sync);
    const stored = await loadFromNodes('race', keys.encKey);
    assert.equal(stored.messages.length, 30, texts(stored).join(', '));
    for (const { sync } of writers) assert.equal(sync.pending.length, 0);
  });
});

describe('change stream', () => {
  test('announces other writers\' changes, shows when every stream is down, and comes back with a reload', async () => {
    const announced = [];
    let stateChanges = 0;
    globalThis.recordAnnouncement = (recordId) => announced.push(recordId);
    globalThis.recordStreamState = () => { stateChanges += 1; };
    page('onChangeAnnounced = async (recordId) => recordAnnouncement(recordId)');
    page('onStreamStateChange = () => recordStreamState()');
    startSSEListeners('streamed');
    await waitUntil(() => page('changeListeners').every((listener) => listener.open), 'three open streams');
    await saveToNodes('streamed', { n: 1 }, keys.encKey);
    await waitUntil(() => announced.length >= 3, 'an announcement from each node');
    assert.ok(announced.every((id) => id === 'streamed'));
    assert.equal(changeStreamsDown(), false);

    await nodes.stopAll();
    await waitUntil(() => changeStreamsDown(), 'every stream down');
    assert.ok(stateChanges >= 6);
    announced.length = 0;
    await Promise.all([0, 1, 2].map((i) => nodes.start(i)));
    // A stream that comes back asks for a reload: what was written meanwhile was never announced.
    await waitUntil(() => !changeStreamsDown() && announced.length >= 1, 'a stream back with a reload', 20000);
    stopSSEListeners();
    assert.equal(page('changeListeners.length'), 0);
  });

  test('an announcement of a version the page holds from that node asks for no reload; another\'s change is read', async () => {
    const id = 'versions';
    const sync = recordSyncFor(id, keys.encKey, newRoomDocument);
    await changeRecord(sync, sendMessageOp(message(1), 1));
    const announced = [];
    globalThis.onAnnounced = (recordId, stillNews) => {
      announced.push(recordId);
      return syncRecord(sync, stillNews);
    };
    page('onChangeAnnounced = (recordId, stillNews) => onAnnounced(recordId, stillNews)');
    page('onStreamStateChange = () => {}');
    // Counts the sync's cycles: each reads all three nodes.
    globalThis.cycles = 0;
    page('globalThis.realSyncCycle = syncCycle; syncCycle = (s) => { cycles += 1; return realSyncCycle(s); }');
    try {
      startSSEListeners(id);
      await waitUntil(() => page('changeListeners').every((listener) => listener.open), 'three open streams');

      // The page's own write: each node's answer gave the tag that its announcement names, so the
      // three announcements, whether they come during the write's cycle or after it, reload nothing.
      cycles = 0;
      assert.equal((await changeRecord(sync, sendMessageOp(message(2), 2))).stored, true);
      await waitUntil(() => announced.length >= 3, 'an announcement of the write from each node');
      await sleep(300);
      assert.equal(cycles, 1, 'only the write\'s own cycle ran');

      // Another member's change names versions the page does not hold: it is read and shown.
      announced.length = 0;
      cycles = 0;
      const theirs = { messages: [message(1), message(2), message(1, 'bob')], lastActive: 3 };
      const sealed = await sealDocument(toCompactJson(theirs), keys.encKey);
      await writeRecordAsAnotherClient(urls, nodes.token, id, cutIntoFragments(sealed));
      await waitUntil(() => announced.length >= 3 && texts(sync.stored).includes('bob 1'), 'the other member\'s message read');
      assert.ok(cycles >= 1 && cycles <= 3, `cycles: ${cycles}`);
    } finally {
      stopSSEListeners();
      page('syncCycle = realSyncCycle');
    }
  });

  test('background listener sets: one per record, bounded (oldest dropped), announcing without touching the open chat', async () => {
    const announced = [];
    let stateChanges = 0;
    globalThis.recordAnnouncement = (recordId) => announced.push(recordId);
    globalThis.recordStreamState = () => { stateChanges += 1; };
    page('onChangeAnnounced = async (recordId) => recordAnnouncement(recordId)');
    page('onStreamStateChange = () => recordStreamState()');
    const limit = page('BACKGROUND_STREAM_SETS');
    const ids = Array.from({ length: limit + 1 }, (_, i) => `background-${i}`);
    for (const id of ids) listenInBackground(id);
    listenInBackground(ids.at(-1));
    assert.deepEqual(backgroundRecordIds(), ids.slice(1), 'the oldest set went, a repeated id made no second set');
    const sets = ids.slice(1).map((id) => page('backgroundStreams').get(id));
    await waitUntil(() => sets.every((set) => set.listeners.every((listener) => listener.open)), 'open background streams');
    assert.equal(stateChanges, 0, 'background streams leave the status line alone');
    assert.equal(changeStreamsDown(), false);
    assert.equal(page('changeListeners.length'), 0, 'the open chat has no listeners of its own');

    await saveToNodes(ids[0], { n: 1 }, keys.encKey);
    await saveToNodes(ids[1], { n: 1 }, keys.encKey);
    await waitUntil(() => announced.filter((id) => id === ids[1]).length >= 3, 'an announcement from each node');
    await sleep(300);
    assert.ok(!announced.includes(ids[0]), 'the dropped record is not heard any more');

    for (const id of ids.slice(1)) stopListeningInBackground(id);
    assert.deepEqual(backgroundRecordIds(), []);
    assert.ok(sets.every((set) => set.controllers.every((controller) => controller.signal.aborted)));
  });
});
