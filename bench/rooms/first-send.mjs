// The first send in a large room that this session has not written to yet, in the desktop shell
// (or Chromium), against three local storage nodes. Each round writes a fresh room of ROOM_SIZE
// messages (support/native-room.mjs, a tool independent of the page), and each build's client
// joins it, waits SETTLE_MS for what the opening leaves to do in idle moments, and sends one
// message. Per send:
//   send, less idle -- the main thread's CPU time (from /proc, as in large-room.mjs) from the
//                      send to 2 s after it was stored, less that of an idle stretch as long
//                      just before;
//   first 100 ms    -- the main thread's CPU time over the send's first 100 ms, what a member
//                      feels as the window's answer to the send;
//   join to end     -- the main thread's CPU time from the join to the end of the send's
//                      measure: all the work of opening and sending, wherever it was done;
//   as a change     -- whether the seal worker was sent the document as a change of a text it
//                      held, rather than whole.
// With BASELINE_BUILD_DIR (another build of the page and shell) both builds run the same rounds
// against the same nodes, alternating which goes first.
//
//   CORVANE_BUILD_DIR=build-bench [BASELINE_BUILD_DIR=dir] [ENGINES=shell] [ROOM_SIZE=10000] \
//     node bench/rooms/first-send.mjs [rounds]
import { inPage, startDisplay, startNodes } from '../../tests/e2e/harness.mjs';
import { createChat, joinChat, login, poll, waitChatOpen } from '../../tests/e2e/support/hub-ui.mjs';
import { writeRoomText } from '../../tests/e2e/support/native-room.mjs';
import { mainThreadCpu } from '../lib/page-cpu.mjs';
import { describe, machineNoise, pairedRatio } from '../lib/stats.mjs';
import { roomDocument } from '../lib/room-document.mjs';
import { buildSides, closeSides, launchSide, quitClients, servePages } from '../lib/build-sides.mjs';

const rounds = Number(process.argv[2] || 5);
const ROOM_SIZE = Number(process.env.ROOM_SIZE || 10000);
const SETTLE_MS = 3000;
const IDLE_MS = 3000;
const engines = (process.env.ENGINES || 'shell').split(',').map((e) => e.trim()).filter(Boolean);
const roomPassword = 'bench-first-send-pass';

/** CPU time samples of the page's main thread every 5 ms while `run()` runs: [[ms, cpu ms], ...]. */
async function sampled(driver, run) {
  const start = Date.now();
  const base = mainThreadCpu(driver);
  const samples = [];
  const timer = setInterval(() => samples.push([Date.now() - start, mainThreadCpu(driver) - base]), 5);
  try {
    await run();
  } finally {
    clearInterval(timer);
  }
  return { samples, wall: Date.now() - start, cpu: mainThreadCpu(driver) - base };
}

const sleepInPage = (driver, ms) => inPage(driver, (wait) => new Promise((r) => setTimeout(r, wait)), ms);

async function joinAndSend(driver, roomId, label) {
  const joinCpu = mainThreadCpu(driver);
  await joinChat(driver, roomId, roomPassword);
  await poll(async () => (await inPage(driver, () => document.getElementById('chat-id-display').textContent)) === `ID: ${roomId}`,
    { timeout: 300000, interval: 100, message: 'the room to open' });
  await sleepInPage(driver, SETTLE_MS);
  const idle = await sampled(driver, () => sleepInPage(driver, IDLE_MS));
  const changesBefore = await inPage(driver, () => sealWorkerTextChanges);
  const send = await sampled(driver, () => inPage(driver, async (text) => {
    const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
    const sync = openChatSync();
    document.getElementById('message-input').value = text;
    sendMessage();
    while (sync.pending.length === 0 && !sync.running && !chatData.messages.some((m) => m.text === text)) await sleep(5);
    while (sync.pending.length > 0 || sync.running) await sleep(20);
    await sleep(2000);
  }, `first send ${label}`));
  const asChange = (await inPage(driver, () => sealWorkerTextChanges)) > changesBefore;
  const firstSlice = send.samples.filter(([t]) => t <= 100).pop();
  return {
    lessIdle: send.cpu - (idle.cpu / idle.wall) * send.wall,
    first100: firstSlice ? firstSlice[1] : 0,
    joinToEnd: mainThreadCpu(driver) - joinCpu,
    asChange,
  };
}

const display = await startDisplay();
const cluster = await startNodes({ tokens: 2 });
const sides = buildSides();
try {
  console.log(`machine at start: ${machineNoise()}`);
  const documentText = roomDocument(ROOM_SIZE);
  console.log(`rooms: ${ROOM_SIZE} messages, ${(documentText.length / 1e6).toFixed(2)} MB of JSON`);
  await servePages(sides);
  for (const engine of engines) {
    for (const [n, side] of sides.entries()) {
      await launchSide(engine, side);
      await login(side.driver, cluster.tokens[n], `bench password ${n}`);
      const elsewhere = await createChat(side.driver, `Elsewhere ${engine}`, 'elsewhere-pass');
      await waitChatOpen(side.driver, elsewhere, { handle: `Bench ${side.name}` });
      side.samples = [];
    }
    for (let round = 0; round < rounds; round++) {
      const order = round % 2 === 0 ? sides : [...sides].reverse();
      for (const side of order) {
        const roomId = `first-send-${engine}-${side.name}-${round}-${Date.now().toString(36)}`;
        await writeRoomText(cluster.urls, cluster.tokens[0], roomId, roomPassword, documentText);
        const sample = await joinAndSend(side.driver, roomId, `${side.name} ${round}`);
        side.samples.push(sample);
        console.log(`${engine} round ${round + 1} ${side.name}: ${JSON.stringify(sample)} (${machineNoise()})`);
      }
    }
    console.log(`\n${engine}, rooms of ${ROOM_SIZE} messages, ${rounds} rounds`);
    for (const side of sides) {
      const of = (key) => side.samples.map((s) => s[key]);
      console.log(`  ${side.name}: send, less idle ${describe(of('lessIdle'), 'ms')}; first 100 ms ${describe(of('first100'), 'ms')}; ` +
        `join to end ${describe(of('joinToEnd'), 'ms')}; as a change ${of('asChange').filter(Boolean).length} of ${rounds}`);
    }
    if (sides.length === 2) {
      for (const key of ['lessIdle', 'first100', 'joinToEnd']) {
        const r = pairedRatio(sides[0].samples.map((s) => s[key]), sides[1].samples.map((s) => s[key]));
        console.log(`  current / baseline, ${key}: paired median ${r.median.toFixed(3)} (range ${r.min.toFixed(3)}-${r.max.toFixed(3)})`);
      }
    }
    await quitClients(sides);
  }
  console.log(`machine at end: ${machineNoise()}`);
} finally {
  await closeSides(sides);
  await cluster.cleanup();
  await display.stop();
}
