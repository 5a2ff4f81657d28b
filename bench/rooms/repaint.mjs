// What small changes of the chat view cost the page's main thread, painting included, in Chromium
// and in the desktop shell, with no node needed:
//   countdown -- the countdown's text (what changes every second while a chat is open), set four
//                times a second, with no chat drawn;
//   scroll    -- 200 drawn bubbles scrolled by 40 px steps, ten times a second;
//   relayout  -- the chat view with 200 drawn bubbles hidden and shown again four times a second:
//                each time every bubble is laid out and painted anew, as when a chat is shown
//                again or a page of earlier messages is drawn.
// With BASELINE_BUILD_DIR (another build of the page and shell) both builds run in the same run,
// alternating which goes first.
//
//   CORVANE_BUILD_DIR=build-bench [BASELINE_BUILD_DIR=dir] [ENGINES=chromium,shell] \
//     node bench/rooms/repaint.mjs [rounds]
import { inPage, startDisplay } from '../../tests/e2e/harness.mjs';
import { mainThreadCpu } from '../lib/page-cpu.mjs';
import { describe, machineNoise, pairedRatio } from '../lib/stats.mjs';
import { buildSides, closeSides, launchSide, servePages } from '../lib/build-sides.mjs';

const rounds = Number(process.argv[2] || 3);
const engines = (process.env.ENGINES || 'chromium,shell').split(',').map((e) => e.trim()).filter(Boolean);
const MEASURED_MS = 5000;
const BUBBLES = 200;

/** Draws `count` bubbles in the chat view, as an open chat leaves it (runs in the page). */
function drawBubbles(count) {
  currentChatId = 'repaint';
  userHandle = 'Ann';
  const messages = Array.from({ length: count }, (_, i) => ({
    id: `m${i}`, nonce: `n${i}`, handle: i % 2 ? 'Ann' : 'Bee', timestamp: new Date(1.7e12 + i * 60000).toISOString(),
    text: `message ${i} with words enough to fill a line or two of its bubble, as chats do`,
    reactions: i % 10 ? {} : { '\u{1F44D}': ['Bee'] },
  }));
  chatData = { messages, lastActive: Date.now() };
  renderMessages();
}

// Each case shows the chat view as an opened chat leaves it (with `bubbles` drawn) and starts
// its change; `every` is the time between two changes.
const cases = {
  countdown: {
    every: 250,
    bubbles: 0,
    start: (every) => {
      const timer = document.getElementById('expiry-timer');
      let n = 0;
      window.__repaintTick = setInterval(() => { timer.textContent = `29:${String(n++ % 60).padStart(2, '0')}`; }, every);
    },
  },
  scroll: {
    every: 100,
    bubbles: BUBBLES,
    start: (every) => {
      const scroller = document.getElementById('chat-messages-container');
      let n = 0;
      window.__repaintTick = setInterval(() => {
        scroller.scrollTop = scroller.scrollHeight - scroller.clientHeight - 300 - (n++ % 10) * 40;
      }, every);
    },
  },
  relayout: {
    every: 250,
    bubbles: BUBBLES,
    start: (every) => {
      const app = document.getElementById('chat-app');
      window.__repaintTick = setInterval(() => {
        // The forced layout in between drops what was laid out, as a hidden view does.
        app.style.display = 'none';
        void app.offsetHeight;
        app.style.display = 'flex';
      }, every);
    },
  },
};

async function showChatView(driver, which) {
  await inPage(driver, () => {
    for (const id of ['login-modal', 'unlock-container', 'empty-state']) setShown(id, false);
    setShown('chat-app', true);
  });
  if (cases[which].bubbles > 0) await inPage(driver, drawBubbles, cases[which].bubbles);
  await inPage(driver, cases[which].start, cases[which].every);
}

/** Main-thread CPU (ms) per change, over MEASURED_MS. */
async function costPerChange(driver, which) {
  await inPage(driver, () => new Promise((r) => setTimeout(r, 1000)));
  const cpuStart = mainThreadCpu(driver);
  const wallStart = Date.now();
  await inPage(driver, (ms) => new Promise((r) => setTimeout(r, ms)), MEASURED_MS);
  return (mainThreadCpu(driver) - cpuStart) / ((Date.now() - wallStart) / cases[which].every);
}

const display = await startDisplay();
const sides = buildSides();
try {
  console.log(`machine at start: ${machineNoise()}`);
  await servePages(sides);
  for (const engine of engines) {
    for (const which of Object.keys(cases)) {
      for (const side of sides) {
        await launchSide(engine, side);
        await showChatView(side.driver, which);
        side.samples = [];
      }
      for (let round = 0; round < rounds; round++) {
        for (const side of round % 2 === 0 ? sides : [...sides].reverse()) side.samples.push(await costPerChange(side.driver, which));
      }
      console.log(`\n${engine}, ${which}: main-thread CPU per change (${machineNoise()})`);
      for (const side of sides) {
        console.log(`  ${side.name}: ${describe(side.samples, 'ms', 1)}`);
        await side.driver.quit().catch(() => {});
      }
      if (sides.length === 2) {
        const r = pairedRatio(sides[0].samples, sides[1].samples);
        console.log(`  current / baseline: paired median ${r.median.toFixed(3)} (range ${r.min.toFixed(3)}-${r.max.toFixed(3)})`);
      }
    }
  }
  console.log(`machine at end: ${machineNoise()}`);
} finally {
  await closeSides(sides);
  await display.stop();
}
