// News from other members in the desktop shell: desktop notifications shown by WebKitGTK through
// a real notification service (a recorder owning org.freedesktop.Notifications on a session bus
// of its own, under dbus-run-session), and the unread marks of the sidebar. The other member
// writes to the nodes with a tool of its own; the window's focus moves to another X client.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import path from 'node:path';
import readline from 'node:readline';
import { By } from 'selenium-webdriver';
import {
  engines, launch, startDisplay, startNodes, inPage, waitFor, screenshot, repoDir, sleep,
} from './harness.mjs';
import { login, createChat, waitChatOpen, sendMessage, waitMessages, chatList, click, waitShown } from './support/hub-ui.mjs';
import { readRoomText, writeRoomText, plainMessage } from './support/native-room.mjs';

const MASTER_PASSWORD = 'news master password';
const CHAT_PASSWORD = 'news chat password';
const STEP = { timeout: 300000 };
const RECORDER = path.join(repoDir, 'tests', 'e2e', 'support', 'notification-recorder.py');

/** The notification service: its events as they come, and a way to click a notification. */
async function startRecorder() {
  const child = spawn('dbus-run-session', ['--', '/usr/bin/python3', RECORDER], {
    stdio: ['pipe', 'pipe', 'inherit'], detached: true,
  });
  const events = [];
  let onEvent = () => {};
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    // The bus daemon writes its own lines (services it starts) to the same output.
    if (!line.startsWith('{')) return;
    events.push(JSON.parse(line));
    onEvent();
  });
  await new Promise((resolve, reject) => {
    onEvent = () => { if (events.some((e) => e.event === 'ready')) resolve(); };
    child.once('exit', (code) => reject(new Error(`the notification recorder ended (${code})`)));
  });
  return {
    address: events.find((e) => e.event === 'ready').address,
    notifications: () => events.filter((e) => e.event === 'notify'),
    click(id) { child.stdin.write(JSON.stringify({ invoke: id }) + '\n'); },
    stop() { try { process.kill(-child.pid, 'SIGTERM'); } catch { /* gone */ } },
  };
}

const x = (...args) => execFileSync('xdotool', args, { env: process.env }).toString().trim();

/** Another X client, to take the focus as a user switching to another application does. */
function startOtherClient() {
  const clock = spawn('xclock', [], { detached: true, stdio: 'ignore', env: process.env });
  clock.window = x('search', '--sync', '--pid', String(clock.pid)).split('\n')[0];
  return clock;
}

const focusWindow = (window) => x('windowfocus', '--sync', window);

async function addMessageAsOther(nodes, chatId, text, handle) {
  const stored = await readRoomText(nodes.urls, nodes.token, chatId, CHAT_PASSWORD);
  const room = stored ? JSON.parse(stored) : { messages: [], lastActive: Date.now() };
  room.messages.push(plainMessage(room.messages.length + Date.now() % 100000, text, handle));
  await writeRoomText(nodes.urls, nodes.token, chatId, CHAT_PASSWORD, JSON.stringify(room));
}

const unreadMarks = (driver) => driver.executeScript(`
  return Object.fromEntries([...document.querySelectorAll('#chat-list-container .chat-list-item')].map((item) =>
    [item.querySelector('h3').textContent, item.querySelector('.unread-mark [aria-hidden]')?.textContent ?? '']));`);

async function waitUnread(driver, name, count) {
  await waitFor(driver, async () => (await unreadMarks(driver))[name] === count,
    { timeout: 30000, message: `${name} to show "${count}" unread (${JSON.stringify(await unreadMarks(driver))})` });
}

const hasFocus = (driver) => driver.executeScript('return document.hasFocus();');

