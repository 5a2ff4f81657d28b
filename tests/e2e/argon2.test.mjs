// Argon2id in the page (js/argon2.js with its two builds of libargon2) in the real engines:
// both builds give the native bytes, the build is chosen by the engine's SIMD support and by
// whether js/argon2.wasm can be had, and the first derivation after a page reload succeeds,
// round after round, in the WebKitGTK engines (the shell and MiniBrowser) and in Chromium.
//
// CORVANE_RELOAD_ROUNDS sets the number of reloads per engine (default below);
// CORVANE_RELOAD_ENGINES the engines of the reload test.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { engines, launch, inPage, pageDir, startDisplay, startPageServer } from './harness.mjs';
import { nativeArgon2id } from './support/native-argon2.mjs';

const ROUNDS = Number(process.env.CORVANE_RELOAD_ROUNDS || 100);
const RELOAD_ENGINES = (process.env.CORVANE_RELOAD_ENGINES || 'shell,minibrowser,chromium').split(',').filter(Boolean);
const MASTER_SALT = 'Corvane_Zizezavuz_Base_Pep';

let display;
let pageServer;

before(async () => {
  display = await startDisplay();
  pageServer = await startPageServer();
});

after(async () => {
  await pageServer?.stop();
  await display?.stop();
});

// Runs in the page: the raw output of argon2.hash with the page's parameters, as hex, and
// the build that made it. With `withoutSimd` the engine is made to report no SIMD support
// before the module is set up, so the loader takes its portable build.
async function rawHash(cases, withoutSimd) {
  if (withoutSimd) WebAssembly.validate = () => false;
  const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  const outputs = [];
  for (const c of cases) {
    const toInput = (value, isBytes) => (isBytes ? new TextEncoder().encode(value) : value);
    try {
      const result = await argon2.hash({ pass: toInput(c.password, c.passwordAsBytes), salt: toInput(c.salt, c.saltAsBytes),
        time: 2, mem: 32768, hashLen: 64, parallelism: 1, type: argon2.ArgonType.Argon2id });
      outputs.push(hex(result.hash));
    } catch (error) {
      outputs.push(`error: ${error instanceof Error ? error.message : `not an Error: ${String(error)}`}`);
    }
  }
  return { build: argon2.build(), outputs };
}

const CASES = [
  { name: 'master salt', password: 'correct horse battery staple', salt: MASTER_SALT },
  { name: 'chat id as bytes', password: 'chat password', salt: '3f2a7c1e-9b4d-4e8a-a1b2-c3d4e5f60718', saltAsBytes: true },
  { name: 'empty password', password: '', salt: MASTER_SALT },
  // Text and bytes must agree: the library gets the UTF-8 bytes and their byte count.
  { name: 'non-ASCII password as text', password: 'Pässwörd ✓ 日本 🔑', salt: MASTER_SALT },
  { name: 'non-ASCII password as bytes', password: 'Pässwörd ✓ 日本 🔑', salt: MASTER_SALT, passwordAsBytes: true },
  { name: 'non-ASCII salt', password: 'pw', salt: 'raum-ü-🔑-id', saltAsBytes: true },
  { name: 'salt of exactly 8 bytes', password: 'pw', salt: 'abcdefgh' },
];
const SHORT_SALT = { name: 'salt of 7 bytes', password: 'pw', salt: 'abcdefg' };

function expectedOutputs() {
  return [...CASES.map((c) => nativeArgon2id(c.password, c.salt).toString('hex')), 'error: Argon2: Salt is too short'];
}

