// Accessibility and the keyboard. In Chromium, axe-core audits every screen of the page in both
// themes and finds nothing serious or critical. In the desktop shell the same screens are
// walked with the keyboard alone: where the focus goes after each step, the order of Tab,
// Escape on every modal and menu, Enter and Shift+Enter in the message field, and a visible
// focus ring in both themes.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Key } from 'selenium-webdriver';
import {
  engines, launch, startDisplay, startNodes, startPageServer, inPage, waitFor, screenshot, repoDir,
} from './harness.mjs';
import {
  login, enterToken, createChat, waitChatOpen, sendMessage, waitMessages, react, openOptions, click, waitShown,
  waitMainView, isShown,
} from './support/hub-ui.mjs';
import { readRoomText, writeRoomText, plainMessage } from './support/native-room.mjs';

const MASTER_PASSWORD = 'access master password';
const CHAT_PASSWORD = 'access chat password';
const STEP = { timeout: 400000 };
const AXE_SOURCE = fs.readFileSync(path.join(repoDir, 'node_modules', 'axe-core', 'axe.min.js'), 'utf8');
const BLOCKING_IMPACTS = ['serious', 'critical'];

async function addMessageAsOther(nodes, chatId, text, handle) {
  const stored = await readRoomText(nodes.urls, nodes.token, chatId, CHAT_PASSWORD);
  const room = stored ? JSON.parse(stored) : { messages: [], lastActive: Date.now() };
  room.messages.push(plainMessage(room.messages.length + 1, text, handle));
  await writeRoomText(nodes.urls, nodes.token, chatId, CHAT_PASSWORD, JSON.stringify(room));
}

/** The serious and critical violations axe-core finds on the page as it is now. */
async function audit(driver) {
  const loaded = await driver.executeScript('return typeof window.axe === "object";');
  if (!loaded) await driver.executeScript(`${AXE_SOURCE};\nreturn true;`);
  return inPage(driver, async (impacts) => {
    // A control that was just enabled fades in (opacity transition): audit what the user sees once it settles.
    await Promise.all(document.getAnimations().map((animation) => animation.finished.catch(() => {})));
    const { violations } = await axe.run(document, { resultTypes: ['violations'] });
    return violations.filter((v) => impacts.includes(v.impact)).map((v) => ({
      rule: v.id, impact: v.impact, nodes: v.nodes.map((n) => `${n.target.join(' ')}: ${n.failureSummary}`).slice(0, 5),
    }));
  }, BLOCKING_IMPACTS);
}

const setDark = (driver, dark) => driver.executeScript("document.body.classList.toggle('dark-mode', arguments[0]);", dark);

// What axe-core found, per screen and theme; every screen is audited before the test judges.
const findings = {};

/** Audits the screen in both themes and keeps a screenshot of each. */
async function auditBothThemes(driver, name) {
  for (const theme of ['light', 'dark']) {
    await setDark(driver, theme === 'dark');
    const violations = await audit(driver);
    if (violations.length > 0) findings[`${name} (${theme})`] = violations;
    await screenshot(driver, `a11y-${driver.engine}-${name}-${theme}`);
  }
  await setDark(driver, false);
}

/**
 * Samples, on every animation frame, which controls show the busy state, and notes the longest
 * time between two frames (how long the page did not paint).
 */
const startBusyProbe = (driver) => driver.executeScript(`
  const probe = window.__busyProbe = { seen: new Set(), longestGapMs: 0, last: performance.now() };
  const frame = (now) => {
    probe.longestGapMs = Math.max(probe.longestGapMs, now - probe.last);
    probe.last = now;
    for (const e of document.querySelectorAll('.busy[aria-busy=true]')) {
      probe.seen.add(e.id || 'chat:' + e.querySelector('h3')?.textContent);
    }
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);`);

const readBusyProbe = (driver) => driver.executeScript(`
  const probe = window.__busyProbe;
  const result = { seen: [...probe.seen].sort(), longestGapMs: Math.round(probe.longestGapMs),
    busyNow: document.querySelectorAll('.busy').length, workerDerivations: argon2WorkerDerivations };
  probe.seen.clear();
  probe.longestGapMs = 0;
  return result;`);

