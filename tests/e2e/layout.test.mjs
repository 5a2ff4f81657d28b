// Page layout: which overlay is in view in each state of the page, the sidebar beside it,
// the chat menu's open/close rules, the dark theme's reach, the window buttons above every
// modal, where text can be selected, and the two title-bar looks. Every state is reached
// through the page's own forms and buttons against real storage nodes; each one is saved
// as a screenshot in both themes into test-output/.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { By, until } from 'selenium-webdriver';
import {
  engines, launch, startDisplay, startNodes, startPageServer, inPage, waitFor, screenshot,
} from './harness.mjs';

const MASTER_PASSWORD = 'layout master password';
const DERIVATION_TIMEOUT = 90000;
// A hung engine fails its step instead of holding the whole run.
const STEP = { timeout: 240000 };

// Everything that can stand in the main view; at most one of them is in view at a time.
const MAIN_VIEW_STACK = ['login-modal', 'unlock-container', 'empty-state', 'handle-container', 'chat-app'];

/** What is on screen: the displayed members of the main view's stack and the sidebar's state. */
async function viewState(driver) {
  return inPage(driver, async (stackIds) => {
    const shown = (el) => getComputedStyle(el).display !== 'none' && getComputedStyle(el).visibility !== 'hidden';
    const hits = (el) => {
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.height === 0) return false;
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return Boolean(hit) && (hit === el || el.contains(hit));
    };
    const main = document.getElementById('main-view').getBoundingClientRect();
    const atMainCentre = document.elementFromPoint(main.left + main.width / 2, main.top + main.height / 2);
    const sidebar = document.getElementById('sidebar');
    const sidebarRect = sidebar.getBoundingClientRect();
    return {
      displayed: stackIds.filter((id) => shown(document.getElementById(id))),
      onTop: stackIds.find((id) => document.getElementById(id).contains(atMainCentre)) ?? null,
      sidebar: {
        left: sidebarRect.left,
        width: sidebarRect.width,
        height: Math.round(sidebarRect.height),
        uncovered: hits(sidebar.querySelector('.sidebar-header h2')),
        createButton: hits(document.getElementById('open-create-modal-btn')),
        joinButton: hits(document.getElementById('sidebar-join-btn')),
        items: [...document.querySelectorAll('#chat-list-container .chat-list-item')].map((item) => ({
          name: item.querySelector('h3')?.textContent, active: item.classList.contains('active'),
        })),
      },
      windowHeight: window.innerHeight,
    };
  }, MAIN_VIEW_STACK);
}

async function assertState(driver, expectedOverlay, expectedItems) {
  const state = await viewState(driver);
  const expected = expectedOverlay ? [expectedOverlay] : [];
  assert.deepEqual(state.displayed, expected, 'members of the main view in view');
  assert.equal(state.onTop, expectedOverlay, 'what the main view shows at its centre');
  assert.equal(state.sidebar.left, 0);
  assert.equal(state.sidebar.width, 260);
  assert.equal(state.sidebar.height, state.windowHeight - 32, 'the sidebar fills the height under the title bar');
  assert.ok(state.sidebar.uncovered, 'the sidebar is not covered by the main view');
  assert.ok(state.sidebar.createButton, 'the create button is in view');
  assert.ok(state.sidebar.joinButton, 'the join button is in view');
  assert.deepEqual(state.sidebar.items, expectedItems);
}

async function setDarkMode(driver, on) {
  await inPage(driver, async (dark) => { document.body.classList.toggle('dark-mode', dark); }, on);
}

/** Saves a screenshot as test-output/layout-<engine>-<name>.png. */
async function shot(driver, name) {
  return screenshot(driver, `layout-${driver.engine}-${name}`);
}

