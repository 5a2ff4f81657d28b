// Members writing at the same moment: nothing that a member saw stored may be lost. Three clients
// (the engine under test and two in Chromium), each with its own access token, share one chat on
// three real storage nodes; they send, react and delete at once, while a node goes away and comes
// back. The page's own send, reaction and deletion functions are driven from inside each page, as
// fast as the page takes them. Afterwards every change a client saw stored is in the record, no
// deleted message is back, and every client shows the stored list.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import * as harness from './harness.mjs';
import {
  chatList, createChat, joinChat, login, poll, reportDeadDriver, waitChatOpen, waitListening, listenMark,
} from './support/hub-ui.mjs';

const HANDLES = ['Ann', 'Bee', 'Cid'];
const EMOJI = ['👍', '❤️', '😂'];

/** Waits until the page has no change pending for the record, and its last cycle has ended. */
function settled(driver, recordId) {
  return poll(() => harness.inPage(driver, (id) => {
    const sync = recordSyncs.get(id);
    return !sync || (sync.pending.length === 0 && !sync.running);
  }, recordId), { timeout: 90000, message: `every change of ${recordId} stored` });
}

/**
 * The record as the nodes hold it, read and opened inside a page that has the chat open. It
 * crosses WebDriver as JSON text: the driver would hand back objects with their keys sorted.
 */
async function storedRoom(driver) {
  const text = await harness.inPage(driver, async () => {
    const outcome = await loadFromNodes(currentChatId, currentChatKey);
    return outcome && outcome.messages ? JSON.stringify(outcome) : null;
  });
  assert.ok(text, 'the stored room reads');
  return JSON.parse(text);
}

const texts = (room) => room.messages.map((m) => m.text);

/** Waits until every client shows exactly the stored message list. */
async function viewsEqualStored(drivers, stored) {
  const expected = JSON.stringify(stored.messages);
  for (const [n, driver] of drivers.entries()) {
    let shown = '';
    await poll(async () => (shown = await driver.executeScript('return JSON.stringify(chatData.messages);')) === expected,
      { timeout: 60000, message: () => `client ${n + 1} to show the stored list:\n${shown}\n${expected}` });
  }
}

/**
 * Sends `count` messages from inside the page without waiting for any write, starting at the
 * wall-clock time `startAt`; resolves with the texts whose send reported them stored.
 */
function sendBurst(driver, prefix, count, startAt, gapMs = 0) {
  return harness.inPage(driver, async (p, n, at, gap) => {
    await new Promise((resolve) => setTimeout(resolve, Math.max(0, at - Date.now())));
    const input = document.getElementById('message-input');
    const sends = [];
    for (let i = 0; i < n; i++) {
      const text = `${p}-${i}`;
      input.value = text;
      sends.push(sendMessage().then((result) => (result && result.stored ? text : null)));
      await new Promise((resolve) => setTimeout(resolve, gap));
    }
    return (await Promise.all(sends)).filter(Boolean);
  }, prefix, count, startAt, gapMs);
}