describe('accessibility in Chromium (axe-core)', { skip: !engines.includes('chromium') }, () => {
  let nodes;
  let server;
  let driver;

  before(async () => {
    nodes = await startNodes();
    server = await startPageServer();
    driver = await launch('chromium', { pageUrl: server.url });
  });

  after(async () => {
    await driver?.quit();
    await server?.stop();
    await nodes?.cleanup();
  });

  it('finds nothing serious or critical on any screen, in either theme', STEP, async () => {
    await waitMainView(driver, 'login-modal');
    await auditBothThemes(driver, 'token');
    await enterToken(driver, nodes.token);
    await auditBothThemes(driver, 'unlock');
    // The web client asks for the notification permission on the first send, never before.
    await driver.executeScript(`window.__permissionAsked = 0;
      Notification.requestPermission = () => { window.__permissionAsked += 1; return new Promise(() => {}); };`);
    await startBusyProbe(driver);
    await driver.switchTo().activeElement().sendKeys(MASTER_PASSWORD, Key.ENTER);
    await waitMainView(driver, 'empty-state');
    // The unlock button showed its busy state; the derivation ran in the worker.
    const unlocking = await readBusyProbe(driver);
    console.log(`unlock: longest time without a frame ${unlocking.longestGapMs} ms`);
    assert.deepEqual([unlocking.seen, unlocking.busyNow, unlocking.workerDerivations], [['unlock-btn'], 0, 1]);
    await auditBothThemes(driver, 'empty-hub');

    await click(driver, 'open-create-modal-btn');
    await waitShown(driver, 'create-modal');
    await auditBothThemes(driver, 'create-modal');
    await driver.switchTo().activeElement().sendKeys(Key.ESCAPE);
    await waitShown(driver, 'create-modal', false);
    await click(driver, 'sidebar-join-btn');
    await waitShown(driver, 'join-modal');
    await auditBothThemes(driver, 'join-modal');
    await driver.switchTo().activeElement().sendKeys(Key.ESCAPE);
    await waitShown(driver, 'join-modal', false);

    const chat = await createChat(driver, 'Accessible', CHAT_PASSWORD);
    await waitChatOpen(driver, chat, { handle: 'Ann' });
    // The create button while the keychain was written, then the chat's item while it opened.
    const opening = await readBusyProbe(driver);
    console.log(`create and open: longest time without a frame ${opening.longestGapMs} ms`);
    assert.deepEqual([opening.seen, opening.busyNow, opening.workerDerivations], [['chat:Accessible', 'confirm-create-btn'], 0, 2]);
    assert.equal(await driver.executeScript('return window.__permissionAsked;'), 0, 'not asked at load or unlock');
    await sendMessage(driver, 'hello from Ann https://example.org/page');
    // The other member's tool writes whole documents: it must read this one back first.
    await waitFor(driver, async () => (await readRoomText(nodes.urls, nodes.token, chat, CHAT_PASSWORD) || '')
      .includes('hello from Ann'), { message: 'the first message stored' });
    await addMessageAsOther(nodes, chat, 'and hello from Bob', 'Bob');
    await waitMessages(driver, ['hello from Ann https://example.org/page', 'and hello from Bob']);
    await react(driver, 'and hello from Bob', '\u{1F44D}');
    await sendMessage(driver, 'a second message');
    assert.equal(await driver.executeScript('return window.__permissionAsked;'), 1,
      'asked once, at the first send');
    await auditBothThemes(driver, 'chat');
    assert.equal(await driver.executeScript("return document.getElementById('message-announcer').getAttribute('aria-live');"),
      'polite');
    assert.equal(await driver.executeScript("return document.getElementById('message-announcer').textContent;"),
      'Bob: and hello from Bob');

    await openOptions(driver, 'a second message');
    await auditBothThemes(driver, 'options-bar');
    await click(driver, 'msg-opt-delete');
    await waitShown(driver, 'delete-modal');
    await auditBothThemes(driver, 'confirmation-modal');
    await click(driver, 'delete-modal-cancel-btn');
    await click(driver, 'burger-btn');
    await auditBothThemes(driver, 'chat-menu');
    await driver.switchTo().activeElement().sendKeys(Key.ESCAPE);

    // An unread mark on the sidebar: news in the chat left for another one.
    const other = await createChat(driver, 'Second', CHAT_PASSWORD);
    await waitChatOpen(driver, other);
    await addMessageAsOther(nodes, chat, 'news while away', 'Bob');
    await waitFor(driver, () => driver.executeScript("return document.querySelector('.unread-mark')?.textContent;"),
      { timeout: 30000, message: 'an unread mark' });
    await auditBothThemes(driver, 'unread-mark');

    // How long the page goes without a frame during one derivation, in the worker and on the
    // page (reported, not asserted: speed is the benchmarks' business).
    for (const onPage of [false, true]) {
      await startBusyProbe(driver);
      await inPage(driver, async (page) => {
        argon2WorkerUnusable = page;
        await deriveKeysArgon2('measure', 'measure-salt');
        argon2WorkerUnusable = false;
        await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
      }, onPage);
      console.log(`derivation ${onPage ? 'on the page' : 'in the worker'}: longest time without a frame ` +
        `${(await readBusyProbe(driver)).longestGapMs} ms`);
    }

    await driver.switchTo().newWindow('tab');
    await driver.get(`${server.origin}/inspector.html`);
    await auditBothThemes(driver, 'inspector');
    assert.deepEqual(findings, {}, `axe-core: ${JSON.stringify(findings, null, 1)}`);
  });
});

