// Conditional reads of the replicated store, run in node against three real storage nodes on
// loopback (run with NODE_EXTRA_CA_CERTS=.local/pki/ca.pem). The page keeps, per record and node,
// what it last read from or wrote to that node, and asks again only with If-None-Match: a read
// answered 304 must give exactly what a full read gives, and a 304 the page cannot match to what
// it keeps must never stand for the record.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startNodes } from '../e2e/harness.mjs';
import { nodeFragments, writeRecordAsAnotherClient } from '../e2e/support/node-reader.mjs';
import { startScriptedStorageNode } from '../e2e/support/scripted-storage-node.mjs';
import { loadPageLayersForFreePorts, randomKeys } from './support/page-layers.mjs';

const { ports, urls, page } = await loadPageLayersForFreePorts();
const {
  readRecord, recordSyncFor, changeRecord, sendMessageOp, newRoomDocument, applyOps, sealDocument, toCompactJson,
  cutIntoFragments,
} = globalThis;

let nodes;
let keys;

// Every read request the page makes, with the condition it sent and the status it got.
const reads = [];
// The node (index) whose conditional reads fail as a browser fails them when the node's preflight
// does not allow If-None-Match: a TypeError before any answer. null: none.
let refuseConditionalReadsAt = null;
let refusedConditionalReads = 0;
const realFetch = globalThis.fetch;
globalThis.fetch = async (url, init) => {
  if (urls.indexOf(new URL(url).origin) === refuseConditionalReadsAt && init.headers['If-None-Match']) {
    refusedConditionalReads++;
    throw new TypeError('Failed to fetch');
  }
  const response = await realFetch(url, init);
  const target = new URL(url);
  if (target.pathname === '/api/getcurrent') {
    reads.push({ node: urls.indexOf(target.origin), unless: init.headers['If-None-Match'] ?? null, status: response.status });
  }
  return response;
};

before(async () => {
  nodes = await startNodes({ ports, tokens: 2 });
  keys = await randomKeys();
  page(`authToken = ${JSON.stringify(nodes.token)}`);
});

after(async () => {
  await nodes?.cleanup();
});

const message = (n, who = 'ann') => ({ id: `${who}-${n}`, nonce: `${who}-nonce-${n}`, handle: who, text: `${who} ${n}`, timestamp: n });
const texts = (room) => room.messages.map((m) => m.text).sort();

/** Reads a record as the sync does, with the requests that read made, in node order. */
async function readLogged(recordId) {
  reads.length = 0;
  const result = await readRecord(recordId, keys.encKey);
  return { result, reads: reads.slice().sort((a, b) => a.node - b.node) };
}

const statusesOf = (logged) => logged.reads.map((read) => read.status);

async function sealedRoom(...messages) {
  const room = applyOps(newRoomDocument(), messages.map((m, n) => sendMessageOp(m, n + 1)));
  return sealDocument(toCompactJson(room), keys.encKey);
}

async function writtenByThePage(recordId, ...messages) {
  const sync = recordSyncFor(recordId, keys.encKey, newRoomDocument);
  for (const [n, m] of messages.entries()) assert.equal((await changeRecord(sync, sendMessageOp(m, n + 1))).stored, true);
  return sync;
}