describe('both builds give the native bytes', () => {
  const builds = [
    { name: 'SIMD build', withoutSimd: false, build: 'simd' },
    { name: 'portable build, engine without SIMD', withoutSimd: true, build: 'portable' },
  ];
  for (const engine of engines) {
    for (const b of builds) {
      test(`${b.name} in ${engine}`, async () => {
        const driver = await launch(engine, { pageUrl: pageServer.url });
        try {
          const result = await inPage(driver, rawHash, [...CASES, SHORT_SALT], b.withoutSimd);
          assert.equal(result.build, b.build);
          assert.deepEqual(result.outputs, expectedOutputs());
        } finally {
          await driver.quit();
        }
      });
    }
  }

  // Runs in the page: derivations while the module's entry traps on its next `traps` calls, as
  // WebKitGTK's portable build at times does on a fresh page; each outcome with the number of
  // instances made so far.
  async function hashWhileTrapping(c, plan) {
    const RealInstance = WebAssembly.Instance;
    let traps = 0;
    let instances = 0;
    WebAssembly.Instance = function TrappingInstance(module, imports) {
      const exports = { ...new RealInstance(module, imports).exports };
      const name = typeof exports.argon2_hash === 'function' ? 'argon2_hash' : 'e';
      const entry = exports[name];
      exports[name] = (...args) => {
        if (traps > 0) {
          traps -= 1;
          throw new WebAssembly.RuntimeError('Out of bounds memory access');
        }
        return entry(...args);
      };
      instances += 1;
      return { exports };
    };
    const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
    const outcomes = [];
    for (const trapsBefore of plan) {
      traps = trapsBefore;
      try {
        const result = await argon2.hash({ pass: c.password, salt: c.salt, time: 2, mem: 32768, hashLen: 64,
          parallelism: 1, type: argon2.ArgonType.Argon2id });
        outcomes.push({ hash: hex(result.hash), instances });
      } catch (error) {
        outcomes.push({ error: error.message, instances });
      }
    }
    return outcomes;
  }

  for (const engine of engines) {
    test(`a derivation that traps is made again on a fresh instance, twice at most, in ${engine}`, async () => {
      const driver = await launch(engine, { pageUrl: pageServer.url });
      try {
        const c = CASES[0];
        const native = nativeArgon2id(c.password, c.salt).toString('hex');
        const outcomes = await inPage(driver, hashWhileTrapping, c, [1, 0, 2, 3, 0]);
        assert.deepEqual(outcomes, [
          { hash: native, instances: 2 },
          { hash: native, instances: 2 },
          { hash: native, instances: 4 },
          { error: 'Argon2: Out of bounds memory access', instances: 6 },
          { hash: native, instances: 7 },
        ]);
      } finally {
        await driver.quit();
      }
    });
  }

  // Runs in the page, on the portable build: derivations whose runs go wrong as planned, as
  // WebKitGTK's portable build at times does on a fresh page's first run: 'wrong' flips a byte
  // of the output (another byte each time), 'trap' throws as the module does. Each outcome with
  // the number of runs that ended and of instances made so far.
  async function hashWithFaultyRuns(c, plans) {
    WebAssembly.validate = () => false;
    const RealInstance = WebAssembly.Instance;
    let faults = [];
    let runs = 0;
    let instances = 0;
    let flips = 0;
    WebAssembly.Instance = function FaultyInstance(module, imports) {
      const realExports = new RealInstance(module, imports).exports;
      const exports = { ...realExports };
      exports.e = (...args) => {
        const fault = faults.shift();
        if (fault === 'trap') throw new WebAssembly.RuntimeError('Out of bounds memory access');
        const code = realExports.e(...args);
        runs += 1;
        if (fault === 'wrong') new Uint8Array(realExports.c.buffer)[args[7] + (flips++ % args[8])] ^= 0x5a;
        return code;
      };
      instances += 1;
      return { exports };
    };
    const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
    const outcomes = [];
    for (const plan of plans) {
      faults = [...plan];
      runs = 0;
      try {
        const result = await argon2.hash({ pass: c.password, salt: c.salt, time: 2, mem: 32768, hashLen: 64,
          parallelism: 1, type: argon2.ArgonType.Argon2id });
        outcomes.push({ hash: hex(result.hash), runs, instances });
      } catch (error) {
        outcomes.push({ error: error.message, runs, instances });
      }
    }
    return { build: argon2.build(), outcomes };
  }

  for (const engine of engines) {
    test(`the portable build answers only bytes that two runs agree on, in ${engine}`, async () => {
      const driver = await launch(engine, { pageUrl: pageServer.url });
      try {
        const c = CASES[0];
        const native = nativeArgon2id(c.password, c.salt).toString('hex');
        const result = await inPage(driver, hashWithFaultyRuns, c, [
          [],
          ['wrong'],
          ['ok', 'wrong'],
          ['wrong', 'ok', 'wrong'],
          ['trap', 'wrong'],
          ['wrong', 'wrong', 'wrong', 'wrong'],
          [],
        ]);
        assert.deepEqual(result, {
          build: 'portable',
          outcomes: [
            { hash: native, runs: 2, instances: 1 },
            { hash: native, runs: 3, instances: 1 },
            { hash: native, runs: 3, instances: 1 },
            { hash: native, runs: 4, instances: 1 },
            { hash: native, runs: 3, instances: 2 },
            { error: 'Argon2: no two of 4 runs of the derivation gave the same bytes', runs: 4, instances: 2 },
            { hash: native, runs: 2, instances: 2 },
          ],
        });
      } finally {
        await driver.quit();
      }
    });
  }

  test('a page that cannot fetch js/argon2.wasm (opened from the file system) uses the portable build', async () => {
    const driver = await launch('chromium', { pageUrl: `file://${pageDir}/index.html` });
    try {
      const result = await inPage(driver, rawHash, CASES.slice(0, 2), false);
      assert.deepEqual(result, { build: 'portable', outputs: expectedOutputs().slice(0, 2) });
    } finally {
      await driver.quit();
    }
  });
});

