// One Argon2id derivation (t=2, m=32 MiB, p=1, 64 bytes) in the page, in Chromium and in the
// desktop shell, against the native `argon2` program with the same parameters, in one run.
// Usage: CORVANE_BUILD_DIR=build-bench node bench/argon2/argon2.mjs [rounds]
import { spawnSync } from 'node:child_process';
import { performance } from 'node:perf_hooks';
import { startDisplay, startPageServer, launch, inPage } from '../../tests/e2e/harness.mjs';

const rounds = Number(process.argv[2] || 7);
const password = 'correct horse battery staple';
const salt = 'Corvane_Zizezavuz_Base_Pep';

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const spread = (xs) => `${Math.min(...xs).toFixed(0)}-${Math.max(...xs).toFixed(0)} ms`;

function nativeOnce() {
  const start = performance.now();
  const run = spawnSync('argon2', [salt, '-id', '-t', '2', '-k', '32768', '-p', '1', '-l', '64', '-r'], { input: password });
  if (run.status !== 0) throw new Error(`argon2 failed: ${run.stderr}`);
  return performance.now() - start;
}

async function pageTimes(driver) {
  await inPage(driver, async (p, s) => { await deriveKeysArgon2(p, s); }, password, salt);  // sets the module up
  return inPage(driver, async (p, s, n) => {
    const times = [];
    for (let i = 0; i < n; i++) {
      const start = performance.now();
      await deriveKeysArgon2(p, s);
      times.push(performance.now() - start);
    }
    return times;
  }, password, salt, rounds);
}

const display = await startDisplay();
const server = await startPageServer();
const results = { native: [] };
try {
  for (const engine of ['chromium', 'shell']) {
    const driver = await launch(engine, { pageUrl: server.url });
    try { results[engine] = await pageTimes(driver); } finally { await driver.quit(); }
  }
  for (let i = 0; i < rounds; i++) results.native.push(nativeOnce());
} finally {
  await server.stop();
  await display.stop();
}

const nativeMedian = median(results.native);
console.log(`Argon2id t=2 m=32768 KiB p=1, 64 bytes, ${rounds} rounds each`);
for (const [name, times] of Object.entries(results)) {
  console.log(`${name.padEnd(9)} median ${median(times).toFixed(0)} ms (range ${spread(times)})` +
    (name === 'native' ? '' : `, ratio to native ${(median(times) / nativeMedian).toFixed(2)}`));
}
