// Chat rooms as people use them: two clients in one chat (A in the engine under test, B in
// Chromium), each unlocked once with its own access token, opening chats, writing, reacting
// and deleting, and seeing each other's changes arrive over the change streams. Runs against
// three real storage nodes; the change-stream cases put a scripted node in place of node 1 so
// that the test decides what the stream carries and when reads are answered.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { By } from 'selenium-webdriver';
import * as harness from './harness.mjs';
import { startScriptedNode } from './support/scripted-stream-node.mjs';
import {
  acceptAlert, alertOpen, reportDeadDriver, chatList, click, clickChat, createChat, isShown, joinChat, listenMark, login,
  mainView, messageTexts, messages, nodeRead, nodesHoldNothing, openChat, openOptions, pkiDir, poll, react,
  sendMessage, sidebar, submitJoin, textOf, waitChatOpen, waitChunkDone, waitListening, waitMainView,
  waitMessages, waitPills, waitShown,
} from './support/hub-ui.mjs';

const engines = harness.engines
  ?? (process.env.CORVANE_E2E_ENGINES ?? 'chromium,shell').split(',').map((e) => e.trim()).filter(Boolean);

const ANN = 'Ann';
const BEE = '<b>Bee</b> & "co"';
const THUMBS = '👍';
const HEART = '\u2764\uFE0F';
const FRESH_COUNTDOWN = /^(30:00|29:5\d)$/;

/** Seals a room document with the page's own derivation and write, as another member would. */
function writeRoom(driver, id, password, doc) {
  return harness.inPage(driver, async (chatId, chatPassword, room) => {
    const keys = await deriveKeysArgon2(chatPassword, new TextEncoder().encode(chatId));
    await saveToNodes(chatId, room, keys.encKey);
  }, id, password, doc);
}

/** Waits until every node holds fragments of the record (a write has settled everywhere). */
async function waitStored(urls, token, id) {
  await poll(async () => {
    const answers = await Promise.all(urls.map((u) => nodeRead(u, token, id)));
    return answers.every((a) => Array.isArray(a.body?.parts) && a.body.parts.length === 2);
  }, { message: `record ${id} on every node` });
}

/** Watches the countdown inside the page for a while and returns what it showed, tick by tick. */
function watchCountdown(driver, milliseconds) {
  return harness.inPage(driver, async (ms) => {
    const el = document.getElementById('expiry-timer');
    const seen = [];
    const observer = new MutationObserver(() => seen.push({ text: el.textContent, classes: el.className }));
    observer.observe(el, { childList: true, characterData: true, subtree: true, attributes: true });
    await new Promise((r) => setTimeout(r, ms));
    observer.disconnect();
    return seen;
  }, milliseconds);
}

/**
 * Stores the open room with one more message and a lastActive chosen so that, at a tick about
 * `leadMs` ahead, the countdown has `leftMs` to go, half a second into that second. The tick
 * times are measured first, so the aim is at a real tick. The page takes the document when its
 * change stream announces the write. Returns every tick shown after that, each with the time
 * left at that moment by the page's own clock (`left`), and `late` when the page took the
 * document only after the aimed tick.
 */
function retimeRoom(driver, leftMs, leadMs) {
  return harness.inPage(driver, async (aimLeft, lead) => {
    const LIMIT = 30 * 60 * 1000;
    const el = document.getElementById('expiry-timer');
    const seen = [];
    const observer = new MutationObserver(() => seen.push({ t: Date.now(), text: el.textContent, classes: el.className }));
    observer.observe(el, { childList: true, characterData: true, subtree: true, attributes: true });
    const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
    while (seen.length < 4) await sleep(5);
    const period = (seen[3].t - seen[0].t) / 3;
    const target = seen[3].t + Math.ceil(lead / period) * period;
    const lastActive = Math.round(target + aimLeft - LIMIT);
    const fields = { id: Date.now(), nonce: crypto.randomUUID(), handle: userHandle, text: `clock ${aimLeft}`,
      timestamp: new Date().toISOString(), reactions: {} };
    const signature = await signMessage(fields, currentSignKey);
    const room = { messages: [...(chatData.messages ?? []), { ...fields, signature }], lastActive };
    await saveToNodes(currentChatId, room, currentChatKey);
    const taken = () => chatData.lastActive === lastActive;
    while (!taken() && Date.now() < target + 5000) await sleep(10);
    if (!taken() || Date.now() > target - period / 2) {
      observer.disconnect();
      return { late: true, ticks: [] };
    }
    const takenAt = Date.now();
    await sleep(target + 2 * period + 300 - Date.now());
    observer.disconnect();
    return {
      late: false,
      ticks: seen.filter((s) => s.t > takenAt)
        .map(({ t, text, classes }) => ({ left: lastActive + LIMIT - t, text, classes })),
    };
  }, leftMs, leadMs);
}

