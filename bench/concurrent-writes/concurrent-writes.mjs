// Members writing one room at the same time, in Chromium against three local storage nodes:
// acknowledged sends per second with three writers sending as fast as the page takes them, the
// write rounds each stored write needed (a refused round is another writer's win), and how many
// messages were lost. Two scripted runs per round:
//   burst  -- three writers, WRITES_EACH messages each, all started at one instant;
//   pairs  -- two writers, one message each at the same instant, PAIR_ROUNDS times.
// With BASELINE_PAGE_DIR (the processed page of another build, for example the last one before
// conditional writes) both pages run the same script in the same run, alternating round by
// round, against the same nodes.
//
//   CORVANE_BUILD_DIR=build-bench [BASELINE_PAGE_DIR=dir] node bench/concurrent-writes/concurrent-writes.mjs [rounds]
import { inPage, launch, pageDir, startDisplay, startNodes, startPageServer } from '../../tests/e2e/harness.mjs';
import { createChat, joinChat, login, poll, waitChatOpen } from '../../tests/e2e/support/hub-ui.mjs';
import { describe, machineNoise, median } from '../lib/stats.mjs';

const rounds = Number(process.argv[2] || 5);
const WRITES_EACH = Number(process.env.WRITES_EACH || 30);
const PAIR_ROUNDS = Number(process.env.PAIR_ROUNDS || 20);
const HANDLES = ['Ann', 'Bee', 'Cid'];

/** Sends `count` messages without waiting for any write, from the instant `at`; resolves with per-send results. */
function sendBurst(driver, prefix, count, at) {
  return inPage(driver, async (p, n, when) => {
    await new Promise((resolve) => setTimeout(resolve, Math.max(0, when - Date.now())));
    const input = document.getElementById('message-input');
    const sends = [];
    for (let i = 0; i < n; i++) {
      input.value = `${p}-${i}`;
      sends.push(sendMessage());
      await new Promise((resolve) => setTimeout(resolve, 0));
    }
    const results = await Promise.all(sends);
    // A page that reports nothing per send counts each send as acknowledged when it ended on "Synced".
    const synced = document.getElementById('sync-status').textContent === 'Synced';
    return results.map((r, i) => ({ text: `${p}-${i}`, acknowledged: r ? Boolean(r.stored) : synced }));
  }, prefix, count, at);
}

/** Until no write of the room is waiting or running in the page (a page without syncs: at once). */
function settled(driver, roomId) {
  return poll(() => inPage(driver, (id) => {
    if (typeof recordSyncs === 'undefined') return true;
    const sync = recordSyncs.get(id);
    return !sync || (sync.pending.length === 0 && !sync.running);
  }, roomId), { timeout: 180000, message: 'writes to settle' });
}

function writeCounts(driver, roomId) {
  return inPage(driver, (id) => {
    if (typeof recordSyncs === 'undefined') return null;
    const sync = recordSyncs.get(id);
    return sync ? { rounds: sync.writeRounds, stored: sync.writesStored } : { rounds: 0, stored: 0 };
  }, roomId);
}

async function storedTexts(driver) {
  return inPage(driver, async () => {
    const outcome = await loadFromNodes(currentChatId, currentChatKey);
    return outcome && Array.isArray(outcome.messages) ? outcome.messages.map((m) => m.text) : [];
  });
}

async function openRoom(clients, name) {
  const id = await createChat(clients[0], name, 'bench-pass');
  await waitChatOpen(clients[0], id, { handle: HANDLES[0] });
  for (const [n, driver] of clients.entries()) {
    if (n === 0) continue;
    await joinChat(driver, id, 'bench-pass');
    await waitChatOpen(driver, id, { handle: HANDLES[n] });
  }
  return id;
}