describe('conditional reads', () => {
  test("reads after the page's own write are answered 304 and give what a full read gives", async () => {
    await writtenByThePage('own-write', message(1));
    const conditional = await readLogged('own-write');
    assert.deepEqual(statusesOf(conditional), [304, 304, 304]);
    for (const read of conditional.reads) assert.match(read.unless, /^"[0-9a-f]{32}"$/);

    // Under another token the page keeps nothing for the record: it reads in full.
    page(`authToken = ${JSON.stringify(nodes.tokens[1])}`);
    const full = await readLogged('own-write');
    page(`authToken = ${JSON.stringify(nodes.token)}`);
    assert.deepEqual(full.reads.map((read) => [read.unless, read.status]), [[null, 200], [null, 200], [null, 200]]);
    assert.deepEqual(conditional.result, full.result);
    assert.deepEqual(texts(conditional.result.outcome), ['ann 1']);
  });

  test('a node that refuses conditional reads outright is read plainly, then asked plainly from then on', async () => {
    await writtenByThePage('node-before-conditional-reads', message(1));
    refuseConditionalReadsAt = 2;
    try {
      const first = await readLogged('node-before-conditional-reads');
      assert.deepEqual(first.reads.map((read) => [read.node, read.unless !== null, read.status]),
        [[0, true, 304], [1, true, 304], [2, false, 200]]);
      assert.deepEqual(texts(first.result.outcome), ['ann 1']);
      assert.equal(first.result.nodes.filter((node) => node.answered).length, 3);
      const later = await readLogged('node-before-conditional-reads');
      assert.deepEqual(later.reads.map((read) => [read.node, read.unless !== null, read.status]),
        [[0, true, 304], [1, true, 304], [2, false, 200]]);
      assert.deepEqual(later.result, first.result);
      assert.equal(refusedConditionalReads, 1, 'the refused condition was tried once');
    } finally {
      refuseConditionalReadsAt = null;
      page('nodesWithoutConditionalReads.clear()');
    }
  });

  test("another writer's change is read in full, and conditionally again after that", async () => {
    await writtenByThePage('other-writer', message(1));
    assert.deepEqual(statusesOf(await readLogged('other-writer')), [304, 304, 304]);

    const sealed = await sealedRoom(message(2, 'bob'));
    await writeRecordAsAnotherClient(urls, nodes.token, 'other-writer', cutIntoFragments(sealed));
    const changed = await readLogged('other-writer');
    assert.deepEqual(statusesOf(changed), [200, 200, 200]);
    assert.ok(changed.reads.every((read) => read.unless !== null), 'the reads named the tags the page held');
    assert.deepEqual(texts(changed.result.outcome), ['bob 2']);
    assert.equal(changed.result.recordText, sealed);

    const again = await readLogged('other-writer');
    assert.deepEqual(statusesOf(again), [304, 304, 304]);
    assert.deepEqual(again.result, changed.result);
  });

  test('a read made ahead is taken once by the next read of its record, under its token, while fresh', async () => {
    await writtenByThePage('ahead', message(1));
    reads.length = 0;
    page("readRecordEarly('ahead')");
    const early = await readRecord('ahead', keys.encKey);
    assert.equal(reads.length, 3, 'the read made ahead was the only one');
    assert.deepEqual(texts(early.outcome), ['ann 1']);
    assert.equal((await readLogged('ahead')).reads.length, 3, 'taken once: the next read asks the nodes again');

    page("readRecordEarly('ahead')");
    await page('earlyRead.read');
    page(`authToken = ${JSON.stringify(nodes.tokens[1])}`);
    const otherToken = await readLogged('ahead');
    page(`authToken = ${JSON.stringify(nodes.token)}`);
    assert.equal(otherToken.reads.length, 3, 'not taken under another token');

    page("readRecordEarly('ahead')");
    await page('earlyRead.read');
    await writeRecordAsAnotherClient(urls, nodes.token, 'ahead', cutIntoFragments(await sealedRoom(message(2, 'bob'))));
    await new Promise((resolve) => setTimeout(resolve, page('EARLY_READ_FRESH_MS') + 100));
    const late = await readLogged('ahead');
    assert.equal(late.reads.length, 3, 'not taken once it grew old');
    assert.deepEqual(texts(late.result.outcome), ['bob 2']);
  });

  test('a node that lost its data is read in full, and written back by the next change', async () => {
    const sync = await writtenByThePage('lost', message(1));
    await nodes.stop(1);
    for (const name of fs.readdirSync(nodes.dir).filter((file) => file.startsWith('node2.sqlite'))) {
      fs.rmSync(path.join(nodes.dir, name));
    }
    await nodes.start(1);

    const lost = await readLogged('lost');
    assert.deepEqual(statusesOf(lost), [304, 200, 304]);
    assert.deepEqual(lost.result.nodes[1], { answered: true, tag: '"empty"', parts: [] });
    assert.deepEqual(texts(lost.result.outcome), ['ann 1']);

    assert.equal((await changeRecord(sync, sendMessageOp(message(2), 2))).stored, true);
    const healed = await readLogged('lost');
    assert.deepEqual(statusesOf(healed), [304, 304, 304]);
    assert.deepEqual(texts(healed.result.outcome), ['ann 1', 'ann 2']);
    const held = await nodeFragments(urls[1], nodes.token, 'lost');
    assert.deepEqual(healed.result.nodes[1].parts.map((part) => [part.i, part.d]), [...held]);
  });

  test('a record sealed in the worker reads back through its stand-in, and in full once the stand-in is forgotten', async () => {
    // What a write sealed in the seal worker leaves on the page (node has no worker): the
    // nodes hold the record, the page's kept copies hold the thirds of a stand-in for it.
    const sync = await writtenByThePage('stand-in', message(1));
    const written = page('lastCut.text');
    page(`globalThis.standInForTest = newStandInText();
      for (const [i, copy] of keptNodeCopies.get('stand-in').copies.entries()) {
        copy.parts = partsOfNode(cutIntoFragments(standInForTest), i);
      }`);
    const standIn = page('standInForTest');
    globalThis.rememberSealedRecord(keys.encKey, standIn, sync.stored, 7);
    assert.ok(standIn.length < 100 && cutIntoFragments(standIn).every((third) => third.startsWith('\u0000sealed ')));

    const throughStandIn = await readLogged('stand-in');
    assert.deepEqual(statusesOf(throughStandIn), [304, 304, 304]);
    assert.equal(throughStandIn.result.recordText, standIn);
    assert.equal(throughStandIn.result.outcome, sync.stored);
    const otherKeys = await randomKeys();
    await assert.rejects(globalThis.openSealedRecord(standIn, otherKeys.encKey), /no longer remembered/);

    // A node read in full answers with the record itself, whose fragments never join the
    // stand-in's thirds: the record is read whole.
    page("keptNodeCopies.get('stand-in').copies[1] = null");
    const beside = await readLogged('stand-in');
    assert.deepEqual(beside.reads.map((read) => [read.unless !== null, read.status]),
      [[true, 304], [false, 200], [false, 200], [false, 200], [true, 304], [false, 200]]);
    assert.equal(beside.result.recordText, written);
    assert.deepEqual(texts(beside.result.outcome), ['ann 1']);
    page(`for (const [i, copy] of keptNodeCopies.get('stand-in').copies.entries()) {
        copy.parts = partsOfNode(cutIntoFragments(standInForTest), i);
      }`);

    // Later records sealed in the worker push it out of what the page remembers: the kept
    // copies that stand for it are dropped and the record is read whole, as the nodes hold it.
    for (let n = 0; n < page('MAX_STAND_INS_REMEMBERED'); n++) globalThis.rememberSealedRecord(keys.encKey, page('newStandInText()'), {}, n);
    const whole = await readLogged('stand-in');
    assert.deepEqual(whole.reads.map((read) => [read.unless !== null, read.status]),
      [[true, 304], [false, 200], [true, 304], [false, 200], [true, 304], [false, 200]]);
    assert.equal(whole.result.recordText, written);
    assert.deepEqual(texts(whole.result.outcome), ['ann 1']);
    assert.deepEqual(statusesOf(await readLogged('stand-in')), [304, 304, 304]);
  });

  test('at most the named number of records is kept, the least recently read dropped first', async () => {
    const limit = page('MAX_RECORDS_KEPT_FOR_CONDITIONAL_READS');
    const ids = Array.from({ length: limit + 1 }, (_, n) => `kept-${n}`);
    const fragments = cutIntoFragments(await sealedRoom(message(1)));
    for (const id of ids) {
      await writeRecordAsAnotherClient(urls, nodes.token, id, fragments);
      assert.deepEqual(statusesOf(await readLogged(id)), [200, 200, 200], id);
    }
    assert.equal(page('keptNodeCopies.size'), limit);
    for (const id of ids.slice(1).reverse()) assert.deepEqual(statusesOf(await readLogged(id)), [304, 304, 304], id);
    const dropped = await readLogged(ids[0]);
    assert.deepEqual(dropped.reads.map((read) => [read.unless, read.status]), [[null, 200], [null, 200], [null, 200]]);
    assert.deepEqual(texts(dropped.result.outcome), ['ann 1']);
  });
});

