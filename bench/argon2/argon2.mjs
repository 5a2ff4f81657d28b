// One Argon2id derivation (t=2, m=32 MiB, p=1, 64 bytes) with the page's js/argon2.js in
// Chromium and in the desktop shell, each with its SIMD build and its portable build, against
// in-process libargon2 (the reference) and the native `argon2` program, round by round: every
// round runs each side once, in an order that rotates from round to round. See bench/README.md.
//
//   CORVANE_BUILD_DIR=build-bench node bench/argon2/argon2.mjs [rounds, default 15]
import { spawn, spawnSync } from 'node:child_process';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { performance } from 'node:perf_hooks';
import { buildDir, startDisplay, startPageServer, launch, inPage } from '../../tests/e2e/harness.mjs';
import { describe, describeRatio, machineNoise, median } from '../lib/stats.mjs';

const rounds = Number(process.argv[2] || 15);
const password = 'correct horse battery staple';
const salt = 'Corvane_Zizezavuz_Base_Pep';

// The reference: libargon2's argon2_hash in a process of its own, timed inside that process.
function startLibargon2() {
  const binary = path.join(buildDir, 'bench', 'bench_libargon2_timer');
  const child = spawn(binary, [password, salt], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  return {
    async once() {
      child.stdin.write('go\n');
      const { value, done } = await lines.next();
      if (done) throw new Error(`${binary} ended`);
      const [ms, hex] = value.split(' ');
      return { ms: Number(ms), hex };
    },
    stop() { child.stdin.end(); },
  };
}

// The native program, timed from spawn to exit (its process start is included).
function nativeProgramOnce() {
  const start = performance.now();
  const run = spawnSync('argon2', [salt, '-id', '-t', '2', '-k', '32768', '-p', '1', '-l', '64', '-r'], { input: password });
  const ms = performance.now() - start;
  if (run.status !== 0) throw new Error(`argon2 failed: ${run.stderr}`);
  return { ms, hex: run.stdout.toString().trim() };
}

// A page in `engine`; with `portable` the engine reports no SIMD before the module is set up,
// so the loader takes its portable build. The first derivation (module set-up) is not counted.
async function startPage(engine, pageUrl, portable) {
  const driver = await launch(engine, { pageUrl });
  const build = await inPage(driver, async (p, s, withoutSimd) => {
    if (withoutSimd) WebAssembly.validate = () => false;
    await argon2.hash({ pass: p, salt: s, ...ARGON2_PARAMS, type: argon2.ArgonType.Argon2id });
    return argon2.build();
  }, password, salt, portable);
  if (build !== (portable ? 'portable' : 'simd')) throw new Error(`${engine} uses the ${build} build`);
  return {
    once: () => inPage(driver, async (p, s) => {
      const start = performance.now();
      const { hash } = await argon2.hash({ pass: p, salt: s, ...ARGON2_PARAMS, type: argon2.ArgonType.Argon2id });
      const ms = performance.now() - start;
      return { ms, hex: Array.from(hash, (b) => b.toString(16).padStart(2, '0')).join('') };
    }, password, salt),
    stop: () => driver.quit(),
  };
}

const display = await startDisplay();
const server = await startPageServer();
const sides = {};
const times = {};
const loads = [os.loadavg()[0]];
console.log(`machine before: ${machineNoise()}`);
try {
  sides.libargon2 = startLibargon2();
  sides.program = { once: async () => nativeProgramOnce(), stop() {} };
  sides['chromium simd'] = await startPage('chromium', server.url, false);
  sides['chromium portable'] = await startPage('chromium', server.url, true);
  sides['shell simd'] = await startPage('shell', server.url, false);
  sides['shell portable'] = await startPage('shell', server.url, true);
  const names = Object.keys(sides);
  for (const name of names) times[name] = [];
  let expectedHex = null;
  for (let round = 0; round < rounds; round++) {
    const order = names.map((_, i) => names[(i + round) % names.length]);
    for (const name of order) {
      const { ms, hex } = await sides[name].once();
      expectedHex ??= hex;
      if (hex !== expectedHex) throw new Error(`${name} gave ${hex}, others ${expectedHex}`);
      times[name].push(ms);
    }
    loads.push(os.loadavg()[0]);
  }
} finally {
  for (const side of Object.values(sides)) await side.stop();
  await server.stop();
  await display.stop();
}

console.log(`machine after: ${machineNoise()}`);
console.log(`load average (1 min) during the run: ${Math.min(...loads).toFixed(2)}-${Math.max(...loads).toFixed(2)}, ` +
  `median ${median(loads).toFixed(2)}`);
console.log(`Argon2id t=2 m=32768 KiB p=1, 64 bytes, ${rounds} rounds, every side once per round in rotating order; ` +
  'all outputs equal');
for (const [name, values] of Object.entries(times)) {
  console.log(`${name.padEnd(17)} ${describe(values, 'ms')}`);
  if (name !== 'libargon2') console.log(`${''.padEnd(17)} / libargon2: ${describeRatio(values, times.libargon2)}`);
}
