// Driving the hub page the way a person does (typing into its forms, clicking its buttons,
// reading what is on screen), shared by the session and chat-room suites.
// Page state is read by name (userChatList, chatData, ...) only where the screen cannot
// tell, for example which key a chat was opened with.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { By, Key, until, error as wdError } from 'selenium-webdriver';

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const pkiDir = path.join(repoRoot, '.local', 'pki');

/** The overlays and the chat view stacked in the main view; exactly one is in view, or none while a chat opens. */
export const MAIN_STACK = ['login-modal', 'unlock-container', 'empty-state', 'handle-container', 'chat-app'];
export const MODALS = ['create-modal', 'join-modal', 'delete-modal', 'message-options-modal'];

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/**
 * Polls until fn() is truthy; errors thrown by fn (a page that is reloading) count as "not yet".
 * `message` may be a function, asked only when the wait times out (to say what was seen last).
 */
export async function poll(fn, { timeout = 30000, interval = 100, message = 'a condition' } = {}) {
  const end = Date.now() + timeout;
  let lastError;
  for (;;) {
    try {
      const value = await fn();
      if (value) return value;
    } catch (e) {
      lastError = e;
    }
    if (Date.now() > end) {
      const what = typeof message === 'function' ? message() : message;
      throw new Error(`timed out waiting for ${what}${lastError ? ` (last error: ${lastError.message})` : ''}`);
    }
    await sleep(interval);
  }
}

/** Ids of the given elements that are shown: displayed, and not laid out unseen (visibility hidden). */
export function shownOf(driver, ids) {
  return driver.executeScript(
    `return arguments[0].filter((id) => { const e = document.getElementById(id);
       if (!e) return false;
       const style = getComputedStyle(e);
       return style.display !== 'none' && style.visibility !== 'hidden'; });`, ids);
}

export const mainView = (driver) => shownOf(driver, MAIN_STACK);
export const shownModals = (driver) => shownOf(driver, MODALS);

/** Waits until the main view shows exactly `id` (or nothing at all for null). */
export async function waitMainView(driver, id, timeout = 30000) {
  const want = id === null ? [] : [id];
  let seen;
  await poll(async () => {
    seen = await mainView(driver);
    return JSON.stringify(seen) === JSON.stringify(want);
  }, { timeout, message: () => `the main view to show ${id ?? 'nothing'} (it shows ${JSON.stringify(seen)})` });
}

export async function isShown(driver, id) {
  return (await shownOf(driver, [id])).length === 1;
}

export async function waitShown(driver, id, shown = true, timeout = 30000) {
  await poll(async () => (await isShown(driver, id)) === shown,
    { timeout, message: `#${id} to be ${shown ? 'shown' : 'hidden'}` });
}

export const textOf = (driver, id) =>
  driver.executeScript('const e = document.getElementById(arguments[0]); return e ? e.textContent : null;', id);

export const valueOf = (driver, id) =>
  driver.executeScript('return document.getElementById(arguments[0]).value;', id);

/** Clears a field and types into it as a person would; Enter submits its form. */
export async function typeInto(driver, id, text, { submit = false } = {}) {
  const field = await driver.findElement(By.id(id));
  await field.clear();
  if (text) await field.sendKeys(text);
  if (submit) await field.sendKeys(Key.ENTER);
}

export async function click(driver, id) {
  await driver.findElement(By.id(id)).click();
}

/** When a shell session's WebDriver process has died, prints what it left behind (for the run's log). */
export function reportDeadDriver(driver, label) {
  const child = driver?.driverProcess;
  if (child && (child.exitCode !== null || child.signalCode !== null)) {
    console.log(`${label}: WebKitWebDriver ended (${child.exitCode ?? child.signalCode}); its output:\n${child.log().slice(-4000)}`);
  }
}

// ---- alerts -------------------------------------------------------------------------

/** Waits for the page's alert, checks its text and dismisses it with its one button. */
export async function acceptAlert(driver, expectedText, timeout = 30000) {
  await driver.wait(until.alertIsPresent(), timeout, `an alert "${expectedText}"`);
  const alert = await driver.switchTo().alert();
  const text = await alert.getText();
  await alert.accept();
  assert.equal(text, expectedText, 'alert text');
}