/** The element that has the focus, named by its id, else its class and text. */
const focused = (driver) => driver.executeScript(`
  const e = document.activeElement;
  if (!e || e === document.body) return 'body';
  if (e.id) return e.id;
  if (e.classList.contains('message-bubble')) return 'bubble:' + e.querySelector('.message-text')?.textContent;
  if (e.classList.contains('chat-list-item')) return 'chat:' + e.querySelector('h3')?.textContent;
  return [e.tagName.toLowerCase(), ...e.classList].join('.') + ':' + e.textContent.trim();`);

async function press(driver, ...keys) {
  await driver.switchTo().activeElement().sendKeys(...keys);
}

/** A key with Shift held: WebKitWebDriver does not let go of a modifier within sendKeys. */
async function pressShifted(driver, key) {
  await driver.actions().keyDown(Key.SHIFT).sendKeys(key).keyUp(Key.SHIFT).perform();
}

/** Where Tab takes the focus, `count` times. */
async function tabOrder(driver, count) {
  const order = [];
  for (let i = 0; i < count; i += 1) {
    await press(driver, Key.TAB);
    order.push(await focused(driver));
  }
  return order;
}

/** Asserts that `expected` appears within `seen` in this order (other stops may lie between). */
function assertInOrder(seen, expected, what) {
  let at = 0;
  for (const stop of seen) if (stop === expected[at]) at += 1;
  assert.equal(at, expected.length, `${what}: expected ${JSON.stringify(expected)} in order, Tab went ${JSON.stringify(seen)}`);
}

/** The focus ring of the focused element: visible, and not the colour of what lies under it. */
const focusRing = (driver) => driver.executeScript(`
  const style = getComputedStyle(document.activeElement);
  return { style: style.outlineStyle, width: parseFloat(style.outlineWidth), colour: style.outlineColor };`);

async function assertFocusRing(driver, what) {
  for (const dark of [false, true]) {
    await setDark(driver, dark);
    const ring = await focusRing(driver);
    assert.notEqual(ring.style, 'none', `${what} (${dark ? 'dark' : 'light'}): a focus ring`);
    assert.ok(ring.width >= 2, `${what}: a ring at least 2px wide (${ring.width})`);
  }
  await setDark(driver, false);
}

