// The page bridge in the real desktop shell under Xvfb and openbox: __HOST__, window
// controls, the native fetch, external links, the drag region and alerts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import https from 'node:https';
import {
  engines, startDisplay, startNodes, launch, inPage, waitFor, shellBinary, settings, sleep, nodePorts, pkiDir,
} from './harness.mjs';
import { startScriptedStorageNode } from './support/scripted-storage-node.mjs';
import { treeMemory } from '../../bench/lib/process-tree.mjs';

const enabled = engines.includes('shell');
let display;
let nodes;

before(async () => {
  if (!enabled) return;
  display = await startDisplay();
  nodes = await startNodes({ tokens: 1 });
});
after(async () => {
  await nodes?.cleanup();
  await display?.stop();
});

function x11(command, args) {
  // A probe of a window that is gone fails with X's error text; it belongs to the exception, not the log.
  return execFileSync(command, args, { env: { ...process.env, DISPLAY: display.display }, stdio: ['ignore', 'pipe', 'pipe'] }).toString();
}

async function shellWindowId() {
  return waitFor(null, () => {
    try {
      const ids = x11('xdotool', ['search', '--onlyvisible', '--name', '^Corvane Rizivi Hub$']).trim().split('\n');
      return ids.filter(Boolean).at(-1);
    } catch { return null; }
  }, { timeout: 20000, message: 'the shell window' });
}

function windowState(id) {
  return x11('xprop', ['-id', id, '_NET_WM_STATE']);
}

const isMaximizedByWm = (id) => /_NET_WM_STATE_MAXIMIZED_VERT/.test(windowState(id))
  && /_NET_WM_STATE_MAXIMIZED_HORZ/.test(windowState(id));

function geometry(id) {
  const out = x11('xdotool', ['getwindowgeometry', '--shell', id]);
  const value = (key) => Number(out.match(new RegExp(`^${key}=(-?\\d+)`, 'm'))[1]);
  return { x: value('X'), y: value('Y'), width: value('WIDTH'), height: value('HEIGHT') };
}

// Screen point of a spot inside the page (the web view fills the undecorated window).
function screenPoint(id, spot) {
  const g = geometry(id);
  return { x: Math.round(g.x + spot.x), y: Math.round(g.y + spot.y) };
}

// Centre of an element, and a spot on the title bar where the title bar itself is hit.
async function spots(driver) {
  return inPage(driver, async () => {
    const centre = (element) => {
      const r = element.getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
    };
    const bar = document.getElementById('titlebar');
    const r = bar.getBoundingClientRect();
    let title = null;
    for (let x = r.left + 4; x < r.right && !title; x += 4) {
      const y = r.top + r.height / 2;
      if (document.elementFromPoint(x, y) === bar) title = { x: x + 20, y };
    }
    if (!title || document.elementFromPoint(title.x, title.y) !== bar) throw new Error('no free spot on the title bar');
    return {
      title,
      minimize: centre(document.getElementById('minimize-btn')),
      close: centre(document.getElementById('close-btn')),
    };
  });
}

// A temporary desktop whose default handler for https (and mailto) records what it gets.
function recorderDesktop() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-opener-'));
  const dataHome = path.join(root, 'data');
  const configHome = path.join(root, 'config');
  const record = path.join(root, 'opened.txt');
  const script = path.join(root, 'record-url');
  fs.mkdirSync(path.join(dataHome, 'applications'), { recursive: true });
  fs.mkdirSync(configHome, { recursive: true });
  fs.writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${record}'\n`, { mode: 0o755 });
  fs.writeFileSync(path.join(dataHome, 'applications', 'corvane-recorder.desktop'), [
    '[Desktop Entry]', 'Type=Application', 'Name=URL recorder', `Exec=${script} %u`, 'NoDisplay=true',
    'MimeType=x-scheme-handler/https;x-scheme-handler/http;x-scheme-handler/mailto;', '',
  ].join('\n'));
  const defaults = ['[Default Applications]', 'x-scheme-handler/https=corvane-recorder.desktop',
    'x-scheme-handler/http=corvane-recorder.desktop', 'x-scheme-handler/mailto=corvane-recorder.desktop', ''].join('\n');
  fs.writeFileSync(path.join(configHome, 'mimeapps.list'), defaults);
  return {
    // The user's own folders come first under the XDG rules; the system's stay for GTK.
    env: { XDG_DATA_HOME: dataHome, XDG_CONFIG_HOME: configHome },
    opened: () => (fs.existsSync(record) ? fs.readFileSync(record, 'utf8').split('\n').filter(Boolean) : []),
    remove: () => fs.rmSync(root, { recursive: true, force: true }),
  };
}

async function withShell(options, work) {
  const driver = await launch('shell', options);
  try {
    return await work(driver);
  } finally {
    await driver.quit();
  }
}

test('__HOST__ is there before the page runs, also after a reload', { skip: !enabled }, async () => {
  await withShell({}, async (driver) => {
    const probe = () => inPage(driver, async () => ({
      host: Boolean(window.__HOST__),
      http: typeof window.__HOST__.http.fetch,
      window: typeof window.__HOST__.window.getCurrentWindow().isMaximized,
      // The page's own start-up took the shell path: it wired the window buttons.
      platformClass: document.body.className,
    }));
    const first = await probe();
    assert.equal(first.host, true);
    assert.equal(first.http, 'function');
    assert.equal(first.window, 'function');
    assert.match(first.platformClass, /platform-/);
    await driver.navigate().refresh();
    await waitFor(driver, async () => (await driver.executeScript('return document.readyState')) === 'complete');
    const second = await probe();
    assert.equal(second.host, true);
    assert.equal(second.http, 'function');
  });
});

test('maximise, isMaximized, unmaximise and minimise act on the window', { skip: !enabled }, async () => {
  await withShell({}, async (driver) => {
    const id = await shellWindowId();
    const before = geometry(id);
    const call = (operation) => inPage(driver, async (op) => window.__HOST__.window.getCurrentWindow()[op](), operation);

    assert.equal(await call('isMaximized'), false);
    assert.equal(await call('maximize'), null);
    await waitFor(null, () => isMaximizedByWm(id), { message: 'openbox maximised the window' });
    await waitFor(driver, () => call('isMaximized'), { message: 'isMaximized() turned true' });
    assert.ok(geometry(id).width > before.width);

    await call('unmaximize');
    await waitFor(null, () => !isMaximizedByWm(id), { message: 'the window was restored' });
    await waitFor(driver, async () => (await call('isMaximized')) === false, { message: 'isMaximized() turned false' });
    const after = geometry(id);
    assert.deepEqual([after.width, after.height], [before.width, before.height]);

    await call('minimize');
    await waitFor(null, () => /_NET_WM_STATE_HIDDEN/.test(windowState(id)), { message: 'the window was minimised' });
  });
});

