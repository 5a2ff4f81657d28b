// Rooms that no member, no size and no restart can break. Client A runs in the engine under
// test, client B in Chromium, each unlocked with its own token, against three real storage
// nodes. Rooms that another client wrote are made by a tool independent of the page (native
// Argon2id, node's AES-GCM, see support/native-room.mjs), which also reads back what the nodes
// hold. Covered: messages whose fields are hostile, long messages, bidirectional text, large
// rooms drawn in part and bit by bit, and change streams that end or whose nodes restart.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { By } from 'selenium-webdriver';
import * as harness from './harness.mjs';
import { startScriptedNode } from './support/scripted-stream-node.mjs';
import { plainMessage, readRoomText, writeRoomText } from './support/native-room.mjs';
import {
  alertOpen, createChat, joinChat, listenMark, login, messages, openChat, pkiDir, poll,
  reportDeadDriver, textOf, waitChatOpen, waitListening, waitMessages, waitPills,
} from './support/hub-ui.mjs';

const ANN = 'Ann';
const BEE = 'Bee';
const THUMBS = '\u{1F44D}';
const UNREADABLE = 'Unreadable message';
const DRAWN_CHARS = 4000;
const MORE_CHARS = 20000;
const SEND_LIMIT = 10000;
const HANDLE_CHARS = 100;
const DRAWN_AT_FIRST = 200;
const EARLIER_PAGE = 200;
const TOO_LONG = `Message too long: at most ${SEND_LIMIT} characters can be sent.`;

let roomCount = 0;
/** A fresh chat id (at least 8 bytes: it is the Argon2 salt). */
const newRoomId = (label) => `${label}-${process.pid}-${++roomCount}-${Date.now().toString(36)}`;

const nested = (depth, inner = '0') => '['.repeat(depth) + inner + ']'.repeat(depth);
const json = (value) => JSON.stringify(value);

/** A message as compact JSON text, with `fields` replacing or adding fields as raw JSON texts. */
function messageText(n, text, fields = {}) {
  const base = plainMessage(n, text);
  const entries = Object.entries(base).map(([key, value]) => [key, json(value)]);
  for (const [key, raw] of Object.entries(fields)) {
    const at = entries.findIndex(([k]) => k === key);
    if (raw === undefined) entries.splice(at, 1);
    else if (at === -1) entries.push([key, raw]);
    else entries[at][1] = raw;
  }
  return `{${entries.map(([key, raw]) => `${json(key)}:${raw}`).join(',')}}`;
}

/** The drawn bubbles: text line, name line, pills, whether a "Show more" is offered and the classes. */
function bubbles(driver) {
  return driver.executeScript(`
    return [...document.querySelectorAll('#messages-wrapper .message-bubble')].map((b) => ({
      text: b.children[1]?.textContent ?? null,
      handle: b.querySelector('.message-meta')?.textContent ?? null,
      pills: [...b.querySelectorAll('.reaction-pill')].map((p) => p.textContent),
      more: !!b.querySelector('.show-more'),
      unreadable: b.classList.contains('unreadable'),
    }));`);
}

/**
 * Notes, as the next chat opened is shown, what its first paint will show: `before` bubbles, and
 * whether they `filled` the view (its content taller than the view, which stands at its bottom).
 */
