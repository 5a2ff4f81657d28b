// Rooms that no restart can break. Client A runs in the engine under test, client B in
// Chromium, each unlocked with its own token, against three real storage nodes; what the nodes
// hold is read back by a tool independent of the page (native Argon2id, node's AES-GCM, see
// support/native-room.mjs). Covered: change streams that end or whose nodes restart.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import * as harness from './harness.mjs';
import { startScriptedNode } from './support/scripted-stream-node.mjs';
import { readRoomText } from './support/native-room.mjs';
import {
  alertOpen, createChat, joinChat, listenMark, login, messages, openChat, pkiDir, poll,
  reportDeadDriver, textOf, waitChatOpen, waitListening, waitMessages,
} from './support/hub-ui.mjs';

const ANN = 'Ann';
const BEE = 'Bee';

/** The drawn bubbles: text line, name line and pills. */
function bubbles(driver) {
  return driver.executeScript(`
    return [...document.querySelectorAll('#messages-wrapper .message-bubble')].map((b) => ({
      text: b.children[1]?.textContent ?? null,
      handle: b.querySelector('.message-meta')?.textContent ?? null,
      pills: [...b.querySelectorAll('.reaction-pill')].map((p) => p.textContent),
    }));`);
}

/** Sends a message through the chat form (the text set at once rather than typed key by key). */
function post(driver, text) {
  return driver.executeScript(`
    document.getElementById('message-input').value = arguments[0];
    document.querySelector('#chat-form button[type="submit"]').click();`, text);
}

/** Sends through the chat form and waits until the sender's list ends with the message. */
async function postAndShow(driver, text) {
  await post(driver, text);
  await poll(async () => (await bubbles(driver)).at(-1)?.text === text, { message: `"${text}" in the sender's list` });
}

async function waitStatus(driver, expected, message) {
  let seen;
  await poll(async () => (seen = await textOf(driver, 'sync-status')) === expected,
    { timeout: 60000, message: () => `${message ?? 'the status line'} to read "${expected}" (it reads "${seen}")` });
}

/** Until the page has no change of the record pending and no cycle running. */
function settled(driver, recordId) {
  return poll(() => harness.inPage(driver, (id) => {
    const sync = recordSyncs.get(id);
    return !sync || (sync.pending.length === 0 && !sync.running);
  }, recordId), { timeout: 90000, message: `every change of ${recordId} stored` });
}