export async function alertOpen(driver) {
  try {
    await driver.switchTo().alert();
    return true;
  } catch (e) {
    if (e instanceof wdError.NoSuchAlertError) return false;
    throw e;
  }
}

// ---- session: token, unlock, keychain ------------------------------------------------

export const UNLOCK_ERRORS = ['Incorrect Password.', 'Unlock failed. Check connection.'];

export async function enterToken(driver, token) {
  await waitMainView(driver, 'login-modal');
  await typeInto(driver, 'manual-token-input', token, { submit: true });
  await waitMainView(driver, 'unlock-container');
}

/**
 * Submits the master password and waits for the outcome:
 * { unlocked: true } or { unlocked: false, message }.
 */
export async function submitPassword(driver, password) {
  await driver.executeScript("document.getElementById('unlock-message').textContent = '';");
  await typeInto(driver, 'master-password', password, { submit: true });
  return poll(async () => {
    const view = await mainView(driver);
    if (view.includes('empty-state')) return { unlocked: true };
    const message = await textOf(driver, 'unlock-message');
    if (UNLOCK_ERRORS.includes(message)) return { unlocked: false, message };
    return null;
  }, { message: 'the unlock to end' });
}

export async function login(driver, token, password) {
  await enterToken(driver, token);
  const outcome = await submitPassword(driver, password);
  assert.deepEqual(outcome, { unlocked: true }, 'unlock');
  await waitMainView(driver, 'empty-state');
  await installProbes(driver);
}

/** The chat list as drawn: name, id line and the active mark of each item. */
export function sidebar(driver) {
  return driver.executeScript(`
    return [...document.querySelectorAll('#chat-list-container .chat-list-item')].map((b) => {
      const h3 = b.querySelector('h3');
      const idLine = [...b.querySelectorAll('*')].find((e) => e !== h3 && !h3?.contains(e)
        && e.children.length === 0 && e.textContent.startsWith('ID: '));
      return { name: h3 ? h3.textContent : null, idLine: idLine ? idLine.textContent : null,
               active: b.classList.contains('active'), markup: b.innerHTML };
    });`);
}

export const chatList = (driver) => driver.executeScript('return userChatList;');
/** The chat list as the page serialises it (key order is kept only on the page side). */
export const chatListJson = (driver) => driver.executeScript('return JSON.stringify(userChatList);');

/** The id of the chat that `list` holds and `before` did not, or undefined. */
function newChatId(before, list, name) {
  const known = new Set(before.map((entry) => entry.id));
  const added = list.find((entry) => !known.has(entry.id) && (name === undefined || entry.name === name));
  return added && added.id;
}

export async function createChat(driver, name, password) {
  const before = await chatList(driver);
  await click(driver, 'open-create-modal-btn');
  await waitShown(driver, 'create-modal');
  await typeInto(driver, 'new-chat-subject', name);
  await typeInto(driver, 'new-chat-password', password);
  await click(driver, 'confirm-create-btn');
  await waitShown(driver, 'create-modal', false);
  return poll(async () => newChatId(before, await chatList(driver), name), { message: 'the new chat in the list' });
}

export async function submitJoin(driver, idText, password) {
  await click(driver, 'sidebar-join-btn');
  await waitShown(driver, 'join-modal');
  await typeInto(driver, 'join-id-input', idText);
  await typeInto(driver, 'join-pass-input', password, { submit: true });
}

export async function joinChat(driver, idText, password) {
  const before = await chatList(driver);
  await submitJoin(driver, idText, password);
  await waitShown(driver, 'join-modal', false);
  return poll(async () => newChatId(before, await chatList(driver)), { message: 'the joined chat in the list' });
}

// ---- chat rooms ------------------------------------------------------------------------

export const idLineOf = (id) => `ID: ${id.slice(0, 8)}...`;

/** Clicks the sidebar item of a chat (found by its id line, which must be unique). */
export async function clickChat(driver, id) {
  // The sidebar is redrawn whenever a chat opens: if it was redrawn under us, find the item again.
  for (let attempt = 1; ; attempt += 1) {
    const items = await sidebar(driver);
    const index = items.map((it) => it.idLine).filter((l) => l === idLineOf(id)).length === 1
      ? items.findIndex((it) => it.idLine === idLineOf(id)) : -1;
    assert.notEqual(index, -1, `one sidebar item for ${id} (items: ${JSON.stringify(items.map((i) => i.idLine))})`);
    try {
      const buttons = await driver.findElements(By.css('#chat-list-container .chat-list-item'));
      await buttons[index].click();
      return;
    } catch (e) {
      if (!(e instanceof wdError.StaleElementReferenceError) || attempt === 5) throw e;
    }
  }
}

