// A room read and changed while one of its three nodes takes connections and never answers (a
// node host that hangs): the page's layers (store, sync, loaded in node as the page loads them)
// against two local storage nodes and a silent listener on the third node's port. Per round: the
// time to read the room, and the time from a change to its being stored, each a few times. With
// REFERENCE_DIR (a checkout of the page before the change under test, for example a git
// worktree) both pages run the same rounds, alternating which goes first. The load average is
// recorded at the start and the end.
//
//   NODE_EXTRA_CA_CERTS=.local/pki/ca.pem CORVANE_BUILD_DIR=build-test [REFERENCE_DIR=dir] \
//     node bench/rooms/silent-node.mjs [rounds] [changes]
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { measurePageSides } from '../lib/page-sides.mjs';
import { median } from '../lib/stats.mjs';

const repoDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

/** One side of one round, in a process of its own: the page's scripts load once per process. */
async function measure(pageRepo, changes) {
  const { loadPageLayersForFreePorts, randomKeys } = await import(path.join(pageRepo, 'tests/page/support/page-layers.mjs'));
  const { startNodes } = await import(path.join(repoDir, 'tests/e2e/harness.mjs'));
  const { ports, page } = await loadPageLayersForFreePorts();
  const nodes = await startNodes({ ports });
  const sockets = [];
  const silent = net.createServer((socket) => sockets.push(socket));
  // The page logs each node failure; only the figures go to standard output.
  console.warn = () => {};
  console.error = () => {};
  try {
    const keys = await randomKeys();
    page(`authToken = ${JSON.stringify(nodes.token)}`);
    const message = (n) => ({ id: `ann-${n}`, nonce: `ann-${n}`, handle: 'ann', text: `ann ${n}`, timestamp: n });
    const sync = globalThis.recordSyncFor('silent', keys.encKey, globalThis.newRoomDocument);
    await globalThis.changeRecord(sync, globalThis.sendMessageOp(message(0), 0));
    await nodes.stop(2);
    await new Promise((resolve) => silent.listen(ports[2], '127.0.0.1', resolve));
    const reads = [];
    const stores = [];
    for (let n = 1; n <= changes; n++) {
      let start = performance.now();
      const read = await globalThis.readRecord('silent', keys.encKey);
      reads.push(performance.now() - start);
      if (read.outcome?.messages?.length !== n) throw new Error(`read ${read.outcome?.messages?.length} messages, not ${n}`);
      start = performance.now();
      const { stored } = await globalThis.changeRecord(sync, globalThis.sendMessageOp(message(n), n));
      stores.push(performance.now() - start);
      if (!stored) throw new Error('a change was not stored');
    }
    return { read: median(reads), store: median(stores) };
  } finally {
    for (const socket of sockets) socket.destroy();
    silent.close();
    await nodes.cleanup();
  }
}

if (process.argv[2] === '--measure') {
  console.log(JSON.stringify(await measure(process.argv[3], Number(process.argv[4]))));
  process.exit(0);
}

const rounds = Number(process.argv[2] || 3);
const changes = Number(process.argv[3] || 3);
const results = measurePageSides(fileURLToPath(import.meta.url), repoDir, rounds, [changes]);
console.log(`\n${rounds} rounds of ${changes} reads and changes each, the third node silent; medians of the rounds' medians (range), ms`);
console.log('| page | read of the room | change stored after |\n|---|---:|---:|');
const cell = (values) => `${median(values).toFixed(0)} (${Math.min(...values).toFixed(0)}-${Math.max(...values).toFixed(0)})`;
for (const [label, list] of results) {
  console.log(`| ${label} | ${cell(list.map((r) => r.read))} | ${cell(list.map((r) => r.store))} |`);
}
