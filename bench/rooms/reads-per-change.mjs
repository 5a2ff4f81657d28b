// Node reads per change of a room, for a page that has the room open: the page's layers (store,
// sync, change stream, loaded in node as the page loads them) against three local storage nodes.
//   own    -- the page sends a message: the reads of its write's own cycle and of the reloads
//             that its three announcements cause;
//   others -- another member writes (a tool independent of the page): the reads of the reloads
//             that the three announcements of that write cause.
// Each change is followed by a pause, so that changes do not overlap. With REFERENCE_DIR (a
// checkout of the page before the change under test, for example a git worktree) both pages run
// the same rounds against nodes of this build, alternating which goes first. The load average is
// recorded at the start and the end.
//
//   NODE_EXTRA_CA_CERTS=.local/pki/ca.pem CORVANE_BUILD_DIR=build-test [REFERENCE_DIR=dir] \
//     node bench/rooms/reads-per-change.mjs [rounds] [changes]
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { measurePageSides } from '../lib/page-sides.mjs';
import { median } from '../lib/stats.mjs';

const repoDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const PAUSE_MS = 150;

/** One side of one round, in a process of its own: the page's scripts load once per process. */
async function measure(pageRepo, changes) {
  const { loadPageLayersForFreePorts, randomKeys } = await import(path.join(pageRepo, 'tests/page/support/page-layers.mjs'));
  const { startNodes, sleep } = await import(path.join(repoDir, 'tests/e2e/harness.mjs'));
  const { writeRecordAsAnotherClient } = await import(path.join(repoDir, 'tests/e2e/support/node-reader.mjs'));
  const { urls, ports, page } = await loadPageLayersForFreePorts();
  const nodes = await startNodes({ ports });
  try {
    const keys = await randomKeys();
    page(`authToken = ${JSON.stringify(nodes.token)}`);
    let reads = 0;
    const fetchOfNode = globalThis.fetch;
    globalThis.fetch = (url, init) => {
      if (String(url).includes('/api/getcurrent')) reads += 1;
      return fetchOfNode(url, init);
    };
    const message = (n, who) => ({ id: `${who}-${n}`, nonce: `${who}-${n}`, handle: who, text: `${who} ${n}`, timestamp: n });
    const sync = globalThis.recordSyncFor('bench', keys.encKey, globalThis.newRoomDocument);
    await globalThis.changeRecord(sync, globalThis.sendMessageOp(message(0, 'ann'), 0));
    globalThis.onAnnounced = (id, stillNews) => globalThis.syncRecord(sync, stillNews);
    page('onChangeAnnounced = (id, stillNews) => onAnnounced(id, stillNews)');
    globalThis.startSSEListeners('bench');
    while (!page('changeListeners').every((listener) => listener.open)) await sleep(20);

    reads = 0;
    for (let n = 1; n <= changes; n++) {
      await globalThis.changeRecord(sync, globalThis.sendMessageOp(message(n, 'ann'), n));
      await sleep(PAUSE_MS);
    }
    await sleep(500);
    const own = reads / changes;

    reads = 0;
    let room = sync.stored;
    for (let n = 1; n <= changes; n++) {
      room = { ...room, messages: [...room.messages, message(n, 'bob')], lastActive: Date.now() };
      const sealed = await globalThis.sealDocument(globalThis.toCompactJson(room), keys.encKey);
      await writeRecordAsAnotherClient(urls, nodes.token, 'bench', globalThis.cutIntoFragments(sealed));
      await sleep(PAUSE_MS);
    }
    await sleep(500);
    const others = reads / changes;
    if (sync.stored.messages.length !== 2 * changes + 1) throw new Error('the page did not read every change');
    globalThis.stopSSEListeners();
    return { own, others };
  } finally {
    await nodes.cleanup();
  }
}

if (process.argv[2] === '--measure') {
  console.log(JSON.stringify(await measure(process.argv[3], Number(process.argv[4]))));
  process.exit(0);
}

const rounds = Number(process.argv[2] || 3);
const changes = Number(process.argv[3] || 20);
const results = measurePageSides(fileURLToPath(import.meta.url), repoDir, rounds, [changes]);
console.log(`\n${rounds} rounds of ${changes} changes each, ${PAUSE_MS} ms apart; node reads per change (median, range)`);
console.log('| page | own message | another member\'s message |\n|---|---:|---:|');
const cell = (values) => `${median(values).toFixed(2)} (${Math.min(...values).toFixed(2)}-${Math.max(...values).toFixed(2)})`;
for (const [label, list] of results) {
  console.log(`| ${label} | ${cell(list.map((r) => r.own))} | ${cell(list.map((r) => r.others))} |`);
}
