// The debug inspector page: entries posted on the `corvane_debug` broadcast channel by
// another page of the same origin show up newest first, as plain text, with level classes.
//
// Runs in Chromium only: the desktop shell has one window and opens none for a link to a
// page of its own origin, so there is no second page there to post from or to show.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { engines, launch, startPageServer, inPage, waitFor, screenshot } from './harness.mjs';

const CHANNEL = 'corvane_debug';

/** Posts messages on the debug channel from the page the driver is showing. */
async function post(driver, messages) {
  await inPage(driver, async (channelName, list) => {
    const channel = new BroadcastChannel(channelName);
    for (const message of list) channel.postMessage(message);
    channel.close();
  }, CHANNEL, messages);
}

/** The inspector's entries, top to bottom. */
async function entries(driver) {
  return inPage(driver, async () => [...document.querySelectorAll('#output > .log-entry')].map((entry) => {
    const [time, text] = entry.children;
    return {
      childCount: entry.children.length,
      timeClass: time.className,
      time: time.textContent,
      textClass: text.className,
      text: text.textContent,
      textChildren: text.children.length,
      color: getComputedStyle(text).color,
    };
  }));
}

describe('inspector page', { skip: !engines.includes('chromium') && 'needs the chromium engine' }, () => {
  let server;
  let driver;
  let inspectorTab;
  let senderTab;

  before(async () => {
    server = await startPageServer();
    driver = await launch('chromium', { pageUrl: `${server.origin}/inspector.html` });
    inspectorTab = await driver.getWindowHandle();
    await driver.switchTo().newWindow('tab');
    senderTab = await driver.getWindowHandle();
    await driver.get(server.url);
    await waitFor(driver, async () => (await driver.executeScript('return document.readyState')) === 'complete',
      { message: 'the main page to load' });
  });

  after(async () => {
    await driver?.quit();
    await server?.stop();
  });

  async function inspectorEntries() {
    await driver.switchTo().window(inspectorTab);
    const list = await entries(driver);
    await driver.switchTo().window(senderTab);
    return list;
  }

  async function waitForEntries(count) {
    let list = [];
    await waitFor(driver, async () => {
      list = await inspectorEntries();
      return list.length >= count;
    }, { message: `${count} inspector entries` });
    return list;
  }

  it('has its own page: title, heading, no policy element, empty list with only the main page open', async () => {
    await driver.switchTo().window(inspectorTab);
    assert.equal(await driver.getTitle(), 'Corvane Chat Inspector');
    const page = await inPage(driver, async () => ({
      lang: document.documentElement.lang,
      charset: document.characterSet,
      heading: document.querySelector('h2')?.textContent,
      csp: document.querySelectorAll('meta[http-equiv="Content-Security-Policy" i]').length,
      script: [...document.scripts].map((s) => s.getAttribute('src')),
      entries: document.getElementById('output').children.length,
    }));
    assert.deepEqual(page, {
      lang: 'en', charset: 'UTF-8', heading: 'Inspector Output', csp: 0, script: ['/js/inspector.js'], entries: 0,
    });
    await driver.switchTo().window(senderTab);
  });

  it('shows entries newest first, with the level class, the time and the values as text', async () => {
    const ts = Date.UTC(2024, 4, 17, 13, 45, 30);
    const dateText = '2024-05-17T08:09:10Z';
    await post(driver, [
      { type: 'log', timestamp: ts, data: ['first', 1, true] },
      { type: 'warn', timestamp: dateText, data: ['second', { a: 1, b: [2, 'x'] }, null, [3, { c: 'd' }]] },
      { type: 'error', timestamp: ts, data: ['<b>bold</b> & "q"', 0, false] },
      { type: 'info', timestamp: ts, data: [] },
    ]);
    const list = await waitForEntries(4);
    assert.equal(list.length, 4);

    await driver.switchTo().window(inspectorTab);
    const expectedTimes = await inPage(driver, async (a, b) => [
      `[${new Date(a).toLocaleTimeString()}]`, `[${new Date(b).toLocaleTimeString()}]`,
    ], ts, dateText);
    await driver.switchTo().window(senderTab);

    const [info, error, warn, log] = list;
    assert.deepEqual(list.map((e) => e.textClass), ['log-type-info', 'log-type-error', 'log-type-warn', 'log-type-log']);
    for (const entry of list) {
      assert.equal(entry.childCount, 2);
      assert.equal(entry.timeClass, 'log-time');
      assert.equal(entry.textChildren, 0, 'values are text, never markup');
    }
    assert.equal(log.time, expectedTimes[0]);
    assert.equal(warn.time, expectedTimes[1], 'a date text is read by the date parser');
    assert.match(log.time, /^\[.*\d.*\]$/);

    assert.equal(log.text, 'first 1 true');
    assert.equal(warn.text, 'second {"a":1,"b":[2,"x"]} null [3,{"c":"d"}]');
    assert.equal(error.text, '<b>bold</b> & "q" 0 false');
    assert.equal(info.text, '');

    // Level colours of the page's own style sheet.
    assert.deepEqual(list.map((e) => e.color), [
      'rgb(156, 220, 254)', 'rgb(244, 71, 71)', 'rgb(220, 220, 170)', 'rgb(212, 212, 212)',
    ]);
  });

  it('adds nothing for an entry whose data is not an array, and keeps listening', async () => {
    const before = (await inspectorEntries()).length;
    const ts = Date.now();
    await post(driver, [
      { type: 'log', timestamp: ts, data: 'not a list' },
      { type: 'log', timestamp: ts, data: { 0: 'x', length: 1 } },
      { type: 'log', timestamp: ts },
      null,
      'plain text message',
      { type: 'info', timestamp: ts, data: ['after the bad ones'] },
    ]);
    const list = await waitForEntries(before + 1);
    // The good entry was posted last, so once it is there the bad ones have been handled.
    assert.equal(list.length, before + 1);
    assert.equal(list[0].text, 'after the bad ones');
    assert.equal(list[0].textClass, 'log-type-info');
  });

  it('gives a type without a colour of its own its class and the ordinary text colour', async () => {
    const before = (await inspectorEntries()).length;
    await post(driver, [{ type: 'debug', timestamp: Date.now(), data: ['text', { k: 'v' }] }]);
    const list = await waitForEntries(before + 1);
    assert.equal(list[0].textClass, 'log-type-debug');
    assert.equal(list[0].text, 'text {"k":"v"}');
    await driver.switchTo().window(inspectorTab);
    const bodyColor = await inPage(driver, async () => getComputedStyle(document.body).color);
    await screenshot(driver, 'inspector-chromium');
    await driver.switchTo().window(senderTab);
    assert.equal(bodyColor, 'rgb(212, 212, 212)');
    assert.equal(list[0].color, bodyColor);
  });
});