export async function chooseHandle(driver, handle) {
  await waitMainView(driver, 'handle-container');
  await typeInto(driver, 'handle-input', handle, { submit: true });
}

/**
 * Waits until the chat is open and shown; if the identity overlay comes first, chooses `handle`.
 */
export async function waitChatOpen(driver, id, { handle } = {}) {
  const view = await poll(async () => {
    const v = await mainView(driver);
    return (v.includes('chat-app') || v.includes('handle-container')) && v;
  }, { message: `chat ${id} to open` });
  if (view.includes('handle-container')) {
    assert.ok(handle, 'the identity overlay asked for a display name');
    await chooseHandle(driver, handle);
  }
  await waitMainView(driver, 'chat-app');
  await poll(async () => (await textOf(driver, 'chat-id-display')) === `ID: ${id}`,
    { message: `the header of chat ${id}` });
}

export async function openChat(driver, id, options = {}) {
  await clickChat(driver, id);
  await waitChatOpen(driver, id, options);
}

/** The message list as drawn. */
export function messages(driver) {
  return driver.executeScript(`
    return [...document.querySelectorAll('#messages-wrapper .message-bubble')].map((b) => {
      const body = b.children[1];
      return {
        classes: [...b.classList].sort(),
        handle: b.querySelector('.message-meta')?.textContent ?? null,
        text: body ? body.textContent : null,
        elements: body ? [...body.querySelectorAll('*')].map((e) => e.tagName.toLowerCase()) : [],
        links: [...b.querySelectorAll('a')].map((a) => ({
          href: a.getAttribute('href'), target: a.getAttribute('target'), text: a.textContent })),
        pills: [...b.querySelectorAll('.reaction-pill')].map((p) => p.textContent),
      };
    });`);
}

export async function messageTexts(driver) {
  return (await messages(driver)).map((m) => m.text);
}

export async function waitMessages(driver, expectedTexts, message = 'the message list') {
  let seen;
  await poll(async () => {
    seen = await messageTexts(driver);
    return JSON.stringify(seen) === JSON.stringify(expectedTexts);
  }, { message: () => `${message} to read ${JSON.stringify(expectedTexts)} (it reads ${JSON.stringify(seen)})` });
}

export async function sendMessage(driver, text) {
  const before = await messageTexts(driver);
  await typeInto(driver, 'message-input', text, { submit: true });
  await waitMessages(driver, [...before, text.trim()], 'the sender\'s own list');
}

/** Clicks a message's bubble (on its name line, never on a link) to open its options bar. */
export async function openOptions(driver, text) {
  // A change stream may redraw the list between finding a bubble and clicking it: find it again.
  for (let attempt = 1; ; attempt += 1) {
    const list = await messageTexts(driver);
    const index = list.indexOf(text);
    assert.notEqual(index, -1, `a message "${text}" in ${JSON.stringify(list)}`);
    try {
      const bubbles = await driver.findElements(By.css('#messages-wrapper .message-bubble'));
      await bubbles[index].findElement(By.css('.message-meta')).click();
      break;
    } catch (e) {
      if (!(e instanceof wdError.StaleElementReferenceError) || attempt === 5) throw e;
    }
  }
  await waitShown(driver, 'message-options-modal');
}

export async function react(driver, text, emoji) {
  await openOptions(driver, text);
  await driver.findElement(By.css(`#message-options-modal .emoji-opt[data-emoji="${emoji}"]`)).click();
  await waitShown(driver, 'message-options-modal', false);
}

export async function pillsOf(driver, text) {
  const found = (await messages(driver)).find((m) => m.text === text);
  return found ? found.pills : null;
}

export async function waitPills(driver, text, pills) {
  let seen;
  await poll(async () => {
    seen = await pillsOf(driver, text);
    return JSON.stringify(seen) === JSON.stringify(pills);
  }, { message: () => `pills ${JSON.stringify(pills)} on "${text}" (seen ${JSON.stringify(seen)})` });
}