describe('answers a conditional read never trusts', () => {
  let scripted;
  before(async () => {
    await nodes.stop(2);
    scripted = await startScriptedStorageNode(ports[2]);
  });
  after(async () => {
    await scripted?.stop();
    await nodes.start(2);
  });

  // `kept`: whether the page read the record (and so holds the scripted node's tag) first.
  // `once`: the odd answer is given to the first read only; otherwise to every read.
  const cases = [
    { name: 'a 304 to a read that named no tag', kept: false, once: true, answer: { status: 304, tag: '"x"' } },
    { name: 'a 304 naming another tag than the one held', kept: true, once: true, answer: { status: 304, tag: '"other"' } },
    { name: 'a 304 without a tag', kept: true, once: true, answer: { status: 304 } },
    { name: 'a 304 to every read', kept: true, once: false, answer: { status: 304, tag: '"x"' } },
  ];
  for (const [n, k] of cases.entries()) {
    test(k.name, async () => {
      const id = `untrusted-${n}`;
      const sealed = await sealedRoom(message(n));
      await writeRecordAsAnotherClient(urls, nodes.token, id, cutIntoFragments(sealed));
      scripted.answerReads(null);
      if (k.kept) assert.deepEqual(statusesOf(await readLogged(id)), [200, 200, 200]);
      let odd = true;
      scripted.answerReads(() => {
        const answer = odd || !k.once ? k.answer : null;
        odd = false;
        return answer;
      });
      const { result, reads: requests } = await readLogged(id);
      const toScripted = requests.filter((read) => read.node === 2);
      assert.deepEqual(toScripted.map((read) => read.status), k.once ? [304, 200] : [304, 304], 'read again in full');
      assert.equal(toScripted[1].unless, null);
      if (k.once) {
        assert.deepEqual(result.nodes[2], { answered: true, tag: scripted.tagOf(id), parts: scripted.storedFragments(id) });
      } else {
        assert.deepEqual(result.nodes[2], { answered: false, tag: null, parts: [] });
      }
      assert.equal(result.recordText, sealed);
    });
  }

  test('a tag that is weak or not plain ASCII is not kept', async () => {
    const sealed = await sealedRoom(message(1));
    await writeRecordAsAnotherClient(urls, nodes.token, 'odd-tags', cutIntoFragments(sealed));
    for (const tag of ['W/"weak"', '"caf\u00e9"', `"${'a'.repeat(200)}"`]) {
      scripted.answerReads({ body: { parts: scripted.storedFragments('odd-tags') }, tag });
      await readLogged('odd-tags');
      const next = await readLogged('odd-tags');
      assert.deepEqual(next.reads.filter((read) => read.node === 2).map((read) => [read.unless, read.status]),
        [[null, 200]], tag);
      assert.equal(next.result.nodes[2].tag, tag);
    }
    scripted.answerReads(null);
  });
});
