// Session start as people meet it: the access token (from the start address or typed in),
// the unlock with the master password, and the keychain (the list of chats) that creating,
// joining and dropping chats keep on the storage nodes. Runs in every engine against three
// real storage nodes; where a second client is needed it is a Chromium page.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { By } from 'selenium-webdriver';
import * as harness from './harness.mjs';
import {
  acceptAlert, chatList, chatListJson, click, createChat, enterToken, isShown, joinChat, login, mainView, nodesHoldNothing,
  poll, reportDeadDriver, shownModals, sidebar, submitJoin, submitPassword, textOf, tokenColour, typeInto, valueOf,
  waitChatOpen, waitMainView, waitShown,
} from './support/hub-ui.mjs';

const engines = harness.engines
  ?? (process.env.CORVANE_E2E_ENGINES ?? 'chromium,shell').split(',').map((e) => e.trim()).filter(Boolean);

const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

describe('session start and keychain', () => {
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
      let driver;
      let loads = 0;
      const others = [];

      const pageBase = () => (engine === 'shell' ? `${harness.settings.scheme}://localhost/index.html` : server.url);
      const pathOnly = () => {
        const u = new URL(pageBase());
        return `${u.protocol}//${u.host}${u.pathname}`;
      };
      /** Loads the page anew (fresh page memory), with an optional extra query and fragment. */
      const freshPage = async (query = '', fragment = '') => {
        loads += 1;
        await driver.get(`${pageBase()}?load=${loads}${query}${fragment}`);
      };
      const secondClient = async () => {
        const d = await harness.launch('chromium', { pageUrl: server.url });
        others.push(d);
        return d;
      };
      const token = (i) => cluster.tokens[i];

      before(async () => {
        cluster = await harness.startNodes({ tokens: 6 });
        driver = await harness.launch(engine, { pageUrl: server.url });
      });
      after(async () => {
        reportDeadDriver(driver, engine);
        for (const d of others) await d.quit().catch(() => {});
        await driver?.quit().catch(() => {});
        await cluster?.stopAll();
      });

      it('takes the token from the start address and reduces the address to its path', async () => {
        // token 0 belongs to a user who never writes a keychain: any password unlocks it as new.
        const cases = [
          { name: 'text after "&" belongs to the token',
            fragment: `#token=${token(0)}&via=mail`, token: `${token(0)}&via=mail`, unlocks: false },
          { name: 'nothing after "token=" gives an empty token',
            fragment: '#token=', token: '', unlocks: false },
          { name: 'token after other fragment text, with a join id waiting',
            query: '&join=room%20one%2Btwo+three', fragment: `#from=invite&token=${token(0)}`,
            token: token(0), unlocks: true, joinId: 'room one+two three' },
          { name: 'a further "token=" ends the token',
            fragment: `#token=${token(0)}token=${'x'.repeat(30)}`, token: token(0), unlocks: true },
        ];
        for (const c of cases) {
          const historyBefore = await driver.executeScript('return history.length;');
          await freshPage(c.query ?? '', c.fragment);
          await waitMainView(driver, 'unlock-container');
          assert.equal(await driver.getCurrentUrl(), pathOnly(), `${c.name}: address reduced to its path`);
          assert.equal(await driver.executeScript('return history.length;'), historyBefore + 1,
            `${c.name}: the address was replaced, not pushed`);
          assert.equal(await textOf(driver, 'connection-status'), 'Connected', c.name);
          assert.equal(await driver.executeScript('return authToken;'), c.token, `${c.name}: token`);
          assert.equal(await valueOf(driver, 'join-id-input'), c.joinId ?? '', `${c.name}: join id field`);
          assert.deepEqual(await shownModals(driver), [], `${c.name}: no modal before the unlock`);

          const outcome = await submitPassword(driver, 'any password at all');
          if (c.unlocks) {
            assert.deepEqual(outcome, { unlocked: true }, c.name);
            await waitMainView(driver, 'empty-state');
            assert.deepEqual(await sidebar(driver), [], `${c.name}: a new user has no chats`);
            if (c.joinId) {
              await waitShown(driver, 'join-modal');
              assert.equal(await valueOf(driver, 'join-id-input'), c.joinId, `${c.name}: join id`);
            } else {
              assert.deepEqual(await shownModals(driver), [], c.name);
            }
          } else {
            assert.deepEqual(outcome, { unlocked: false, message: 'Unlock failed. Check connection.' }, c.name);
            assert.deepEqual(await mainView(driver), ['unlock-container'], `${c.name}: stays locked`);
          }
        }
      });

      it('accepts a typed token only when it is longer than 20 characters', async () => {
        await freshPage();
        await waitMainView(driver, 'login-modal');
        assert.equal(await textOf(driver, 'connection-status'), 'Connecting...');
        const ignored = [
          { name: '20 characters', text: 'a'.repeat(20) },
          { name: '20 characters between spaces', text: `   ${'b'.repeat(20)}   ` },
          { name: 'a pasted address whose token has 20 characters',
            text: `https://hub.example/app?join=x#token=${'c'.repeat(20)}` },
        ];
        for (const c of ignored) {
          await typeInto(driver, 'manual-token-input', c.text, { submit: true });
          assert.deepEqual(await mainView(driver), ['login-modal'], `${c.name}: ignored`);
          assert.equal(await textOf(driver, 'connection-status'), 'Connecting...', c.name);
          assert.equal(await driver.executeScript('return authToken;'), null, `${c.name}: no token set`);
        }
        await typeInto(driver, 'manual-token-input', 'd'.repeat(21), { submit: true });
        await waitMainView(driver, 'unlock-container');
        assert.equal(await textOf(driver, 'connection-status'), 'Connected');
        assert.equal(await driver.executeScript('return authToken;'), 'd'.repeat(21));

        // A whole start address pasted (with spaces around it) gives the token after "token=";
        // its join parameter is not a start parameter and opens nothing.
        await freshPage();
        await enterToken(driver, `  ${pageBase()}?join=not-from-the-start#token=${token(0)}  `);
        assert.equal(await driver.executeScript('return authToken;'), token(0));
        assert.deepEqual(await submitPassword(driver, 'new user here'), { unlocked: true });
        await waitMainView(driver, 'empty-state');
        assert.deepEqual(await sidebar(driver), []);
        assert.deepEqual(await shownModals(driver), []);
        for (const id of ['open-create-modal-btn', 'sidebar-join-btn']) {
          assert.equal(await driver.findElement(By.id(id)).isEnabled(), true, `${id} enabled after the unlock`);
        }
      });

      it('reports a wrong password and unreachable nodes, and stays locked', async () => {
        const password = 'right horse battery';
        await freshPage();
        await login(driver, token(1), password);
        const kept = await createChat(driver, 'Kept', 'kept-pass');

        await freshPage();
        await enterToken(driver, token(1));
        assert.deepEqual(await submitPassword(driver, 'wrong horse'), { unlocked: false, message: 'Incorrect Password.' });
        const danger = await tokenColour(driver, '--danger-color');
        assert.notEqual(danger, await tokenColour(driver, '--secondary-color'));
        assert.equal(await driver.executeScript(
          "return getComputedStyle(document.getElementById('unlock-message')).color;"), danger,
        'the message is in the danger colour');
        assert.deepEqual(await mainView(driver), ['unlock-container']);
        assert.deepEqual(await sidebar(driver), []);
        assert.equal(await valueOf(driver, 'master-password'), 'wrong horse', 'the field keeps its text');
        assert.equal(await driver.findElement(By.id('open-create-modal-btn')).isEnabled(), false);

        for (const i of [0, 1, 2]) await cluster.stop(i);
        try {
          assert.deepEqual(await submitPassword(driver, password),
            { unlocked: false, message: 'Unlock failed. Check connection.' });
          assert.equal(await driver.executeScript(
            "return getComputedStyle(document.getElementById('unlock-message')).color;"), danger);
          assert.deepEqual(await mainView(driver), ['unlock-container']);
          assert.deepEqual(await sidebar(driver), []);
        } finally {
          for (const i of [0, 1, 2]) await cluster.start(i);
        }

        assert.deepEqual(await submitPassword(driver, password), { unlocked: true }, 'the user may try again');
        assert.deepEqual((await sidebar(driver)).map((s) => s.name), ['Kept']);
        assert.deepEqual((await chatList(driver)).map((c) => c.id), [kept]);
      });

      it('takes a keychain that opens to an object as an empty list', async () => {
        const password = 'object keychain';
        await freshPage();
        await login(driver, token(2), password);
        const stored = await harness.inPage(driver, async () => {
          const notAList = { 0: { id: 'aaaaaaaa-0000-4000-8000-000000000000', name: 'Hidden', savedPass: 'x' }, length: 1 };
          await saveToNodes('keychain', notAList, masterKey);
          return loadFromNodes('keychain', masterKey);
        });
        assert.ok(stored && !Array.isArray(stored) && stored.length === 1, 'the keychain now holds an object');

        await freshPage();
        await login(driver, token(2), password);
        assert.deepEqual(await mainView(driver), ['empty-state']);
        assert.deepEqual(await sidebar(driver), []);
        assert.deepEqual(await chatList(driver), []);
      });

      it('writes nothing before the unlock', async () => {
        const controls = ['open-create-modal-btn', 'sidebar-join-btn'];
        const tryControls = async (state) => {
          for (const id of controls) {
            const button = await driver.findElement(By.id(id));
            assert.equal(await button.isEnabled(), false, `${state}: ${id} is disabled`);
            assert.notEqual(await button.getAttribute('title') ?? '', '', `${state}: ${id} says why`);
            await button.click().catch(() => {}); // a disabled button may refuse the click outright
          }
          assert.deepEqual(await shownModals(driver), [], `${state}: no modal opened`);
        };
        await freshPage();
        await waitMainView(driver, 'login-modal');
        await tryControls('token entry');
        await enterToken(driver, token(3));
        await tryControls('locked');
        assert.ok(await nodesHoldNothing(cluster.urls, token(3), 'keychain'), 'no keychain on the nodes');

        assert.deepEqual(await submitPassword(driver, 'first unlock'), { unlocked: true });
        for (const id of controls) assert.equal(await driver.findElement(By.id(id)).isEnabled(), true, id);
        assert.ok(await nodesHoldNothing(cluster.urls, token(3), 'keychain'), 'an unlock alone writes nothing');
      });

      it('writes created and joined chats to the keychain, which a second client sees', async () => {
        const password = 'shared keychain';
        await freshPage();
        await login(driver, token(4), password);

        const created = await createChat(driver, 'Alpha', 'alpha-pass');
        assert.match(created, UUID_V4);
        await waitChatOpen(driver, created, { handle: 'Sam' });

        const inviteHost = harness.settings.inviteHost;
        const joins = [
          { text: 'room-one-xyz', id: 'room-one-xyz', pass: 'one' },
          { text: `https://${inviteHost}/app?join=room-two-xyz`, id: 'room-two-xyz', pass: 'two' },
          { text: `https://${inviteHost}/app?join=room-three-xjoin=elsewhere`, id: 'room-three-x', pass: 'three' },
        ];
        for (const j of joins) {
          assert.equal(await joinChat(driver, j.text, j.pass), j.id, j.text);
          await waitChatOpen(driver, j.id);
        }
        const expected = [
          { id: created, name: 'Alpha', savedPass: 'alpha-pass' },
          ...joins.map((j) => ({ id: j.id, name: 'Joined Channel', savedPass: j.pass })),
        ];
        assert.equal(await chatListJson(driver), JSON.stringify(expected), 'entries, fields in order');
        const drawn = (await sidebar(driver)).map(({ name, idLine }) => ({ name, idLine }));
        assert.deepEqual(drawn, expected.map((e) => ({ name: e.name, idLine: `ID: ${e.id.slice(0, 8)}...` })));

        const other = await secondClient();
        await login(other, token(4), password);
        assert.equal(await chatListJson(other), JSON.stringify(expected), 'the second client\'s keychain');
        assert.deepEqual((await sidebar(other)).map(({ name, idLine }) => ({ name, idLine })), drawn);
        await other.quit();
        others.splice(others.indexOf(other), 1);

        // A chat already listed is refused, by id or by invite link, and the form is emptied.
        for (const text of ['room-two-xyz', `https://${inviteHost}/app?join=${created}`]) {
          await submitJoin(driver, text, 'another password');
          await acceptAlert(driver, 'You already have this chat.');
          await waitShown(driver, 'join-modal', false);
          assert.equal(await valueOf(driver, 'join-id-input'), '', `${text}: id field emptied`);
          assert.equal(await valueOf(driver, 'join-pass-input'), '', `${text}: password field emptied`);
          assert.equal(await chatListJson(driver), JSON.stringify(expected), `${text}: list unchanged`);
        }
        const storedAfter = await harness.inPage(driver,
          async () => JSON.stringify(await loadFromNodes('keychain', masterKey)));
        assert.equal(storedAfter, JSON.stringify(expected), 'the stored keychain is unchanged');
      });

      it('keeps typed text when a modal is cancelled', async () => {
        // Continues with the unlocked page of the previous case.
        const listBefore = await chatListJson(driver);
        const forms = [
          { open: 'open-create-modal-btn', modal: 'create-modal', cancel: 'create-modal-cancel-btn',
            fields: { 'new-chat-subject': 'Draft name', 'new-chat-password': 'draft-pass' } },
          { open: 'sidebar-join-btn', modal: 'join-modal', cancel: 'join-modal-cancel-btn',
            fields: { 'join-id-input': 'draft-room-id', 'join-pass-input': 'draft-join-pass' } },
        ];
        for (const f of forms) {
          await click(driver, f.open);
          await waitShown(driver, f.modal);
          for (const [id, text] of Object.entries(f.fields)) await typeInto(driver, id, text);
          await click(driver, f.cancel);
          await waitShown(driver, f.modal, false);
          await click(driver, f.open);
          await waitShown(driver, f.modal);
          for (const [id, text] of Object.entries(f.fields)) {
            assert.equal(await valueOf(driver, id), text, `${f.modal}: ${id} kept`);
          }
          await click(driver, f.cancel);
          await waitShown(driver, f.modal, false);
        }
        assert.equal(await chatListJson(driver), listBefore, 'nothing was added');
      });

      it('shows chat names as text', async () => {
        // Continues with the unlocked page of the previous cases.
        const names = [
          `<img src=x onerror="window.__hubInjected=1"><b>Bold</b> & 'q' "dq"`,
          '   ',
        ];
        for (const name of names) {
          const id = await createChat(driver, name, 'name-pass');
          await waitChatOpen(driver, id);
          const items = await sidebar(driver);
          const item = items[items.length - 1];
          assert.equal(item.name, name, 'sidebar name');
          assert.equal(item.active, true, 'the opened chat is marked');
          assert.equal(await textOf(driver, 'chat-title-display'), name, 'header name');
        }
        assert.equal(await driver.executeScript(
          "return document.querySelectorAll('#chat-list-container img, #chat-list-container b, #chat-header img').length;"), 0);
        assert.equal(await driver.executeScript('return window.__hubInjected;'), null);
      });

      it('drops a deleted chat from the keychain and reloads into the token overlay', async () => {
        const password = 'dropping';
        await freshPage();
        // A window session that has not chosen a display name yet.
        await driver.executeScript("sessionStorage.removeItem('corvane_handle');");
        await login(driver, token(5), password);
        const stays = await createChat(driver, 'Stays', 'stays-pass');
        await waitChatOpen(driver, stays, { handle: 'Keeper' });
        const doomed = await createChat(driver, 'Doomed', 'doomed-pass');
        await waitChatOpen(driver, doomed, { handle: 'Keeper' });

        await driver.executeScript('window.__beforeDrop = true;');
        await click(driver, 'burger-btn');
        await click(driver, 'delete-chat-btn');
        await waitShown(driver, 'delete-modal');
        assert.equal(await textOf(driver, 'modal-title'), 'Delete Entire Chat?');
        await click(driver, 'confirm-delete-btn');

        await poll(async () => (await driver.executeScript('return window.__beforeDrop === undefined;'))
          && JSON.stringify(await mainView(driver)) === '["login-modal"]', { message: 'the page to reload' });
        assert.equal(await textOf(driver, 'connection-status'), 'Connecting...');
        assert.deepEqual(await sidebar(driver), []);
        assert.equal(await driver.executeScript("return sessionStorage.getItem('corvane_handle');"), 'Keeper');

        await login(driver, token(5), password);
        assert.deepEqual((await chatList(driver)).map((c) => c.id), [stays], 'the keychain lost the chat');
        assert.deepEqual((await sidebar(driver)).map((s) => s.name), ['Stays']);
        // The display name is still known: the chat opens without asking for one.
        const buttons = await driver.findElements(By.css('#chat-list-container .chat-list-item'));
        await buttons[0].click();
        await waitChatOpen(driver, stays);
        assert.equal(await isShown(driver, 'handle-container'), false);
      });
    });
  }
});
