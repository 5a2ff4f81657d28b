// A record read as the page makes it -- three parallel GETs of about 10 KB over TLS, one to
// each local storage node -- through the shell's native fetch (__HOST__.http.fetch), through
// the page's own fetch in the same shell, and as three parallel curl processes.
//
//   CORVANE_BUILD_DIR=build-bench node bench/native-fetch/native-fetch.mjs [rounds, default 30]
//
// OTHER_SHELLS=name=/path/to/corvane-hub,... adds the native fetch of other builds of the shell
// (same settings), each in its own window, timed in the same rounds.
//
// Then large bodies, LARGE_ROUNDS rounds (default 10): a GET of a ~3 MB record and a POST of
// the same ~3 MB body to one node, through the native fetch of each shell and the page's own
// fetch, with the CPU time the web process's main thread spent on each.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { inPage, launch, pkiDir, sleep, startDisplay, startNodes } from '../../tests/e2e/harness.mjs';
import { commandName, descendantsOf } from '../lib/process-tree.mjs';
import { describe, describeRatio, machineNoise, median } from '../lib/stats.mjs';

const rounds = Number(process.argv[2] || 30);
const largeRounds = Number(process.env.LARGE_ROUNDS || 10);
const LARGE_RECORD_ID = 'bench-large-record';
const LARGE_FRAGMENT_BYTES = 1536 * 1024;  // two fragments: a body of about 3 MB
const RECORD_ID = 'bench-record';
const FRAGMENT_BYTES = 5 * 1024;  // two fragments per node: about 10 KB per answer
const caFile = path.join(pkiDir, 'ca.pem');
// The shell verifies node certificates against its whole built-in root list plus the local
// CA; curl is given the same list, so that both do the same work per handshake. A second
// curl run with the local CA alone shows what loading that list costs.
const systemRoots = '/etc/ssl/certs/ca-certificates.crt';
const sameRootsFile = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-bench-roots-')), 'roots.pem');
fs.writeFileSync(sameRootsFile, fs.readFileSync(systemRoots) + fs.readFileSync(caFile));

function writeRecord(origin, token, recordId = RECORD_ID, fragmentBytes = FRAGMENT_BYTES) {
  const body = JSON.stringify({ parts: [0, 1].map((i) => ({ i, d: String(i).repeat(fragmentBytes) })) });
  const url = new URL(`/api/hereyouare?recordId=${recordId}`, origin);
  return new Promise((resolve, reject) => {
    const req = https.request(url, {
      method: 'POST', ca: fs.readFileSync(caFile),
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    }, (res) => {
      res.resume();
      res.on('end', () => (res.statusCode < 300 ? resolve() : reject(new Error(`write answered ${res.statusCode}`))));
    });
    req.on('error', reject);
    req.end(body);
  });
}

// Three curl processes at once, each a fresh process, connection and TLS handshake, as
// the native fetch makes them. Also reports how much of each transfer was connection and
// TLS set-up (curl's time_appconnect) out of its total.
async function curlRound(urls, token, roots) {
  const start = process.hrtime.bigint();
  const timings = await Promise.all(urls.map((url) => new Promise((resolve, reject) => {
    const child = spawn('curl', ['-sS', '--cacert', roots, '-H', `Authorization: Bearer ${token}`,
      '-o', '/dev/null', '-w', '%{time_appconnect} %{time_total} %{size_download}', url]);
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.on('error', reject);
    child.on('exit', (code) => {
      if (code !== 0) return reject(new Error(`curl exited with ${code}`));
      const [appconnect, total, size] = out.trim().split(' ').map(Number);
      resolve({ appconnect: appconnect * 1000, total: total * 1000, size });
    });
  })));
  return { ms: Number(process.hrtime.bigint() - start) / 1e6, timings };
}

// One round in the page: three fetches at once, each body read to the end as json().
const PAGE_ROUND = async (mode, urls, token) => {
  const fetchOne = mode === 'page' ? (u, i) => fetch(u, i) : (u, i) => __HOST__.http.fetch(u, i);
  const start = performance.now();
  const bodies = await Promise.all(urls.map(async (url) => {
    const answer = await fetchOne(url, { method: 'GET', headers: { Authorization: `Bearer ${token}` } });
    if (!answer.ok) throw new Error(`${url} answered ${answer.status}`);
    return answer.json();
  }));
  const ms = performance.now() - start;
  const bytes = bodies.reduce((sum, b) => sum + JSON.stringify(b).length, 0);
  return { ms, bytes };
};

