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

// MiniBrowser ignores a URL argument under automation and opens a blank view, so its page
// load is started by the driver once the session is up: start-up = time until the browser
// had its web view + the page's own navigation-relative times. The driver's round trip
// between the two is left out, which favours MiniBrowser by a few milliseconds.
async function measureMiniBrowser() {
  const session = await startSession(MINIBROWSER, ['--automation']);
  try {
    const upAfter = session.readyAt - session.requestedAt;
    const started = processStartMs(session.browserPid);
    await session.driver.get(pageUrl);
    const t = await pageTiming(session.driver);
    return {
      dcl: upAfter + t.dcl,
      fcp: upAfter + t.fcp,
      dclFromProcess: session.readyAt - started + t.dcl,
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