describe('first derivation after a reload', () => {
  const PASSWORD = 'reload password';
  const PROBE = 'probe text';
  const PROBE_IV = Buffer.alloc(12, 7);

  // What the two keys of the native derivation make of the probe: an HMAC and an AES-GCM
  // sealing with a fixed IV, so that both halves of the output are compared byte for byte.
  function expectedProbe() {
    const raw = nativeArgon2id(PASSWORD, MASTER_SALT);
    const cipher = crypto.createCipheriv('aes-256-gcm', raw.subarray(0, 32), PROBE_IV);
    const sealed = Buffer.concat([cipher.update(PROBE, 'utf8'), cipher.final(), cipher.getAuthTag()]);
    return {
      mac: crypto.createHmac('sha256', raw.subarray(32, 64)).update(PROBE, 'utf8').digest('hex'),
      sealed: sealed.toString('hex'),
    };
  }

  // Runs in the page: one derivation through the page's own function, then the probe.
  async function deriveAndProbe(password, salt, probe, ivBytes) {
    const hex = (buffer) => Array.from(new Uint8Array(buffer), (b) => b.toString(16).padStart(2, '0')).join('');
    try {
      const { encKey, sigKey } = await deriveKeysArgon2(password, salt);
      const data = new TextEncoder().encode(probe);
      const mac = await crypto.subtle.sign('HMAC', sigKey, data);
      const sealed = await crypto.subtle.encrypt({ name: 'AES-GCM', iv: new Uint8Array(ivBytes), tagLength: 128 },
        encKey, data);
      return { mac: hex(mac), sealed: hex(sealed) };
    } catch (error) {
      return { error: String(error && error.message ? error.message : error) };
    }
  }

  // A worker that never answers (its script or module never finished loading) must not hold an
  // unlock for ever: past the answer limit the worker is given up and the page derives itself.
  for (const engine of engines) {
    test(`a derivation whose worker never answers is made on the page in ${engine}`, async () => {
      const driver = await launch(engine, { pageUrl: pageServer.url });
      try {
        const before = await driver.executeScript(`
          const untouched = argon2Worker === null && !argon2WorkerUnusable;
          argon2WorkerAnswerLimitMs = 300;
          window.Worker = class SilentWorker {
            constructor() { window.__silentWorker = this; this.terminated = false; }
            postMessage() {}
            terminate() { this.terminated = true; }
          };
          return untouched;`);
        assert.equal(before, true, 'a worker was started before the test');
        const outcome = await inPage(driver, deriveAndProbe, PASSWORD, MASTER_SALT, PROBE, [...PROBE_IV]);
        assert.deepEqual(outcome, expectedProbe());
        assert.deepEqual(await driver.executeScript(
          'return [window.__silentWorker?.terminated, argon2WorkerUnusable, argon2WorkerDerivations];'), [true, true, 0]);
      } finally {
        await driver.quit();
      }
    });
  }

  for (const engine of RELOAD_ENGINES) {
    test(`gives the native bytes after each of ${ROUNDS} reloads in ${engine}`, async () => {
      const expected = expectedProbe();
      const driver = await launch(engine, { pageUrl: pageServer.url });
      const failures = [];
      try {
        for (let round = 1; round <= ROUNDS; round++) {
          await driver.navigate().refresh();
          const outcome = await inPage(driver, deriveAndProbe, PASSWORD, MASTER_SALT, PROBE, [...PROBE_IV]);
          if (outcome.error || outcome.mac !== expected.mac || outcome.sealed !== expected.sealed) {
            failures.push({ round, ...outcome });
          }
        }
      } finally {
        await driver.quit();
      }
      console.log(`${engine}: ${failures.length} of ${ROUNDS} first derivations after a reload failed`);
      assert.deepEqual(failures, []);
    });
  }
});