test('refused calls reject with the exact texts and change nothing', { skip: !enabled }, async () => {
  await withShell({}, async (driver) => {
    const outcome = (fn, ...args) => inPage(driver, fn, ...args).then(() => 'resolved', (e) => e.message);
    assert.equal(await outcome(async () => window.__HOST__.core.invoke('window|set_title', { label: 'main', value: 'x' })),
      'in page: Command window|set_title not allowed by ACL');
    assert.equal(await outcome(async () => window.__HOST__.core.invoke('window|toggle_maximize', { label: 'main' })),
      'in page: Command window|toggle_maximize not allowed by ACL');
    assert.equal(await outcome(async () => window.__HOST__.core.invoke('shell|execute', { program: 'sh' })),
      'in page: Command shell|execute not allowed by ACL');
    assert.equal(await outcome(async () => window.__HOST__.core.invoke('menu|new', {})),
      'in page: Command menu|new is not supported by this shell');
    assert.equal(await driver.getTitle(), 'Corvane Rizivi Hub');

    for (const url of ['https://example.invalid/api/getcurrent?recordId=x',
      `http://${new URL(settings.nodes[0]).host}/api/getcurrent?recordId=x`]) {
      assert.equal(await outcome(async (u) => window.__HOST__.http.fetch(u), url),
        `in page: url not allowed on the configured scope: ${url}`);
    }
  });
});

test('the native fetch writes and reads a node record, answers 4xx as a response and rejects for a node that is down', { skip: !enabled }, async () => {
  await withShell({}, async (driver) => {
    const result = await inPage(driver, async (node, token) => {
      const write = await window.__HOST__.http.fetch(`${node}/api/hereyouare?recordId=bridge-test`, {
        method: 'POST',
        headers: { Authorization: 'Bearer ' + token, 'Content-Type': 'application/json', Cookie: 'forged=1' },
        body: JSON.stringify({ parts: [{ i: 0, d: 'abc' }, { i: 1, d: 'def' }] }),
      });
      const read = await window.__HOST__.http.fetch(`${node}/api/getcurrent?recordId=bridge-test`, {
        method: 'GET', headers: { Authorization: 'Bearer ' + token },
      });
      const body = await read.json();
      const refused = await window.__HOST__.http.fetch(`${node}/api/getcurrent?recordId=bridge-test`);
      return {
        writeOk: write.ok,
        readOk: read.ok,
        status: read.status,
        url: read.url,
        isResponse: read instanceof Response,
        body,
        refusedOk: refused.ok,
        refusedStatus: refused.status,
      };
    }, settings.nodes[0], nodes.token);
    assert.equal(result.writeOk, true);
    assert.equal(result.readOk, true);
    assert.equal(result.isResponse, true);
    assert.equal(result.url, `${settings.nodes[0]}/api/getcurrent?recordId=bridge-test`);
    assert.deepEqual(result.body.parts, [{ i: 0, d: 'abc' }, { i: 1, d: 'def' }]);
    assert.equal(result.refusedOk, false);
    assert.ok(result.refusedStatus >= 400 && result.refusedStatus < 500);

    await nodes.stop(2);
    try {
      const down = await inPage(driver, async (node) => window.__HOST__.http.fetch(`${node}/api/getcurrent?recordId=x`)
        .then(() => 'resolved', (e) => e.message), settings.nodes[2]);
      assert.match(down, /Failed to connect|Couldn't connect/);
    } finally {
      await nodes.start(2);
    }
  });
});

// Bytes 0-255 over and over, `length` of them.
const everyByte = (length) => Buffer.from(Uint8Array.from({ length }, (_, i) => i % 256));

// An HTTPS server on a node's port that speaks bytes: POST /echo answers the request body,
// GET /bytes?n=N answers N bytes of everyByte, POST /refuse answers 412 with an ETag. It writes 64 KiB at a time, each once the
// socket has taken the one before, and records for each answer how many bytes the socket
// took and whether the connection closed before the end.
async function startByteServer(port) {
  const answers = [];
  const server = https.createServer({
    cert: fs.readFileSync(path.join(pkiDir, 'node.pem')), key: fs.readFileSync(path.join(pkiDir, 'node-key.pem')),
  }, (req, res) => {
    const url = new URL(req.url, 'https://localhost');
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', async () => {
      const refused = url.pathname === '/refuse';
      const body = url.pathname === '/echo' ? Buffer.concat(chunks)
        : refused ? Buffer.from('refused') : everyByte(Number(url.searchParams.get('n')));
      const answer = {
        path: url.pathname, type: req.headers['content-type'] ?? null, received: Buffer.concat(chunks),
        sent: 0, total: body.length, cutOff: false,
      };
      answers.push(answer);
      res.on('close', () => { answer.cutOff = answer.sent < answer.total; });
      res.writeHead(refused ? 412 : 200, {
        'Content-Type': 'application/octet-stream', 'Content-Length': body.length, ...(refused ? { ETag: '"held-7"' } : {}),
      });
      for (let at = 0; at < body.length && !res.destroyed; at += 64 * 1024) {
        const piece = body.subarray(at, at + 64 * 1024);
        if (!res.write(piece)) await Promise.race([once(res, 'drain'), once(res, 'close')]);
        if (!res.destroyed) answer.sent += piece.length;
      }
      res.end();
    });
  });
  server.listen(port, '127.0.0.1');
  await once(server, 'listening');
  return {
    answers,
    stop: () => { server.closeAllConnections(); return new Promise((resolve) => server.close(resolve)); },
  };
}

const MiB = 1024 * 1024;

/** Runs `work(driver, server, origin)` in the shell, with the byte server in the first node's place. */
async function withByteServer(work) {
  await nodes.stop(0);
  const server = await startByteServer(nodePorts[0]);
  try {
    await withShell({}, (driver) => work(driver, server, settings.nodes[0]));
  } finally {
    await server.stop();
    await nodes.start(0);
  }
}