function noteFirstPaint(driver) {
  return driver.executeScript(`
    window.firstPaint = null;
    const show = window.showChatInterface;
    window.showChatInterface = function notedShow(...args) {
      window.showChatInterface = show;
      const result = show.apply(this, args);
      const scroller = document.getElementById('chat-messages-container');
      window.firstPaint = {
        before: document.querySelectorAll('#messages-wrapper .message-bubble').length,
        filled: scroller.scrollHeight > scroller.clientHeight,
        viewHeight: scroller.clientHeight,
      };
      return result;
    };`);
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
      const writeRoom = (id, password, text) => writeRoomText(cluster.urls, token(), id, password, text);
      const readRoom = (id, password) => readRoomText(cluster.urls, token(), id, password);
      /** A chat written by another client, joined and opened by `driver`. */
      const joinRoom = async (driver, id, password, handle = ANN) => {
        await joinChat(driver, id, password);
        await waitChatOpen(driver, id, { handle });
      };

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

      it('draws hostile messages as placeholders and keeps drawing, sending and storing the room', async () => {
        // Each case is one entry of the room's message list, between readable messages; `shows`
        // is what its bubble's text line shows.
        const cases = [
          { name: 'text as an object with a toString', raw: messageText(1, 'x', { text: '{"toString":"x"}' }), shows: UNREADABLE },
          { name: 'handle as an object with a toString', raw: messageText(2, 'x', { handle: '{"toString":"x"}' }), shows: UNREADABLE },
          { name: 'text a number', raw: messageText(3, 'x', { text: '42' }), shows: UNREADABLE },
          { name: 'no text', raw: messageText(4, 'x', { text: undefined }), shows: UNREADABLE },
          { name: 'no handle', raw: messageText(5, 'x', { handle: undefined }), shows: UNREADABLE },
          { name: 'id a text', raw: messageText(6, 'x', { id: '"1700000000006"' }), shows: UNREADABLE },
          { name: 'id an object with a valueOf', raw: messageText(7, 'x', { id: '{"valueOf":"x","toString":"y"}' }), shows: UNREADABLE },
          { name: 'no nonce', raw: messageText(8, 'x', { nonce: undefined }), shows: UNREADABLE },
          { name: 'a message that is a text', raw: '"just a text"', shows: UNREADABLE },
          { name: 'a message that is null', raw: 'null', shows: UNREADABLE },
          { name: 'a message that is a list', raw: '[1,2,3]', shows: UNREADABLE },
          { name: 'text nested 5,000 deep', raw: messageText(9, 'x', { text: nested(5000) }), shows: UNREADABLE },
          { name: 'timestamp as an object with a toString', raw: messageText(10, 'bad time', { timestamp: '{"toString":"x"}' }), shows: 'bad time' },
          { name: 'reactions as a text', raw: messageText(11, 'reactions text', { reactions: json(THUMBS) }), shows: 'reactions text' },
          { name: 'a reaction list as a text', raw: messageText(12, 'list text', { reactions: json({ [THUMBS]: ANN }) }), shows: 'list text' },
          { name: '__proto__ keys in a message and its reactions', shows: 'proto keys', pills: [`${THUMBS} 1`],
            raw: messageText(13, 'proto keys', { ['__proto__']: '{"text":"spoofed","handle":"Admin"}', reactions: `{"__proto__":["Ann"],"${THUMBS}":["Ann",{"toString":"x"}]}` }) },
          { name: 'a field nested 5,000 deep', raw: messageText(14, 'deep field', { extra: nested(5000) }), shows: 'deep field' },
          // Deeper than WebKit's JSON writer goes (it gives up somewhere below 100,000 levels).
          { name: 'a field nested 100,000 deep', raw: messageText(15, 'deeper field', { extra: nested(100000, '{"a":1}') }), shows: 'deeper field' },
          { name: 'markup and a link in a hostile handle', raw: messageText(16, 'markup name', { handle: json('<img src=x onerror=alert(1)>') }), shows: 'markup name' },
        ];
        const first = messageText(0, 'first readable');
        const last = messageText(99, 'last readable');
        const entries = [first, ...cases.map((c) => c.raw), last];
        // The room itself has hostile members too: a lastActive that cannot be read and a __proto__ key.
        const documentText = `{"messages":[${entries.join(',')}],"lastActive":{"toString":"x"},"__proto__":{"status":"DELETED"}}`;
        const id = newRoomId('hostile');
        const password = 'hostile-pass';
        await writeRoom(id, password, documentText);

        await joinRoom(a, id, password);
        assert.equal(await alertOpen(a), false, 'no alert');
        const drawn = await poll(async () => {
          const list = await bubbles(a);
          return list.length === entries.length && list;
        }, { message: 'a bubble for every entry' });
        assert.deepEqual(drawn.map((d) => d.text), ['first readable', ...cases.map((c) => c.shows), 'last readable']);
        for (const [i, c] of cases.entries()) {
          assert.equal(drawn[i + 1].unreadable, c.shows === UNREADABLE, `${c.name}: placeholder`);
          assert.deepEqual(drawn[i + 1].pills, c.pills ?? [], `${c.name}: pills`);
        }
        assert.equal(drawn.find((d) => d.text === 'markup name').handle, '<img src=x onerror=alert(1)>');
        assert.equal(await a.executeScript("return document.querySelectorAll('#messages-wrapper img').length;"), 0);
        assert.match(await textOf(a, 'expiry-timer'), /^\d\d:\d\d$|^EXPIRED$/);

        // Sending and reacting work; the nodes keep every hostile entry as it was written.
        await postAndShow(a, 'after the hostile ones');
        const textsWithNew = [...drawn.map((d) => d.text), 'after the hostile ones'];
        await waitStatus(a, 'Synced');
        const firstBubble = await a.findElement(By.css('#messages-wrapper .message-bubble .message-meta'));
        await firstBubble.click();
        await a.findElement(By.css(`#message-options-modal .emoji-opt[data-emoji="${THUMBS}"]`)).click();
        await waitPills(a, 'first readable', [`${THUMBS} 1`]);
        await settled(a, id);
        await waitStatus(a, 'Synced');
        const stored = await readRoom(id, password);
        const keptEntries = entries.slice(1).join(',');
        assert.ok(stored.includes(`,${keptEntries},`), 'the hostile entries are stored unchanged');
        assert.ok(stored.includes(',"__proto__":{"status":"DELETED"}'), 'the unknown member of the room is kept');
        const storedTexts = JSON.parse(stored).messages.map((m) => (m && typeof m.text === 'string' ? m.text : null));
        assert.equal(storedTexts.at(-1), 'after the hostile ones');
        assert.equal(storedTexts[0], 'first readable');
        assert.deepEqual(JSON.parse(stored).messages[0].reactions, { [THUMBS]: [ANN] });

        // Another member opens the stored room and sees the same.
        await joinRoom(b, id, password, BEE);
        await waitMessages(b, textsWithNew, 'B\'s list');

        // Whatever goes wrong in drawing, the change is still written.
        await a.executeScript(`
          window.__drawing = renderMessages;
          renderMessages = () => { throw new Error('drawing broke'); };`);
        try {
          await post(a, 'stored though drawing broke');
          await poll(async () => (await readRoom(id, password)).includes('"text":"stored though drawing broke"'),
            { message: 'the message on the nodes' });
        } finally {
          await a.executeScript('renderMessages = window.__drawing;');
        }
        await waitMessages(b, [...textsWithNew, 'stored though drawing broke'], 'B\'s list after the broken drawing');
      });

      it('carries rooms whose document is hostile as a whole', async () => {
        const readable = messageText(0, 'the one message');
        const cases = [
          { name: 'messages not a list', text: '{"messages":{"0":"x"},"lastActive":1}', shows: [] },
          { name: 'no messages', text: '{"lastActive":1}', shows: [] },
          { name: 'lastActive nested 5,000 deep', text: `{"messages":[${readable}],"lastActive":${nested(5000)}}`, shows: ['the one message'] },
          { name: 'status an object', text: `{"messages":[${readable}],"status":{"toString":"DELETED"}}`, shows: ['the one message'] },
          { name: 'lastActive nested 100,000 deep', text: `{"messages":[${readable}],"lastActive":${nested(100000)}}`, shows: ['the one message'] },
        ];
        for (const c of cases) {
          const id = newRoomId('document');
          await writeRoom(id, 'document-pass', c.text);
          await joinRoom(a, id, 'document-pass');
          assert.equal(await alertOpen(a), false, `${c.name}: no alert`);
          await waitMessages(a, c.shows, `${c.name}: the list`);
          await postAndShow(a, `${c.name} answered`);
          await settled(a, id);
          const stored = JSON.parse(await readRoom(id, 'document-pass'));
          assert.deepEqual(stored.messages.map((m) => m.text), [...c.shows, `${c.name} answered`], c.name);
        }
      });

      it('draws the first part of a long message, shows the rest in pieces and refuses to send too much', async () => {
        const linkAt = DRAWN_CHARS - 10;
        const address = `https://example.com/${'p'.repeat(100)}`;
        const withLink = 'w'.repeat(linkAt) + address + ' and more ' + 'z'.repeat(30000);
        const pair = 'a'.repeat(DRAWN_CHARS - 1) + '\u{1F600}' + 'b';
        const word = 'y'.repeat(DRAWN_CHARS);
        const texts = ['x'.repeat(DRAWN_CHARS), 'x'.repeat(DRAWN_CHARS + 1), withLink, pair, word];
        // Names are drawn up to HANDLE_CHARS characters.
        const handles = ['h'.repeat(HANDLE_CHARS), 'h'.repeat(HANDLE_CHARS + 1), 'Writer', 'Writer', 'Writer'];
        const id = newRoomId('long');
        await writeRoom(id, 'long-pass', json({
          messages: texts.map((t, n) => plainMessage(n, t, handles[n])), lastActive: Date.now() }));
        await joinRoom(a, id, 'long-pass');
        const drawn = await poll(async () => {
          const list = await bubbles(a);
          return list.length === texts.length && list;
        }, { message: 'the long messages' });
        assert.deepEqual(drawn.slice(0, 2).map((d) => d.handle), ['h'.repeat(HANDLE_CHARS), `${'h'.repeat(HANDLE_CHARS)}\u2026`]);
        assert.deepEqual(drawn.map((d) => [d.text.length, d.more]), [
          [DRAWN_CHARS, false], [DRAWN_CHARS, true], [DRAWN_CHARS, true], [DRAWN_CHARS - 1, true], [DRAWN_CHARS, false]]);
        const linkState = () => a.executeScript(`
          const body = document.querySelectorAll('#messages-wrapper .message-bubble')[2].children[1];
          return { length: body.textContent.length, links: [...body.querySelectorAll('a')].map((l) => l.textContent) };`);
        assert.deepEqual(await linkState(), { length: DRAWN_CHARS, links: [] }, 'an address cut by the limit is no link');
        const showMore = async (index) => {
          const buttons = await a.findElements(By.css('#messages-wrapper .message-bubble'));
          await buttons[index].findElement(By.css('.show-more')).click();
        };
        await showMore(2);
        assert.deepEqual(await linkState(), { length: DRAWN_CHARS + MORE_CHARS, links: [address] });
        assert.equal(await a.executeScript('return getComputedStyle(document.getElementById("message-options-modal")).display;'),
          'none', '"Show more" does not open the options bar');
        await showMore(2);
        await showMore(3);
        const after = await bubbles(a);
        assert.equal(after[2].text, withLink);
        assert.equal(after[2].more, false, 'all shown: no more to offer');
        assert.equal(after[3].text, pair);

        // A long word breaks inside the bubble.
        const fit = await a.executeScript(`
          const bubble = document.querySelectorAll('#messages-wrapper .message-bubble')[4];
          const scroller = document.getElementById('chat-messages-container');
          const body = bubble.children[1];
          return { width: bubble.getBoundingClientRect().width, room: scroller.clientWidth,
                   overflow: body.scrollWidth - body.clientWidth };`);
        assert.ok(fit.width <= fit.room * 0.75 + 1, `the bubble keeps within 75% (${JSON.stringify(fit)})`);
        assert.equal(fit.overflow, 0, 'nothing sticks out of the bubble');

        // Sending: the limit counts characters; one more is refused with a message, and kept in the field.
        const send = (text) => post(a, text);
        const atLimit = '\u{1F600}'.repeat(SEND_LIMIT);
        await send(atLimit);
        await poll(async () => (await bubbles(a)).length === texts.length + 1, { message: 'the message at the limit' });
        await settled(a, id);
        const overLimit = 'o'.repeat(SEND_LIMIT + 1);
        await send(overLimit);
        await waitStatus(a, TOO_LONG);
        assert.equal(await a.executeScript('return document.getElementById("message-input").value;'), overLimit);
        assert.equal((await bubbles(a)).length, texts.length + 1, 'nothing drawn');
        await settled(a, id);
        const stored = JSON.parse(await readRoom(id, 'long-pass')).messages.map((m) => m.text);
        assert.deepEqual(stored, [...texts, atLimit], 'only the message at the limit was stored');
      });

      it('isolates names, texts and links, and shows a link as its real address', async () => {
        const rlo = '\u202E';
        const cases = [
          { name: 'override inside a link', text: `see https://example.com/${rlo}gnp.exe now`,
            link: 'https://example.com/%E2%80%AEgnp.exe' },
          { name: 'override before a link', text: `${rlo}look https://example.com/photo.png here`,
            link: 'https://example.com/photo.png' },
          { name: 'isolates and marks in a link', text: 'https://example.com/a\u2067b\u2069\u200Fc.png',
            link: 'https://example.com/a%E2%81%A7b%E2%81%A9%E2%80%8Fc.png' },
          { name: 'right-to-left name', text: 'שלום https://example.com/x', link: 'https://example.com/x', handle: 'דנה' },
          { name: 'override in a name', text: 'https://example.com/name', link: 'https://example.com/name', handle: `${rlo}nimda` },
        ];
        const id = newRoomId('bidi');
        await writeRoom(id, 'bidi-pass', json({
          messages: cases.map((c, n) => plainMessage(n, c.text, c.handle ?? 'Writer')), lastActive: Date.now() }));
        await joinRoom(a, id, 'bidi-pass');
        await poll(async () => (await bubbles(a)).length === cases.length, { message: 'the bidi messages' });
        const seen = await a.executeScript(`
          const controls = /[\\u061C\\u200E\\u200F\\u202A-\\u202E\\u2066-\\u2069]/;
          return [...document.querySelectorAll('#messages-wrapper .message-bubble')].map((bubble) => {
            const meta = bubble.querySelector('.message-meta');
            const body = bubble.children[1];
            const link = body.querySelector('a');
            // Laid out left to right means each character of the address stands right of the one
            // before it on the same line.
            const node = link.firstChild;
            const boxes = [];
            for (let i = 0; i < node.data.length; i++) {
              if (controls.test(node.data[i])) continue;
              const range = document.createRange();
              range.setStart(node, i);
              range.setEnd(node, i + 1);
              const r = range.getBoundingClientRect();
              boxes.push({ left: r.left, top: Math.round(r.top) });
            }
            const backwards = boxes.filter((box, i) => i > 0 && box.top === boxes[i - 1].top && box.left < boxes[i - 1].left).length;
            return {
              shown: link.textContent, href: link.getAttribute('href'), backwards,
              dirs: [meta.dir, body.dir, link.dir],
              isolation: [meta, body, link].map((e) => getComputedStyle(e).unicodeBidi),
            };
          });`);
        for (const [i, c] of cases.entries()) {
          assert.equal(seen[i].shown, c.link, `${c.name}: the shown address`);
          assert.equal(seen[i].backwards, 0, `${c.name}: the address reads left to right`);
          assert.deepEqual(seen[i].dirs, ['auto', 'auto', 'auto'], `${c.name}: dir`);
          assert.deepEqual(seen[i].isolation, ['isolate', 'isolate', 'isolate'], `${c.name}: unicode-bidi`);
          assert.ok(c.text.includes(seen[i].href), `${c.name}: the link goes where the text says`);
        }
      });

      it('shows the white space of a text as written: line breaks, tabs and runs of spaces', async () => {
        const cases = [
          { text: 'two\nlines', lines: 2 },
          { text: 'two  spaces', lines: 1 },
          { text: ' a space before', lines: 1 },
          { text: 'a tab\there', lines: 1 },
          { text: 'three\n\nlines with one empty', lines: 3 },
          { text: 'see https://example.com/x  twice spaced', lines: 1 },
          { text: 'plain words and single spaces', lines: 1 },
        ];
        const id = newRoomId('spacing');
        await writeRoom(id, 'spacing-pass', json({
          messages: cases.map((c, n) => plainMessage(n, c.text, 'Writer')), lastActive: Date.now() }));
        await joinRoom(a, id, 'spacing-pass');
        await poll(async () => (await bubbles(a)).length === cases.length, { message: 'the messages' });
        const seen = await a.executeScript(`
          return [...document.querySelectorAll('#messages-wrapper .message-bubble')].map((bubble) => {
            const body = bubble.children[1];
            return { text: body.innerText, lines: Math.round(body.clientHeight / parseFloat(getComputedStyle(body).lineHeight)) };
          });`);
        assert.deepEqual(seen, cases);
      });

      it('draws a large room in part, earlier messages on scroll, and changes bubble by bubble', async () => {
        const total = 1000;
        const id = newRoomId('large');
        const all = Array.from({ length: total }, (_, n) => plainMessage(n, `message ${n}`, n % 2 ? 'Writer' : BEE));
        await writeRoom(id, 'large-pass', json({ messages: all, lastActive: Date.now() }));
        const markA = await listenMark(a);
        await noteFirstPaint(a);
        await joinRoom(a, id, 'large-pass');
        const drawnTexts = () => a.executeScript(
          "return [...document.querySelectorAll('#messages-wrapper .message-bubble')].map((b) => b.children[1].textContent);");
        await poll(async () => (await drawnTexts()).length === DRAWN_AT_FIRST, { message: 'the first part' });
        assert.deepEqual(await drawnTexts(), all.slice(total - DRAWN_AT_FIRST).map((m) => m.text), 'the last messages, in order');
        const first = await a.executeScript(`
          const scroller = document.getElementById('chat-messages-container');
          return { ...window.firstPaint, fromBottom: scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight };`);
        assert.ok(first.before > 0 && first.before < DRAWN_AT_FIRST, `the newest only before the first paint (${first.before})`);
        assert.ok(first.filled, `what the first paint shows fills the view (${JSON.stringify(first)})`);
        assert.ok(first.fromBottom <= 1, `the rest drawn above leaves the newest in view (${first.fromBottom} px from the bottom)`);
        const time = await a.executeScript(`
          const ts = arguments[0];
          return [document.querySelector('#messages-wrapper .message-time').textContent,
                  new Date(ts).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' })];`,
        all[total - DRAWN_AT_FIRST].timestamp);
        assert.equal(time[0], time[1], 'the time as the locale writes it');

        // Scrolling to the top draws earlier messages above, and what was in view stays in place.
        const scrolled = await harness.inPage(a, async (text, first) => {
          const scroller = document.getElementById('chat-messages-container');
          const element = [...document.querySelectorAll('#messages-wrapper .message-bubble')].map((b) => b.children[1])
            .find((t) => t.textContent === text);
          scroller.scrollTop = 0;
          const before = element.getBoundingClientRect().top;
          const drawn = () => document.querySelectorAll('#messages-wrapper .message-bubble').length;
          for (let i = 0; i < 100 && drawn() === first; i++) await new Promise((r) => setTimeout(r, 50));
          return { before, after: element.getBoundingClientRect().top, drawn: drawn(), connected: element.isConnected };
        }, all[total - DRAWN_AT_FIRST].text, DRAWN_AT_FIRST);
        assert.equal(scrolled.drawn, DRAWN_AT_FIRST + EARLIER_PAGE, 'a page of earlier messages');
        assert.ok(scrolled.connected && Math.abs(scrolled.after - scrolled.before) <= 1,
          `the message in view stayed in place (${JSON.stringify(scrolled)})`);
        await poll(async () => {
          await a.executeScript("document.getElementById('chat-messages-container').scrollTop = 0;");
          return (await drawnTexts()).length === total;
        }, { message: 'every message after scrolling up' });
        assert.deepEqual(await drawnTexts(), all.map((m) => m.text));

        // Another member reacts, sends and deletes: only the bubbles concerned change.
        await joinRoom(b, id, 'large-pass', BEE);
        await waitListening(a, markA);
        // B's seal worker is given the room ahead of B's first change, which then goes as a change of it.
        await poll(() => b.executeScript('return sealWorkerTextsHeldAhead > 0 && sealWorkerText.key === openChatSync().key;'),
          { message: "the room's text held in B's seal worker" });
        const sealedAtB = () => b.executeScript('return { records: sealWorkerRecords, changes: sealWorkerTextChanges };');
        const beforeAtB = await sealedAtB();
        await a.executeScript(`
          document.querySelectorAll('#messages-wrapper .message-bubble').forEach((b, i) => { b.dataset.kept = i; });
          document.querySelectorAll('#messages-wrapper .message-bubble').forEach((b, i) => { b.children[1].dataset.kept = i; });`);
        await harness.inPage(b, async (nonce, emoji) => {
          const target = chatData.messages.find((m) => m.nonce === nonce);
          pendingActionMsgId = target.id;
          pendingActionMsgNonce = target.nonce;
          await toggleReaction(emoji);
          pendingActionMsgId = chatData.messages[0].id;
          pendingActionMsgNonce = chatData.messages[0].nonce;
          document.getElementById('modal-title').textContent = 'Delete Message?';
          await confirmDeletion();
        }, all[500].nonce, THUMBS);
        const afterAtB = await sealedAtB();
        assert.ok(afterAtB.records > beforeAtB.records, JSON.stringify(afterAtB));
        assert.equal(afterAtB.changes - beforeAtB.changes, afterAtB.records - beforeAtB.records, "every record B sealed went as a change");
        await postAndShow(b, 'new at the end');
        await waitPills(a, 'message 500', [`${THUMBS} 1`]);
        await poll(async () => {
          const texts = await drawnTexts();
          return texts.length === total && texts[0] === 'message 1' && texts.at(-1) === 'new at the end';
        }, { message: 'the deletion and the new message at A' });
        const marks = await a.executeScript(`
          return {
            bubbles: [...document.querySelectorAll('#messages-wrapper .message-bubble')].map((b) => b.dataset.kept ?? null),
            texts: [...document.querySelectorAll('#messages-wrapper .message-bubble')].map((b) => b.children[1].dataset.kept ?? null),
          };`);
        const expectedKept = Array.from({ length: total - 1 }, (_, i) => String(i + 1));
        assert.deepEqual(marks.bubbles, [...expectedKept, null], 'every bubble kept but the deleted one; one added');
        assert.deepEqual(marks.texts, [...expectedKept.map((k) => (k === '500' ? null : k)), null],
          'only the reacted message was redrawn');

        // A reader at the bottom follows a new message down; one who has scrolled up stays put.
        const place = () => a.executeScript(`
          const s = document.getElementById('chat-messages-container');
          return { top: s.scrollTop, fromBottom: s.scrollHeight - s.scrollTop - s.clientHeight };`);
        await a.executeScript("const s = document.getElementById('chat-messages-container'); s.scrollTop = s.scrollHeight;");
        await postAndShow(b, 'followed down');
        await poll(async () => (await drawnTexts()).at(-1) === 'followed down', { message: 'the message at A' });
        assert.ok((await place()).fromBottom <= 1, 'the reader at the bottom sees the new message');
        await a.executeScript("document.getElementById('chat-messages-container').scrollTop = 2000;");
        const reading = await place();
        await postAndShow(b, 'not followed');
        await poll(async () => (await drawnTexts()).at(-1) === 'not followed', { message: 'the second message at A' });
        assert.equal((await place()).top, reading.top, 'the reader who scrolled up stays where they were');
      });

      it('draws rooms up to the first part whole, and no more of a larger one', async () => {
        for (const size of [DRAWN_AT_FIRST, DRAWN_AT_FIRST + 1]) {
          const id = newRoomId(`part-${size}`);
          const all = Array.from({ length: size }, (_, n) => plainMessage(n, `part ${n}`));
          await writeRoom(id, 'part-pass', json({ messages: all, lastActive: Date.now() }));
          await joinRoom(a, id, 'part-pass');
          const drawnTexts = async () => (await bubbles(a)).map((bubble) => bubble.text);
          // The newest are drawn before the first paint and the rest of the first part right after.
          await poll(async () => (await drawnTexts()).length === DRAWN_AT_FIRST, { message: `the room of ${size}` });
          await new Promise((resolve) => setTimeout(resolve, 500));
          assert.deepEqual(await drawnTexts(), all.slice(-DRAWN_AT_FIRST).map((m) => m.text), `a room of ${size}`);
        }
      });

      it('shows a message another member wrote while the chat was opening, with no later change', async () => {
        const id = newRoomId('opening');
        const first = plainMessage(0, 'before the opening');
        await writeRoom(id, 'opening-pass', json({ messages: [first], lastActive: Date.now() }));
        // The chat is read and drawn, and its change streams start only once another member has
        // written: that change is announced on no stream.
        await a.executeScript(`
          const start = startSSEListeners;
          window.__startStreams = null;
          startSSEListeners = (recordId) => {
            startSSEListeners = start;
            window.__startStreams = () => start(recordId);
          };`);
        await joinRoom(a, id, 'opening-pass');
        await poll(() => a.executeScript('return typeof window.__startStreams === "function";'),
          { message: 'the chat drawn, its streams not yet started' });
        await waitMessages(a, ['before the opening'], 'A\'s list as read');
        const during = plainMessage(1, 'during the opening');
        await writeRoom(id, 'opening-pass', json({ messages: [first, during], lastActive: Date.now() }));
        await a.executeScript('window.__startStreams();');
        await waitMessages(a, ['before the opening', 'during the opening'], 'A\'s list once its streams started');
      });

      it('draws the first part whole before a view taller than its first paint asks for earlier messages', async () => {
        const id = newRoomId('tall');
        const all = Array.from({ length: 1000 }, (_, n) => plainMessage(n, `tall ${n}`));
        await writeRoom(id, 'tall-pass', json({ messages: all, lastActive: Date.now() }));
        // Taller than what is drawn before the first paint with the margin above it.
        const tallView = (on) => a.executeScript(`
          const style = document.getElementById('chat-messages-container').style;
          if (arguments[0]) { style.setProperty('flex', 'none', 'important'); style.setProperty('height', '4000px', 'important'); }
          else { style.removeProperty('flex'); style.removeProperty('height'); }`, on);
        await tallView(true);
        try {
          await noteFirstPaint(a);
          await joinRoom(a, id, 'tall-pass');
          const first = await a.executeScript('return window.firstPaint;');
          assert.ok(first.filled, `what the first paint shows fills a tall view (${JSON.stringify(first)})`);
          await poll(async () => (await bubbles(a)).length >= DRAWN_AT_FIRST, { message: 'the first part' });
          await harness.sleep(500);
          assert.equal((await bubbles(a)).length, DRAWN_AT_FIRST, 'the first part, and no page of earlier messages on top');
        } finally {
          await tallView(false);
        }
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

          // Leaving the chat ends the retries of its listeners. The chat left is then followed in
          // the background by listeners of its own; once those are dropped, nothing is asked.
          await a.executeScript('window.__leftControllers = activeControllers.slice();');
          await openChat(a, other, { handle: ANN });
          assert.deepEqual(await a.executeScript(`return {
            aborted: window.__leftControllers.map((c) => c.signal.aborted),
            background: backgroundRecordIds().includes(arguments[0]),
            sharesControllers: backgroundStreams.get(arguments[0]).controllers.some((c) => window.__leftControllers.includes(c)) };`, id),
          { aborted: [true, true, true], background: true, sharesControllers: false });
          await a.executeScript('stopListeningInBackground(arguments[0]);', id);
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