/** The computed colour of a design token, as the engine writes colours. */
export function tokenColour(driver, variable) {
  return driver.executeScript(`
    const probe = document.createElement('span');
    probe.style.color = 'var(' + arguments[0] + ')';
    document.body.appendChild(probe);
    const colour = getComputedStyle(probe).color;
    probe.remove();
    return colour;`, variable);
}

// ---- probes into the page's streams ---------------------------------------------------
//
// The change streams are the web view's own fetch with a streamed body. Two small probes make
// their progress visible to a test without changing what the page does:
//  - every listen request and whether its answer has arrived (the node holds the stream then);
//  - for chunks that carry a test marker (an event-stream comment ": probe-..."), when the page
//    has received the chunk and when it asks for the next one, i.e. has finished with it
//    (a reload that a chunk causes is awaited before the next read).

export async function installProbes(driver) {
  await driver.executeScript(`
    if (window.__hubProbe) return;
    const probe = window.__hubProbe = { listens: [], log: [], markedReaders: new Set() };
    const pageFetch = window.fetch;
    window.fetch = function (input, init) {
      const url = String((input && input.url) || input);
      const answer = pageFetch.apply(this, arguments);
      if (url.includes('/api/listen')) {
        const entry = { url, answered: false, failed: false, signal: init && init.signal };
        probe.listens.push(entry);
        answer.then(() => { entry.answered = true; }, () => { entry.failed = true; });
      }
      return answer;
    };
    const ids = new WeakMap();
    let nextId = 1;
    const pageRead = ReadableStreamDefaultReader.prototype.read;
    ReadableStreamDefaultReader.prototype.read = function () {
      if (!ids.has(this)) ids.set(this, nextId++);
      const reader = ids.get(this);
      if (probe.markedReaders.has(reader)) probe.log.push({ reader, kind: 'call' });
      const result = pageRead.apply(this, arguments);
      result.then((r) => {
        if (r.done || r.value == null) return;
        const text = typeof r.value === 'string' ? r.value : new TextDecoder().decode(r.value);
        if (text.includes(': probe-')) {
          probe.markedReaders.add(reader);
          probe.log.push({ reader, kind: 'chunk', text });
        }
      }, () => {});
      return result;
    };`);
}

/** Number of listen requests seen so far (a mark for waitListening). */
export const listenMark = (driver) => driver.executeScript('return window.__hubProbe.listens.length;');

/** Waits until `count` listen requests made after `mark` have their answers (the streams are open). */
export async function waitListening(driver, mark, count = 3) {
  await poll(() => driver.executeScript(
    'return window.__hubProbe.listens.slice(arguments[0]).filter((l) => l.answered).length >= arguments[1];',
    mark, count), { message: `${count} open change streams` });
}

/** Waits until the page has received the chunk holding `marker` and has asked for the next chunk. */
export async function waitChunkDone(driver, marker) {
  await poll(() => driver.executeScript(`
    const log = window.__hubProbe.log;
    const i = log.findIndex((e) => e.kind === 'chunk' && e.text.includes(arguments[0]));
    return i >= 0 && log.slice(i + 1).some((e) => e.kind === 'call' && e.reader === log[i].reader);`, marker),
  { message: `the page to finish with the chunk ${marker}` });
}

// ---- the nodes, seen from outside ------------------------------------------------------

/** Reads a record's fragment body straight from one node. */
export function nodeRead(baseUrl, token, recordId) {
  const url = new URL(`/api/getcurrent?recordId=${encodeURIComponent(recordId)}`, baseUrl);
  return new Promise((resolve, reject) => {
    const req = https.request(url, {
      headers: { Authorization: `Bearer ${token}` },
      ca: fs.readFileSync(path.join(pkiDir, 'ca.pem')),
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        let body = null;
        try { body = JSON.parse(text); } catch { /* leave null */ }
        resolve({ status: res.statusCode, body });
      });
    });
    req.on('error', reject);
    req.end();
  });
}

/** True when none of the nodes holds a fragment of the record. */
export async function nodesHoldNothing(urls, token, recordId) {
  const answers = await Promise.all(urls.map((u) => nodeRead(u, token, recordId)));
  for (const a of answers) assert.equal(a.status, 200, 'node answer status');
  return answers.every((a) => !a.body || !Array.isArray(a.body.parts) || a.body.parts.length === 0);
}