const classSet = (classes) => classes.split(/\s+/).filter(Boolean).sort().join(' ');

describe('chat rooms', () => {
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

  for (const engine of engines) {
    describe(engine, () => {
      let cluster;
      let a; // the engine under test
      let b; // a second member, in Chromium
      const passA = 'ann master password';
      const passB = 'bee master password';
      const tokenA = () => cluster.tokens[0];
      const tokenB = () => cluster.tokens[1];

      before(async () => {
        cluster = await harness.startNodes({ tokens: 2 });
        a = await harness.launch(engine, { pageUrl: server.url });
        b = await harness.launch('chromium', { pageUrl: server.url });
        await login(a, tokenA(), passA);
        await login(b, tokenB(), passB);
      });
      after(async () => {
        reportDeadDriver(a, `${engine} client A`);
        await a?.quit().catch(() => {});
        await b?.quit().catch(() => {});
        await cluster?.stopAll();
      });

      it('opens a chat that has no record as an empty room and writes nothing', async () => {
        const id = await createChat(a, 'Empty room', 'empty-pass');
        await waitChatOpen(a, id, { handle: ANN });
        assert.deepEqual(await messages(a), []);
        assert.match(await textOf(a, 'expiry-timer'), FRESH_COUNTDOWN);
        assert.equal(classSet(await a.executeScript("return document.getElementById('expiry-timer').className;")),
          'expiry-timer');
        assert.equal(await textOf(a, 'chat-title-display'), 'Empty room');
        assert.ok(await nodesHoldNothing(cluster.urls, tokenA(), id), 'no record was written');

        // A room without lastActive and without messages counts from now: 30:00 on every tick.
        await writeRoom(a, 'no-clock-room-1', 'no-clock', { messages: [] });
        await joinChat(a, 'no-clock-room-1', 'no-clock');
        await waitChatOpen(a, 'no-clock-room-1', { handle: ANN });
        const ticks = await watchCountdown(a, 2500);
        assert.ok(ticks.length >= 2, `the countdown ticked (${JSON.stringify(ticks)})`);
        for (const t of ticks) assert.equal(t.text, '30:00');
      });

      it('refuses a chat with the wrong password and retries it only after another chat', async () => {
        const guarded = await createChat(a, 'Guarded', 'right-pass');
        await waitChatOpen(a, guarded, { handle: ANN });
        await sendMessage(a, 'guarded words');
        await waitStored(cluster.urls, tokenA(), guarded);

        const home = await createChat(b, 'Bee home', 'home-pass');
        await waitChatOpen(b, home, { handle: BEE });

        await submitJoin(b, guarded, 'wrong-pass');
        await acceptAlert(b, 'Cannot decrypt this chat. Password may be wrong or data corrupted.');
        await waitMainView(b, null);
        assert.ok((await chatList(b)).some((c) => c.id === guarded), 'the chat stays in the keychain');

        // Clicking the failed chat again does nothing: the sidebar is not even redrawn.
        const items = (await sidebar(b)).length;
        await b.executeScript("document.querySelectorAll('#chat-list-container .chat-list-item').forEach((e) => { e.dataset.probe = 'kept'; });");
        await clickChat(b, guarded);
        assert.equal(await b.executeScript("return document.querySelectorAll('#chat-list-container [data-probe=kept]').length;"),
          items, 'the sidebar was not redrawn');
        assert.equal(await alertOpen(b), false);
        assert.deepEqual(await mainView(b), []);

        // After another chat, the failed one is tried again.
        await openChat(b, home, { handle: BEE });
        await clickChat(b, guarded);
        await acceptAlert(b, 'Cannot decrypt this chat. Password may be wrong or data corrupted.');
        await waitMainView(b, null);
        await openChat(b, home, { handle: BEE });
      });

      it('reports unreachable nodes when opening and starts no room', async () => {
        const list = await chatList(a);
        const guarded = list.find((c) => c.name === 'Guarded').id;
        const empty = list.find((c) => c.name === 'Empty room').id;
        await openChat(a, guarded, { handle: ANN });
        await waitMessages(a, ['guarded words']);

        for (const i of [0, 1, 2]) await cluster.stop(i);
        try {
          await clickChat(a, empty);
          await acceptAlert(a, 'Error loading chat.');
          await waitMainView(a, null);
          await clickChat(a, guarded);
          await acceptAlert(a, 'Error loading chat.');
          await waitMainView(a, null);
          assert.equal(await isShown(a, 'chat-app'), false, 'no room is shown in place of the stored one');
        } finally {
          for (const i of [0, 1, 2]) await cluster.start(i);
        }
        await openChat(a, empty, { handle: ANN });
        await openChat(a, guarded, { handle: ANN });
        await waitMessages(a, ['guarded words'], 'the stored chat, untouched');
      });

      it('counts down from lastActive', async () => {
        const mark = await listenMark(a);
        const room = await createChat(a, 'Clock room', 'clock-pass');
        await waitChatOpen(a, room, { handle: ANN });
        await waitListening(a, mark);

        // Each case names the seconds it must show: the range of time left in which a tick shows
        // that text, and the classes it must have then. A tick that falls within 50 ms of a second's
        // edge is not judged (the page read its clock a moment before the observer did); when no
        // tick fell inside a range (a late tick, a slow write), the case is set up again.
        const cases = [
          { name: 'five minutes left', left: 300500, shows: [
            { text: '05:00', from: 300000, to: 301000, classes: 'expiry-timer' },
            { text: '04:59', from: 299000, to: 300000, classes: 'critical expiry-timer' }] },
          { name: 'lastActive fifteen minutes ahead', left: 2700500, shows: [
            { text: '45:00', from: 2700000, to: 2701000, classes: 'expiry-timer' },
            { text: '44:59', from: 2699000, to: 2700000, classes: 'expiry-timer' }] },
          { name: 'the end', left: 500, shows: [
            { text: '00:00', from: 0, to: 1000, classes: 'critical expiry-timer' },
            { text: 'EXPIRED', from: -1000, to: 0, classes: 'critical expiry-timer' }] },
        ];
        const EDGE = 50;
        for (const c of cases) {
          let judged = null;
          for (const lead of [4000, 6000, 8000, 12000, 16000]) {
            const result = await retimeRoom(a, c.left, lead);
            if (result.late) continue;
            const picks = c.shows.map((want) => ({
              want, tick: result.ticks.find((t) => t.left > want.from + EDGE && t.left < want.to - EDGE) }));
            if (picks.every((p) => p.tick)) {
              judged = picks;
              break;
            }
          }
          assert.ok(judged, `${c.name}: ticks fell in every judged second within five tries`);
          for (const { want, tick } of judged) {
            assert.equal(tick.text, want.text, `${c.name}: ${tick.left} ms left`);
            assert.equal(classSet(tick.classes), want.classes, `${c.name}: classes at ${want.text}`);
          }
        }
        assert.equal(await a.executeScript("return document.getElementById('expiry-timer').className;"),
          'expiry-timer critical', 'EXPIRED has exactly these classes');

        // A room last active long ago opens as EXPIRED; a new message starts the count again.
        const stale = 'stale-room-0001';
        await writeRoom(a, stale, 'stale-pass', {
          messages: [{ id: 1700000000000, nonce: '6f1c2a9e-3b7d-4c1e-9a55-0d2f4b8e7c11', handle: 'Someone',
            text: 'long ago', timestamp: '2023-11-14T22:13:20.000Z', reactions: {}, signature: '0'.repeat(64) }],
          lastActive: Date.now() - 40 * 60 * 1000,
        });
        await joinChat(a, stale, 'stale-pass');
        await waitChatOpen(a, stale, { handle: ANN });
        await waitMessages(a, ['long ago']);
        assert.equal(await textOf(a, 'expiry-timer'), 'EXPIRED');
        await sendMessage(a, 'wake up');
        await poll(async () => FRESH_COUNTDOWN.test(await textOf(a, 'expiry-timer')), { message: 'the count to restart' });
        assert.equal(classSet(await a.executeScript("return document.getElementById('expiry-timer').className;")),
          'expiry-timer');
      });

      it('follows the change streams chunk by chunk and keeps the open chat its own', async () => {
        const one = await createChat(a, 'Stream one', 'one-pass');
        await waitChatOpen(a, one, { handle: ANN });
        await sendMessage(a, 's1 first');
        await waitStored(cluster.urls, tokenA(), one);
        const two = await createChat(a, 'Stream two', 'two-pass');
        await waitChatOpen(a, two, { handle: ANN });
        await sendMessage(a, 's2 first');
        await waitStored(cluster.urls, tokenA(), two);

        await cluster.stop(0);
        const scripted = await startScriptedNode({
          port: Number(new URL(harness.settings.nodes[0]).port),
          certFile: path.join(pkiDir, 'node.pem'),
          keyFile: path.join(pkiDir, 'node-key.pem'),
        });
        try {
          await openChat(a, one, { handle: ANN });
          await waitMessages(a, ['s1 first']);
          const stream = await scripted.stream(one);
          await a.executeScript("document.querySelector('#messages-wrapper .message-bubble').dataset.probe = 'kept';");

          // Each chunk is looked at by itself; a chunk causes at most one reload, and none when
          // it announces only the version the page already holds from this node.
          const held = scripted.tagOf(one);
          const cases = [
            { name: 'one announcement', chunks: ['data: UPDATE\n\n'], reloads: 1 },
            { name: 'two announcements in one chunk', chunks: ['data: UPDATE\n\ndata: UPDATE\n\n'], reloads: 1 },
            { name: 'a comment and another event', chunks: [': keep-alive\n\nevent: ping\ndata: hello\n\n'], reloads: 0 },
            { name: 'an announcement split across two chunks', chunks: ['data: UP', 'DATE\n\n'], reloads: 0 },
            { name: 'an announcement of the version held', chunks: [`id: ${held}\ndata: UPDATE\n\n`], reloads: 0 },
            { name: 'an announcement of another version', chunks: ['id: "another"\ndata: UPDATE\n\n'], reloads: 1 },
            { name: 'one of the version held, one of none', chunks: [`data: UPDATE\n\nid: ${held}\ndata: UPDATE\n\n`], reloads: 1 },
          ];
          let n = 0;
          for (const c of cases) {
            const before = scripted.reads(one);
            for (const [k, chunk] of c.chunks.entries()) {
              n += 1;
              const marker = `: probe-${n}\n`;
              // The marker goes where it cannot break an announcement that spans chunks.
              await stream.write(k === 0 ? `${marker}${chunk}` : `${chunk}\n${marker}`);
              await waitChunkDone(a, `probe-${n}\n`);
            }
            assert.equal(scripted.reads(one) - before, c.reloads, `${c.name}: reloads`);
          }
          assert.equal(await a.executeScript("return document.querySelectorAll('#messages-wrapper [data-probe=kept]').length;"),
            1, 'reloads that found the same messages did not redraw');

          // Opening another chat aborts the three streams before it starts new ones; the chat left
          // goes on being followed in the background by three streams of its own.
          await a.executeScript('window.__oldControllers = activeControllers.slice();');
          const switchMark = scripted.mark();
          await clickChat(a, two);
          await waitChatOpen(a, two, { handle: ANN });
          await scripted.stream(two, { after: switchMark });
          const after = scripted.events.filter((e) => e.seq >= switchMark && e.kind.startsWith('listen'));
          const closed = after.findIndex((e) => e.kind === 'listen-close' && e.recordId === one);
          const opened = after.findIndex((e) => e.kind === 'listen-open' && e.recordId === two);
          assert.ok(closed !== -1 && closed < opened, `old stream closed first: ${JSON.stringify(after)}`);
          const background = await a.executeScript(`const set = backgroundStreams.get(arguments[0]);
            return set ? set.controllers.map((c) => !c.signal.aborted && !window.__oldControllers.includes(c)) : null;`, one);
          assert.deepEqual(background, [true, true, true], 'the old chat in the background, on streams of its own');
          // The mark is the number the next event gets; stream() looks at events after `after`.
          await scripted.stream(one, { after: switchMark - 1 });
          assert.deepEqual(await a.executeScript(`return {
            oldAborted: window.__oldControllers.map((c) => c.signal.aborted),
            current: activeControllers.length,
            currentAborted: activeControllers.some((c) => c.signal.aborted),
            shared: activeControllers.some((c) => window.__oldControllers.includes(c)) };`),
          { oldAborted: [true, true, true], current: 3, currentAborted: false, shared: false });

          // Clicking the open chat does not restart its streams.
          await a.executeScript('window.__openControllers = activeControllers.slice();');
          const sameMark = scripted.mark();
          await clickChat(a, two);
          assert.equal(await a.executeScript(
            'return activeControllers.length === 3 && activeControllers.every((c, i) => c === window.__openControllers[i] && !c.signal.aborted);'),
          true, 'the same three streams run on');
          // Only A's chats count: B's stream to this node keeps coming back while it is scripted.
          assert.ok(!scripted.events.some((e) => e.seq >= sameMark && e.kind.startsWith('listen') && [one, two].includes(e.recordId)),
            'no stream opened or closed');

          // A reload of the previous chat that finishes after the switch is not taken.
          const late = scripted.holdNextRead(two);
          const streamTwo = await scripted.stream(two);
          await streamTwo.write(': probe-late\ndata: UPDATE\n\n');
          await late.arrived;
          await clickChat(a, one);
          await waitChatOpen(a, one, { handle: ANN });
          await waitMessages(a, ['s1 first']);
          late.release();
          await late.answered;
          const afterLate = await harness.inPage(a, async () => {
            await new Promise((r) => setTimeout(r, 1000));
            return { id: currentChatId, texts: chatData.messages.map((m) => m.text) };
          });
          assert.deepEqual(afterLate, { id: one, texts: ['s1 first'] }, 'the late reload was dropped');
          await waitMessages(a, ['s1 first']);
          assert.equal(await textOf(a, 'chat-title-display'), 'Stream one');

          // A second opening overtakes a first one that is still waiting for its read.
          const slow = scripted.holdNextRead(two);
          const overtakeMark = scripted.mark();
          // Everything the header and the message list show from now on is noted.
          await a.executeScript(`
            const seen = window.__overtakeSeen = new Set();
            const title = document.getElementById('chat-title-display');
            const list = document.getElementById('messages-wrapper');
            window.__overtakeWatch = new MutationObserver(() => {
              seen.add(title.textContent);
              for (const b of list.querySelectorAll('.message-bubble')) seen.add(b.children[1]?.textContent);
            });
            for (const e of [title, list]) window.__overtakeWatch.observe(e, { childList: true, subtree: true, characterData: true });`);
          await clickChat(a, two);
          await slow.arrived;
          await clickChat(a, one);
          slow.release();
          await waitChatOpen(a, one, { handle: ANN });
          await waitMessages(a, ['s1 first']);
          await scripted.stream(one, { after: overtakeMark });
          const settled = await harness.inPage(a, async (chatId) => {
            await new Promise((r) => setTimeout(r, 1000));
            const reread = await loadFromNodes(chatId, currentChatKey);
            return {
              id: currentChatId,
              title: document.getElementById('chat-title-display').textContent,
              texts: chatData.messages.map((m) => m.text),
              streams: activeControllers.length,
              aborted: activeControllers.filter((c) => c.signal.aborted).length,
              keyOpensChat: Array.isArray(reread?.messages) && reread.messages[0].text === 's1 first',
            };
          }, one);
          assert.deepEqual(settled,
            { id: one, title: 'Stream one', texts: ['s1 first'], streams: 3, aborted: 0, keyOpensChat: true });
          const shownMeanwhile = await a.executeScript('window.__overtakeWatch.disconnect(); return [...window.__overtakeSeen];');
          assert.ok(!shownMeanwhile.includes('Stream two') && !shownMeanwhile.includes('s2 first'),
            `the overtaken opening showed nothing (shown: ${JSON.stringify(shownMeanwhile)})`);
          assert.deepEqual((await sidebar(a)).filter((s) => s.active).map((s) => s.name), ['Stream one']);
          assert.ok(!scripted.events.some((e) => e.seq >= overtakeMark && e.kind === 'listen-open' && e.recordId === two),
            'the overtaken opening started no streams');
          await waitMessages(a, ['s1 first']);
        } finally {
          await scripted.stop();
          await cluster.start(0);
        }
      });

      it('does not let a reload that finishes late bring back older messages', async () => {
        // Reloads overlap (each node announces each change). One that read the chat before a
        // newer version was stored, and finishes after a reload that brought the newer version,
        // would put the older message list back on screen, and the next write would store it
        // over the newer one. All three nodes are scripted here, so that the test decides when
        // each read is answered; what they answer is what they held when the read came in.
        for (const i of [0, 1, 2]) await cluster.stop(i);
        const nodes = [];
        try {
          for (const origin of harness.settings.nodes) {
            nodes.push(await startScriptedNode({
              port: Number(new URL(origin).port),
              certFile: path.join(pkiDir, 'node.pem'),
              keyFile: path.join(pkiDir, 'node-key.pem'),
            }));
          }
          const room = await createChat(a, 'Ordering', 'order-pass');
          await waitChatOpen(a, room, { handle: ANN });
          await sendMessage(a, 'older');
          await poll(() => nodes.every((n) => n.events.some((e) => e.kind === 'write' && e.recordId === room)),
            { message: 'the first version on every node' });
          const streams = await Promise.all(nodes.map((n) => n.stream(room)));

          const holds = nodes.map((n) => n.holdNextRead(room));
          await streams[0].write(': probe-older\ndata: UPDATE\n\n');
          await Promise.all(holds.map((h) => h.arrived));

          // Another member stores a newer version; node 2 announces it and that reload shows it.
          await harness.inPage(a, async () => {
            const newer = JSON.parse(JSON.stringify(chatData));
            const fields = { id: Date.now(), nonce: crypto.randomUUID(), handle: 'Other', text: 'newer',
              timestamp: new Date().toISOString(), reactions: {} };
            newer.messages.push({ ...fields, signature: await signMessage(fields, currentSignKey) });
            newer.lastActive = Date.now();
            await saveToNodes(currentChatId, newer, currentChatKey);
          });
          await streams[1].write(': probe-newer\ndata: UPDATE\n\n');
          await waitChunkDone(a, 'probe-newer');
          await waitMessages(a, ['older', 'newer']);

          // The reload that read the older version finishes now.
          for (const h of holds) h.release();
          await waitChunkDone(a, 'probe-older');
          await waitMessages(a, ['older', 'newer'], 'the list after the late reload');
          assert.deepEqual(await a.executeScript('return chatData.messages.map((m) => m.text);'), ['older', 'newer']);
        } finally {
          for (const n of nodes) await n.stop();
          for (const i of [0, 1, 2]) await cluster.start(i);
        }
      });

      it('carries messages, reactions and deletions between two members live', async () => {
        const roomName = '<u>Room</u> "M" & co';
        const markA = await listenMark(a);
        const room = await createChat(a, roomName, 'room-pass');
        await waitChatOpen(a, room, { handle: ANN });
        assert.equal(await textOf(a, 'chat-title-display'), roomName, 'markup in a chat name shows as text');
        await waitListening(a, markA);

        const markB = await listenMark(b);
        await joinChat(b, `https://${harness.settings.inviteHost}/app?join=${room}`, 'room-pass');
        await waitChatOpen(b, room, { handle: BEE });
        await waitListening(b, markB);

        // A writes; B sees it without doing anything.
        const hello = 'Hello <i>there</i> & welcome, see https://example.com/path?a=1&b=2.';
        await sendMessage(a, hello);
        await waitMessages(b, [hello], 'B\'s list');
        const [atB] = await messages(b);
        assert.deepEqual(atB.classes, ['message-bubble', 'received']);
        assert.equal(atB.handle, ANN);
        assert.deepEqual(atB.elements, ['a'], 'the only element in the text is the link');
        assert.deepEqual(atB.links, [{ href: 'https://example.com/path?a=1&b=2.', target: '_blank',
          text: 'https://example.com/path?a=1&b=2.' }], 'the full stop belongs to the link');
        assert.deepEqual((await messages(a))[0].classes, ['message-bubble', 'sent']);

        await sendMessage(b, 'Reply from Bee');
        await waitMessages(a, [hello, 'Reply from Bee'], 'A\'s list');
        const reply = (await messages(a))[1];
        assert.equal(reply.handle, BEE, 'markup in a display name shows as text');
        assert.deepEqual(reply.classes, ['message-bubble', 'received']);
        assert.equal(await a.executeScript("return document.querySelectorAll('#messages-wrapper .message-meta *').length;"), 0);

        // Reactions toggle per member and show counts at both.
        await openOptions(b, hello);
        assert.equal(await isShown(b, 'msg-opt-delete'), false, 'no delete button on another member\'s message');
        await b.findElement(By.css(`#message-options-modal .emoji-opt[data-emoji="${THUMBS}"]`)).click();
        await waitShown(b, 'message-options-modal', false);
        await waitPills(b, hello, [`${THUMBS} 1`]);
        await waitPills(a, hello, [`${THUMBS} 1`]);

        await openOptions(a, hello);
        assert.equal(await isShown(a, 'msg-opt-delete'), true, 'a delete button on one\'s own message');
        await a.findElement(By.css(`#message-options-modal .emoji-opt[data-emoji="${THUMBS}"]`)).click();
        await waitShown(a, 'message-options-modal', false);
        for (const [who, emoji, pills] of [
          [null, null, [`${THUMBS} 2`]],
          [a, HEART, [`${THUMBS} 2`, `${HEART} 1`]],
          [a, THUMBS, [`${THUMBS} 1`, `${HEART} 1`]],
          [b, THUMBS, [`${HEART} 1`]],
        ]) {
          if (who) await react(who, hello, emoji);
          await waitPills(a, hello, pills);
          await waitPills(b, hello, pills);
        }
        const reactionsOf = (d) => d.executeScript('return JSON.stringify(chatData.messages[0].reactions);');
        const emptied = JSON.stringify({ [THUMBS]: [], [HEART]: [ANN] });
        assert.equal(await reactionsOf(a), emptied, 'an emptied list keeps its key');
        assert.equal(await reactionsOf(b), emptied);

        // The options bar closes on its backdrop.
        await openOptions(a, 'Reply from Bee');
        assert.equal(await isShown(a, 'msg-opt-delete'), false);
        const backdrop = await a.findElement(By.id('message-options-modal'));
        const rect = await backdrop.getRect();
        await a.actions().move({ origin: backdrop, x: Math.round(-rect.width / 2) + 8, y: Math.round(-rect.height / 2) + 8 })
          .click().perform();
        await waitShown(a, 'message-options-modal', false);

        // One's own message: cancel changes nothing, confirm removes it at both.
        await sendMessage(b, 'Soon gone');
        await waitMessages(a, [hello, 'Reply from Bee', 'Soon gone'], 'A\'s list');
        const lastActive = await b.executeScript('return chatData.lastActive;');
        for (const confirm of [false, true]) {
          await openOptions(b, 'Soon gone');
          await click(b, 'msg-opt-delete');
          await waitShown(b, 'message-options-modal', false);
          await waitShown(b, 'delete-modal');
          assert.equal(await textOf(b, 'modal-title'), 'Delete Message?');
          assert.equal(await textOf(b, 'modal-text'), 'Cannot be undone.');
          await click(b, confirm ? 'confirm-delete-btn' : 'delete-modal-cancel-btn');
          await waitShown(b, 'delete-modal', false);
          const expected = confirm ? [hello, 'Reply from Bee'] : [hello, 'Reply from Bee', 'Soon gone'];
          await waitMessages(b, expected, 'B\'s list');
          await waitMessages(a, expected, 'A\'s list');
        }
        assert.equal(await b.executeScript('return chatData.lastActive;'), lastActive, 'lastActive unchanged');
      });

      it('goes back to a chat without deriving its keys again or reading what it wrote itself whole', async () => {
        const list = await chatList(a);
        const room = list.find((c) => c.name === '<u>Room</u> "M" & co').id;
        const elsewhere = list.find((c) => c.name === 'Empty room').id;
        const before = await messageTexts(a);
        const waitSynced = (driver) => poll(async () => driver.executeScript(
          'const s = openChatSync(); return !!s && s.pending.length === 0 && !s.running;'), { message: 'the change stored' });
        await sendMessage(a, 'Sent before leaving');
        await waitSynced(a);
        await openChat(a, elsewhere, { handle: ANN });
        const watchOpening = () => a.executeScript(`
          const seen = window.__opening = { derivations: 0, bodiesRead: 0 };
          const derive = deriveKeysArgon2;
          window.deriveKeysArgon2 = function counted(...args) { seen.derivations += 1; return derive.apply(this, args); };
          const request = requestNodeFragments;
          window.requestNodeFragments = async function counted(...args) {
            const answer = await request.apply(this, args);
            if (answer.succeeded) seen.bodiesRead += 1;
            return answer;
          };
          seen.restore = () => { window.deriveKeysArgon2 = derive; window.requestNodeFragments = request; };`);
        const openingSeen = () => a.executeScript('const s = window.__opening; s.restore(); return { derivations: s.derivations, bodiesRead: s.bodiesRead };');

        await watchOpening();
        await openChat(a, room, { handle: ANN });
        await waitMessages(a, [...before, 'Sent before leaving']);
        assert.deepEqual(await openingSeen(), { derivations: 0, bodiesRead: 0 },
          'the chat opened on the keys derived before and on the nodes\' answers that they still hold what it wrote');

        // What another member wrote meanwhile (heard by the background listener or read at the
        // opening) opens with the same keys.
        await openChat(a, elsewhere, { handle: ANN });
        await sendMessage(b, 'Written while Ann was away');
        await waitSynced(b);
        await watchOpening();
        await openChat(a, room, { handle: ANN });
        await waitMessages(a, [...before, 'Sent before leaving', 'Written while Ann was away']);
        assert.equal((await openingSeen()).derivations, 0);
      });

      it('deletes a chat for everyone: the other member\'s list empties and its next opening drops it', async () => {
        const room = (await chatList(a)).find((c) => c.name === '<u>Room</u> "M" & co').id;
        const home = (await chatList(b)).find((c) => c.name === 'Bee home').id;
        await waitMessages(b, await messageTexts(a), 'both members on the same messages');

        await click(a, 'burger-btn');
        await click(a, 'delete-chat-btn');
        await waitShown(a, 'delete-modal');
        assert.equal(await textOf(a, 'modal-title'), 'Delete Entire Chat?');
        assert.equal(await textOf(a, 'modal-text'), 'This permanently removes it for EVERYONE.');
        await click(a, 'confirm-delete-btn');
        await waitMainView(a, 'login-modal');

        await waitMessages(b, [], 'B\'s list after the deletion');
        assert.equal(await alertOpen(b), false, 'no notice while the chat is open');

        await openChat(b, home, { handle: BEE });
        await clickChat(b, room);
        await acceptAlert(b, 'This chat has been deleted.');
        await waitMainView(b, 'login-modal');
        await login(b, tokenB(), passB);
        assert.ok(!(await chatList(b)).some((c) => c.id === room), 'B dropped the chat');
        assert.ok((await chatList(b)).some((c) => c.id === home));

        await login(a, tokenA(), passA);
        assert.ok(!(await chatList(a)).some((c) => c.id === room), 'A dropped the chat');
        assert.equal(await a.executeScript("return sessionStorage.getItem('corvane_handle');"), ANN);
      });
    });
  }
});