// The names in the shell's answer to a page's first read of a large answer body: "bytes" where its
// web process extension carried the piece, "text" or "chunk" where it came in the answer itself.
function firstPieceNames(driver, url) {
  return inPage(driver, async (url) => {
    const invoke = window.__HOST__.core.invoke;
    const { rid } = await invoke('http|fetch', { method: 'GET', url, headers: [] });
    await invoke('http|fetch_send', { rid });
    // A piece is what the shell holds when it is read: let it hold more than a small one.
    await new Promise((resolve) => setTimeout(resolve, 300));
    const piece = await invoke('http|fetch_read_body', { rid });
    await invoke('http|fetch_cancel', { rid });
    return Object.keys(piece);
  }, url);
}

test('native fetch bodies are bytes: every byte value both ways, the size caps, a slow reader, cancel mid-body', { skip: !enabled }, async () => {
  await withByteServer(async (driver, server, origin) => {
    assert.deepEqual(await firstPieceNames(driver, `${origin}/bytes?n=${MiB}`), ['bytes']);
    server.answers.length = 0;
    // Every byte value, in bodies below, across and far beyond the shell's 1 MiB read buffer.
    const sizes = [1, 255, 256, 64 * 1024 + 3, MiB + 1, 5 * MiB + 7];
    const echoed = await inPage(driver, async (url, sizes) => {
      const results = [];
      for (const size of sizes) {
        const sent = Uint8Array.from({ length: size }, (_, i) => i % 256);
        const answer = await window.__HOST__.http.fetch(url, { method: 'POST', body: sent });
        const back = new Uint8Array(await answer.arrayBuffer());
        results.push({ size, length: back.length, same: back.every((b, i) => b === sent[i]) });
      }
      return results;
    }, `${origin}/echo`, sizes);
    assert.deepEqual(echoed, sizes.map((size) => ({ size, length: size, same: true })));
    assert.deepEqual(server.answers.map((a) => a.received.equals(everyByte(a.received.length))), sizes.map(() => true));
    assert.deepEqual(server.answers.map((a) => a.received.length), sizes);

    // A text body goes out as its UTF-8 bytes (an unpaired surrogate as U+FFFD), with the
    // standard's content type unless the page gave one; GET with a body is refused as the
    // standard refuses it.
    server.answers.length = 0;
    const texts = ['{"d":"\u00e9\u{1F44D}"}', `${'x'.repeat(MiB)}\u05D0`, 'lone \uFFFD end', ''];
    const textCalls = await inPage(driver, async (url, texts) => {
      const sameBytes = (a, b) => a.length === b.length && a.every((byte, i) => byte === b[i]);
      const answeredAsSent = [];
      for (const [i, sent] of texts.entries()) {
        // Made here: an unpaired surrogate need not survive the driver's JSON.
        const text = sent.replace('\uFFFD', String.fromCharCode(0xD800));
        const headers = i === 0 ? { 'Content-Type': 'application/json' } : {};
        const answer = await window.__HOST__.http.fetch(url, { method: 'POST', headers, body: text });
        // An answer that is UTF-8 crosses back as text; its bytes are the ones echoed.
        answeredAsSent.push(sameBytes(new Uint8Array(await answer.arrayBuffer()), new TextEncoder().encode(text)));
      }
      // UTF-8 whose character the shell's 1 MiB read buffer cuts, then bytes that are not
      // UTF-8: the answer turns from text to Base64 and loses nothing on the way.
      const mixed = new Uint8Array([...new TextEncoder().encode(`${'y'.repeat(1024 * 1024 - 1)}\u00e9\u{1F44D}`), 0xFF, 0x41]);
      const back = new Uint8Array(await (await window.__HOST__.http.fetch(url, { method: 'POST', body: mixed })).arrayBuffer());
      answeredAsSent.push(sameBytes(back, mixed));
      const refused = await window.__HOST__.http.fetch(url, { method: 'GET', body: 'x' }).then(() => 'sent', (error) => error.name);
      return { answeredAsSent, refused };
    }, `${origin}/echo`, texts);
    assert.deepEqual(textCalls, { answeredAsSent: [...texts.map(() => true), true], refused: 'TypeError' });
    server.answers.pop();
    assert.deepEqual(server.answers.map((a, i) => a.received.equals(Buffer.from(texts[i], 'utf8'))), texts.map(() => true));
    assert.deepEqual(server.answers.map((a) => a.type),
      ['application/json', 'text/plain;charset=UTF-8', 'text/plain;charset=UTF-8', 'text/plain;charset=UTF-8']);

    // The request body cap: a body whose call exceeds the bridge's 64 MiB message is refused
    // before anything is sent; one just below goes out whole.
    server.answers.length = 0;
    const capped = await inPage(driver, async (url, below, above) => {
      const post = (size) => window.__HOST__.http.fetch(url, { method: 'POST', body: new Uint8Array(size).fill(7) })
        .then((answer) => answer.arrayBuffer()).then((bytes) => bytes.byteLength, (error) => error.message);
      return { below: await post(below), above: await post(above) };
    }, `${origin}/echo`, 40 * MiB, 49 * MiB);
    assert.deepEqual(capped, { below: 40 * MiB, above: 'bridge message too large' });
    assert.deepEqual(server.answers.map((a) => a.received.length), [40 * MiB]);

    // A page that stops reading pauses the transfer: 48 MiB cannot leave the server while the
    // page holds one piece (the shell buffers 1 MiB; the sockets a few MiB more). Read on,
    // slowly, and every byte arrives.
    server.answers.length = 0;
    const SLOW = 48 * MiB;
    await inPage(driver, async (url) => {
      const answer = await window.__HOST__.http.fetch(url);
      window.slowReader = answer.body.getReader();
      window.slowFirst = (await window.slowReader.read()).value.length;
    }, `${origin}/bytes?n=${SLOW}`);
    await sleep(2000);
    assert.equal(server.answers.length, 1);
    const held = server.answers[0].sent;
    assert.ok(held < 16 * MiB, `the server sent ${held} bytes to a page that read one piece`);
    const slow = await inPage(driver, async () => {
      let length = window.slowFirst;
      let same = true;
      let pieces = 1;
      for (;;) {
        const { done, value } = await window.slowReader.read();
        if (done) break;
        for (let i = 0; i < value.length; i += 4099) same &&= value[i] === (length + i) % 256;
        same &&= value[value.length - 1] === (length + value.length - 1) % 256;
        length += value.length;
        pieces += 1;
        if (pieces % 8 === 0) await new Promise((resolve) => setTimeout(resolve, 50));
      }
      return { length, same };
    });
    assert.deepEqual(slow, { length: SLOW, same: true });
    assert.equal(server.answers[0].sent, SLOW);

    // Cancel mid-body ends the transfer, and the next fetch works.
    server.answers.length = 0;
    const cancelled = await inPage(driver, async (url) => {
      const answer = await window.__HOST__.http.fetch(url);
      const reader = answer.body.getReader();
      const first = (await reader.read()).value.length;
      await reader.cancel();
      const next = await window.__HOST__.http.fetch(url.replace(/n=\d+/, 'n=300'));
      return { first, next: (await next.arrayBuffer()).byteLength };
    }, `${origin}/bytes?n=${SLOW}`);
    assert.ok(cancelled.first > 0 && cancelled.first < SLOW);

    // Responses dropped unread are let go once collected: 200 of them pass the cap of 64
    // open fetches (waiting for the collector when a call finds the cap reached).
    const dropped = await inPage(driver, async (url) => {
      const refusals = new Set();
      let answered = 0;
      for (let i = 0, waits = 0; i < 200 && waits < 100; i++) {
        try {
          await window.__HOST__.http.fetch(url);
          answered += 1;
        } catch (error) {
          refusals.add(error.message);
          waits += 1;
          i -= 1;
          await new Promise((resolve) => setTimeout(resolve, 200));
        }
        const garbage = [];
        for (let k = 0; k < 2000; k++) garbage.push({ k, text: 'x'.repeat(100) });
      }
      return { answered, refusals: [...refusals] };
    }, `${origin}/bytes?n=${2 * MiB}`);
    assert.equal(dropped.answered, 200, JSON.stringify(dropped));
    assert.ok(dropped.refusals.every((text) => text.startsWith('too many open requests')), dropped.refusals.join());
    assert.equal(cancelled.next, 300);
    await waitFor(null, () => server.answers[0].cutOff, { message: 'the cancelled answer was cut off' });
    assert.ok(server.answers[0].sent < 16 * MiB, `${server.answers[0].sent} bytes sent before the cancel took effect`);
  });
});

