// An invite link as the person invited uses it: the desktop window copies the link of its chat,
// the link opens the web client that the invite host's node serves at /app in a browser, the
// chat id waits in the join form until the token and master password are in, and a message
// written in the browser arrives in the desktop window. Three real storage nodes, node 1 being
// the invite host and serving the web client the build made.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import * as harness from './harness.mjs';
import {
  click, createChat, enterToken, login, reportDeadDriver, sendMessage, submitPassword, typeInto, valueOf,
  waitChatOpen, waitMessages, waitShown, poll,
} from './support/hub-ui.mjs';

const webClientDir = path.join(harness.buildDir, 'web-client');
const bothEngines = ['chromium', 'shell'].every((engine) => harness.engines.includes(engine));

describe('invite link', { skip: bothEngines ? false : 'needs both engines (CORVANE_E2E_ENGINES)' }, () => {
  let display;
  let cluster;
  let shell;
  let browser;

  before(async () => {
    assert.ok(fs.existsSync(path.join(webClientDir, 'index.html')), `the build made no web client in ${webClientDir}`);
    display = await harness.startDisplay();
    cluster = await harness.startNodes({ tokens: 2, extraArgs: ['--web-client', webClientDir] });
    shell = await harness.launch('shell');
  });
  after(async () => {
    reportDeadDriver(shell, 'shell');
    await shell?.quit().catch(() => {});
    await browser?.quit().catch(() => {});
    await cluster?.cleanup();
    await display?.stop();
  });

  it('opens the web client from the invite host, joins the chat, and the desktop window sees the message', async () => {
    await login(shell, cluster.tokens[0], 'ann master password');
    const id = await createChat(shell, 'Invited', 'invite-pass');
    await waitChatOpen(shell, id, { handle: 'Ann' });

    // The link the chat menu copies (the clipboard is watched, and still written).
    await shell.executeScript(`
      window.__copied = [];
      const write = navigator.clipboard.writeText.bind(navigator.clipboard);
      navigator.clipboard.writeText = (text) => { window.__copied.push(text); return write(text); };`);
    await click(shell, 'burger-btn');
    await click(shell, 'copy-invite-link');
    const link = await poll(() => shell.executeScript('return window.__copied[0];'), { message: 'the copied link' });
    assert.equal(link, `https://${harness.settings.inviteHost}/app?join=${id}`);
    assert.equal(new URL(link).port, String(cluster.ports[0]), 'the invite host is node 1');

    browser = await harness.launch('chromium', { pageUrl: link });
    const served = await harness.inPage(browser, async () => {
      const answer = await fetch(location.href);
      return { url: location.href, policy: answer.headers.get('content-security-policy'), type: answer.headers.get('content-type') };
    });
    assert.equal(served.url, link);
    assert.equal(served.type, 'text/html; charset=utf-8');
    assert.match(served.policy, /^default-src 'none'; script-src 'self' 'wasm-unsafe-eval';/);
    assert.match(served.policy, /frame-ancestors 'none'$/);

    // Token, then master password: the join form opens by itself with the link's chat id.
    await enterToken(browser, cluster.tokens[1]);
    assert.equal(await valueOf(browser, 'join-id-input'), id, 'the chat id waits in the join form');
    assert.deepEqual(await submitPassword(browser, 'bee master password'), { unlocked: true });
    await waitShown(browser, 'join-modal');
    assert.equal(await valueOf(browser, 'join-id-input'), id);
    await typeInto(browser, 'join-pass-input', 'invite-pass', { submit: true });
    await waitChatOpen(browser, id, { handle: 'Bee' });

    // The Argon2 loader, in its worker beside it under /app/js/, took its SIMD module from beside
    // it by its own name: the portable build is the one it carries, for when that fetch fails.
    const derivation = await browser.executeScript(
      'return { build: argon2WorkerBuild, inWorker: argon2WorkerDerivations >= 2 };');
    assert.deepEqual(derivation, { build: 'simd', inWorker: true });

    await sendMessage(browser, 'hello from the invite link');
    await waitMessages(shell, ['hello from the invite link'], 'the desktop window\'s messages');

    // The page ran under its policy without one refusal (scripts, WebAssembly, styles, images, nodes).
    const refusals = (await browser.manage().logs().get('browser'))
      .filter((entry) => /Content Security Policy|Refused to/i.test(entry.message)).map((entry) => entry.message);
    assert.deepEqual(refusals, []);
    await harness.screenshot(browser, 'invite-link-web-client');
  });
});
