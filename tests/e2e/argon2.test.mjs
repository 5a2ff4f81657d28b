// Argon2id in the page in the real engines: the first derivation after a page reload succeeds,
// round after round, in the WebKitGTK engines (the shell and MiniBrowser) and in Chromium.
//
// CORVANE_RELOAD_ROUNDS sets the number of reloads per engine (default below);
// CORVANE_RELOAD_ENGINES the engines of the reload test.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { launch, inPage, startDisplay, startPageServer } from './harness.mjs';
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