test('a shell without its web process extension still hands every answer body over whole, as text or Base64', { skip: !enabled }, async () => {
  // A copy of the shell with no extension beside it, and none installed, sends bodies the other way.
  const alone = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-shell-alone-'));
  const binary = path.join(alone, path.basename(shellBinary));
  fs.copyFileSync(shellBinary, binary);
  fs.chmodSync(binary, 0o755);
  await nodes.stop(0);
  const server = await startByteServer(nodePorts[0]);
  try {
    await withShell({ binary }, async (driver) => {
      assert.match(driver.driverProcess.log(), /answer bodies cross to the page as text/);
      assert.deepEqual(await firstPieceNames(driver, `${settings.nodes[0]}/bytes?n=${MiB}`), ['chunk']);
      const sizes = [1, 256, MiB + 1, 3 * MiB + 5];
      const answered = await inPage(driver, async (url, sizes) => {
        const sameBytes = (a, b) => a.length === b.length && a.every((byte, i) => byte === b[i]);
        const post = async (body) => new Uint8Array(await (await window.__HOST__.http.fetch(url, { method: 'POST', body })).arrayBuffer());
        const results = [];
        for (const size of sizes) {
          const sent = Uint8Array.from({ length: size }, (_, i) => i % 256);
          results.push(sameBytes(await post(sent), sent));
        }
        // UTF-8 whose character the 1 MiB read buffer cuts, then bytes that are not UTF-8.
        const mixed = new Uint8Array([...new TextEncoder().encode(`${'y'.repeat(1024 * 1024 - 1)}\u00e9\u{1F44D}`), 0xFF, 0x41]);
        results.push(sameBytes(await post(mixed), mixed));
        return results;
      }, `${settings.nodes[0]}/echo`, sizes);
      assert.deepEqual(answered, [...sizes.map(() => true), true]);
    });
  } finally {
    await server.stop();
    await nodes.start(0);
    fs.rmSync(alone, { recursive: true, force: true });
  }
});

test('the fetch route sends a body as its very bytes, answers whole, and refuses what the bridge refuses', { skip: !enabled }, async () => {
  await withByteServer(async (driver, server, origin) => {
    // The page's own route fetch, as its seal worker sends writes: every byte value in a body
    // past the shell's read buffer, a text as UTF-8 with the standard's type, a refusal.
    const sent = await inPage(driver, async (url, size) => {
      const route = nativeFetchRouteOf();
      const bytes = Uint8Array.from({ length: size }, (_, i) => i % 256);
      const echo = await fetchThroughRoute(route, url, { method: 'POST', body: bytes });
      const back = new Uint8Array(await echo.arrayBuffer());
      const text = await fetchThroughRoute(route, url, { method: 'POST', body: '{"d":"\u00e9\u{1F44D}"}' });
      const refused = await fetchThroughRoute(route, url.replace('/echo', '/refuse'), { method: 'POST', body: 'x' });
      return {
        echo: [echo.status, echo.headers.get('content-type'), back.length, back.every((b, i) => b === bytes[i])],
        text: [text.status, await text.text()],
        refused: [refused.status, refused.headers.get('ETag'), await refused.text()],
      };
    }, `${origin}/echo`, 2 * MiB + 7);
    assert.deepEqual(sent, {
      echo: [200, 'application/octet-stream', 2 * MiB + 7, true],
      text: [200, '{"d":"\u00e9\u{1F44D}"}'],
      refused: [412, '"held-7"', 'refused'],
    });
    assert.ok(server.answers[0].received.equals(everyByte(2 * MiB + 7)));
    assert.deepEqual(server.answers.slice(1).map((a) => [a.path, a.type, a.received.toString()]), [
      ['/echo', 'text/plain;charset=UTF-8', '{"d":"\u00e9\u{1F44D}"}'],
      ['/refuse', 'text/plain;charset=UTF-8', 'x'],
    ]);

    // Requests of the route that the bridge would refuse fail as a network error does, and
    // reach no server.
    server.answers.length = 0;
    const refusals = await inPage(driver, async (url) => {
      const route = nativeFetchRouteOf();
      const call = (cmd, args) => ({ [route.callHeader]: encodeURIComponent(JSON.stringify({ id: 1, cmd, args })) });
      const outcome = (init) => fetch(route.url, init).then((answer) => `answered ${answer.status}`, (error) => error.name);
      return [
        await outcome({ method: 'POST', body: 'x' }),
        await outcome({ method: 'GET', headers: call('http|fetch', { method: 'GET', url }) }),
        await outcome({ method: 'POST', headers: call('window|close', { label: 'main' }), body: 'x' }),
        await outcome({ method: 'POST', headers: call('http|fetch', { method: 'POST', url, bodyText: 'y' }), body: 'x' }),
        await outcome({ method: 'POST', headers: call('http|fetch', { method: 'POST', url: 'https://example.invalid/' }), body: 'x' }),
        await outcome({ method: 'POST', headers: call('http|fetch', { method: 'GET', url }), body: 'x' }),
      ];
    }, `${origin}/echo`);
    assert.deepEqual(refusals, Array(6).fill('TypeError'));
    assert.equal(server.answers.length, 0);

    // A route request the script gives up on (its time limit) ends at once; the shell's late
    // answer to it goes nowhere, and the next request is answered.
    const abandoned = await inPage(driver, async (url) => {
      const route = nativeFetchRouteOf();
      const controller = new AbortController();
      const slow = fetchThroughRoute(route, url, { method: 'GET' }, controller.signal).then(() => 'answered', (e) => e.name);
      setTimeout(() => controller.abort(), 50);
      const outcome = await slow;
      await new Promise((resolve) => setTimeout(resolve, 1500));
      const next = await fetchThroughRoute(route, url.replace(/n=\d+/, 'n=300'), { method: 'GET' });
      return { outcome, next: (await next.arrayBuffer()).byteLength };
    }, `${origin}/bytes?n=${40 * MiB}`);
    assert.deepEqual(abandoned, { outcome: 'AbortError', next: 300 });
    assert.equal(await driver.getTitle(), 'Corvane Rizivi Hub');
  });
});

