// Memory of the whole process tree (browser and every WebKit process) of the shell against
// MiniBrowser on the same page: 3 s after the page has loaded, and again after an unlock
// and one opened chat against three real storage nodes. Total PSS and RSS from
// /proc/<pid>/smaps_rollup.
//
//   CORVANE_BUILD_DIR=build-bench node bench/memory/memory.mjs [runs per browser, default 3]
//
// REFERENCE_SHELL=/path/to/corvane-hub adds another build of the shell (same settings) as a
// third side, in the same rotation.
import { buildDir, pageDir, sleep, startDisplay, startNodes } from '../../tests/e2e/harness.mjs';
import { createChat, enterToken, submitPassword, waitChatOpen } from '../../tests/e2e/support/hub-ui.mjs';
import { MINIBROWSER, startSession } from '../lib/webkit-session.mjs';
import { treeMemory } from '../lib/process-tree.mjs';
import { describe, describeRatio, machineNoise } from '../lib/stats.mjs';

const runs = Number(process.argv[2] || 3);
const shellBinary = `${buildDir}/shell/corvane-hub`;
const referenceShell = process.env.REFERENCE_SHELL || '';
const pageUrl = `file://${pageDir}/index.html`;
const SETTLE_MS = 3000;

async function waitLoaded(driver) {
  for (let i = 0; i < 400; i++) {
    if (await driver.executeScript('return document.readyState') === 'complete') return;
    await sleep(50);
  }
  throw new Error('the page did not load');
}

// The page in use: a token, an unlock, one chat created and opened.
async function unlockAndOpenChat(driver, token, run) {
  await enterToken(driver, token);
  const outcome = await submitPassword(driver, `bench master password ${run}`);
  if (!outcome.unlocked) throw new Error(`unlock failed: ${outcome.message}`);
  const id = await createChat(driver, `Bench room ${run}`, `bench room password ${run}`);
  await waitChatOpen(driver, id, { handle: 'bench' });
}

async function measure(which, nodes, run) {
  // MiniBrowser on the page from the file system; it reaches the nodes with its own fetch
  // and accepts their local certificate with --ignore-tls-errors (the shell trusts the
  // node certificate that its build holds).
  const session = which === 'mini'
    ? await startSession(MINIBROWSER, ['--automation', '--ignore-tls-errors'])
    : await startSession(which === 'shell' ? shellBinary : referenceShell, ['--automation']);
  try {
    if (which === 'mini') await session.driver.get(pageUrl);
    await waitLoaded(session.driver);
    await sleep(SETTLE_MS);
    const loaded = treeMemory(session.browserPid);
    await unlockAndOpenChat(session.driver, nodes.tokens[run], `${which}-${run}`);
    await sleep(SETTLE_MS);
    const inUse = treeMemory(session.browserPid);
    return { loaded, inUse };
  } finally {
    await session.quit();
  }
}

const mib = (kib) => kib / 1024;
const display = await startDisplay();
const sides = ['shell', 'mini', ...(referenceShell ? ['reference'] : [])];
const nodes = await startNodes({ tokens: sides.length * runs + 2 });
console.log(`machine before: ${machineNoise()}`);
const results = { shell: [], mini: [], reference: [] };
let measured = 0;
try {
  for (let i = 0; i < runs; i++) {
    // Each run starts one side later than the one before.
    const order = sides.map((_, k) => sides[(i + k) % sides.length]);
    for (const which of order) {
      const r = await measure(which, nodes, measured++);
      results[which].push(r);
      const parts = r.inUse.processes.map((p) => `${p.name} ${mib(p.pss).toFixed(0)}`).join(', ');
      console.log(`run ${i + 1} ${which.padEnd(5)} loaded: PSS ${mib(r.loaded.pss).toFixed(1)} MiB, RSS ` +
        `${mib(r.loaded.rss).toFixed(1)} MiB; chat open: PSS ${mib(r.inUse.pss).toFixed(1)} MiB, RSS ` +
        `${mib(r.inUse.rss).toFixed(1)} MiB (PSS by process, MiB: ${parts})`);
    }
  }
} finally {
  await nodes.cleanup();
  await display.stop();
}
console.log(`machine after: ${machineNoise()}`);

for (const stage of ['loaded', 'inUse']) {
  for (const key of ['pss', 'rss']) {
    const shell = results.shell.map((r) => mib(r[stage][key]));
    const mini = results.mini.map((r) => mib(r[stage][key]));
    console.log(`\n${stage === 'loaded' ? '3 s after load' : 'after unlock and one open chat'}, total ${key.toUpperCase()}:`);
    console.log(`  shell       ${describe(shell, 'MiB', 1)}`);
    console.log(`  MiniBrowser ${describe(mini, 'MiB', 1)}`);
    console.log(`  shell / MiniBrowser: ${describeRatio(shell, mini)} (goal <= 1.0)`);
    if (referenceShell) {
      const reference = results.reference.map((r) => mib(r[stage][key]));
      console.log(`  reference   ${describe(reference, 'MiB', 1)}`);
      console.log(`  reference / MiniBrowser: ${describeRatio(reference, mini)}; shell / reference: ${describeRatio(shell, reference)}`);
    }
  }
}
process.exit(0);