describe('news from other members in the desktop shell', { skip: !engines.includes('shell') }, () => {
  let display;
  let nodes;
  let recorder;
  let driver;
  let clock;

  before(async () => {
    display = await startDisplay();
    nodes = await startNodes();
    recorder = await startRecorder();
    driver = await launch('shell', { env: { DBUS_SESSION_BUS_ADDRESS: recorder.address } });
  });

  after(async () => {
    clock?.kill();
    await driver?.quit();
    recorder?.stop();
    await nodes?.cleanup();
    await display?.stop();
  });

  it('notifies of others\' messages while unfocused only, counts unseen ones, and a click opens the chat', STEP, async () => {
    await login(driver, nodes.token, MASTER_PASSWORD);
    assert.equal(await driver.executeScript('return Notification.permission;'), 'granted',
      'the shell grants notifications to its own page');
    const alpha = await createChat(driver, 'Alpha', CHAT_PASSWORD);
    await waitChatOpen(driver, alpha, { handle: 'Ann' });
    const beta = await createChat(driver, 'Beta', CHAT_PASSWORD);
    await waitChatOpen(driver, beta);
    await sendMessage(driver, 'first from Ann');
    // The other member's tool writes whole documents: it must read this one back first.
    await waitFor(driver, async () => (await readRoomText(nodes.urls, nodes.token, beta, CHAT_PASSWORD) || '')
      .includes('first from Ann'), { message: 'the first message stored' });
    // The window manager answers for the active window once it has settled after start.
    const shellWindow = await waitFor(driver, () => x('getactivewindow'), { message: 'the active window' });
    assert.ok(await hasFocus(driver));

    // Focused: news of the open chat is drawn, not counted; a background chat is counted. No notification.
    await addMessageAsOther(nodes, beta, 'Bob while focused', 'Bob');
    await waitMessages(driver, ['first from Ann', 'Bob while focused']);
    await addMessageAsOther(nodes, alpha, 'Bob in Alpha while focused', 'Bob');
    await waitUnread(driver, 'Alpha', '1');
    assert.equal((await unreadMarks(driver)).Beta, '');
    assert.equal(await driver.executeScript("return document.getElementById('message-announcer').textContent;"),
      'Bob: Bob while focused', 'the live region announced the message from the other member');

    // Unfocused: own messages (written from another window under the same name) raise nothing.
    clock = startOtherClient();
    focusWindow(clock.window);
    await waitFor(driver, async () => !(await hasFocus(driver)), { message: 'the window to lose the focus' });
    await addMessageAsOther(nodes, beta, 'Ann from her other window', 'Ann');
    await waitMessages(driver, ['first from Ann', 'Bob while focused', 'Ann from her other window']);
    await sleep(500);
    assert.deepEqual(recorder.notifications(), [], 'no notification for own messages or while focused');
    assert.equal((await unreadMarks(driver)).Beta, '');

    // Others' messages: one notification per chat, plain text, the first 100 characters.
    const long = '<b>not markup</b> & ' + 'x'.repeat(150);
    await addMessageAsOther(nodes, beta, long, 'Bob');
    await waitUnread(driver, 'Beta', '1');
    await waitFor(driver, () => recorder.notifications().length === 1, { message: 'a notification for Beta' });
    const [first] = recorder.notifications();
    assert.equal(first.summary, 'Beta');
    assert.equal(first.body, 'Bob: ' + [...long].slice(0, 100).join(''));
    assert.ok(first.actions.includes('default'), `a default action to click: ${JSON.stringify(first.actions)}`);
    await addMessageAsOther(nodes, alpha, 'Alpha news', 'Cleo');
    await waitUnread(driver, 'Alpha', '2');
    await waitFor(driver, () => recorder.notifications().length === 2, { message: 'a notification for Alpha' });
    const second = recorder.notifications()[1];
    assert.deepEqual([second.summary, second.body], ['Alpha', 'Cleo: Alpha news']);
    await screenshot(driver, 'news-shell-unread-light');
    await driver.executeScript("document.body.classList.add('dark-mode');");
    await screenshot(driver, 'news-shell-unread-dark');
    await driver.executeScript("document.body.classList.remove('dark-mode');");

    // A click on Alpha's notification raises the window and opens Alpha; its count clears.
    recorder.click(second.id);
    await waitFor(driver, async () => (await driver.findElement(By.id('chat-id-display')).getText()) === `ID: ${alpha}`,
      { timeout: 30000, message: 'Alpha to open from its notification' });
    await waitFor(driver, () => x('getactivewindow') === shellWindow, { message: 'the shell window to be raised' });
    await waitFor(driver, () => hasFocus(driver), { message: 'the page to have the focus' });
    await waitUnread(driver, 'Alpha', '');

    // Notifications off for Beta from Alpha's menu would not do: open Beta, turn them off there.
    await driver.findElement(By.css('#chat-list-container .chat-list-item:nth-child(2)')).click();
    await waitChatOpen(driver, beta);
    await waitUnread(driver, 'Beta', '');
    await click(driver, 'burger-btn');
    await waitFor(driver, () => driver.findElement(By.id('toggle-notifications-btn')).isDisplayed(), { message: 'the menu' });
    assert.equal(await driver.findElement(By.id('toggle-notifications-btn')).getText(), 'Turn Notifications Off');
    await click(driver, 'toggle-notifications-btn');
    await waitFor(driver, async () => (await chatList(driver)).find((e) => e.id === beta)?.notifications === false,
      { message: 'the setting in the keychain entry' });
    assert.equal(await driver.findElement(By.id('toggle-notifications-btn')).getText(), 'Turn Notifications On');
    // It is stored: the keychain as the nodes hold it carries it.
    await waitFor(driver, async () => (await inPage(driver, async (id) => (await loadFromNodes(KEYCHAIN_RECORD_ID, masterKey))
      .find((e) => e.id === id).notifications, beta)) === false, { message: 'the setting stored on the nodes' });
    const notified = recorder.notifications().length;
    focusWindow(clock.window);
    await waitFor(driver, async () => !(await hasFocus(driver)), { message: 'the window to lose the focus again' });
    await addMessageAsOther(nodes, beta, 'muted news', 'Bob');
    await waitUnread(driver, 'Beta', '1');
    await sleep(500);
    assert.equal(recorder.notifications().length, notified, 'no notification for a chat whose notifications are off');
    await waitShown(driver, 'chat-app');
  });
});