// One large round in the page: a GET of the large record read to its end as text, then a
// POST of a body as large; each timed from the call to the end of its answer's body.
const LARGE_ROUND = async (mode, origin, recordId, token, fragmentBytes) => {
  const fetchOne = mode === 'page' ? (u, i) => fetch(u, i) : (u, i) => __HOST__.http.fetch(u, i);
  const url = (api) => `${origin}/api/${api}?recordId=${recordId}`;
  const auth = { Authorization: `Bearer ${token}` };
  globalThis.benchLargeBody ||= JSON.stringify({ parts: [0, 1].map((i) => ({ i, d: 'x'.repeat(fragmentBytes) })) });
  let start = performance.now();
  const read = await fetchOne(url('getcurrent'), { headers: auth });
  const text = await read.text();
  const getMs = performance.now() - start;
  if (!read.ok || text.length < 2 * fragmentBytes) throw new Error(`large read: ${read.status}, ${text.length} bytes`);
  start = performance.now();
  const write = await fetchOne(url('hereyouare'), {
    method: 'POST', headers: { ...auth, 'Content-Type': 'application/json' }, body: globalThis.benchLargeBody,
  });
  await write.text();
  const postMs = performance.now() - start;
  if (!write.ok) throw new Error(`large write answered ${write.status}`);
  return { getMs, postMs };
};

// CPU time (ms) the main thread of a shell's web process has used so far, from
// /proc/<pid>/task/<pid>/schedstat; unlike wall time it leaves out the machine's other work.
function webProcessMainThreadCpu(driver) {
  const pids = descendantsOf(driver.driverProcess.pid).filter((pid) => commandName(pid).startsWith('WebKitWebProces'));
  if (pids.length !== 1) throw new Error(`expected one web process, found ${pids.length}`);
  return Number(fs.readFileSync(`/proc/${pids[0]}/task/${pids[0]}/schedstat`, 'utf8').split(' ')[0]) / 1e6;
}

const display = await startDisplay();
const nodes = await startNodes({ tokens: 1 });
const urls = nodes.urls.map((origin) => `${origin}/api/getcurrent?recordId=${RECORD_ID}`);
const otherShells = (process.env.OTHER_SHELLS || '').split(',').filter(Boolean).map((entry) => {
  const [name, binary] = entry.split('=');
  return { name, binary };
});
const results = { native: [], page: [], curl: [], curlCaOnly: [] };
for (const other of otherShells) results[other.name] = [];
const setup = { curl: [], curlCaOnly: [] };
const large = Object.fromEntries(['native', 'page', ...otherShells.map((o) => o.name)]
  .map((name) => [name, { get: [], post: [], cpu: [] }]));