async function burst(side, round) {
  const room = await openRoom(side.clients, `burst ${side.name} ${round}`);
  const before = await Promise.all(side.clients.map((d) => writeCounts(d, room)));
  const at = Date.now() + 300;
  const results = (await Promise.all(side.clients.map((d, n) => sendBurst(d, `w${n}`, WRITES_EACH, at)))).flat();
  await Promise.all(side.clients.map((d) => settled(d, room)));
  const seconds = (Date.now() - at) / 1000;
  const stored = new Set(await storedTexts(side.clients[0]));
  const after = await Promise.all(side.clients.map((d) => writeCounts(d, room)));
  const acknowledged = results.filter((r) => r.acknowledged);
  const writes = after[0] ? after.reduce((sum, c, i) => ({
    rounds: sum.rounds + c.rounds - before[i].rounds, stored: sum.stored + c.stored - before[i].stored,
  }), { rounds: 0, stored: 0 }) : null;
  return {
    sent: results.length,
    lost: results.filter((r) => !stored.has(r.text)).length,
    acknowledgedLost: acknowledged.filter((r) => !stored.has(r.text)).length,
    perSecond: acknowledged.filter((r) => stored.has(r.text)).length / seconds,
    roundsPerWrite: writes && writes.stored ? writes.rounds / writes.stored : null,
    messagesPerWrite: writes && writes.stored ? results.length / writes.stored : null,
  };
}

async function pairs(side, round) {
  const clients = side.clients.slice(0, 2);
  const room = await openRoom(clients, `pairs ${side.name} ${round}`);
  const texts = [];
  for (let r = 0; r < PAIR_ROUNDS; r++) {
    const at = Date.now() + 150;
    const sent = await Promise.all(clients.map((d, n) => sendBurst(d, `p${n}r${r}`, 1, at)));
    texts.push(...sent.flat().map((s) => s.text));
  }
  await Promise.all(clients.map((d) => settled(d, room)));
  const stored = new Set(await storedTexts(clients[0]));
  return { sent: texts.length, lost: texts.filter((t) => !stored.has(t)).length };
}

const display = await startDisplay();
const cluster = await startNodes({ tokens: 3 });
const sides = [{ name: 'current', dir: pageDir }];
if (process.env.BASELINE_PAGE_DIR) sides.push({ name: 'baseline', dir: process.env.BASELINE_PAGE_DIR });
try {
  console.log(`machine at start: ${machineNoise()}`);
  for (const side of sides) {
    side.server = await startPageServer({ dir: side.dir });
    side.clients = [];
    for (const [n] of HANDLES.entries()) {
      const driver = await launch('chromium', { pageUrl: side.server.url });
      await login(driver, cluster.tokens[n], `${side.name} password ${n}`);
      side.clients.push(driver);
    }
    side.bursts = [];
    side.pairs = [];
  }
  for (let round = 0; round < rounds; round++) {
    const order = round % 2 === 0 ? sides : [...sides].reverse();
    for (const side of order) {
      side.bursts.push(await burst(side, round));
      side.pairs.push(await pairs(side, round));
      console.log(`round ${round + 1} ${side.name}: burst ${JSON.stringify(side.bursts.at(-1))}, pairs ${JSON.stringify(side.pairs.at(-1))}`);
    }
  }
  console.log(`machine at end: ${machineNoise()}`);
  for (const side of sides) {
    const total = (list, key) => list.reduce((sum, x) => sum + x[key], 0);
    console.log(`\n${side.name} page (${side.dir})`);
    console.log(`  burst, 3 writers x ${WRITES_EACH}: lost ${total(side.bursts, 'lost')} of ${total(side.bursts, 'sent')}, ` +
      `acknowledged and lost ${total(side.bursts, 'acknowledgedLost')}`);
    console.log(`  acknowledged sends per second: ${describe(side.bursts.map((b) => b.perSecond), '/s', 1)}`);
    if (side.bursts[0].roundsPerWrite !== null) {
      console.log(`  write rounds per stored write: median ${median(side.bursts.map((b) => b.roundsPerWrite)).toFixed(2)} ` +
        `(retries ${(median(side.bursts.map((b) => b.roundsPerWrite)) - 1).toFixed(2)}), messages per stored write: ` +
        `median ${median(side.bursts.map((b) => b.messagesPerWrite)).toFixed(1)}`);
    }
    console.log(`  pairs, 2 writers x ${PAIR_ROUNDS} rounds: lost ${total(side.pairs, 'lost')} of ${total(side.pairs, 'sent')}`);
  }
} finally {
  for (const side of sides) {
    for (const driver of side.clients ?? []) await driver.quit().catch(() => {});
    await side.server?.stop();
  }
  await cluster.stopAll();
  await display.stop();
}
