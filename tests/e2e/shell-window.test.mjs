// The desktop shell's window and its private scheme, in the real shell under Xvfb.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import path from 'node:path';
import { startDisplay, launch, inPage, waitFor, shellBinary, sleep, screenshot, buildDir } from './harness.mjs';

let display;
before(async () => { display = await startDisplay(); });
after(async () => { await display?.stop(); });

function x11(command, args) {
  return execFileSync(command, args, { env: { ...process.env, DISPLAY: display.display } }).toString();
}

async function findShellWindow(timeout = 20000) {
  return waitFor(null, () => {
    try {
      const ids = x11('xdotool', ['search', '--onlyvisible', '--name', '^Corvane Rizivi Hub$']).trim().split('\n');
      return ids.filter(Boolean).at(-1);
    } catch { return null; }
  }, { timeout, message: 'the shell window' });
}

function startShellDirectly(args = []) {
  const child = spawn(shellBinary, args, {
    env: { ...process.env, DISPLAY: display.display, WEBKIT_DISABLE_COMPOSITING_MODE: '1' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  child.stderrText = () => stderr;
  return child;
}

test('the window is titled, 1000 x 700 and has no decorations', async () => {
  const driver = await launch('shell');
  try {
    const id = await findShellWindow();
    const info = x11('xwininfo', ['-id', id]);
    assert.match(info, /Width: 1000\b/);
    assert.match(info, /Height: 700\b/);
    assert.match(x11('xprop', ['-id', id, 'WM_NAME']), /"Corvane Rizivi Hub"/);
    // Openbox draws no frame for an undecorated window: the frame extents are all zero.
    const extents = x11('xprop', ['-id', id, '_NET_FRAME_EXTENTS']);
    assert.match(extents, /= 0, 0, 0, 0/);
    assert.match(x11('xprop', ['-id', id, '_MOTIF_WM_HINTS']), /0x2, 0x0, 0x0/);
    assert.equal(await driver.getTitle(), 'Corvane Rizivi Hub');
    // The installed desktop entry finds its window by the class.
    const entry = fs.readFileSync(path.join(buildDir, 'packaging', 'com.corvane.Hub.desktop'), 'utf8');
    const wmClass = entry.match(/^StartupWMClass=(.+)$/m)?.[1];
    assert.equal(wmClass, 'com.corvane.client');
    assert.match(x11('xprop', ['-id', id, 'WM_CLASS']), new RegExp(`= "${wmClass}", "${wmClass}"\n`));
    await screenshot(driver, 'shell-window-start');
  } finally {
    await driver.quit();
  }
});

test('the page is served from the private scheme, with the same bytes for the root addresses', async () => {
  const driver = await launch('shell', { args: ['--automation'] });
  try {
    const result = await inPage(driver, async () => {
      const read = async (address) => {
        const response = await fetch(address);
        return {
          status: response.status,
          type: response.headers.get('content-type'),
          acao: response.headers.get('access-control-allow-origin'),
          csp: response.headers.get('content-security-policy'),
          cache: response.headers.get('cache-control'),
          text: await response.text(),
        };
      };
      const addresses = ['corvane://localhost/', 'corvane://localhost', 'corvane://localhost/index.html',
        'corvane://localhost/js/config.js?x=1#y', 'corvane://localhost/css/style.css', 'corvane://localhost/js/argon2.wasm',
        'corvane://localhost/icons/icon-48.svg', 'corvane://localhost/no/such/thing.css', 'corvane://localhost/inspector'];
      const answers = {};
      for (const address of addresses) answers[address] = await read(address);
      return { origin: location.origin, href: location.href, answers };
    });
    assert.equal(result.origin, 'corvane://localhost');
    assert.equal(result.href, 'corvane://localhost/index.html');
    const a = result.answers;
    const index = a['corvane://localhost/index.html'];
    assert.equal(index.status, 200);
    assert.equal(index.type, 'text/html');
    assert.match(index.text, /<title>Corvane Rizivi Hub<\/title>/);
    assert.equal(a['corvane://localhost/'].text, index.text);
    assert.equal(a['corvane://localhost'].text, index.text);
    assert.equal(a['corvane://localhost/no/such/thing.css'].text, index.text);
    assert.equal(a['corvane://localhost/no/such/thing.css'].type, 'text/html');
    assert.equal(a['corvane://localhost/js/config.js?x=1#y'].type, 'text/javascript');
    assert.match(a['corvane://localhost/js/config.js?x=1#y'].text, /PAGE_SETTINGS/);
    assert.equal(a['corvane://localhost/css/style.css'].type, 'text/css');
    assert.equal(a['corvane://localhost/js/argon2.wasm'].type, 'application/wasm');
    assert.equal(a['corvane://localhost/icons/icon-48.svg'].type, 'image/svg+xml');
    assert.match(a['corvane://localhost/inspector'].text, /Inspector/);
    for (const [address, answer] of Object.entries(a)) {
      assert.equal(answer.acao, 'corvane://localhost', address);
      assert.equal(answer.csp, null, address);
      assert.equal(answer.cache, null, address);
    }
    // The page's own policy, built from the settings, is in force.
    const policy = await driver.executeScript(
      'return document.querySelector(\'meta[http-equiv="Content-Security-Policy"]\').content');
    assert.match(policy, /^default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-eval'; connect-src 'self' https:\/\/localhost:\d+ https:\/\/localhost:\d+ https:\/\/localhost:\d+; img-src 'self' https:\/\/localhost:\d+ data:$/);
  } finally {
    await driver.quit();
  }
});

test('arguments change nothing: the start page stays index.html without query or fragment', async () => {
  const driver = await launch('shell', { args: ['--automation', 'https://example.com/', '--load=corvane://localhost/x?join=1#token=abc'] });
  try {
    assert.equal(await driver.executeScript('return location.href'), 'corvane://localhost/index.html');
  } finally {
    await driver.quit();
  }
});

test('closing the window ends the process with status 0, with or without arguments', async () => {
  for (const args of [[], ['--help', 'extra', '--version']]) {
    const child = startShellDirectly(args);
    const exited = once(child, 'exit');
    const id = await findShellWindow();
    await sleep(500);
    x11('wmctrl', ['-i', '-c', id]);
    const [code, signal] = await Promise.race([exited, sleep(15000).then(() => ['timeout', null])]);
    if (code === 'timeout') child.kill('SIGKILL');
    assert.equal(signal, null, child.stderrText());
    assert.equal(code, 0, child.stderrText());
    assert.doesNotMatch(child.stderrText(), /-WARNING \*\*|-CRITICAL \*\*/, 'nothing torn down twice');
  }
});
