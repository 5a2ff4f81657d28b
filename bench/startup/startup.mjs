// Start-up of the shell against WebKitGTK's MiniBrowser showing the same processed page,
// both started by WebKitWebDriver under Xvfb with WEBKIT_DISABLE_COMPOSITING_MODE=1, in
// alternating order. See bench/README.md for the method.
//
//   CORVANE_BUILD_DIR=build-bench node bench/startup/startup.mjs [runs per browser, default 7]
import { buildDir, pageDir, sleep, startDisplay } from '../../tests/e2e/harness.mjs';
import { MINIBROWSER, startSession } from '../lib/webkit-session.mjs';
import { processStartMs } from '../lib/process-tree.mjs';
import { describe, describeRatio, machineNoise } from '../lib/stats.mjs';

const runs = Number(process.argv[2] || 7);
const shellBinary = `${buildDir}/shell/corvane-hub`;
const pageUrl = `file://${pageDir}/index.html`;

// The page's own clock: navigation start (wall clock), DOMContentLoaded end and first
// contentful paint, both relative to navigation start.
async function pageTiming(driver) {
  for (let attempt = 0; attempt < 200; attempt++) {
    const timing = await driver.executeScript(`
      const nav = performance.getEntriesByType('navigation')[0];
      const fcp = performance.getEntriesByName('first-contentful-paint')[0];
      if (!nav || !nav.domContentLoadedEventEnd || !fcp) return null;
      return { origin: performance.timeOrigin, dcl: nav.domContentLoadedEventEnd, fcp: fcp.startTime, url: location.href };`);
    if (timing) return timing;
    await sleep(50);
  }
  throw new Error('the page reported no DOMContentLoaded or first contentful paint');
}

// The shell loads its start page by itself as it starts; the page's timestamps are
// counted from the new-session request.
async function measureShell() {
  const session = await startSession(shellBinary, ['--automation']);
  try {
    const t = await pageTiming(session.driver);
    const started = processStartMs(session.browserPid);
    return {
      dcl: t.origin + t.dcl - session.requestedAt,
      fcp: t.origin + t.fcp - session.requestedAt,
      dclFromProcess: t.origin + t.dcl - started,
      url: t.url,
    };
  } finally {
    await session.quit();
  }
}

// MiniBrowser ignores a URL argument under automation and opens a blank view without a web
// process; the driver starts the page load as soon as the session is up, and the web
// process is launched then. Its start-up is the same span as the shell's (request to the
// page's DOMContentLoaded) less the moment between the session being up and the driver
// sending the load, so only the driver's own hop to the browser (about a millisecond on
// loopback) stays in MiniBrowser's figure.
async function measureMiniBrowser() {
  const session = await startSession(MINIBROWSER, ['--automation']);
  try {
    const started = processStartMs(session.browserPid);
    const loadSentAt = Date.now();
    await session.driver.get(pageUrl);
    const t = await pageTiming(session.driver);
    const heldByDriver = loadSentAt - session.readyAt;
    return {
      dcl: t.origin + t.dcl - session.requestedAt - heldByDriver,
      fcp: t.origin + t.fcp - session.requestedAt - heldByDriver,
      dclFromProcess: t.origin + t.dcl - started - heldByDriver,
      url: t.url,
    };
  } finally {
    await session.quit();
  }
}

const display = await startDisplay();
console.log(`machine before: ${machineNoise()}`);
const results = { shell: [], mini: [] };
try {
  await measureShell();  // warm-up of both (file cache, fontconfig), not counted
  await measureMiniBrowser();
  for (let i = 0; i < runs; i++) {
    const order = i % 2 === 0 ? ['shell', 'mini'] : ['mini', 'shell'];
    for (const which of order) {
      const r = which === 'shell' ? await measureShell() : await measureMiniBrowser();
      results[which].push(r);
      console.log(`run ${i + 1} ${which.padEnd(5)} DOMContentLoaded ${r.dcl.toFixed(0)} ms, first contentful paint ` +
        `${r.fcp.toFixed(0)} ms (from process start: DCL ${r.dclFromProcess.toFixed(0)} ms) ${r.url}`);
      await sleep(500);
    }
  }
} finally {
  await display.stop();
}
console.log(`machine after: ${machineNoise()}`);

const pick = (which, key) => results[which].map((r) => r[key]);
for (const [key, label] of [['dcl', 'DOMContentLoaded'], ['fcp', 'first contentful paint'],
  ['dclFromProcess', 'DOMContentLoaded from process start']]) {
  console.log(`\n${label}:`);
  console.log(`  shell       ${describe(pick('shell', key), 'ms')}`);
  console.log(`  MiniBrowser ${describe(pick('mini', key), 'ms')}`);
  console.log(`  shell / MiniBrowser: ${describeRatio(pick('shell', key), pick('mini', key))} (goal <= 1.0)`);
}
process.exit(0);