describe('rooms', () => {
  let display;
  let server;

  before(async () => {
    display = await harness.startDisplay();
    server = await harness.startPageServer();
  });
  after(async () => {
    await server?.stop();
    await display?.stop();
  });

  for (const engine of harness.engines) {
    describe(engine, () => {
      let cluster;
      let a; // the engine under test
      let b; // a second member, in Chromium
      const token = () => cluster.tokens[0];
      const readRoom = (id, password) => readRoomText(cluster.urls, token(), id, password);

      before(async () => {
        cluster = await harness.startNodes({ tokens: 2 });
        a = await harness.launch(engine, { pageUrl: server.url });
        b = await harness.launch('chromium', { pageUrl: server.url });
        await login(a, cluster.tokens[0], 'ann rooms password');
        await login(b, cluster.tokens[1], 'bee rooms password');
      });
      after(async () => {
        reportDeadDriver(a, `${engine} client A`);
        await a?.quit().catch(() => {});
        await b?.quit().catch(() => {});
        await cluster?.cleanup();
      });

      it('reopens a change stream that ends, backs off from one that keeps ending, and stops when the chat is left', async () => {
        const id = await createChat(a, 'Streams', 'streams-pass');
        await waitChatOpen(a, id, { handle: ANN });
        await postAndShow(a, 'stream start');
        await settled(a, id);
        const other = await createChat(a, 'Elsewhere', 'elsewhere-pass');
        await cluster.stop(0);
        const scripted = await startScriptedNode({
          port: harness.nodePorts[0], certFile: path.join(pkiDir, 'node.pem'), keyFile: path.join(pkiDir, 'node-key.pem') });
        try {
          await openChat(a, id, { handle: ANN });
          const stream = await scripted.stream(id);
          // A stream that ends is opened again, and the chat is reloaded once.
          let mark = scripted.mark();
          let reads = scripted.reads(id);
          stream.end();
          await scripted.waitEvent((e) => e.seq > mark && e.kind === 'listen-open' && e.recordId === id, 'the stream again');
          await poll(async () => scripted.reads(id) > reads, { message: 'the reload after reconnecting' });
          await harness.sleep(1500);
          assert.equal(scripted.reads(id) - reads, 1, 'one reload per reconnect');
          assert.notEqual(await textOf(a, 'sync-status'), 'Reconnecting...', 'two other streams were open all along');

          // A node that answers and hangs up at once is asked again at a falling rate, not in a loop.
          scripted.hangUpStreams(id);
          mark = scripted.mark();
          reads = scripted.reads(id);
          (await scripted.stream(id)).end();
          await harness.sleep(8000);
          const opens = scripted.events.filter((e) => e.seq > mark && e.kind === 'listen-open' && e.recordId === id);
          assert.ok(opens.length >= 2 && opens.length <= 6, `reconnects in 8 s: ${opens.length}`);
          // Each wait is drawn from the upper half of a ceiling that doubles: never shorter than the one before.
          const gaps = opens.slice(1).map((e, i) => e.t - opens[i].t);
          assert.ok(gaps.every((gap, i) => i === 0 || gap >= gaps[i - 1] - 250), `waits grow: ${gaps}`);
          await poll(async () => scripted.reads(id) - reads >= opens.length, { message: 'a reload per reconnect' });

          // Leaving the chat ends the retries.
          await openChat(a, other, { handle: ANN });
          mark = scripted.mark();
          await harness.sleep(6000);
          assert.deepEqual(scripted.events.filter((e) => e.seq > mark && e.recordId === id).map((e) => e.kind), [],
            'nothing asked of the node for the chat that was left');
        } finally {
          await scripted.stop();
          await cluster.start(0);
        }
      });

      it('hears changes again after every node restarts, and loses nothing written meanwhile', async () => {
        const markA = await listenMark(a);
        const id = await createChat(a, 'Restarts', 'restart-pass');
        await waitChatOpen(a, id, { handle: ANN });
        await waitListening(a, markA);
        const markB = await listenMark(b);
        await joinChat(b, id, 'restart-pass');
        await waitChatOpen(b, id, { handle: BEE });
        await waitListening(b, markB);
        await postAndShow(a, 'before the restart');
        await waitMessages(b, ['before the restart'], 'B\'s list');
        await waitStatus(a, 'Synced');

        await cluster.stopAll();
        await waitStatus(a, 'Reconnecting...', 'A\'s status line with every stream down');
        // A change made now cannot be stored: that news is not hidden by the reconnecting.
        await harness.inPage(b, async () => {
          document.getElementById('message-input').value = 'B while the nodes are down';
          sendMessage();
        });
        await harness.inPage(a, async () => {
          document.getElementById('message-input').value = 'A while the nodes are down';
          sendMessage();
        });
        await waitStatus(a, 'Save Failed', 'A\'s status line with its change unsaved');

        for (const i of [0, 1, 2]) await cluster.start(i);
        // Another member writes right away, before A's streams are back.
        await postAndShow(b, 'B after the restart');
        const expected = ['before the restart', 'B while the nodes are down', 'A while the nodes are down', 'B after the restart'];
        const sameSet = (list) => list.length === expected.length && expected.every((t) => list.includes(t));
        await poll(async () => sameSet(await messages(a).then((l) => l.map((m) => m.text))),
          { timeout: 90000, message: 'A to show every message without any action' });
        await Promise.all([settled(a, id), settled(b, id)]);
        const stored = JSON.parse(await readRoom(id, 'restart-pass')).messages.map((m) => m.text);
        assert.ok(sameSet(stored), `every message stored once: ${JSON.stringify(stored)}`);
        await waitMessages(a, stored, 'A\'s list');
        await waitMessages(b, stored, 'B\'s list');
        await waitStatus(a, 'Synced');
        assert.equal(await alertOpen(a), false);
      });
    });
  }
});