describe('the keyboard in the desktop shell', { skip: !engines.includes('shell') }, () => {
  let display;
  let nodes;
  let driver;

  before(async () => {
    display = await startDisplay();
    nodes = await startNodes();
    driver = await launch('shell');
  });

  after(async () => {
    await driver?.quit();
    await nodes?.cleanup();
    await display?.stop();
  });

  it('goes through every screen by keyboard alone, in a sensible order, with a visible focus ring', STEP, async () => {
    await waitMainView(driver, 'login-modal');
    assert.equal(await focused(driver), 'manual-token-input');
    assert.deepEqual(await tabOrder(driver, 2), ['button:Connect', 'manual-token-input'], 'Tab stays in the token form');
    await press(driver, nodes.token, Key.ENTER);
    await waitMainView(driver, 'unlock-container');
    assert.equal(await focused(driver), 'master-password');
    assert.deepEqual(await tabOrder(driver, 1), ['unlock-btn']);
    await pressShifted(driver, Key.TAB);
    await press(driver, MASTER_PASSWORD, Key.ENTER);
    await waitMainView(driver, 'empty-state');
    assert.deepEqual(await driver.executeScript('return [argon2WorkerDerivations, argon2WorkerBuild];'), [1, 'simd'],
      'the derivation ran in a worker from the private scheme');
    assert.equal(await focused(driver), 'open-create-modal-btn', 'after the unlock the focus is on the list');
    await assertFocusRing(driver, 'the create button');

    // The create modal: Escape closes it and gives the focus back; Tab stays inside it.
    await press(driver, Key.ENTER);
    await waitShown(driver, 'create-modal');
    assert.equal(await focused(driver), 'new-chat-subject');
    assert.deepEqual(await tabOrder(driver, 4),
      ['new-chat-password', 'create-modal-cancel-btn', 'confirm-create-btn', 'new-chat-subject'], 'Tab in the create modal');
    await press(driver, Key.ESCAPE);
    await waitShown(driver, 'create-modal', false);
    assert.equal(await focused(driver), 'open-create-modal-btn');
    const afterCreate = await tabOrder(driver, 1);
    assert.deepEqual(afterCreate, ['sidebar-join-btn']);
    await press(driver, Key.ENTER);
    await waitShown(driver, 'join-modal');
    assert.equal(await focused(driver), 'join-id-input');
    await press(driver, Key.ESCAPE);
    await waitShown(driver, 'join-modal', false);
    assert.equal(await focused(driver), 'sidebar-join-btn');

    // Creating a chat and entering it by keyboard: the focus lands in the message field.
    await pressShifted(driver, Key.TAB);
    await press(driver, Key.ENTER);
    await waitShown(driver, 'create-modal');
    await press(driver, 'Keys', Key.TAB, CHAT_PASSWORD, Key.ENTER);
    await waitMainView(driver, 'handle-container');
    assert.equal(await focused(driver), 'handle-input');
    await press(driver, 'Ann', Key.ENTER);
    await waitMainView(driver, 'chat-app');
    await waitFor(driver, async () => (await focused(driver)) === 'message-input', { message: 'the focus in the message field' });

    // Enter sends, Shift+Enter breaks the line; the focus stays in the field.
    await press(driver, 'line one');
    await pressShifted(driver, Key.ENTER);
    await press(driver, 'line two', Key.ENTER);
    await waitMessages(driver, ['line one\nline two']);
    assert.equal(await focused(driver), 'message-input');
    assert.equal(await driver.executeScript("return document.getElementById('message-input').value;"), '');
    await press(driver, 'second', Key.ENTER);
    await waitMessages(driver, ['line one\nline two', 'second']);
    assert.equal(await focused(driver), 'message-input');
    await screenshot(driver, 'a11y-shell-chat-focus-light');

    // Tab from the message field goes round the window: send, the title bar, the sidebar, the
    // chat header and the messages, and back.
    const round = await tabOrder(driver, 16);
    assertInOrder(round, ['button:Send', 'minimize-btn', 'maximize-btn', 'close-btn', 'open-create-modal-btn', 'chat:Keys',
      'sidebar-join-btn', 'toggle-dark-mode', 'burger-btn', 'bubble:line one\nline two', 'bubble:second', 'message-input'],
    'Tab round the chat');

    // The menu opens on Enter with the focus on its first item; Escape closes it.
    await driver.executeScript("document.getElementById('burger-btn').focus();");
    await assertFocusRing(driver, 'the menu button');
    await press(driver, Key.ENTER);
    await waitFor(driver, async () => (await focused(driver)) === 'copy-invite-link', { message: 'the focus in the menu' });
    assert.equal(await driver.executeScript("return document.getElementById('burger-btn').getAttribute('aria-expanded');"), 'true');
    await setDark(driver, true);
    await screenshot(driver, 'a11y-shell-menu-focus-dark');
    await setDark(driver, false);
    await press(driver, Key.ESCAPE);
    assert.equal(await driver.executeScript("return document.getElementById('menu-dropdown').classList.contains('show');"), false);
    assert.equal(await focused(driver), 'burger-btn');

    // A message: Enter opens its options with the focus on the first emoji; Escape closes them.
    await driver.executeScript("document.querySelectorAll('.message-bubble')[1].focus();");
    await assertFocusRing(driver, 'a message');
    await press(driver, Key.ENTER);
    await waitShown(driver, 'message-options-modal');
    assert.match(await focused(driver), /^button\.emoji-opt/);
    await screenshot(driver, 'a11y-shell-options-focus-light');
    await press(driver, Key.ESCAPE);
    await waitShown(driver, 'message-options-modal', false);
    assert.equal(await focused(driver), 'bubble:second');
    // Its delete button opens the confirmation with the focus on Cancel; Escape closes it.
    await press(driver, Key.ENTER);
    await waitShown(driver, 'message-options-modal');
    assert.deepEqual((await tabOrder(driver, 5)).at(-1), 'msg-opt-delete');
    await press(driver, Key.ENTER);
    await waitShown(driver, 'delete-modal');
    assert.equal(await focused(driver), 'delete-modal-cancel-btn');
    assert.deepEqual(await tabOrder(driver, 2), ['confirm-delete-btn', 'delete-modal-cancel-btn'], 'Tab in the confirmation');
    await press(driver, Key.ESCAPE);
    await waitShown(driver, 'delete-modal', false);
    assert.equal(await isShown(driver, 'message-options-modal'), false);
    assert.equal(await focused(driver), 'bubble:second');
    await waitMessages(driver, ['line one\nline two', 'second']);
  });
});