/** Screenshots of the current state in both themes, leaving the theme as it was. */
async function screenshotBothThemes(driver, name) {
  const wasDark = await inPage(driver, async () => document.body.classList.contains('dark-mode'));
  await setDarkMode(driver, false);
  await shot(driver, `${name}-light`);
  await setDarkMode(driver, true);
  await shot(driver, `${name}-dark`);
  await setDarkMode(driver, wasDark);
}

/** For each window button: is it the element at its own centre? */
async function windowButtonsOnTop(driver) {
  return inPage(driver, async () => ['minimize-btn', 'maximize-btn', 'close-btn'].map((id) => {
    const el = document.getElementById(id);
    const r = el.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return { id, onTop: hit === el || el.contains(hit) };
  }));
}

async function assertWindowButtonsOnTop(driver, what) {
  for (const { id, onTop } of await windowButtonsOnTop(driver)) assert.ok(onTop, `${id} above ${what}`);
}

/** A height inside the window, below the sidebar's list, for clicks on a backdrop. */
async function backdropY(driver) {
  return inPage(driver, async () => innerHeight - 80);
}

/** Waits until the element's transitions and animations have run. */
async function settled(driver, id) {
  await inPage(driver, async (elementId) => {
    await Promise.all(document.getElementById(elementId).getAnimations().map((a) => a.finished));
  }, id);
}

async function isDisplayedById(driver, id) {
  return inPage(driver, async (elementId) => {
    const style = getComputedStyle(document.getElementById(elementId));
    return style.display !== 'none' && style.visibility !== 'hidden';
  }, id);
}

async function waitDisplayed(driver, id, timeout = 15000) {
  await waitFor(driver, () => isDisplayedById(driver, id), { timeout, message: `#${id} to be shown` });
}

/**
 * Waits until the open chat shows `count` messages and the nodes hold the same list, on two
 * polls in a row: change-stream reloads that read the record before the last write may
 * otherwise still replace what is shown.
 */
async function waitForStoredChat(driver, count) {
  let agreeing = 0;
  await waitFor(driver, async () => {
    const same = await inPage(driver, async (n) => {
      const shown = roomMessages(chatData);
      const stored = await loadFromNodes(currentChatId, currentChatKey);
      return shown.length === n && document.querySelectorAll('.message-bubble').length === n &&
        toCompactJson(roomMessages(stored)) === toCompactJson(shown);
    }, count);
    agreeing = same ? agreeing + 1 : 0;
    return agreeing >= 2;
  }, { timeout: 30000, message: `${count} messages shown and stored` });
}

async function type(driver, id, text) {
  const field = await driver.findElement(By.id(id));
  await field.clear();
  await field.sendKeys(text);
}

async function click(driver, css) {
  await driver.findElement(By.css(css)).click();
}

async function menuState(driver) {
  return inPage(driver, async () => {
    const menu = document.getElementById('menu-dropdown');
    const style = getComputedStyle(menu);
    return { show: menu.classList.contains('show'), display: style.display, direction: style.flexDirection };
  });
}

/** Drags the pointer across an element, from near its left edge to near its right edge. */
async function dragAcross(driver, id) {
  await inPage(driver, async () => { getSelection().removeAllRanges(); });
  const element = await driver.findElement(By.id(id));
  const { width } = await element.getRect();
  const half = Math.floor(width / 2) - 3;
  await driver.actions({ async: true })
    .move({ origin: element, x: -half, y: 0 }).press()
    .move({ origin: element, x: half, y: 0, duration: 200 }).release()
    .perform();
  return inPage(driver, async () => String(getSelection()));
}

/**
 * Colours that the theme may or may not change, read from the computed styles with the menu
 * and then the create modal open: WebKit may keep stale computed styles for elements that
 * are not displayed.
 */
async function themeColours(driver) {
  await click(driver, '#burger-btn');
  const colours = await visibleThemeColours(driver);
  await click(driver, '#burger-btn');
  await click(driver, '#open-create-modal-btn');
  await waitDisplayed(driver, 'create-modal');
  colours.themed.modalContent = await inPage(driver, async () =>
    getComputedStyle(document.querySelector('#create-modal .modal-content')).backgroundColor);
  await click(driver, '#create-modal-cancel-btn');
  return colours;
}

