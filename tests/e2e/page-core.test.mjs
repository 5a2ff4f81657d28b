// Page core in the real engines: compact JSON, hex, Argon2id against the native reference,
// sealed records, and replicated storage against real storage nodes (plus scripted nodes
// where a test needs an answer a healthy node never gives).
import { describe, test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import {
  engines, launch, inPage, startDisplay, startNodes, startPageServer, nodePorts, settings,
} from './harness.mjs';
import { nativeArgon2id } from './support/native-argon2.mjs';
import { poll } from './support/hub-ui.mjs';
import { startScriptedStorageNode } from './support/scripted-storage-node.mjs';
import { nodeFragments, writeRecordAsAnotherClient } from './support/node-reader.mjs';

const MASTER_SALT = 'Corvane_Zizezavuz_Base_Pep';
const ARGON2_FAILED = 'Argon2 Failed. Check /js/argon2.js';

let display;
let nodes;
let pageServer;

before(async () => {
  display = await startDisplay();
  nodes = await startNodes();
  pageServer = await startPageServer();
});

after(async () => {
  await nodes?.cleanup();
  await pageServer?.stop();
  await display?.stop();
});

/** Decrypts a sealed payload natively with the first 32 bytes of a native Argon2 output. */
function nativeOpen(raw, ivHex, payloadBase64) {
  const sealed = Buffer.from(payloadBase64, 'base64');
  const decipher = crypto.createDecipheriv('aes-256-gcm', raw.subarray(0, 32), Buffer.from(ivHex, 'hex'));
  decipher.setAuthTag(sealed.subarray(sealed.length - 16));
  return Buffer.concat([decipher.update(sealed.subarray(0, sealed.length - 16)), decipher.final()]);
}

for (const engine of engines) {
  describe(`page core in ${engine}`, () => {
    let driver;
    const page = (fn, ...args) => inPage(driver, fn, ...args);

    // Runs `body` with scripted nodes in place of the real nodes at `indices`; the real ones come back after.
    async function withScriptedNodes(indices, body) {
      const scripted = [];
      try {
        for (const i of indices) {
          await nodes.stop(i);
          scripted[i] = await startScriptedStorageNode(nodePorts[i]);
        }
        return await body(scripted);
      } finally {
        for (const i of indices) {
          await scripted[i]?.stop();
          await nodes.start(i);
        }
      }
    }

    async function withNodesStopped(indices, body) {
      try {
        for (const i of indices) await nodes.stop(i);
        return await body();
      } finally {
        for (const i of indices) await nodes.start(i);
      }
    }

    const save = (recordId, doc, keyName = 'main') => page(async (id, d, k) => {
      await saveToNodes(id, d, window.testKeys[k].encKey);
      return document.getElementById('sync-status').textContent;
    }, recordId, doc, keyName);

    const load = (recordId, keyName = 'main') => page(async (id, k) => {
      const outcome = await loadFromNodes(id, window.testKeys[k].encKey);
      return outcome === undefined ? null : outcome;
    }, recordId, keyName);

    const consoleLines = () => page(() => window.consoleLines.splice(0));

    before(async () => {
      driver = await launch(engine, { pageUrl: pageServer.url });
      await page(async (token, salt) => {
        window.consoleLines = [];
        for (const level of ['error', 'warn', 'info', 'log']) {
          const original = console[level].bind(console);
          console[level] = (...args) => {
            window.consoleLines.push({
              level,
              text: args.map((a) => (a instanceof Error ? a.message : typeof a === 'string' ? a : JSON.stringify(a))).join(' '),
            });
            original(...args);
          };
        }
        window.testKeys = {
          main: await deriveKeysArgon2('page-core main', salt),
          other: await deriveKeysArgon2('page-core other', salt),
        };
        authToken = token;
      }, nodes.token, MASTER_SALT);
    });

    after(async () => {
      await driver?.quit();
    });

    // Changes a test left unstored go out with the next cycle, once every node is back; none may
    // stay behind to retry in a later test.
    afterEach(async () => {
      const unstored = await page(async (token) => {
        authToken = token;
        for (const sync of recordSyncs.values()) if (sync.pending.length > 0) await syncRecord(sync);
        window.consoleLines.length = 0;
        return [...recordSyncs.values()].filter((sync) => sync.pending.length > 0).map((sync) => sync.recordId);
      }, nodes.token);
      assert.deepEqual(unstored, [], 'changes still pending after every node came back');
    });

    describe('compact JSON and hex', () => {
      test('compact JSON escapes exactly the quotation mark, backslash and control characters', async () => {
        const cases = [
          [{ text: 'line\nfeed' }, '{"text":"line\\nfeed"}'],
          [{ q: 'say "hi" \\ bye' }, '{"q":"say \\"hi\\" \\\\ bye"}'],
          ['\b\t\n\f\r', '"\\b\\t\\n\\f\\r"'],
          ['\u0000\u0001\u001f\u007f', '"\\u0000\\u0001\\u001f\u007f"'],
          ['a/b ü ñ 日本 🔑', '"a/b ü ñ 日本 🔑"'],
          [{ b: 1, a: [true, false, null], t: 1734307200123 }, '{"b":1,"a":[true,false,null],"t":1734307200123}'],
          // A lone surrogate has no UTF-8 form; it stays an escape so it survives a round trip.
          ['x\ud800y', '"x\\ud800y"'],
        ];
        const produced = await page((values) => values.map((v) => toCompactJson(v)), cases.map(([value]) => value));
        assert.deepEqual(produced, cases.map(([, expected]) => expected));
      });

      test('an object read from JSON text keeps the order of that text', async () => {
        const text = '{"zeta":1,"alpha":{"y":2,"x":[3,{"b":4,"a":5}]},"mid":"m"}';
        assert.equal(await page((t) => toCompactJson(JSON.parse(t)), text), text);
      });

      test('nesting deeper than the engine\'s own JSON writer goes gives the same text', async () => {
        // The writer without recursion is held to the engine's on values of every kind, and the
        // page's JSON takes it over for depths the engine gives up on (WebKit: below 50,000).
        const result = await page(() => {
          const values = [
            { text: 'line\nfeed', n: -0, big: 1e21, small: 5e-7, nan: NaN, inf: -Infinity, t: true, f: false, z: null },
            [undefined, () => 1, Symbol('s'), 1, [], {}, [[]], { a: undefined, b: () => 1 }],
            { toJSON: () => ({ replaced: true }) },
            { date: new Date(1734307200123) },
            JSON.parse('{"__proto__":{"x":1},"2":"two","1":"one","b":"x\\ud800y"}'),
            'just a text',
            42,
            null,
          ];
          const same = values.map((v) => compactJsonWithoutRecursion(v) === JSON.stringify(v));
          const depth = 120000;
          const deepText = '['.repeat(depth) + '{"a":[1,"x"]}' + ']'.repeat(depth);
          const deepObject = '{"a":'.repeat(depth) + '[]' + '}'.repeat(depth);
          return {
            same,
            leftOut: [compactJsonWithoutRecursion(undefined), compactJsonWithoutRecursion(() => 1)],
            // The engine writes up to NATIVE_JSON_DEPTH levels, the page's writer from one more.
            deeperThanLimit: [NATIVE_JSON_DEPTH, NATIVE_JSON_DEPTH + 1].map((n) =>
              nestsDeeperThan(JSON.parse('['.repeat(n) + ']'.repeat(n)), NATIVE_JSON_DEPTH)),
            deepArray: toCompactJson(JSON.parse(deepText)) === deepText,
            deepObject: toCompactJson(JSON.parse(deepObject)) === deepObject,
            cyclic: (() => {
              const a = [];
              a.push(a);
              try { compactJsonWithoutRecursion(a); return 'written'; } catch (e) { return e.name; }
            })(),
          };
        });
        assert.deepEqual(result, {
          same: [true, true, true, true, true, true, true, true],
          leftOut: [null, null],
          deeperThanLimit: [false, true],
          deepArray: true,
          deepObject: true,
          cyclic: 'TypeError',
        });
      });

      test('hex conversions', async () => {
        const result = await page(() => {
          const attempt = (fn) => { try { return Array.from(fn()); } catch (e) { return 'error'; } };
          return {
            toHex: bytesToHex(new Uint8Array([0, 1, 15, 16, 171, 255])),
            even: attempt(() => hexToBytes('00ff10ab')),
            upper: attempt(() => hexToBytes('ABcd')),
            odd: attempt(() => hexToBytes('abc')),
            single: attempt(() => hexToBytes('7')),
            empty: attempt(() => hexToBytes('')),
            notHex: attempt(() => hexToBytes('0g')),
          };
        });
        assert.deepEqual(result, {
          toHex: '00010f10abff',
          even: [0, 255, 16, 171],
          upper: [171, 205],
          odd: [171, 12],
          single: [7],
          empty: 'error',
          notHex: 'error',
        });
      });
    });

    describe('key derivation', () => {
      const probe = { probe: 'Grüße "aus" dem\nTest 🔑' };
      const cases = [
        { name: 'master salt', password: 'correct horse battery staple', salt: MASTER_SALT },
        { name: '36-byte chat id', password: 'chat password', salt: '3f2a7c1e-9b4d-4e8a-a1b2-c3d4e5f60718' },
        { name: 'empty password', password: '', salt: MASTER_SALT },
        { name: 'non-ASCII password', password: 'Pässwörd ✓ 日本 🔑', salt: MASTER_SALT },
        { name: 'non-ASCII salt given as bytes', password: 'pw', salt: 'raum-ü-🔑-id', saltAsBytes: true },
        { name: 'salt of exactly 8 bytes', password: 'pw', salt: 'abcdefgh' },
      ];
      for (const c of cases) {
        test(`keys equal the native Argon2id output: ${c.name}`, async () => {
          const sealed = await page(async (password, salt, asBytes, doc) => {
            const keys = await deriveKeysArgon2(password, asBytes ? new TextEncoder().encode(salt) : salt);
            const json = toCompactJson(doc);
            return { ...(await encryptData(keys.encKey, json)), signature: await signMessage(doc, keys.sigKey) };
          }, c.password, c.salt, Boolean(c.saltAsBytes), probe);
          const raw = nativeArgon2id(c.password, c.salt);
          assert.equal(raw.length, 64);
          const plaintext = nativeOpen(raw, sealed.iv, sealed.payload);
          const expectedJson = '{"probe":"Grüße \\"aus\\" dem\\nTest 🔑"}';
          assert.deepEqual(plaintext, Buffer.from(expectedJson, 'utf8'));
          const mac = crypto.createHmac('sha256', raw.subarray(32, 64)).update(expectedJson, 'utf8').digest('hex');
          assert.equal(sealed.signature, mac);
        });
      }

      test('a salt shorter than 8 bytes fails with the Argon2 message', async () => {
        for (const salt of ['', 'short', 'abcdefg']) {
          const result = await page(async (s) => {
            document.getElementById('unlock-message').textContent = '';
            try {
              await deriveKeysArgon2('pw', s);
              return { failed: false };
            } catch (error) {
              const line = document.getElementById('unlock-message');
              return { failed: error instanceof Error, text: line.textContent, colour: line.style.color };
            }
          }, salt);
          assert.deepEqual(result, { failed: true, text: ARGON2_FAILED, colour: 'var(--danger-color)' }, `salt "${salt}"`);
        }
      });
    });

    describe('sealed records', () => {
      test('two sealings differ and both open to the same document', async () => {
        const result = await page(async () => {
          const key = window.testKeys.main.encKey;
          const json = toCompactJson({ messages: [{ text: 'hi' }], lastActive: 1 });
          const first = await sealDocument(json, key);
          const second = await sealDocument(json, key);
          const a = JSON.parse(first);
          const b = JSON.parse(second);
          return {
            sameIv: a.iv === b.iv,
            samePayload: a.payload === b.payload,
            opened: [toCompactJson((await openSealedRecord(first, key)).document),
              toCompactJson((await openSealedRecord(second, key)).document)],
          };
        });
        assert.equal(result.sameIv, false);
        assert.equal(result.samePayload, false);
        assert.deepEqual(result.opened, ['{"messages":[{"text":"hi"}],"lastActive":1}', '{"messages":[{"text":"hi"}],"lastActive":1}']);
      });

      test('a changed IV or payload byte, or another key, does not open', async () => {
        const outcomes = await page(async () => {
          const key = window.testKeys.main.encKey;
          const record = JSON.parse(await sealDocument(toCompactJson({ secret: 'x'.repeat(40) }), key));
          const flipHex = (hex, index) => {
            const bytes = hexToBytes(hex);
            bytes[index] ^= 0x01;
            return bytesToHex(bytes);
          };
          const flipBase64 = (text, index) => {
            const bytes = Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
            bytes[index] ^= 0x80;
            return btoa(String.fromCharCode(...bytes));
          };
          const payloadLength = atob(record.payload).length;
          const variants = {
            'iv byte 0': { ...record, iv: flipHex(record.iv, 0) },
            'iv byte 11': { ...record, iv: flipHex(record.iv, 11) },
            'payload byte 0': { ...record, payload: flipBase64(record.payload, 0) },
            'payload middle byte': { ...record, payload: flipBase64(record.payload, payloadLength >> 1) },
            'payload last byte (tag)': { ...record, payload: flipBase64(record.payload, payloadLength - 1) },
          };
          const result = {};
          for (const [name, variant] of Object.entries(variants)) {
            try {
              await openSealedRecord(toCompactJson(variant), key);
              result[name] = 'opened';
            } catch {
              result[name] = 'failed';
            }
          }
          try {
            await openSealedRecord(toCompactJson(record), window.testKeys.other.encKey);
            result['another key'] = 'opened';
          } catch {
            result['another key'] = 'failed';
          }
          result.untouched = toCompactJson((await openSealedRecord(toCompactJson(record), key)).document);
          return result;
        });
        assert.deepEqual(outcomes, {
          'iv byte 0': 'failed',
          'iv byte 11': 'failed',
          'payload byte 0': 'failed',
          'payload middle byte': 'failed',
          'payload last byte (tag)': 'failed',
          'another key': 'failed',
          untouched: `{"secret":"${'x'.repeat(40)}"}`,
        });
      });

      test('payload length is 4 × ceil((n + 16) / 3) for n plaintext bytes', async () => {
        const lengths = [0, 1, 2, 3, 4, 15, 16, 17, 100, 1000];
        const payloads = await page(async (ns) => {
          const out = [];
          for (const n of ns) {
            // Two-byte characters, so n counts bytes, not characters.
            const text = 'é'.repeat(Math.floor(n / 2)) + 'a'.repeat(n % 2);
            out.push((await encryptData(window.testKeys.main.encKey, text)).payload.length);
          }
          return out;
        }, lengths);
        assert.deepEqual(payloads, lengths.map((n) => 4 * Math.ceil((n + 16) / 3)));
      });

      test('the serialised record is pure ASCII with timestamp, iv and payload in that order', async () => {
        const before = Date.now();
        const record = await page(async () => sealDocument(toCompactJson({ text: 'Grüße 日本 🔑 "q" \n' }),
          window.testKeys.main.encKey));
        assert.match(record, /^[\x20-\x7e]+$/);
        const parsed = JSON.parse(record);
        assert.deepEqual(Object.keys(parsed), ['timestamp', 'iv', 'payload']);
        assert.ok(Number.isInteger(parsed.timestamp) && parsed.timestamp >= before - 60000);
        assert.match(parsed.iv, /^[0-9a-f]{24}$/);
        assert.match(parsed.payload, /^[A-Za-z0-9+/]+={0,2}$/);
        assert.equal(record, `{"timestamp":${parsed.timestamp},"iv":"${parsed.iv}","payload":"${parsed.payload}"}`);
      });

      test('signatures are stable for one field order and differ for another', async () => {
        const result = await page(async () => {
          const key = window.testKeys.main.sigKey;
          const fields = { id: 1734307200123, nonce: 'n', handle: 'h', text: 't', timestamp: 'ts', reactions: {} };
          const reordered = { nonce: 'n', id: 1734307200123, handle: 'h', text: 't', timestamp: 'ts', reactions: {} };
          return [await signMessage(fields, key), await signMessage({ ...fields }, key), await signMessage(reordered, key)];
        });
        assert.match(result[0], /^[0-9a-f]{64}$/);
        assert.equal(result[0], result[1]);
        assert.notEqual(result[0], result[2]);
      });
    });

    describe('storage on three nodes', () => {
      test('reads under every combination of stopped nodes', async () => {
        const doc = { messages: [{ id: 1, text: 'stored' }], lastActive: 5 };
        assert.equal(await save('availability', doc), 'Synced');
        const cases = [
          [[], doc], [[0], doc], [[1], doc], [[2], doc],
          [[0, 1], null], [[1, 2], null], [[0, 2], null], [[0, 1, 2], null],
        ];
        for (const [stopped, expected] of cases) {
          const outcome = await withNodesStopped(stopped, () => load('availability'));
          assert.deepEqual(outcome, expected, `nodes stopped: ${stopped.map((i) => i + 1).join(',') || 'none'}`);
        }
      });

      test('a record nobody wrote is empty only when two nodes say so', async () => {
        const cases = [[[], { isEmpty: true }], [[1], { isEmpty: true }], [[0, 2], null]];
        for (const [stopped, expected] of cases) {
          assert.deepEqual(await withNodesStopped(stopped, () => load('never-written')), expected,
            `nodes stopped: ${stopped.join(',')}`);
        }
      });

      test('answers without fragments: empty or incomplete by the number of 2xx answers', async () => {
        const cases = [
          { name: 'three empty objects', answers: [{ body: {} }, { body: {} }, { body: {} }], expected: { isEmpty: true } },
          { name: 'two empty objects, one node down', answers: [{ body: {} }, { body: {} }, 'down'], expected: { isEmpty: true } },
          { name: 'one empty object, two nodes down', answers: ['down', { body: {} }, 'down'], expected: null },
          { name: 'three 500 answers', answers: [{ status: 500 }, { status: 500 }, { status: 500 }], expected: null },
          { name: 'two 404 answers and one empty object', answers: [{ status: 404 }, { body: {} }, { status: 404 }], expected: null },
          { name: 'bodies that are not JSON', answers: [{ raw: 'nope' }, { raw: '' }, { raw: '{"parts":' }], expected: { isEmpty: true } },
          { name: 'parts is a text', answers: [{ body: { parts: 'x' } }, { body: { parts: 'x' } }, { body: {} }], expected: { isEmpty: true } },
          { name: 'parts is an object', answers: [{ body: { parts: { 0: 'a' } } }, { body: { parts: {} } }, { body: { parts: null } }], expected: { isEmpty: true } },
          { name: 'a top-level list', answers: [{ body: [{ i: 0, d: 'x' }] }, { body: [] }, { body: 5 }], expected: { isEmpty: true } },
          { name: 'fragments with unusable indexes', answers: [{ body: { parts: [{ i: 3, d: 'x' }] } }, { body: { parts: [{ i: '0', d: 'x' }] } }, { body: {} }], expected: null },
        ];
        await withScriptedNodes([0, 1, 2], async (scripted) => {
          for (const c of cases) {
            const downed = [];
            for (const [i, answer] of c.answers.entries()) {
              if (answer === 'down') {
                await scripted[i].stop();
                downed.push(i);
              } else {
                scripted[i].answerReads(answer);
              }
            }
            assert.deepEqual(await load('scripted-read'), c.expected, c.name);
            for (const i of downed) scripted[i] = await startScriptedStorageNode(nodePorts[i]);
          }
        });
      });

      test('a node whose parts is not a list adds nothing to a record the other two hold', async () => {
        const doc = { note: 'two nodes hold me' };
        assert.equal(await save('parts-not-a-list', doc), 'Synced');
        const outcome = await withScriptedNodes([1], async (scripted) => {
          scripted[1].answerReads({ body: { parts: { i: 1, d: 'bogus' } } });
          return load('parts-not-a-list');
        });
        assert.deepEqual(outcome, doc);
      });

      test('the wrong key gives the decrypt-failure marker and logs "Decrypt Failed"', async () => {
        assert.equal(await save('wrong-key', { a: 1 }), 'Synced');
        await consoleLines();
        assert.deepEqual(await load('wrong-key', 'other'), { error: 'DECRYPT_FAILED' });
        const errors = (await consoleLines()).filter((l) => l.level === 'error');
        assert.equal(errors.length, 1);
        assert.match(errors[0].text, /^Decrypt Failed/);
      });

      test('a node that missed a write still reads back whole (any one node)', async () => {
        for (const missed of [0, 1, 2]) {
          const id = `missed-by-node-${missed + 1}`;
          assert.equal(await save(id, { version: 'old' }), 'Synced');
          assert.equal(await withNodesStopped([missed], () => save(id, { version: 'new', missed })), 'Synced');
          // The stale node is back, holding the old write's fragments.
          assert.deepEqual(await load(id), { version: 'new', missed }, `node ${missed + 1} missed the write`);
        }
      });

      test('fragments of two complete writes: the newer envelope wins, the plain join first', async () => {
        const sealTwo = (newer) => page(async (newerName) => {
          const key = window.testKeys.main.encKey;
          const older = newerName === 'A' ? 'B' : 'A';
          const first = await sealDocument(toCompactJson({ write: older }), key);
          await new Promise((r) => setTimeout(r, 5));
          const second = await sealDocument(toCompactJson({ write: newerName }), key);
          return { [older]: cutIntoFragments(first), [newerName]: cutIntoFragments(second) };
        }, newer);
        const part = (f, i) => ({ i, d: f[i] });
        await withScriptedNodes([0, 1, 2], async (scripted) => {
          for (const newer of ['A', 'B']) {
            const f = await sealTwo(newer);
            // Last copies: 0 from Node 3 (B), 1 from Node 2 (B), 2 from Node 3 (A): that join does not open.
            scripted[0].answerReads({ body: { parts: [part(f.A, 0), part(f.A, 1)] } });
            scripted[1].answerReads({ body: { parts: [part(f.B, 1), part(f.B, 2)] } });
            scripted[2].answerReads({ body: { parts: [part(f.A, 2), part(f.B, 0)] } });
            assert.deepEqual(await load('two-writes'), { write: newer }, `newer write ${newer}`);
          }
          // When the last copies open, they win even against a newer write's stray fragments.
          const f = await sealTwo('B');
          scripted[0].answerReads({ body: { parts: [part(f.B, 0), part(f.B, 1)] } });
          scripted[1].answerReads({ body: { parts: [part(f.A, 1), part(f.A, 2)] } });
          scripted[2].answerReads({ body: { parts: [part(f.A, 2), part(f.A, 0)] } });
          assert.deepEqual(await load('two-writes'), { write: 'A' });
        });
      });

      test('the cut into three fragments', async () => {
        const cuts = await page(() => [99, 100, 101].map((n) => {
          const text = Array.from({ length: n }, (_, i) => String.fromCharCode(48 + (i % 43))).join('');
          const f = cutIntoFragments(text);
          return { lengths: f.map((x) => x.length), joins: f.join('') === text };
        }));
        assert.deepEqual(cuts, [
          { lengths: [33, 33, 33], joins: true },
          { lengths: [34, 34, 32], joins: true },
          { lengths: [34, 34, 33], joins: true },
        ]);
      });

      test('each node receives its two fragments in placement order, as compact JSON', async () => {
        const doc = { messages: [{ text: 'placement ü' }] };
        await withScriptedNodes([0, 1, 2], async (scripted) => {
          assert.equal(await save('placement', doc), 'Synced');
          const bodies = scripted.map((n) => {
            const posts = n.requests.filter((r) => r.method === 'POST');
            assert.equal(posts.length, 1);
            assert.equal(posts[0].headers['content-type'], 'application/json');
            assert.equal(posts[0].headers.authorization, `Bearer ${nodes.token}`);
            return posts[0].body;
          });
          const parsed = bodies.map((b) => JSON.parse(b));
          assert.deepEqual(parsed.map((b) => b.parts.map((p) => p.i)), [[0, 1], [1, 2], [2, 0]]);
          bodies.forEach((b, n) => assert.equal(b, JSON.stringify(parsed[n]), 'body is compact JSON'));
          parsed.forEach((b) => b.parts.forEach((p) => assert.deepEqual(Object.keys(p), ['i', 'd'])));
          const fragment = (node, index) => parsed[node].parts.find((p) => p.i === index).d;
          assert.equal(fragment(0, 0), fragment(2, 0));
          assert.equal(fragment(0, 1), fragment(1, 1));
          assert.equal(fragment(1, 2), fragment(2, 2));
          const record = fragment(0, 0) + fragment(0, 1) + fragment(1, 2);
          const n = Math.ceil(record.length / 3);
          assert.deepEqual([0, 1, 2].map((i) => fragment(i === 2 ? 1 : 0, i).length), [n, n, record.length - 2 * n]);
          assert.deepEqual(await page(async (r) => (await openSealedRecord(r, window.testKeys.main.encKey)).document, record), doc);
        });
      });

      test('record ids: percent-encoding and the default id', async () => {
        const cases = [
          { id: 'a b&c=d', encoded: 'a%20b%26c%3Dd' },
          { id: "x!'()*~._-Z9", encoded: 'x%21%27%28%29%2A~._-Z9' },
          { id: 'raum/ü?#+', encoded: 'raum%2F%C3%BC%3F%23%2B' },
          { id: '', encoded: 'default' },
          { id: 'keychain', encoded: 'keychain' },
        ];
        await withScriptedNodes([0, 1, 2], async (scripted) => {
          for (const c of cases) {
            scripted.forEach((n) => n.clearRequests());
            assert.equal(await save(c.id, { id: c.id }), 'Synced');
            assert.deepEqual(await load(c.id), { id: c.id });
            const query = `?recordId=${c.encoded}`;
            for (const n of scripted) {
              // A write reads the record's version first.
              assert.deepEqual(n.requests.map((r) => [r.method, r.query]),
                [['GET', query], ['POST', query], ['GET', query]], `id "${c.id}"`);
              assert.equal(n.requests[0].recordId, c.id === '' ? 'default' : c.id);
            }
          }
        });
      });

      test('without a token nothing is sent and the status line keeps its text', async () => {
        await withScriptedNodes([0, 1, 2], async (scripted) => {
          for (const token of [null, '']) {
            const result = await page(async (t) => {
              authToken = t;
              const line = document.getElementById('sync-status');
              line.textContent = 'untouched';
              const outcome = await loadFromNodes('no-token', window.testKeys.main.encKey);
              await saveToNodes('no-token', { a: 1 }, window.testKeys.main.encKey);
              startSSEListeners('no-token');
              const streams = activeControllers.length;
              return { outcome: outcome === undefined ? 'undefined' : outcome, status: line.textContent, streams };
            }, token);
            assert.deepEqual(result, { outcome: null, status: 'untouched', streams: 0 });
          }
          assert.deepEqual(scripted.map((n) => n.requests.length), [0, 0, 0]);
        });
      });

      test('a sealing failure shows "Save Failed" and contacts no node', async () => {
        await withScriptedNodes([0, 1, 2], async (scripted) => {
          await consoleLines();
          const status = await page(async () => {
            await saveToNodes('no-key', { a: 1 }, null);
            return document.getElementById('sync-status').textContent;
          });
          assert.equal(status, 'Save Failed');
          assert.ok((await consoleLines()).some((l) => l.level === 'error' && l.text.startsWith('Save Failed')));
          assert.deepEqual(scripted.map((n) => n.requests.length), [0, 0, 0]);
        });
      });

      test('"Synced" needs two nodes taking the write', async () => {
        // A node that did not answer the read is written to only after two others took the write;
        // with fewer than two answering the read, no node is written at all.
        const cases = [
          { name: 'all nodes up', stopped: [], status: 'Synced', nodeErrors: 0 },
          { name: 'Node 2 down', stopped: [1], status: 'Synced', nodeErrors: 1 },
          { name: 'Nodes 1 and 3 down', stopped: [0, 2], status: 'Save Failed', nodeErrors: 0, named: 'Node 1, Node 2, Node 3' },
          { name: 'all nodes down', stopped: [0, 1, 2], status: 'Save Failed', nodeErrors: 0, named: 'Node 1, Node 2, Node 3' },
        ];
        for (const c of cases) {
          await consoleLines();
          const status = await withNodesStopped(c.stopped, () => save('sync-count', { c: c.name }));
          const lines = await consoleLines();
          assert.equal(status, c.status, c.name);
          assert.equal(lines.filter((l) => l.level === 'warn' && l.text.startsWith('Node Error')).length, c.nodeErrors, c.name);
          const failure = lines.filter((l) => l.level === 'error' && l.text.startsWith('Save Failed'));
          if (c.named) {
            assert.equal(failure.length, 1, c.name);
            assert.ok(failure[0].text.endsWith(c.named), `${c.name}: ${failure[0].text}`);
            // The change stays pending; with the nodes back the next cycle stores it.
            await page(() => syncRecord(recordSyncs.get('sync-count')));
          } else {
            assert.equal(failure.length, 0, c.name);
          }
          assert.deepEqual(await load('sync-count'), { c: c.name }, c.name);
        }
      });

      test('two nodes refusing the write with 500 show "Save Failed"', async () => {
        await withScriptedNodes([0, 1], async (scripted) => {
          scripted[0].answerWrites({ status: 500 });
          scripted[1].answerWrites({ status: 500 });
          await consoleLines();
          assert.equal(await save('refused', { a: 1 }), 'Save Failed');
          const lines = await consoleLines();
          assert.equal(lines.filter((l) => l.level === 'warn' && l.text.startsWith('Node Error')).length, 2);
          assert.ok(lines.some((l) => l.level === 'error' && l.text.endsWith('Node 1, Node 2')));
        });
      });

      test('a burst of writes of one record goes out one at a time and ends with the newest', async () => {
        await withScriptedNodes([0, 1, 2], async (scripted) => {
          scripted.forEach((n) => n.answerWrites({ delayMs: 150 }));
          const status = await page(async () => {
            const writes = [];
            for (let n = 0; n < 10; n++) writes.push(saveToNodes('burst', { n }, window.testKeys.main.encKey));
            await Promise.all(writes);
            return document.getElementById('sync-status').textContent;
          });
          assert.equal(status, 'Synced');
          for (const node of scripted) {
            assert.equal(node.maxWritesInFlight, 1);
            // The ten changes were all pending by the time the first read ended: one write.
            assert.equal(node.requests.filter((r) => r.method === 'POST').length, 1);
          }
          assert.deepEqual(await load('burst'), { n: 9 });
        });
      });

      test('a burst of writes leaves the newest document on every real node', async () => {
        // A record of its own per engine: the same document again would be no change to write.
        const recordId = `real-burst-${engine}`;
        const sealing = await page(async (id) => {
          const before = [sealWorkerRecords, sealWorkerPosts];
          const writes = [];
          for (let n = 0; n < 12; n++) writes.push(saveToNodes(id, { n }, window.testKeys.main.encKey));
          await Promise.all(writes);
          return { records: sealWorkerRecords - before[0], posts: sealWorkerPosts - before[1], unusable: sealWorkerUnusable };
        }, recordId);
        // Sealed and sent in the worker: by the page's own fetch, or in the shell through its fetch route.
        assert.equal(sealing.unusable, false);
        assert.ok(sealing.records >= 1, JSON.stringify(sealing));
        assert.ok(sealing.posts >= 3, JSON.stringify(sealing));
        const held = await Promise.all(settings.nodes.map((origin) => nodeFragments(origin, nodes.token, recordId)));
        assert.deepEqual(held.map((m) => [...m.keys()].sort()), [[0, 1], [1, 2], [0, 2]]);
        assert.equal(held[0].get(0), held[2].get(0));
        assert.equal(held[0].get(1), held[1].get(1));
        assert.equal(held[1].get(2), held[2].get(2));
        const record = held[0].get(0) + held[0].get(1) + held[1].get(2);
        assert.deepEqual(await page(async (r) => (await openSealedRecord(r, window.testKeys.main.encKey)).document, record), { n: 11 });
      });

      test('a large document goes to the sealing worker as a change of the one before, and whole when the worker cannot place it', async () => {
        const recordIds = [0, 1, 2].map((n) => `worker-change-${engine}-${n}`);
        const result = await page(async (token, recordIds) => {
          const key = window.testKeys.main.encKey;
          const room = (count, n) => JSON.stringify({ messages: Array.from({ length: count }, (_, i) => ({ id: i, text: `message ${i}` })), n });
          const texts = [room(3000, 1), room(3001, 2), room(3001, 3)];
          const changesBefore = sealWorkerTextChanges;
          const sealed = [await sealRecord(texts[0], key), await sealRecord(texts[1], key)];
          // The page's idea of the worker's text is wrong (another text, another number): the
          // worker refuses the change, and the text goes whole. Made on the worker's text, the
          // change would keep its "n":2.
          sealWorkerText = { ...sealWorkerText, version: sealWorkerText.version + 1000, text: piecedText([texts[2].replace('"message 100"', '"message 1oo"')]) };
          sealed.push(await sealRecord(texts[2], key));
          // What the worker sealed is written to the first two nodes, which hold every fragment.
          const headers = { Authorization: 'Bearer ' + token, 'Content-Type': 'application/json' };
          const statuses = [];
          for (const [n, record] of sealed.entries()) {
            for (const node of [0, 1]) statuses.push((await record.post(node, nodeUrl(NODES[node], 'hereyouare', recordIds[n]), headers)).status);
            record.release();
          }
          // The page holds only stand-ins, a few dozen characters each.
          const standIns = sealed.map((record) => isStandInText(record.text) && record.text.length < 100);
          return { asChanges: sealWorkerTextChanges - changesBefore, statuses, standIns, texts, unusable: sealWorkerUnusable };
        }, nodes.token, recordIds);
        const { texts, ...sealing } = result;
        assert.deepEqual(sealing, { asChanges: 2, statuses: Array(6).fill(200), standIns: [true, true, true], unusable: false });
        for (const [n, recordId] of recordIds.entries()) {
          const [first, second] = await Promise.all(settings.nodes.slice(0, 2).map((origin) => nodeFragments(origin, nodes.token, recordId)));
          const record = first.get(0) + first.get(1) + second.get(2);
          const opened = await page(async (r) => toCompactJson((await openSealedRecord(r, window.testKeys.main.encKey)).document), record);
          assert.equal(opened, texts[n], `record ${n}`);
        }
      });

      test('a room held in the sealing worker ahead of its first change makes that change go as a change, of its own key only', async () => {
        const recordIds = [0, 1].map((n) => `worker-held-${engine}-${n}`);
        const result = await page(async (token, recordIds) => {
          const { main, other } = window.testKeys;
          const opened = { messages: Array.from({ length: 3000 }, (_, i) => ({ id: i, text: `held message ${i}` })), n: 1 };
          const changed = { ...opened, messages: [...opened.messages, { id: 3000, text: 'sent' }], n: 2 };
          const heldBefore = sealWorkerTextsHeldAhead;
          holdTextInSealWorker(documentPieces(opened), main.encKey);
          // Held already: not posted again.
          holdTextInSealWorker(documentPieces(opened), main.encKey);
          const held = sealWorkerTextsHeldAhead - heldBefore;
          const counts = [sealWorkerTextChanges];
          const sealed = [await sealRecord(documentPieces(changed), main.encKey)];
          counts.push(sealWorkerTextChanges);
          // Nearly the same text under another record's key: that record's text is not its base.
          sealed.push(await sealRecord(documentPieces({ ...changed, n: 3 }), other.encKey));
          counts.push(sealWorkerTextChanges);
          const headers = { Authorization: 'Bearer ' + token, 'Content-Type': 'application/json' };
          const statuses = [];
          for (const [n, record] of sealed.entries()) {
            for (const node of [0, 1]) statuses.push((await record.post(node, nodeUrl(NODES[node], 'hereyouare', recordIds[n]), headers)).status);
            record.release();
          }
          return { held, asChange: [counts[1] - counts[0], counts[2] - counts[1]], statuses, expected: [toCompactJson(changed), toCompactJson({ ...changed, n: 3 })] };
        }, nodes.token, recordIds);
        const { expected, ...sealing } = result;
        assert.deepEqual(sealing, { held: 1, asChange: [1, 0], statuses: Array(4).fill(200) });
        for (const [n, recordId] of recordIds.entries()) {
          const [first, second] = await Promise.all(settings.nodes.slice(0, 2).map((origin) => nodeFragments(origin, nodes.token, recordId)));
          const record = first.get(0) + first.get(1) + second.get(2);
          const opened = await page(async (r, k) => toCompactJson((await openSealedRecord(r, window.testKeys[k].encKey)).document), record, n ? 'other' : 'main');
          assert.equal(opened, expected[n], `record ${n}`);
        }
      });

      test('the sealing worker holds the bodies of the last records it sealed, up to its limit', async () => {
        const held = await page(async (token, held) => {
          const sealed = [];
          for (let n = 0; n <= held; n++) sealed.push(await sealRecord(JSON.stringify({ n }), window.testKeys.main.encKey));
          const headers = { Authorization: 'Bearer ' + token, 'Content-Type': 'application/json' };
          const post = (record, n) => record.post(0, nodeUrl(NODES[0], 'hereyouare', `held-${n}`), headers)
            .then((answer) => answer.status, (error) => error.message);
          const answers = [];
          for (const [n, record] of sealed.entries()) answers.push(await post(record, n));
          sealed[1].release();
          answers.push(await post(sealed[1], 1));
          for (const record of sealed) record.release();
          return answers;
        }, nodes.token, 8);
        // Nine sealed without letting go: the oldest is no longer held, the eight after it are;
        // and a record the page let go of is refused, never sent without a body.
        assert.deepEqual(held, ['the sealed record is no longer held', ...Array(8).fill(200), 'the sealed record is no longer held']);
      });

      test('the page\'s fetch carries If-Match to a node and hands back ETag and 412', async () => {
        const origin = settings.nodes[0];
        const results = await page(async (base, token, id) => {
          // In the shell, the bridge's fetch and the fetch route that the seal worker writes through.
          const route = nativeFetchRouteOf();
          const fetchers = { page: nodeFetch };
          if (route) fetchers.route = (url, init) => fetchThroughRoute(route, url, init);
          const results = {};
          for (const [name, send] of Object.entries(fetchers)) {
            const auth = { Authorization: 'Bearer ' + token };
            const url = (endpoint) => `${base}/api/${endpoint}?recordId=tag-crossing-${id}-${name}`;
            const write = (tag) => send(url('hereyouare'), {
              method: 'POST',
              headers: { ...auth, 'Content-Type': 'application/json', 'If-Match': tag },
              body: JSON.stringify({ parts: [{ i: 0, d: 'x' }] }),
            });
            const before = await send(url('getcurrent'), { method: 'GET', headers: auth });
            const stored = await write(before.headers.get('ETag'));
            const stale = await write(before.headers.get('ETag'));
            results[name] = {
              before: before.headers.get('ETag'),
              stored: [stored.status, stored.headers.get('ETag')],
              stale: [stale.status, stale.headers.get('ETag')],
            };
          }
          return results;
        }, origin, nodes.token, engine);
        assert.deepEqual(Object.keys(results), engine === 'shell' ? ['page', 'route'] : ['page']);
        for (const result of Object.values(results)) {
          assert.equal(result.before, '"empty"');
          assert.equal(result.stored[0], 200);
          assert.match(result.stored[1], /^"[0-9a-f]{32}"$/);
          assert.deepEqual(result.stale, [412, result.stored[1]]);
        }
      });

      test('the page\'s fetch carries If-None-Match to a node and gets 304 with the ETag and no body', async () => {
        const origin = settings.nodes[0];
        const result = await page(async (base, token, id) => {
          const auth = { Authorization: 'Bearer ' + token };
          const url = (endpoint) => `${base}/api/${endpoint}?recordId=unchanged-${id}`;
          const written = await nodeFetch(url('hereyouare'), {
            method: 'POST',
            headers: { ...auth, 'Content-Type': 'application/json' },
            body: JSON.stringify({ parts: [{ i: 0, d: 'x' }] }),
          });
          const tag = written.headers.get('ETag');
          const read = (unless) => nodeFetch(url('getcurrent'), { method: 'GET', headers: { ...auth, 'If-None-Match': unless } });
          const unchanged = await read(tag);
          const other = await read('"other"');
          return {
            tag,
            unchanged: [unchanged.status, unchanged.headers.get('ETag'), await unchanged.text()],
            other: [other.status, other.headers.get('ETag'), JSON.parse(await other.text())],
          };
        }, origin, nodes.token, engine);
        assert.match(result.tag, /^"[0-9a-f]{32}"$/);
        assert.deepEqual(result.unchanged, [304, result.tag, '']);
        assert.deepEqual(result.other, [200, result.tag, { parts: [{ i: 0, d: 'x' }] }]);
      });

      test('replaying changes: sends once, reactions as chosen, deletions stay, a deleted chat wins', async () => {
        const outcomes = await page(() => {
          const m = (id, nonce, extra = {}) => ({ id, nonce, handle: 'A', text: `m${id}`, timestamp: '', reactions: {}, signature: '', ...extra });
          const room = (messages, extra = {}) => ({ messages, lastActive: 100, ...extra });
          const texts = (r) => r.messages.map((x) => x.text);
          const cases = {};
          const replayTwice = (base, ops) => applyOps(applyOps(base, ops), ops);
          cases.sendOnce = texts(replayTwice(room([m(1, 'a')]), [sendMessageOp(m(2, 'b'), 50)]));
          cases.sameIdOtherNonce = texts(applyOps(room([m(2, 'x')]), [sendMessageOp(m(2, 'b'), 50)]));
          cases.lastActiveGreater = [
            applyOps(room([]), [sendMessageOp(m(3, 'c'), 50)]).lastActive,
            applyOps(room([]), [sendMessageOp(m(3, 'c'), 500)]).lastActive,
          ];
          const reacted = replayTwice(room([m(1, 'a'), m(1, 'b')]), [reactionOp(1, 'b', '👍', 'A', true, 200)]);
          cases.reactionOnRightMessage = reacted.messages.map((x) => x.reactions['👍'] ?? null);
          cases.reactionTakenBack = applyOps(reacted, [reactionOp(1, 'b', '👍', 'A', false, 300)]).messages[1].reactions['👍'];
          cases.reactionOnGoneMessage = texts(applyOps(room([m(1, 'a')]), [reactionOp(9, 'z', '👍', 'A', true, 200)]));
          cases.reactionOnHostileReactions = applyOps(room([m(1, 'a', { reactions: 'x' })]), [reactionOp(1, 'a', '❤️', 'A', true, 1)]).messages[0].reactions;
          cases.deleteOne = texts(replayTwice(room([m(1, 'a'), m(1, 'b'), m(2, 'c')]), [deleteMessageOp(1, 'b')]));
          // A message that another member deleted is not brought back by a replay.
          cases.deletedElsewhere = texts(applyOps(room([m(2, 'c')]), [reactionOp(1, 'b', '👍', 'A', true, 1), deleteMessageOp(1, 'b')]));
          const deleted = applyOps(room([m(1, 'a')]), [sendMessageOp(m(2, 'b'), 1), deleteChatOp(), sendMessageOp(m(3, 'c'), 1)]);
          cases.chatDeleteWins = [deleted.status, texts(deleted)];
          cases.onDeletedRoom = texts(applyOps(room([], { status: 'DELETED' }), [sendMessageOp(m(4, 'd'), 1)]));
          const base = room([m(1, 'a')]);
          applyOps(base, [sendMessageOp(m(2, 'b'), 1), reactionOp(1, 'a', '👍', 'A', true, 1), deleteMessageOp(1, 'a')]);
          cases.baseUntouched = JSON.stringify(base);
          const entry = (id) => ({ id, name: id, savedPass: 'p' });
          cases.keychain = applyOps([entry('x')], [addChatEntryOp(entry('y')), addChatEntryOp(entry('x')), addChatEntryOp(entry('y')), dropChatEntryOp('x')])
            .map((e) => e.id);
          cases.keychainFromNonList = applyOps({ not: 'a list' }, [addChatEntryOp(entry('z'))]).map((e) => e.id);
          return cases;
        });
        assert.deepEqual(outcomes, {
          sendOnce: ['m1', 'm2'],
          sameIdOtherNonce: ['m2', 'm2'],
          lastActiveGreater: [100, 500],
          reactionOnRightMessage: [null, ['A']],
          reactionTakenBack: [],
          reactionOnGoneMessage: ['m1'],
          reactionOnHostileReactions: { '❤️': ['A'] },
          deleteOne: ['m1', 'm2'],
          deletedElsewhere: ['m2'],
          chatDeleteWins: ['DELETED', []],
          onDeletedRoom: [],
          baseUntouched: JSON.stringify({ messages: [{ id: 1, nonce: 'a', handle: 'A', text: 'm1', timestamp: '', reactions: {}, signature: '' }], lastActive: 100 }),
          keychain: ['y'],
          keychainFromNonList: ['z'],
        });
      });

      test('a change is replayed onto the record another client wrote meanwhile', async () => {
        const message = (id, text) => ({ id, nonce: `n${id}`, handle: 'A', text, timestamp: '', reactions: {}, signature: '' });
        assert.equal(await save('replayed-room', { messages: [message(1, 'first')], lastActive: 1 }), 'Synced');
        // This page has read the room; then another client stores a longer room without this page knowing.
        await page(async () => {
          const sync = recordSyncFor('replayed-room', window.testKeys.main.encKey, newRoomDocument);
          await syncRecord(sync);
        });
        const sealed = await page(async (doc) => cutIntoFragments(await sealDocument(toCompactJson(doc), window.testKeys.main.encKey)),
          { messages: [message(1, 'first'), message(2, 'from the other client')], lastActive: 2 });
        const written = await writeRecordAsAnotherClient(settings.nodes, nodes.token, 'replayed-room', sealed);
        assert.deepEqual(written.map((w) => w.status), [200, 200, 200]);
        const status = await page(async (m) => {
          const sync = recordSyncs.get('replayed-room');
          await changeRecord(sync, sendMessageOp(m, 3));
          return document.getElementById('sync-status').textContent;
        }, message(3, 'from this page'));
        assert.equal(status, 'Synced');
        const stored = await load('replayed-room');
        assert.deepEqual(stored.messages.map((m) => m.text), ['first', 'from the other client', 'from this page']);
        assert.equal(stored.lastActive, 3);
      });

      test('a write another writer overtook on two nodes is read, replayed and written again', async () => {
        await withScriptedNodes([0, 1, 2], async (scripted) => {
          const message = (id, text) => ({ id, nonce: `n${id}`, handle: 'A', text, timestamp: '', reactions: {}, signature: '' });
          assert.equal(await save('overtaken', { messages: [message(1, 'first')], lastActive: 1 }), 'Synced');
          const theirs = await page(async (doc) => cutIntoFragments(await sealDocument(toCompactJson(doc), window.testKeys.main.encKey)),
            { messages: [message(1, 'first'), message(2, 'theirs')], lastActive: 2 });
          const placement = (n) => [{ i: n, d: theirs[n] }, { i: (n + 1) % 3, d: theirs[(n + 1) % 3] }];
          const tagsRead = scripted.map((node) => node.tagOf('overtaken'));
          // The other writer's write lands on Nodes 2 and 3 between this page's read and its write.
          for (const n of [1, 2]) scripted[n].beforeNextWrite((id) => scripted[n].holdFragments(id, placement(n)));
          scripted.forEach((node) => node.clearRequests());
          const status = await page(async (m) => {
            await changeRecord(recordSyncFor('overtaken', window.testKeys.main.encKey), sendMessageOp(m, 3));
            return document.getElementById('sync-status').textContent;
          }, message(3, 'mine'));
          assert.equal(status, 'Synced');
          const posts = scripted.map((node) => node.requests.filter((r) => r.method === 'POST'));
          assert.deepEqual(posts.map((p) => p.length), [2, 2, 2], 'one refused round, one stored');
          assert.deepEqual(posts.map((p) => p[0].headers['if-match']), tagsRead, 'conditioned on the tags read');
          // Node 1 took the first round; the second is conditioned on what it then held.
          assert.notEqual(posts[0][1].headers['if-match'], tagsRead[0]);
          const stored = await load('overtaken');
          assert.deepEqual(stored.messages.map((m) => m.text), ['first', 'theirs', 'mine']);
        });
      });

      test('a node that missed the read is written to only after two nodes took the write', async () => {
        await withScriptedNodes([0, 1], async (scripted) => {
          scripted[0].answerReads({ status: 500 });
          assert.equal(await save('missed-read', { version: 1 }), 'Synced');
          const late = scripted[0].requests.find((r) => r.method === 'POST');
          assert.ok(late, 'Node 1 got the write');
          assert.equal(late.headers['if-match'], undefined, 'unconditionally');
          const nodeTwoPost = scripted[1].requests.find((r) => r.method === 'POST');
          assert.ok(nodeTwoPost.headers['if-match'], 'Node 2 conditionally');
          assert.ok(late.at >= nodeTwoPost.at);

          // Node 2 keeps refusing: only Node 3 takes the write, so Node 1 gets nothing and the change stays pending.
          scripted.forEach((node) => node.clearRequests());
          scripted[1].answerWrites({ status: 412 });
          assert.equal(await save('missed-read', { version: 2 }), 'Save Failed');
          assert.equal(scripted[0].requests.filter((r) => r.method === 'POST').length, 0);
          assert.equal(scripted[1].requests.filter((r) => r.method === 'POST').length, await page(() => WRITE_ATTEMPTS));
          assert.equal(await page(() => recordSyncs.get('missed-read').pending.length), 1);
          scripted[1].answerWrites(null);
          scripted[0].answerReads(null);
        });
        // With every node back the pending change goes out with the next cycle (see afterEach), and wins.
        await page(() => syncRecord(recordSyncs.get('missed-read')));
        assert.deepEqual(await load('missed-read'), { version: 2 });
      });

      test('leaving the page is questioned while a change waits to be stored, of any record, and not after', async () => {
        const questioned = () => page(() => {
          const leaving = new Event('beforeunload', { cancelable: true });
          window.dispatchEvent(leaving);
          return leaving.defaultPrevented;
        });
        assert.equal(await save('leave-first', { version: 1 }), 'Synced');
        assert.equal(await questioned(), false, 'nothing waits');
        await withScriptedNodes([1, 2], async (scripted) => {
          scripted.forEach((node) => node.answerWrites({ status: 500 }));
          assert.equal(await save('leave-first', { version: 2 }), 'Save Failed');
          assert.equal(await save('leave-second', { version: 1 }), 'Save Failed');
          assert.equal(await page(() => unstoredChangeCount()), 2);
          assert.equal(await questioned(), true, 'two changes wait');
          scripted.forEach((node) => node.answerWrites(null));
          await page(() => syncRecord(recordSyncs.get('leave-first')));
          assert.equal(await questioned(), true, 'one change still waits');
          await page(() => syncRecord(recordSyncs.get('leave-second')));
          assert.deepEqual(await load('leave-second'), { version: 1 });
          assert.equal(await questioned(), false, 'both are stored');
        });
      });

      test('a node that never answers is not waited for, and its requests are given up at the time limit', async () => {
        const doc = { kept: 'by nodes 2 and 3' };
        assert.equal(await save('hanging', doc), 'Synced');
        await withScriptedNodes([0], async (scripted) => {
          scripted[0].answerReads('hang');
          scripted[0].answerWrites('hang');
          await consoleLines();
          const result = await page(async (d, id) => {
            const key = window.testKeys.main.encKey;
            const [outcome] = await Promise.all([loadFromNodes('hanging', key), saveToNodes(id, d, key)]);
            return { outcome, status: document.getElementById('sync-status').textContent };
          }, doc, `hanging-write-${engine}`);
          assert.deepEqual(result, { outcome: doc, status: 'Synced' });
          const nodeErrors = (lines) => lines.filter((l) => l.level === 'warn' && l.text.startsWith('Node Error'));
          // Read and stored with the other two before the silent node's time limit ran out...
          const early = await consoleLines();
          assert.equal(nodeErrors(early).length, 0, JSON.stringify(early));
          // ...which then gives up the write it still holds, and says so.
          const later = [];
          await poll(async () => {
            later.push(...await consoleLines());
            return nodeErrors(later).length > 0;
          }, { timeout: 30000, interval: 250, message: 'the hanging write given up' });
          const warnings = nodeErrors(later);
          assert.equal(warnings.length, 1, JSON.stringify(later));
          assert.match(warnings[0].text, /Node 1/);
          // The write's read, the write (sent once the other two took it) and the plain read.
          assert.equal(scripted[0].requests.length, 3);
        });
      });
    });
  });
}