// RSS in MiB of the shell (started by the driver) with its web processes, and of its own
// process alone, where the native fetch keeps what it holds.
function shellMemoryMiB() {
  const binary = fs.realpathSync(shellBinary);
  const shells = fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name)).map(Number).filter((pid) => {
    try { return fs.readlinkSync(`/proc/${pid}/exe`) === binary; } catch { return false; }
  });
  assert.equal(shells.length, 1, 'one shell process');
  const tree = treeMemory(shells[0]);
  return { all: tree.rss / 1024, own: tree.processes.find((p) => p.pid === shells[0]).rss / 1024 };
}

test('native fetches hold bounded memory: unread answers, and requests started but never sent', { skip: !enabled }, async (t) => {
  await nodes.stop(0);
  const node = await startScriptedStorageNode(nodePorts[0]);
  const ANSWER_BYTES = 8 * 1024 * 1024;
  node.answerReads({ raw: 'x'.repeat(ANSWER_BYTES) });
  try {
    await withShell({}, async (driver) => {
      await sleep(1000);
      const before = shellMemoryMiB();
      // 300 reads whose answers the page keeps and never reads.
      const unread = await inPage(driver, async (url) => {
        window.kept = [];
        const errors = new Set();
        for (let i = 0; i < 300; i++) {
          try {
            window.kept.push(await window.__HOST__.http.fetch(url));
          } catch (error) {
            errors.add(error.message);
          }
        }
        return { answered: window.kept.length, errors: [...errors] };
      }, `${settings.nodes[0]}/api/getcurrent?recordId=unread`);
      await sleep(3000);  // every transfer fills its buffer
      const afterUnread = shellMemoryMiB();
      t.diagnostic(`shell RSS ${Math.round(before.all)} MiB (own process ${Math.round(before.own)}), after 300 ` +
        `unread answers ${Math.round(afterUnread.all)} MiB (${Math.round(afterUnread.own)})`);
      assert.equal(unread.answered, 64);
      assert.deepEqual(unread.errors, ['too many open requests (at most 64): read or cancel earlier responses first']);
      // Held whole, 300 answers of 8 MiB grew the shell by 400-500 MiB; now at most 64 buffers of 1 MiB.
      assert.ok(afterUnread.all - before.all < 160, `unread answers grew the shell by ${Math.round(afterUnread.all - before.all)} MiB`);

      // Room again once they are let go; then 20 requests of 24 MiB started and never sent.
      const unsent = await inPage(driver, async (url) => {
        await Promise.all(window.kept.map((response) => response.body.cancel()));
        window.kept = [];
        const body = btoa('u'.repeat(24 * 1024 * 1024));
        const started = [];
        const errors = new Set();
        for (let i = 0; i < 20; i++) {
          try {
            started.push((await window.__HOST__.core.invoke('http|fetch', { method: 'POST', url, headers: [], body })).rid);
          } catch (error) {
            errors.add(error.message);
          }
        }
        return { started, errors: [...errors] };
      }, `${settings.nodes[0]}/api/hereyouare?recordId=unsent`);
      // Two fit in 64 MiB; a call takes long enough here for earlier ones to expire
      // meanwhile and make room, but most are refused.
      assert.ok(unsent.started.length >= 2 && unsent.started.length <= 10, `${unsent.started.length} started`);
      assert.deepEqual(unsent.errors, ['too many request bytes waiting to be sent (at most 64 MiB)']);
      await sleep(2000);
      const afterUnsent = shellMemoryMiB();
      t.diagnostic(`${unsent.started.length} of 20 unsent requests taken; shell RSS then ${Math.round(afterUnsent.all)} MiB ` +
        `(own process ${Math.round(afterUnsent.own)})`);
      // Held whole, 20 bodies of 24 MiB grew the shell by 400-500 MiB. Its own process now
      // keeps at most 64 MiB of them, plus what decoding a 32 MiB message leaves in the
      // allocator; the web process's copies of the text are the page's garbage.
      const grown = afterUnsent.own - afterUnread.own;
      assert.ok(grown < 200, `unsent requests grew the shell's own process by ${Math.round(grown)} MiB`);

      // Past their lifetime (10 s) they are gone: sending one fails, and new ones fit again.
      await sleep(11000);
      const late = await inPage(driver, async (rid, url) => {
        const send = await window.__HOST__.core.invoke('http|fetch_send', { rid }).then(() => 'sent', (e) => e.message);
        const again = await window.__HOST__.http.fetch(url).then((r) => r.text()).then((t) => t.length, (e) => e.message);
        return { send, again };
      }, unsent.started[0], `${settings.nodes[0]}/api/getcurrent?recordId=unread`);
      assert.deepEqual(late, { send: 'unknown request', again: ANSWER_BYTES });
      assert.equal(node.requests.filter((r) => r.method === 'POST').length, 0, 'nothing unsent reached the node');
    });
  } finally {
    await node.stop();
    await nodes.start(0);
  }
});