async function visibleThemeColours(driver) {
  return inPage(driver, async () => {
    const style = (selector) => getComputedStyle(document.querySelector(selector));
    const sent = document.querySelector('.message-bubble.sent');
    const received = document.querySelector('.message-bubble.received');
    return {
      themed: {
        mainView: style('#main-view').backgroundColor,
        chatHeader: style('#chat-header').backgroundColor,
        chatForm: style('#chat-form').backgroundColor,
        headerTitle: style('#chat-title-display').color,
        messageInput: style('#message-input').backgroundColor,
        messageInputText: style('#message-input').color,
        menu: style('#menu-dropdown').backgroundColor,
        menuItem: style('#copy-invite-link').color,
        sentBubble: getComputedStyle(sent).backgroundColor,
        receivedBubble: getComputedStyle(received).backgroundColor,
        bubbleText: getComputedStyle(received).color,
        link: getComputedStyle(received.querySelector('a')).color,
        pill: style('.reaction-pill').backgroundColor,
        pillBorder: style('.reaction-pill').borderTopColor,
      },
      fixed: {
        sidebar: style('#sidebar').backgroundColor,
        sidebarText: style('#sidebar').color,
        sidebarHeading: style('.sidebar-header h2').color,
        activeItem: style('.chat-list-item.active').backgroundColor,
        joinButton: style('#sidebar-join-btn').color,
        titlebar: style('#titlebar').backgroundColor,
        titlebarText: style('#titlebar').color,
        windowButton: style('#minimize-btn').color,
        primaryButton: style('#unlock-btn').backgroundColor,
      },
    };
  });
}

