// What one small change of the chat view costs the page's main thread, painting included: the
// countdown's text (what changes every second while a chat is open) set four times a second for a
// few seconds, in Chromium and in the desktop shell, with the chat view shown and no chat in it,
// so that no node is needed. With BASELINE_BUILD_DIR (another build of the page and shell) both
// builds run in the same run, alternating which goes first.
//
//   CORVANE_BUILD_DIR=build-bench [BASELINE_BUILD_DIR=dir] [ENGINES=chromium,shell] \
//     node bench/rooms/repaint.mjs [rounds]
import path from 'node:path';
import { buildDir, inPage, launch, pageDir, startDisplay, startPageServer } from '../../tests/e2e/harness.mjs';
import { mainThreadCpu } from '../lib/page-cpu.mjs';
import { describe, machineNoise, pairedRatio } from '../lib/stats.mjs';

const rounds = Number(process.argv[2] || 3);
const engines = (process.env.ENGINES || 'chromium,shell').split(',').map((e) => e.trim()).filter(Boolean);
const CHANGE_EVERY_MS = 250;
const MEASURED_MS = 5000;

/** Shows the chat view as an opened chat leaves it, and starts changing the countdown's text. */
function showChatViewAndTick(driver) {
  return inPage(driver, (every) => {
    for (const id of ['unlock-container', 'empty-state']) setShown(id, false);
    setShown('chat-app', true);
    const timer = document.getElementById('expiry-timer');
    let n = 0;
    window.__repaintTick = setInterval(() => { timer.textContent = `29:${String(n++ % 60).padStart(2, '0')}`; }, every);
  }, CHANGE_EVERY_MS);
}

/** Main-thread CPU (ms) per change of the countdown's text, over MEASURED_MS. */
async function costPerChange(driver) {
  await inPage(driver, () => new Promise((r) => setTimeout(r, 1000)));
  const cpuStart = mainThreadCpu(driver);
  const wallStart = Date.now();
  await inPage(driver, (ms) => new Promise((r) => setTimeout(r, ms)), MEASURED_MS);
  return (mainThreadCpu(driver) - cpuStart) / ((Date.now() - wallStart) / CHANGE_EVERY_MS);
}

const display = await startDisplay();
const sides = [{ name: 'current', build: buildDir }];
if (process.env.BASELINE_BUILD_DIR) sides.push({ name: 'baseline', build: path.resolve(process.env.BASELINE_BUILD_DIR) });
try {
  console.log(`machine at start: ${machineNoise()}`);
  for (const side of sides) {
    side.server = await startPageServer({ dir: side.build === buildDir ? pageDir : path.join(side.build, 'shell', 'page') });
  }
  for (const engine of engines) {
    for (const side of sides) {
      side.driver = await launch(engine, { pageUrl: side.server.url, binary: path.join(side.build, 'shell', 'corvane-hub') });
      await showChatViewAndTick(side.driver);
      side.samples = [];
    }
    for (let round = 0; round < rounds; round++) {
      for (const side of round % 2 === 0 ? sides : [...sides].reverse()) side.samples.push(await costPerChange(side.driver));
    }
    console.log(`\n${engine}: main-thread CPU per change of the countdown (${machineNoise()})`);
    for (const side of sides) {
      console.log(`  ${side.name}: ${describe(side.samples, 'ms', 1)}`);
      await side.driver.quit().catch(() => {});
    }
    if (sides.length === 2) {
      const r = pairedRatio(sides[0].samples, sides[1].samples);
      console.log(`  current / baseline: paired median ${r.median.toFixed(3)} (range ${r.min.toFixed(3)}-${r.max.toFixed(3)})`);
    }
  }
  console.log(`machine at end: ${machineNoise()}`);
} finally {
  for (const side of sides) {
    await side.driver?.quit().catch(() => {});
    await side.server?.stop();
  }
  await display.stop();
}