test('a method-override header naming CONNECT, TRACE or TRACK never reaches the node', { skip: !enabled }, async () => {
  await nodes.stop(0);
  const node = await startScriptedStorageNode(nodePorts[0]);
  try {
    await withShell({}, async (driver) => {
      await inPage(driver, async (url) => {
        const response = await window.__HOST__.http.fetch(url, {
          headers: { 'X-HTTP-Method-Override': 'GET, trace', 'X-HTTP-Method': 'PATCH', 'X-Method-Override': ' Connect ' },
        });
        await response.text();
      }, `${settings.nodes[0]}/api/getcurrent?recordId=override`);
    });
    const [read] = node.requests.filter((r) => r.recordId === 'override');
    assert.equal(read.headers['x-http-method'], 'PATCH');
    assert.equal(read.headers['x-http-method-override'], undefined);
    assert.equal(read.headers['x-method-override'], undefined);
  } finally {
    await node.stop();
    await nodes.start(0);
  }
});

test('no frame leaves the page origin, and a same-origin frame still loads', { skip: !enabled }, async () => {
  await withShell({}, async (driver) => {
    const frames = await inPage(driver, async () => {
      const frame = (src) => new Promise((resolve) => {
        const element = document.createElement('iframe');
        element.src = src;
        document.body.appendChild(element);
        // A refused navigation fires no load; a round of waiting tells the two apart.
        const settle = () => resolve(element);
        element.addEventListener('load', settle, { once: true });
        setTimeout(settle, 1500);
      });
      const describe = (element) => {
        const doc = element.contentDocument;
        return doc ? { readable: true, href: element.contentWindow.location.href } : { readable: false };
      };
      const foreign = await frame('data:text/html,<p id=x>foreign</p>');
      const local = await frame('inspector.html');
      return { foreign: describe(foreign), local: describe(local) };
    });
    // The data: document would have an opaque origin and be unreadable had it loaded.
    assert.deepEqual(frames.foreign, { readable: true, href: 'about:blank' });
    assert.equal(frames.local.readable, true);
    assert.equal(frames.local.href, `${settings.scheme}://localhost/inspector.html`);
  });
});

test('no subframe reaches the bridge by itself: about:blank, srcdoc and the page\'s own pages in frames', { skip: !enabled }, async () => {
  await withShell({}, async (driver) => {
    const reached = await inPage(driver, async () => {
      const frame = (attributes) => new Promise((resolve) => {
        const element = document.createElement('iframe');
        Object.assign(element, attributes);
        document.body.appendChild(element);
        if (!attributes.src && !attributes.srcdoc) resolve(element);
        element.addEventListener('load', () => resolve(element), { once: true });
        // The navigation policy refuses about:srcdoc, so that frame stays the blank one the
        // page wrote, and no load comes.
        setTimeout(() => resolve(element), 3000);
      });
      const call = JSON.stringify({ id: 1, cmd: 'app|name', args: {} });
      const probe = async (element) => {
        const w = element.contentWindow;
        const handler = w.webkit && w.webkit.messageHandlers && w.webkit.messageHandlers.corvane;
        let answer = null;
        if (handler) answer = await handler.postMessage(call).then((r) => `answered ${r}`, (e) => `refused ${e.message}`);
        return { handler: Boolean(handler), answer, host: Boolean(w.__HOST__) };
      };
      const frames = {
        blank: await frame({}),
        srcdoc: await frame({ srcdoc: '<p>written by the page</p>' }),
        inspector: await frame({ src: 'inspector.html' }),
        page: await frame({ src: 'index.html' }),
      };
      const results = {};
      for (const [name, element] of Object.entries(frames)) results[name] = await probe(element);
      // A frame inside a frame.
      const inner = frames.blank.contentDocument.createElement('iframe');
      frames.blank.contentDocument.body.appendChild(inner);
      results.nested = await probe(inner);
      // The top frame's calls and their answers are messages to its own window, which go no
      // further than the bridge: the page's own listeners see none of them.
      const seen = [];
      const listen = (event) => seen.push(event.data);
      window.addEventListener('message', listen, true);
      window.addEventListener('message', listen);
      results.top = await window.__HOST__.core.invoke('app|name');
      results.failed = await window.__HOST__.core.invoke('app|no_such_command').then(() => 'answered', (e) => e.message);
      // A message the page posts itself still reaches its listeners.
      window.postMessage('the page\'s own', '*');
      await new Promise((resolve) => setTimeout(resolve, 50));
      window.removeEventListener('message', listen, true);
      window.removeEventListener('message', listen);
      results.seen = seen;
      results.topHandler = Boolean(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.corvane);
      return results;
    });
    for (const name of ['blank', 'srcdoc', 'inspector', 'page', 'nested']) {
      assert.deepEqual(reached[name], { handler: false, answer: null, host: false }, name);
    }
    // The top frame still reaches it, through the relay and not a handler of its own.
    assert.equal(typeof reached.top, 'string');
    assert.match(reached.failed, /no_such_command/);
    assert.deepEqual(reached.seen, ["the page's own", "the page's own"]);
    assert.ok(reached.top.length > 0);
    assert.equal(reached.topHandler, false);
  });
});

test('a message link to an https address goes to the default handler; Debug Inspector opens nothing',
  { skip: !enabled }, async () => {
    const desktop = recorderDesktop();
    try {
      await withShell({ env: desktop.env }, async (driver) => {
        const start = await driver.getCurrentUrl();
        // The markup the chat gives web addresses in messages.
        await inPage(driver, async () => {
          const add = (href, target, id) => {
            const a = document.createElement('a');
            a.href = href;
            if (target) a.target = target;
            a.rel = 'noopener noreferrer';
            a.id = id;
            a.textContent = id;
            a.style.cssText = 'position:fixed;left:300px;z-index:99999;background:#fff';
            a.style.top = `${100 + document.querySelectorAll('a[id^="probe-"]').length * 30}px`;
            document.body.appendChild(a);
          };
          add('https://example.com/chat?x=1', '_blank', 'probe-message');
          add('https://example.com/same-window', '', 'probe-self');
          add('mailto:a', '_blank', 'probe-short-mail');
          window.__probeMark = 'unchanged';
        });
        await driver.findElement({ id: 'probe-message' }).click();
        await waitFor(null, () => desktop.opened().length > 0, { message: 'the recorder was started' });
        assert.deepEqual(desktop.opened(), ['https://example.com/chat?x=1']);

        // A link without target "_blank" is the web view's: it may not leave the origin.
        await driver.findElement({ id: 'probe-self' }).click();
        // The link rule refuses "mailto:" with a single character.
        await driver.findElement({ id: 'probe-short-mail' }).click();
        await inPage(driver, async () => document.querySelector('a[href="inspector.html"]').click());
        // A round trip through the shell after the clicks, so that anything they started has happened.
        await inPage(driver, async () => window.__HOST__.window.getCurrentWindow().isMaximized());
        await sleep(500);

        assert.deepEqual(desktop.opened(), ['https://example.com/chat?x=1']);
        assert.equal(await driver.getCurrentUrl(), start);
        assert.equal(await inPage(driver, async () => window.__probeMark), 'unchanged');
        assert.equal((await driver.getAllWindowHandles()).length, 1);
        const windows = x11('xdotool', ['search', '--onlyvisible', '--name', 'Corvane|inspector|Inspector']).trim().split('\n');
        assert.equal(windows.filter(Boolean).length, 1);
      });
    } finally {
      desktop.remove();
    }
  });