for (const engine of engines) {
  describe(`page layout in ${engine}`, () => {
    let display;
    let nodes;
    let server;
    let driver;

    before(async () => {
      display = await startDisplay();
      nodes = await startNodes();
      server = await startPageServer();
      driver = await launch(engine, { pageUrl: server.url });
      await waitDisplayed(driver, 'login-modal');
    });

    after(async () => {
      await driver?.quit();
      await server?.stop();
      await nodes?.cleanup();
      await display?.stop();
    });

    it('starts at token entry: the manual token overlay, the sidebar with an empty list', STEP, async () => {
      await assertState(driver, 'login-modal', []);
      // The manual token overlay sits on its own black background above the rest of the stack.
      const overlay = await inPage(driver, async () => {
        const style = getComputedStyle(document.getElementById('login-modal'));
        return { background: style.backgroundColor, zIndex: style.zIndex, position: style.position };
      });
      assert.deepEqual(overlay, { background: 'rgb(0, 0, 0)', zIndex: '2000', position: 'absolute' });
      await screenshotBothThemes(driver, '1-token-entry');
    });

    it('loads under its content-security policy without a violation', STEP, async () => {
      const policy = await inPage(driver, async () =>
        document.querySelector('meta[http-equiv="Content-Security-Policy"]')?.getAttribute('content'));
      assert.match(policy, /^default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-eval'; /);
      if (engine !== 'chromium') return; // only Chromium's driver hands out the console
      const entries = await driver.manage().logs().get('browser');
      const violations = entries.filter((entry) => /Content Security Policy|Refused to/i.test(entry.message));
      assert.deepEqual(violations.map((entry) => entry.message), []);
    });

    it('the title bar: 32 px, title at the left, plain window buttons at the right end', STEP, async () => {
      const bar = await inPage(driver, async () => {
        const rect = (id) => document.getElementById(id).getBoundingClientRect().toJSON();
        const titlebar = document.getElementById('titlebar');
        const title = titlebar.firstElementChild;
        return {
          hasBridge: Boolean(window.__HOST__),
          bodyClasses: [...document.body.classList].filter((c) => c.startsWith('platform-')),
          titlebar: rect('titlebar'),
          dragRegion: titlebar.hasAttribute('data-host-drag-region'),
          title: title.textContent.trim(),
          titleLeft: title.getBoundingClientRect().left,
          titlePointerEvents: getComputedStyle(title).pointerEvents,
          buttons: ['minimize-btn', 'maximize-btn', 'close-btn'].map((id) => ({ id, ...rect(id) })),
          width: window.innerWidth,
          symbols: ['minimize-btn', 'maximize-btn', 'close-btn'].map((id) => document.getElementById(id).textContent),
        };
      });
      assert.deepEqual(bar.bodyClasses, bar.hasBridge ? ['platform-windows'] : [],
        'a platform class only with the bridge (and no Macintosh here)');
      assert.equal(bar.titlebar.top, 0);
      assert.equal(bar.titlebar.height, 32);
      assert.ok(bar.dragRegion);
      assert.equal(bar.title, 'Corvane Hub');
      assert.equal(bar.titleLeft, 12);
      assert.equal(bar.titlePointerEvents, 'none', 'a press on the title lands on the drag region');
      assert.deepEqual(bar.symbols, ['\u2212', '\u25A1', '\u00D7']);
      bar.buttons.forEach((button, i) => {
        assert.equal(button.width, 46, `${button.id} width`);
        assert.equal(button.height, 32, `${button.id} height`);
        assert.equal(button.right, bar.width - 46 * (2 - i), `${button.id} position`);
      });
    });

    it('locked: an accepted manual token brings the unlock overlay', STEP, async () => {
      await type(driver, 'manual-token-input', nodes.token);
      await click(driver, '#manual-login-form button[type="submit"]');
      await waitDisplayed(driver, 'unlock-container');
      await assertState(driver, 'unlock-container', []);
      assert.equal(await driver.findElement(By.id('connection-status')).getText(), 'Connected');
      await screenshotBothThemes(driver, '2-locked');
    });

    it('no chat open: a successful unlock brings the empty-state overlay', STEP, async () => {
      await type(driver, 'master-password', MASTER_PASSWORD);
      await click(driver, '#unlock-btn');
      await waitDisplayed(driver, 'empty-state', DERIVATION_TIMEOUT);
      await assertState(driver, 'empty-state', []);
      await screenshotBothThemes(driver, '3-no-chat-open');
    });

    it('a modal covers the whole window, the window buttons stay above it, and its backdrop does nothing', STEP, async () => {
      await click(driver, '#open-create-modal-btn');
      await waitDisplayed(driver, 'create-modal');
      const cover = await inPage(driver, async () => {
        const modal = document.getElementById('create-modal');
        const points = [[130, 300], [600, 100], [innerWidth - 5, innerHeight - 5], [300, 16]];
        return {
          rect: modal.getBoundingClientRect().toJSON(),
          covered: points.map(([x, y]) => modal.contains(document.elementFromPoint(x, y))),
          window: [window.innerWidth, window.innerHeight],
        };
      });
      assert.deepEqual([cover.rect.left, cover.rect.top, cover.rect.width, cover.rect.height], [0, 0, ...cover.window]);
      assert.deepEqual(cover.covered, [true, true, true, true], 'sidebar, main view, corner and title bar are covered');
      await assertWindowButtonsOnTop(driver, 'the create modal');
      await screenshotBothThemes(driver, '3b-create-modal');

      // A click on the backdrop leaves the modal open.
      await driver.actions({ async: true }).move({ origin: 'viewport', x: 40, y: await backdropY(driver) }).click().perform();
      assert.ok(await isDisplayedById(driver, 'create-modal'), 'the backdrop does not close the modal');
    });

    it('choosing a name: creating a chat opens it and asks for a display name', STEP, async () => {
      await type(driver, 'new-chat-subject', 'Layout Room');
      await type(driver, 'new-chat-password', 'room password one');
      await click(driver, '#confirm-create-btn');
      await waitDisplayed(driver, 'handle-container', DERIVATION_TIMEOUT);
      assert.ok(!(await isDisplayedById(driver, 'create-modal')));
      await assertState(driver, 'handle-container', [{ name: 'Layout Room', active: true }]);
      await screenshotBothThemes(driver, '5-choosing-a-name');
    });

    it('chat open: the chat view with header, messages and form', STEP, async () => {
      await type(driver, 'handle-input', 'Alice');
      await click(driver, '#handle-form button[type="submit"]');
      await waitDisplayed(driver, 'chat-app');
      for (const text of ['Hello from the layout test', 'A second, longer message to see how a bubble wraps its text at the width of three quarters of the view, https://example.com/x.']) {
        await type(driver, 'message-input', text);
        await click(driver, '#chat-form button[type="submit"]');
      }
      await waitForStoredChat(driver, 2);
      // A message under another member's name, written by this page under that name, shows
      // both kinds of bubble; two reactions on it show the pills.
      await inPage(driver, async () => { userHandle = 'Bob'; });
      await type(driver, 'message-input', 'Hi Alice, see https://example.org/page');
      await click(driver, '#chat-form button[type="submit"]');
      await waitForStoredChat(driver, 3);
      await inPage(driver, async () => { userHandle = 'Alice'; renderMessages(); });
      for (const emoji of ['\u{1F44D}', '\u{1F602}']) {
        await click(driver, '.message-bubble.received .message-meta');
        await waitDisplayed(driver, 'message-options-modal');
        await click(driver, `.emoji-opt[data-emoji="${emoji}"]`);
        await waitFor(driver, async () => !(await isDisplayedById(driver, 'message-options-modal')),
          { message: 'the options bar to close after a reaction' });
        await waitForStoredChat(driver, 3);
      }
      await waitFor(driver, async () => (await driver.findElements(By.css('.reaction-pill'))).length === 2,
        { message: 'two reaction pills' });
      await assertState(driver, 'chat-app', [{ name: 'Layout Room', active: true }]);

      const layout = await inPage(driver, async () => {
        const rect = (el) => el.getBoundingClientRect();
        const main = rect(document.getElementById('main-view'));
        const header = rect(document.getElementById('chat-header'));
        const form = rect(document.getElementById('chat-form'));
        const status = rect(document.getElementById('sync-status'));
        const sent = rect(document.querySelector('.message-bubble.sent'));
        const received = rect(document.querySelector('.message-bubble.received'));
        const scrollerElement = document.getElementById('chat-messages-container');
        const scroller = rect(scrollerElement);
        // The content box's right edge, left of a scroll bar if there is one.
        const scrollerInnerRight = scroller.left + scrollerElement.clientLeft + scrollerElement.clientWidth;
        return {
          headerTop: header.top - main.top, headerHeight: header.height,
          formAboveStatus: form.bottom <= status.top + 1, statusAtBottom: Math.round(main.bottom - status.bottom),
          sentRightGap: Math.round(scrollerInnerRight - sent.right), receivedLeftGap: Math.round(received.left - scroller.left),
          widest: Math.max(...[...document.querySelectorAll('.message-bubble')].map((b) => rect(b).width)),
          scrollerWidth: scroller.width,
          pills: [...document.querySelectorAll('.reaction-pill')].map((p) => p.textContent),
        };
      });
      assert.equal(layout.headerTop, 0);
      assert.equal(layout.headerHeight, 60);
      assert.ok(layout.formAboveStatus);
      assert.equal(layout.statusAtBottom, 0, 'the status line closes the main view');
      assert.equal(layout.sentRightGap, 20, 'own bubbles stand at the right, inside the 20 px padding');
      assert.equal(layout.receivedLeftGap, 20, 'other members\' bubbles stand at the left');
      assert.ok(layout.widest <= layout.scrollerWidth * 0.75 + 1, 'bubbles are at most 75% wide');
      assert.deepEqual(layout.pills, ['\u{1F44D} 1', '\u{1F602} 1']);
      await screenshotBothThemes(driver, '6-chat-open');
    });

    it('the menu: the burger toggles it, items leave it open, a click outside closes it', STEP, async () => {
      assert.deepEqual(await menuState(driver), { show: false, display: 'none', direction: 'row' });
      await click(driver, '#burger-btn');
      assert.deepEqual(await menuState(driver), { show: true, display: 'flex', direction: 'column' });
      const place = await inPage(driver, async () => {
        const main = document.getElementById('main-view').getBoundingClientRect();
        const menu = document.getElementById('menu-dropdown').getBoundingClientRect();
        const item = document.getElementById('copy-invite-link').getBoundingClientRect();
        const hit = document.elementFromPoint(item.left + item.width / 2, item.top + item.height / 2);
        return {
          top: menu.top - main.top, right: main.right - menu.right, wide: menu.width >= 160,
          itemOnTop: hit?.id === 'copy-invite-link',
          items: [...document.querySelectorAll('#menu-dropdown .menu-item')].map((el) => el.textContent.trim()),
        };
      });
      assert.deepEqual(place, {
        top: 50, right: 20, wide: true, itemOnTop: true,
        items: ['Copy Invite Link', 'Turn Notifications Off', 'Delete Chat', 'Debug Inspector'],
      });
      await screenshotBothThemes(driver, '6b-menu-open');

      await click(driver, '#burger-btn');
      assert.equal((await menuState(driver)).show, false, 'a second click on the burger closes it');

      await click(driver, '#burger-btn');
      await click(driver, '#copy-invite-link');
      assert.equal((await menuState(driver)).show, true, 'Copy Invite Link leaves the menu open');

      await click(driver, '#delete-chat-btn');
      await waitDisplayed(driver, 'delete-modal');
      assert.equal((await menuState(driver)).show, true, 'Delete Chat leaves the menu open');
      assert.equal(await driver.findElement(By.id('modal-title')).getText(), 'Delete Entire Chat?');
      await assertWindowButtonsOnTop(driver, 'the confirmation modal');
      await screenshotBothThemes(driver, '6c-delete-modal');
      await click(driver, '#delete-modal-cancel-btn');
      assert.ok(!(await isDisplayedById(driver, 'delete-modal')));
      assert.equal((await menuState(driver)).show, false, 'the Cancel click was outside the menu');

      await click(driver, '#burger-btn');
      // Into the message area's padding, beside the bubbles (a bubble would open its options bar).
      const area = await driver.findElement(By.id('chat-messages-container'));
      const { width, height } = await area.getRect();
      await driver.actions({ async: true })
        .move({ origin: area, x: -Math.floor(width / 2) + 8, y: Math.floor(height / 2) - 8 }).click().perform();
      assert.ok(!(await isDisplayedById(driver, 'message-options-modal')));
      assert.equal((await menuState(driver)).show, false, 'a click in the message area closes it');
      await click(driver, '#burger-btn');
      await click(driver, '#sidebar .sidebar-header h2');
      assert.equal((await menuState(driver)).show, false, 'a click in the sidebar closes it');
    });

    it('the dark theme changes the main view and its parts, not the sidebar or the title bar', STEP, async () => {
      const light = await themeColours(driver);
      assert.equal(light.themed.mainView, 'rgb(255, 255, 255)');
      await click(driver, '#toggle-dark-mode');
      assert.ok(await inPage(driver, async () => document.body.classList.contains('dark-mode')));
      const dark = await themeColours(driver);
      for (const [part, colour] of Object.entries(light.themed)) {
        assert.notEqual(dark.themed[part], colour, `${part} changes with the theme`);
      }
      assert.deepEqual(dark.fixed, light.fixed, 'sidebar and title bar keep their colours');
      assert.equal(dark.themed.mainView, 'rgb(15, 15, 16)');
      assert.equal(dark.fixed.sidebar, 'rgb(25, 23, 29)');
      assert.equal(dark.fixed.titlebar, 'rgb(18, 16, 22)');
      await shot(driver, '6d-chat-open-by-theme-button');

      await click(driver, '#toggle-dark-mode');
      assert.deepEqual(await themeColours(driver), light, 'a second click returns to the light theme');
    });

    it('the options bar overlay: over the whole window, window buttons above, closed by its backdrop', STEP, async () => {
      await click(driver, '.message-bubble.received .message-meta');
      await waitDisplayed(driver, 'message-options-modal');
      assert.ok(!(await isDisplayedById(driver, 'msg-opt-delete')), 'no delete button for another member\'s message');
      await assertWindowButtonsOnTop(driver, 'the options bar overlay');
      await screenshotBothThemes(driver, '6e-options-bar-received');
      await driver.actions({ async: true }).move({ origin: 'viewport', x: 40, y: await backdropY(driver) }).click().perform();
      assert.ok(!(await isDisplayedById(driver, 'message-options-modal')));

      await click(driver, '.message-bubble.sent .message-meta');
      await waitDisplayed(driver, 'message-options-modal');
      assert.ok(await isDisplayedById(driver, 'msg-opt-delete'));
      await screenshotBothThemes(driver, '6f-options-bar-sent');
      await driver.actions({ async: true }).move({ origin: 'viewport', x: 40, y: await backdropY(driver) }).click().perform();
      assert.ok(!(await isDisplayedById(driver, 'message-options-modal')));
    });

    it('text can be selected in the message area only', STEP, async () => {
      await inPage(driver, async () => {
        const bubble = document.querySelector('.message-bubble.sent');
        bubble.children[1].id = 'layout-test-message-text';
        bubble.children[0].id = 'layout-test-message-meta';
        document.querySelector('#chat-list-container .chat-list-item.active h3').id = 'layout-test-chat-name';
      });
      const cases = [
        { id: 'layout-test-message-text', selectable: true },
        { id: 'layout-test-message-meta', selectable: true },
        { id: 'chat-title-display', selectable: false },
        { id: 'sync-status', selectable: false },
        { id: 'layout-test-chat-name', selectable: false },
      ];
      for (const { id, selectable } of cases) {
        const selected = await dragAcross(driver, id);
        // A press and release on a bubble also opens its options bar.
        if (await isDisplayedById(driver, 'message-options-modal')) {
          await inPage(driver, async () => { document.getElementById('message-options-modal').style.display = 'none'; });
        }
        if (selectable) assert.notEqual(selected.trim(), '', `text of #${id} can be selected`);
        else assert.equal(selected, '', `text of #${id} cannot be selected`);
      }
    });

    it('opening a chat: a failed opening leaves the main view blank with the chat marked', STEP, async () => {
      // A second chat, opened at once with the stored display name.
      await click(driver, '#open-create-modal-btn');
      await waitDisplayed(driver, 'create-modal');
      await type(driver, 'new-chat-subject', 'Second Room');
      await type(driver, 'new-chat-password', 'room password two');
      await click(driver, '#confirm-create-btn');
      await waitFor(driver, async () => (await driver.findElement(By.id('chat-title-display')).getText()) === 'Second Room',
        { timeout: DERIVATION_TIMEOUT, message: 'the second chat to open' });
      await waitDisplayed(driver, 'chat-app');

      // With every node down, opening the first chat stops after hiding the views.
      await nodes.stopAll();
      try {
        const items = await driver.findElements(By.css('#chat-list-container .chat-list-item'));
        await items[0].click();
        await driver.wait(until.alertIsPresent(), DERIVATION_TIMEOUT);
        const alert = await driver.switchTo().alert();
        assert.equal(await alert.getText(), 'Error loading chat.');
        await alert.accept();
        await assertState(driver, null, [{ name: 'Layout Room', active: true }, { name: 'Second Room', active: false }]);
        const background = await inPage(driver, async () => {
          const main = document.getElementById('main-view').getBoundingClientRect();
          const hit = document.elementFromPoint(main.left + main.width / 2, main.top + main.height / 2);
          return hit.id;
        });
        assert.equal(background, 'main-view', 'only the main view\'s own background is in view');
        await screenshotBothThemes(driver, '4-opening-a-chat');
      } finally {
        await Promise.all([0, 1, 2].map((i) => nodes.start(i)));
      }
    });

    it('the Macintosh look: three circles at the left, close first, symbols only under the pointer', STEP, async () => {
      const restore = await inPage(driver, async () => {
        const before = document.body.className;
        document.body.classList.remove('platform-windows');
        document.body.classList.add('platform-mac');
        return before;
      });
      try {
        for (const id of ['close-btn', 'minimize-btn', 'maximize-btn']) await settled(driver, id);
        const look = await inPage(driver, async () => {
          const titlebar = document.getElementById('titlebar').getBoundingClientRect();
          const title = document.getElementById('titlebar').firstElementChild.getBoundingClientRect();
          const buttons = ['close-btn', 'minimize-btn', 'maximize-btn'].map((id) => {
            const el = document.getElementById(id);
            const r = el.getBoundingClientRect();
            const style = getComputedStyle(el);
            return {
              id, left: r.left, width: r.width, height: r.height, middle: r.top + r.height / 2,
              radius: style.borderTopLeftRadius, fill: style.backgroundColor, border: style.borderTopColor,
              fontSize: style.fontSize, color: style.color,
            };
          });
          return { titleRight: titlebar.right - title.right, barMiddle: titlebar.top + titlebar.height / 2, buttons };
        });
        assert.equal(look.titleRight, 10, 'the title at the right end, 10 px in');
        assert.equal(look.buttons[0].left, 10, 'the circles at the left end, 10 px in');
        const fills = {
          'close-btn': ['rgb(255, 95, 87)', 'rgb(224, 68, 62)'],
          'minimize-btn': ['rgb(255, 189, 46)', 'rgb(222, 161, 35)'],
          'maximize-btn': ['rgb(39, 201, 63)', 'rgb(26, 171, 41)'],
        };
        look.buttons.forEach((button, i) => {
          assert.equal(button.width, 12);
          assert.equal(button.height, 12);
          assert.equal(button.radius, '50%');
          assert.equal(button.middle, look.barMiddle, `${button.id} centred in the bar`);
          assert.deepEqual([button.fill, button.border], fills[button.id]);
          assert.equal(button.fontSize, '0px', 'symbol hidden');
          if (i > 0) assert.equal(button.left - look.buttons[i - 1].left, 20, 'circles 8 px apart');
        });
        await shot(driver, '7-mac-title-bar');

        await driver.actions({ async: true }).move({ origin: await driver.findElement(By.id('close-btn')) }).perform();
        await settled(driver, 'close-btn');
        const hovered = await inPage(driver, async () => {
          const style = getComputedStyle(document.getElementById('close-btn'));
          return { fill: style.backgroundColor, fontSize: style.fontSize, color: style.color };
        });
        assert.deepEqual(hovered, { fill: 'rgb(224, 68, 62)', fontSize: '8px', color: 'rgba(0, 0, 0, 0.6)' });
        await shot(driver, '7b-mac-title-bar-hover');
      } finally {
        await driver.actions({ async: true }).move({ origin: 'viewport', x: 600, y: 400 }).perform();
        await inPage(driver, async (className) => { document.body.className = className; }, restore);
      }
    });
  });
}