describe('concurrent members', () => {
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
      let clients = [];
      let room;

      before(async () => {
        cluster = await harness.startNodes({ tokens: 3 });
        clients = [
          await harness.launch(engine, { pageUrl: server.url }),
          await harness.launch('chromium', { pageUrl: server.url }),
          await harness.launch('chromium', { pageUrl: server.url }),
        ];
        for (const [n, driver] of clients.entries()) await login(driver, cluster.tokens[n], `password of ${HANDLES[n]}`);
        const mark = await listenMark(clients[0]);
        room = await createChat(clients[0], 'Busy room', 'busy-pass');
        await waitChatOpen(clients[0], room, { handle: HANDLES[0] });
        await waitListening(clients[0], mark);
        for (const n of [1, 2]) {
          const joined = await listenMark(clients[n]);
          await joinChat(clients[n], room, 'busy-pass');
          await waitChatOpen(clients[n], room, { handle: HANDLES[n] });
          await waitListening(clients[n], joined);
        }
      });
      after(async () => {
        reportDeadDriver(clients[0], `${engine} client`);
        for (const driver of clients) await driver?.quit().catch(() => {});
        await cluster?.stopAll();
      });

      it('two members sending at the same moment lose nothing, 20 rounds', async () => {
        const [a, b] = clients;
        const acknowledged = [];
        for (let round = 0; round < 20; round++) {
          const at = Date.now() + 150;
          const sent = await Promise.all([sendBurst(a, `a${round}`, 1, at), sendBurst(b, `b${round}`, 1, at)]);
          acknowledged.push(...sent.flat());
        }
        await Promise.all([settled(a, room), settled(b, room)]);
        const stored = await storedRoom(a);
        const kept = new Set(texts(stored));
        assert.deepEqual(acknowledged.filter((t) => !kept.has(t)), [], 'acknowledged messages missing from the record');
        assert.equal(kept.size, 40, 'every message stored once the pending ones went out');
        await viewsEqualStored(clients, stored);
      });

      it('three members sending 30 messages each as fast as the page takes them lose nothing', async () => {
        const at = Date.now() + 300;
        const sent = await Promise.all(clients.map((d, n) => sendBurst(d, `fast${n}`, 30, at)));
        await Promise.all(clients.map((d) => settled(d, room)));
        const stored = await storedRoom(clients[0]);
        const fast = texts(stored).filter((t) => t.startsWith('fast'));
        assert.deepEqual(sent.flat().filter((t) => !fast.includes(t)), [], 'acknowledged messages missing');
        assert.equal(new Set(fast).size, 90);
        assert.equal(fast.length, 90, 'no message twice');
        // Each member's own messages keep the order they were sent in.
        for (const n of [0, 1, 2]) {
          const own = fast.filter((t) => t.startsWith(`fast${n}-`)).map((t) => Number(t.split('-')[1]));
          assert.deepEqual(own, [...own].sort((x, y) => x - y), `client ${n + 1}'s order`);
        }
        await viewsEqualStored(clients, stored);
      });

      it('mixed sends, reactions and deletions with a node going away and back keep every acknowledged change', async () => {
        const scripts = clients.map((driver, n) => harness.inPage(driver, async (me, emoji, seed) => {
          // A small deterministic random walk per client: send, react to any message, delete one's own.
          let state = seed;
          const random = (k) => { state = (state * 1103515245 + 12345) % 2147483648; return state % k; };
          const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
          // Everything a client did; after the walk every change has been stored (see settled()).
          const log = { sent: [], acknowledged: [], deleted: [], reactions: {} };
          const work = [];
          for (let step = 0; step < 40; step++) {
            const choice = random(10);
            const mine = roomMessages(chatData).filter((m) => m.handle === userHandle && m.text.startsWith('mix'));
            if (choice < 5 || roomMessages(chatData).length === 0) {
              const text = `mix-${me}-${step}`;
              document.getElementById('message-input').value = text;
              log.sent.push(text);
              work.push(sendMessage().then((r) => { if (r && r.stored) log.acknowledged.push(text); }));
            } else if (choice < 8) {
              const all = roomMessages(chatData);
              const target = all[random(all.length)];
              const e = emoji[random(emoji.length)];
              pendingActionMsgId = target.id;
              pendingActionMsgNonce = target.nonce;
              const names = (target.reactions && target.reactions[e]) || [];
              const present = !names.includes(userHandle);
              log.reactions[`${target.nonce} ${e}`] = { text: target.text, emoji: e, present };
              work.push(toggleReaction(e));
            } else if (mine.length > 0) {
              const target = mine[random(mine.length)];
              pendingActionMsgId = target.id;
              pendingActionMsgNonce = target.nonce;
              document.getElementById('modal-title').textContent = 'Delete Message?';
              // Deletions of one page run one at a time (the confirmation modal is one).
              log.deleted.push(target.text);
              await confirmDeletion();
            }
            await sleep(30 + random(60));
          }
          await Promise.all(work);
          return log;
        }, HANDLES[n], EMOJI, 7 + n * 101));

        // Node 2 goes away in the middle of it and comes back.
        await harness.sleep(800);
        await cluster.stop(1);
        await harness.sleep(1500);
        await cluster.start(1);
        const logs = await Promise.all(scripts);
        await Promise.all(clients.map((d) => settled(d, room)));

        const stored = await storedRoom(clients[0]);
        const storedTexts = texts(stored);
        const deleted = new Set(logs.flatMap((l) => l.deleted));
        assert.ok(deleted.size > 0 && logs.every((l) => l.acknowledged.length > 0), 'the walk sent and deleted');
        assert.deepEqual(storedTexts.filter((t) => deleted.has(t)), [], 'deleted messages came back');
        const missing = (list) => list.filter((t) => !deleted.has(t) && !storedTexts.includes(t));
        assert.deepEqual(missing(logs.flatMap((l) => l.acknowledged)), [], 'acknowledged messages missing');
        assert.deepEqual(missing(logs.flatMap((l) => l.sent)), [], 'messages missing once every change went out');
        // A member's last reaction on a message that is still there stands as that member chose it.
        for (const [n, log] of logs.entries()) {
          for (const { text, emoji, present } of Object.values(log.reactions)) {
            const message = stored.messages.find((m) => m.text === text);
            if (!message) continue;
            const names = (message.reactions && message.reactions[emoji]) || [];
            assert.equal(names.includes(HANDLES[n]), present, `${HANDLES[n]} ${emoji} on ${text}`);
          }
        }
        await viewsEqualStored(clients, stored);
      });

      it('two windows of one user adding chats at the same moment keep both in the keychain', async () => {
        const second = await harness.launch('chromium', { pageUrl: server.url });
        try {
          await login(second, cluster.tokens[0], `password of ${HANDLES[0]}`);
          const windows = [clients[0], second];
          const at = Date.now() + 300;
          await Promise.all(windows.map((driver, n) => harness.inPage(driver, async (name, when) => {
            document.getElementById('new-chat-subject').value = name;
            document.getElementById('new-chat-password').value = 'pw';
            await new Promise((resolve) => setTimeout(resolve, Math.max(0, when - Date.now())));
            await createNewChat();
          }, `window ${n + 1} chat`, at)));
          const keychain = await harness.inPage(second, async () => (await loadFromNodes('keychain', masterKey)).map((e) => e.name));
          assert.ok(keychain.includes('window 1 chat') && keychain.includes('window 2 chat'), JSON.stringify(keychain));
          assert.ok(keychain.includes('Busy room'), 'the chat from before is kept');
          // The window that wrote last already shows both; the other shows them at its next keychain write.
          const shown = await Promise.all(windows.map(async (d) => (await chatList(d)).map((e) => e.name)));
          assert.ok(shown.some((names) => names.includes('window 1 chat') && names.includes('window 2 chat')), JSON.stringify(shown));
        } finally {
          await second.quit().catch(() => {});
        }
      });
    });
  }
});