test('a press on the title bar moves the window, a press on a window button does not; a double click toggles maximise',
  { skip: !enabled }, async () => {
    await withShell({}, async (driver) => {
      const id = await shellWindowId();
      const at = await spots(driver);
      x11('xdotool', ['windowactivate', '--sync', id]);

      const drag = async (spot, dx, dy) => {
        const from = screenPoint(id, spot);
        x11('xdotool', ['mousemove', '--sync', String(from.x), String(from.y), 'mousedown', '1']);
        await sleep(300);
        for (let step = 1; step <= 5; step++) {
          x11('xdotool', ['mousemove', '--sync', String(from.x + (dx * step) / 5), String(from.y + (dy * step) / 5)]);
          await sleep(60);
        }
        x11('xdotool', ['mouseup', '1']);
      };

      const start = geometry(id);
      await drag(at.title, 120, 90);
      const moved = await waitFor(null, () => {
        const g = geometry(id);
        return g.x !== start.x || g.y !== start.y ? g : null;
      }, { message: 'the window moved' });
      assert.ok(Math.abs(moved.x - start.x - 120) <= 10 && Math.abs(moved.y - start.y - 90) <= 10,
        `moved by ${moved.x - start.x}, ${moved.y - start.y}`);

      // A press on a window button, dragged off it: no move, and no click either.
      await sleep(300);
      await drag(at.minimize, 150, 100);
      await sleep(500);
      assert.deepEqual(geometry(id), moved);
      assert.doesNotMatch(windowState(id), /_NET_WM_STATE_HIDDEN/);

      // A double click at a person's pace: each press is held for a moment.
      const doubleClick = async (spot) => {
        const point = screenPoint(id, spot);
        x11('xdotool', ['mousemove', '--sync', String(point.x), String(point.y)]);
        for (let i = 0; i < 2; i++) {
          x11('xdotool', ['mousedown', '1']);
          await sleep(60);
          x11('xdotool', ['mouseup', '1']);
          await sleep(60);
        }
      };
      await doubleClick(at.title);
      await waitFor(null, () => isMaximizedByWm(id), { message: 'a double click maximised the window' });
      assert.equal(await inPage(driver, async () => window.__HOST__.window.getCurrentWindow().isMaximized()), true);
      await sleep(600);  // keep the next double click apart from the first one

      await doubleClick((await spots(driver)).title);
      await waitFor(null, () => !isMaximizedByWm(id), { message: 'a second double click restored the window' });
    });
  });