const largeLoadAverages = [];
let driver;
const otherDrivers = new Map();
const loadAverages = [];
console.log(`machine before: ${machineNoise()}`);
try {
  await Promise.all(nodes.urls.map((origin) => writeRecord(origin, nodes.token)));
  driver = await launch('shell');
  const hasNative = await inPage(driver, () => !!(globalThis.__HOST__ && __HOST__.http && __HOST__.http.fetch));
  if (!hasNative) throw new Error('this shell build has no __HOST__.http.fetch');
  for (const other of otherShells) {
    const otherDriver = await launch('shell', { binary: other.binary });
    otherDrivers.set(other.name, otherDriver);
    await inPage(otherDriver, PAGE_ROUND, 'native', urls, nodes.token);
  }
  // Warm-up of every road, not counted.
  await inPage(driver, PAGE_ROUND, 'native', urls, nodes.token);
  await inPage(driver, PAGE_ROUND, 'page', urls, nodes.token);
  await curlRound(urls, nodes.token, sameRootsFile);
  const roads = ['native', 'page', 'curl', 'curlCaOnly', ...otherShells.map((o) => o.name)];
  for (let i = 0; i < rounds; i++) {
    // Each round starts one road later than the one before.
    const order = roads.map((_, k) => roads[(i + k) % roads.length]);
    for (const mode of order) {
      if (otherDrivers.has(mode)) {
        const r = await inPage(otherDrivers.get(mode), PAGE_ROUND, 'native', urls, nodes.token);
        results[mode].push(r.ms);
      } else if (mode === 'curl' || mode === 'curlCaOnly') {
        const r = await curlRound(urls, nodes.token, mode === 'curl' ? sameRootsFile : caFile);
        results[mode].push(r.ms);
        setup[mode].push(...r.timings.map((t) => t.appconnect / t.total));
      } else {
        const r = await inPage(driver, PAGE_ROUND, mode, urls, nodes.token);
        if (r.bytes < 3 * 2 * FRAGMENT_BYTES) throw new Error(`short answers: ${r.bytes} bytes`);
        results[mode].push(r.ms);
      }
      await sleep(20);
    }
    loadAverages.push(os.loadavg()[0]);
  }

  await writeRecord(nodes.urls[0], nodes.token, LARGE_RECORD_ID, LARGE_FRAGMENT_BYTES);
  const largeRoads = [['native', driver, 'native'], ['page', driver, 'page'],
    ...otherShells.map((o) => [o.name, otherDrivers.get(o.name), 'native'])];
  const largeArgs = [nodes.urls[0], LARGE_RECORD_ID, nodes.token, LARGE_FRAGMENT_BYTES];
  for (const [, roadDriver, mode] of largeRoads) await inPage(roadDriver, LARGE_ROUND, mode, ...largeArgs);
  for (let i = 0; i < largeRounds; i++) {
    const order = largeRoads.map((_, k) => largeRoads[(i + k) % largeRoads.length]);
    for (const [name, roadDriver, mode] of order) {
      const cpuBefore = webProcessMainThreadCpu(roadDriver);
      const r = await inPage(roadDriver, LARGE_ROUND, mode, ...largeArgs);
      large[name].cpu.push(webProcessMainThreadCpu(roadDriver) - cpuBefore);
      large[name].get.push(r.getMs);
      large[name].post.push(r.postMs);
      await sleep(20);
    }
    largeLoadAverages.push(os.loadavg()[0]);
  }
} finally {
  for (const otherDriver of otherDrivers.values()) await otherDriver.quit();
  if (driver) await driver.quit();
  await nodes.cleanup();
  await display.stop();
  fs.rmSync(path.dirname(sameRootsFile), { recursive: true, force: true });
}
console.log(`machine after: ${machineNoise()}`);
console.log(`\nrecord read, three parallel GETs of ${(2 * FRAGMENT_BYTES / 1024).toFixed(0)} KB over TLS, ${rounds} rounds each:`);
console.log(`  native fetch (__HOST__.http.fetch) ${describe(results.native, 'ms', 1)}`);
console.log(`  page's own fetch                   ${describe(results.page, 'ms', 1)}`);
console.log(`  three curl processes, same roots   ${describe(results.curl, 'ms', 1)}`);
console.log(`  three curl processes, local CA     ${describe(results.curlCaOnly, 'ms', 1)}`);
console.log(`  native / curl (same roots): ${describeRatio(results.native, results.curl)} (goal <= 1.3)`);
console.log(`  native / curl (local CA only): ${describeRatio(results.native, results.curlCaOnly)}`);
console.log(`  native / page fetch: ${describeRatio(results.native, results.page)}`);
for (const other of otherShells) {
  console.log(`  ${other.name} (${other.binary}) ${describe(results[other.name], 'ms', 1)}`);
  console.log(`    ${other.name} / page fetch: ${describeRatio(results[other.name], results.page)}`);
  console.log(`    native / ${other.name}: ${describeRatio(results.native, results[other.name])}`);
}
const sortedLoads = [...loadAverages].sort((a, b) => a - b);
console.log(`  load average (1 min) after each round: ${sortedLoads[0]?.toFixed(1)}-${sortedLoads.at(-1)?.toFixed(1)}, ` +
  `median ${median(loadAverages).toFixed(1)}`);
for (const [mode, label] of [['curl', 'same roots'], ['curlCaOnly', 'local CA only']]) {
  console.log(`  connection and TLS set-up (curl time_appconnect) in each curl transfer, ${label}: ` +
    `median ${(median(setup[mode]) * 100).toFixed(0)}% of its time`);
}
const largeMiB = (2 * LARGE_FRAGMENT_BYTES / 1024 / 1024).toFixed(1);
console.log(`\nlarge bodies, a GET and a POST of ${largeMiB} MiB each to one node, ${largeRounds} rounds each:`);
for (const [name, label] of [['native', 'native fetch (this shell)'], ['page', "page's own fetch"],
  ...otherShells.map((o) => [o.name, `native fetch (${o.name})`])]) {
  console.log(`  ${label}`);
  console.log(`    GET  ${describe(large[name].get, 'ms', 1)}`);
  console.log(`    POST ${describe(large[name].post, 'ms', 1)}`);
  console.log(`    web process main-thread CPU for the GET and the POST ${describe(large[name].cpu, 'ms', 1)}`);
}
console.log(`  native / page fetch, main-thread CPU: ${describeRatio(large.native.cpu, large.page.cpu)}`);
console.log(`  native / page fetch, GET: ${describeRatio(large.native.get, large.page.get)}; ` +
  `POST: ${describeRatio(large.native.post, large.page.post)}`);
for (const other of otherShells) {
  console.log(`  native / ${other.name}, main-thread CPU: ${describeRatio(large.native.cpu, large[other.name].cpu)}`);
  console.log(`  ${other.name} / page fetch, main-thread CPU: ${describeRatio(large[other.name].cpu, large.page.cpu)}`);
}
const sortedLargeLoads = [...largeLoadAverages].sort((a, b) => a - b);
console.log(`  load average (1 min) after each round: ${sortedLargeLoads[0]?.toFixed(1)}-` +
  `${sortedLargeLoads.at(-1)?.toFixed(1)}, median ${median(largeLoadAverages).toFixed(1)}`);
process.exit(0);