// Outside automation: the shell started directly, driven by real input only.
function startShellDirectly(env) {
  const child = spawn(shellBinary, [], {
    env: { ...process.env, DISPLAY: display.display, WEBKIT_DISABLE_COMPOSITING_MODE: '1', ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  child.stderrText = () => stderr;
  return child;
}

async function layoutSpots() {
  return withShell({}, async (driver) => {
    const at = await spots(driver);
    const join = await inPage(driver, async () => {
      const r = document.getElementById('sidebar-join-btn').getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
    });
    return { ...at, join };
  });
}

// "--" ends xdotool's options: a token may begin with "-".
function typeText(text) {
  x11('xdotool', ['type', '--delay', '20', '--', text]);
}

function clickAt(id, spot) {
  const point = screenPoint(id, spot);
  x11('xdotool', ['mousemove', '--sync', String(point.x), String(point.y), 'click', '1']);
}

// Types the token and the master password into a shell started directly; answers its window.
async function unlockByKeyboard() {
  const id = await shellWindowId();
  await sleep(1500);  // the page loads and focuses the token field
  x11('xdotool', ['windowactivate', '--sync', id]);
  typeText(nodes.token);
  x11('xdotool', ['key', 'Return']);
  await sleep(500);
  typeText('master password for the bridge test');
  x11('xdotool', ['key', 'Return']);
  await sleep(4000);  // key derivation and the keychain read
  return id;
}

async function joinByKeyboard(id, at, chatId) {
  clickAt(id, at.join);
  await sleep(500);
  typeText(chatId);
  x11('xdotool', ['key', 'Tab']);
  typeText('chat password');
  x11('xdotool', ['key', 'Return']);
}

// The shell's modal box over its window (a dialog, transient for it), once it shows.
async function modalBoxOver(id, child, what) {
  const dialog = await waitFor(null, () => {
    try {
      const ids = x11('xdotool', ['search', '--onlyvisible', '--pid', String(child.pid), '--class', '']).trim().split('\n');
      return ids.filter((w) => w && w !== id && /_NET_WM_STATE_MODAL/.test(windowState(w)))[0] || null;
    } catch { return null; }
  }, { timeout: 30000, message: `${what} (shell stderr: ${child.stderrText()})` });
  assert.match(x11('xprop', ['-id', dialog, 'WM_TRANSIENT_FOR']), new RegExp(`window id # 0x0*${Number(id).toString(16)}\\b`));
  assert.match(x11('xprop', ['-id', dialog, '_NET_WM_WINDOW_TYPE']), /_NET_WM_WINDOW_TYPE_DIALOG/);
  return dialog;
}

async function answerModalBox(dialog, key) {
  x11('xdotool', ['windowactivate', '--sync', dialog]);
  x11('xdotool', ['key', key]);
  await waitFor(null, () => {
    try {
      x11('xprop', ['-id', dialog, 'WM_NAME']);
      return false;
    } catch { return true; }
  }, { message: 'the box closed' });
}

// Runs `work` with a shell started directly (not through WebDriver), given the spots of its window.
async function withDirectShell(work) {
  const at = await layoutSpots();
  const cache = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-cache-'));
  const child = startShellDirectly({ XDG_CACHE_HOME: cache });
  const exited = once(child, 'exit');
  try {
    return await work({ at, child, exited });
  } finally {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    fs.rmSync(cache, { recursive: true, force: true });
  }
}

async function assertEndsWithStatusZero(child, exited) {
  const [code, signal] = await Promise.race([exited, sleep(20000).then(() => [null, 'timeout'])]);
  assert.equal(signal, null, child.stderrText());
  assert.equal(code, 0, child.stderrText());
}

test('an alert shows a modal message box over the window; the close button ends the shell with status 0',
  { skip: !enabled }, () => withDirectShell(async ({ at, child, exited }) => {
    const id = await unlockByKeyboard();

    // Join a chat, then join it again: the page alerts "You already have this chat.".
    for (let round = 0; round < 2; round++) {
      await joinByKeyboard(id, at, 'bridge-alert-chat');
      await sleep(round === 0 ? 4000 : 0);
    }

    const dialog = await modalBoxOver(id, child, 'the alert box');
    // Dismissed with its one button (Return activates it); the page goes on.
    await answerModalBox(dialog, 'Return');

    // The page's close button, clicked for real, closes the window and the program.
    await sleep(300);
    clickAt(id, at.close);
    await assertEndsWithStatusZero(child, exited);
  }));

// The shell's web processes (the page's thread runs in one of them).
function webProcessesOf(child) {
  try {
    return execFileSync('pgrep', ['-P', String(child.pid), '-f', 'WebKitWebProcess']).toString().trim().split('\n')
      .filter(Boolean).map(Number);
  } catch (error) {
    if (error.status === 1) return [];  // none
    throw error;
  }
}

const loadsAgain = (child) => (child.stderrText().match(/crashed; loading the page again/g) || []).length;

// Ends the shell's web processes as a crash would (WebKit may keep a spare one beside the page's).
function killWebProcesses(child) {
  const ended = webProcessesOf(child);
  assert.ok(ended.length > 0, 'the shell has a web process');
  for (const pid of ended) process.kill(pid, 'SIGKILL');
}

// A crash of the page's web process, and the page loaded again in a new one.
async function crashWebProcess(child) {
  const before = loadsAgain(child);
  killWebProcesses(child);
  await waitFor(null, () => loadsAgain(child) > before && webProcessesOf(child).length > 0,
    { timeout: 20000, message: `the page loaded again (shell stderr: ${child.stderrText()})` });
  await sleep(1500);  // the page loads
}

test('a page whose web process crashed is loaded again and works; one that keeps crashing is not loaded in a loop',
  { skip: !enabled }, async () => {
    await withDirectShell(async ({ at, child, exited }) => {
      await shellWindowId();
      await sleep(1500);
      await crashWebProcess(child);
      // The page's own close button works again (a dead view would take the click and do nothing).
      clickAt(await shellWindowId(), at.close);
      await assertEndsWithStatusZero(child, exited);
    });

    await withDirectShell(async ({ child, exited }) => {
      const id = await shellWindowId();
      await sleep(1500);
      for (let crash = 0; crash < 3; crash++) await crashWebProcess(child);
      killWebProcesses(child);
      const box = await modalBoxOver(id, child, 'the box that says the page is not loaded again');
      assert.match(child.stderrText(), /crashed again; the page is not loaded again/);
      assert.equal(loadsAgain(child), 3, 'no page loaded a fourth time');
      await answerModalBox(box, 'Return');
      await assertEndsWithStatusZero(child, exited);
    });
  });

test('a close while a change waits to be stored asks also when the page is too busy to answer: the shell asks itself',
  { skip: !enabled }, () => withDirectShell(async ({ at, child, exited }) => {
    const id = await unlockByKeyboard();
    await Promise.all([nodes.stop(1), nodes.stop(2)]);
    const stopped = [];
    try {
      await joinByKeyboard(id, at, 'bridge-busy-page-chat');
      await answerModalBox(await modalBoxOver(id, child, 'the alert that the chat cannot be read'), 'Return');
      await sleep(300);
      // A page that does not answer at all: WebKit waits 50 ms for it and then closes it unasked.
      for (const pid of webProcessesOf(child)) {
        process.kill(pid, 'SIGSTOP');
        stopped.push(pid);
      }
      assert.ok(stopped.length > 0, 'the shell has a web process');
      x11('xdotool', ['windowactivate', '--sync', id]);
      x11('xdotool', ['key', 'alt+F4']);  // the window manager's close
      await answerModalBox(await modalBoxOver(id, child, 'the question before closing a page that does not answer'),
        'Return');  // Stay
      await sleep(1000);
      assert.equal(child.exitCode, null, 'the shell stayed open');
      assert.ok(x11('xdotool', ['search', '--onlyvisible', '--name', '^Corvane Rizivi Hub$']).includes(id));

      x11('xdotool', ['windowactivate', '--sync', id]);
      x11('xdotool', ['key', 'alt+F4']);
      await answerModalBox(await modalBoxOver(id, child, 'the question asked again'), 'alt+l');  // Leave Anyway
      await assertEndsWithStatusZero(child, exited);
    } finally {
      for (const pid of stopped) {
        try { process.kill(pid, 'SIGCONT'); } catch { /* gone with the shell */ }
      }
      await Promise.all([nodes.start(1), nodes.start(2)]);
    }
  }));

test('a close while a change waits to be stored asks first: Stay keeps the window, Leave Anyway ends the shell with status 0',
  { skip: !enabled }, () => withDirectShell(async ({ at, child, exited }) => {
    const id = await unlockByKeyboard();
    // With two nodes away, the keychain entry of a joined chat cannot be stored.
    await Promise.all([nodes.stop(1), nodes.stop(2)]);
    try {
      await joinByKeyboard(id, at, 'bridge-unstored-chat');
      // The chat itself cannot be read from one node: the page says so first.
      await answerModalBox(await modalBoxOver(id, child, 'the alert that the chat cannot be read'), 'Return');
      await sleep(300);

      clickAt(id, at.close);
      await answerModalBox(await modalBoxOver(id, child, 'the question before closing'), 'Return');  // Stay
      await sleep(1500);
      assert.equal(child.exitCode, null, 'the shell stayed open');
      assert.ok(x11('xdotool', ['search', '--onlyvisible', '--name', '^Corvane Rizivi Hub$']).includes(id));

      clickAt(id, at.close);
      await answerModalBox(await modalBoxOver(id, child, 'the question asked again'), 'alt+l');  // Leave Anyway
      await assertEndsWithStatusZero(child, exited);
    } finally {
      await Promise.all([nodes.start(1), nodes.start(2)]);
    }
  }));
