// A large room, in Chromium and in the desktop shell, against three local storage nodes:
//   open     -- from the opening of the chat (what a click on it calls) to the first frame that
//               shows its messages, whole, less the key derivation, and from the moment the keys
//               and the nodes' answers are both in (the derivation and the reads run side by side,
//               and either may end last), against the time the page
//               takes to decrypt and parse the record (openSealedRecord) in the round's first
//               opening; three ways (OPENINGS): as for the first time since the unlock, after
//               another member wrote to the room, and with nothing new;
//   send     -- one message sent in the open room: the drawing (the synchronous part of the
//               change, from the operation to the redrawn list), the first frame after it, and the
//               CPU time of the page's main thread over the whole write and the reloads that its
//               announcements cause (from /proc, so the machine's other work does not count);
//   reaction -- the same for one reaction on a recent message;
//   and for one more send and reaction each, the longest stretch the main thread was held (the
//   longest gap in a chain of zero-delay timers), what decides whether the window stays
//   responsive while the change is written; in Chromium, for a third one each, the main thread's
//   busy time in a CPU profile (steadier than /proc, which a timer's wake-ups blur), with the
//   garbage collector's part, and less the busy time of an idle profile over as long a span.
// The room is written by a tool independent of the page (support/native-room.mjs). With
// BASELINE_BUILD_DIR (another build of the page and shell, for example main before this work) both
// builds run the same rounds against the same nodes in the same run, alternating which goes first.
//
//   CORVANE_BUILD_DIR=build-bench [BASELINE_BUILD_DIR=dir] [ENGINES=chromium,shell] [ROOM_SIZE=10000] \
//     node bench/rooms/large-room.mjs [rounds]
import { inPage, startDisplay, startNodes } from '../../tests/e2e/harness.mjs';
import { createChat, joinChat, login, poll, waitChatOpen } from '../../tests/e2e/support/hub-ui.mjs';
import { plainMessage, readRoomText, writeRoomText } from '../../tests/e2e/support/native-room.mjs';
import { mainThreadCpu } from '../lib/page-cpu.mjs';
import { describe, machineNoise, median, pairedRatio } from '../lib/stats.mjs';
import { roomDocument, THUMBS } from '../lib/room-document.mjs';
import { buildSides, closeSides, launchSide, quitClients, servePages } from '../lib/build-sides.mjs';

const rounds = Number(process.argv[2] || 3);
const ROOM_SIZE = Number(process.env.ROOM_SIZE || 10000);
const engines = (process.env.ENGINES || 'chromium,shell').split(',').map((e) => e.trim()).filter(Boolean);
// How the room is opened, coming from another chat:
//   first      as for the first time since the unlock: the page holds neither its keys nor what
//              the nodes hold of it (its keychain entry is made anew and its kept copies dropped);
//   changed    after another member wrote to it (the page has its keys, the nodes a new record);
//   unchanged  nothing was written since the page last had it open.
const OPENINGS = ['first', 'changed', 'unchanged'];

/** Opens the room from another chat in the way `how` names (see OPENINGS) and times it in the page. */
function measureOpen(driver, roomId, elsewhereId, how) {
  return inPage(driver, async (id, away, size, asIfFirst) => {
    const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
    const nextFrame = () => new Promise((resolve) => {
      let done = false;
      const finish = () => { if (!done) { done = true; resolve(); } };
      requestAnimationFrame(() => setTimeout(finish, 0));
      setTimeout(finish, 1000);
    });
    const entry = (chatId) => userChatList.find((e) => e.id === chatId);
    switchChat(entry(away));
    while (currentChatId !== away || !isShown('chat-app')) await sleep(20);
    await sleep(300);
    if (asIfFirst) {
      const index = userChatList.findIndex((e) => e.id === id);
      userChatList[index] = { ...userChatList[index] };
      keptNodeCopies.delete(normaliseRecordId(id));
    }
    const timings = { argon2: 0, decryptParse: 0, draw: 0 };
    // When the key derivation last ended: with the reads, what the opening waited for.
    let keysAt = 0;
    const originals = {};
    for (const [name, field] of [['deriveKeysArgon2', 'argon2'], ['openSealedRecord', 'decryptParse']]) {
      originals[name] = window[name];
      window[name] = async function timed(...args) {
        const t = performance.now();
        try {
          return await originals[name].apply(this, args);
        } finally {
          const now = performance.now();
          timings[field] += now - t;
          if (field === 'argon2') keysAt = now;
        }
      };
    }
    // The three node reads run side by side: their time is from the first start to the last end.
    const reads = [];
    originals.readNodeFragments = window.readNodeFragments;
    window.readNodeFragments = async function timedRead(...args) {
      const t = performance.now();
      try { return await originals.readNodeFragments.apply(this, args); } finally { reads.push([t, performance.now()]); }
    };
    originals.renderMessages = window.renderMessages;
    window.renderMessages = function timedRender(...args) {
      const t = performance.now();
      try { return originals.renderMessages.apply(this, args); } finally { timings.draw += performance.now() - t; }
    };
    let shown = null;
    originals.showChatInterface = window.showChatInterface;
    window.showChatInterface = function timedShow(...args) {
      // Asked for first, the frame is seen before the page's own work that waits for it (the
      // rest of the first part of the messages).
      shown = nextFrame().then(() => performance.now());
      return originals.showChatInterface.apply(this, args);
    };
    try {
      const start = performance.now();
      switchChat(entry(id));
      while (!shown) await sleep(5);
      const end = await shown;
      const drawn = document.querySelectorAll('#messages-wrapper .message-bubble').length;
      if (chatData.messages.length < size) throw new Error(`the room opened with ${chatData.messages.length} messages`);
      const network = reads.length ? Math.max(...reads.map((r) => r[1])) - Math.min(...reads.map((r) => r[0])) : 0;
      // The keys and the nodes' answers, whichever came last: from then on the opening is the
      // page's own work (the derivation and the reads run side by side).
      const inputsIn = Math.max(keysAt, ...reads.map((r) => r[1]), start) - start;
      return { total: end - start, argon2: timings.argon2, network, inputsIn, decryptParse: timings.decryptParse, draw: timings.draw, drawn };
    } finally {
      for (const [name, original] of Object.entries(originals)) window[name] = original;
    }
  }, roomId, elsewhereId, ROOM_SIZE, how === 'first');
}

/** Another member's message added to the room, written by the tool independent of the page. */
async function writeAsAnotherMember(cluster, roomId, password, serial) {
  const room = JSON.parse(await readRoomText(cluster.urls, cluster.tokens[0], roomId, password));
  room.messages.push(plainMessage(1_000_000 + serial, `another member's news ${serial}`, 'Zed'));
  await writeRoomText(cluster.urls, cluster.tokens[0], roomId, password, JSON.stringify(room));
}

/**
 * Runs one change (`kind` send or react) in the open room: the drawing (the synchronous part of
 * the change), the first frame after it, the time until it is stored, and the main thread's CPU
 * time from the change to 2 s after it was stored (the three announcements of the write each
 * reload the room meanwhile), less the CPU time of an idle stretch as long just before. With
 * `probe`, a chain of zero-delay timers also runs from the change to the end: the longest gap
 * between two of them is the longest the main thread was held at a stretch (its CPU time is then
 * not a clean figure, so a probed change is one of its own).
 */
async function measureChange(driver, kind, label, probe = false) {
  const idleStart = mainThreadCpu(driver);
  const idleWall = Date.now();
  await inPage(driver, () => new Promise((r) => setTimeout(r, 3000)));
  const idlePerMs = (mainThreadCpu(driver) - idleStart) / (Date.now() - idleWall);
  const cpuStart = mainThreadCpu(driver);
  const wallStart = Date.now();
  const result = await inPage(driver, async (what, text, emoji, probing) => {
    let longestTask = 0;
    let lastTick = performance.now();
    const tick = () => {
      const now = performance.now();
      longestTask = Math.max(longestTask, now - lastTick);
      lastTick = now;
      if (probing) setTimeout(tick, 0);
    };
    if (probing) setTimeout(tick, 0);
    const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
    const nextFrame = () => new Promise((resolve) => {
      let done = false;
      const finish = () => { if (!done) { done = true; resolve(); } };
      requestAnimationFrame(() => setTimeout(finish, 0));
      setTimeout(finish, 1000);
    });
    const sync = openChatSync();
    const originalChange = window.changeRecord;
    let draw = null;
    let painted = null;
    window.changeRecord = function timedChange(...args) {
      const t = performance.now();
      const changed = originalChange.apply(this, args);
      draw = performance.now() - t;
      painted = nextFrame().then(() => performance.now() - t);
      return changed;
    };
    const start = performance.now();
    try {
      if (what === 'send') {
        document.getElementById('message-input').value = text;
        sendMessage();
      } else {
        const messages = chatData.messages;
        const target = messages[messages.length - 3];
        pendingActionMsgId = target.id;
        pendingActionMsgNonce = target.nonce;
        toggleReaction(emoji);
      }
      while (draw === null) await sleep(1);
    } finally {
      window.changeRecord = originalChange;
    }
    const toPainted = await painted;
    while (sync.pending.length > 0 || sync.running) await sleep(20);
    const stored = performance.now() - start;
    await sleep(2000);
    probing = false;
    return { draw, toPainted, stored, longestTask };
  }, kind, label, THUMBS, probe);
  const cpu = mainThreadCpu(driver) - cpuStart;
  return { ...result, cpu, cpuNet: cpu - idlePerMs * (Date.now() - wallStart) };
}

/**
 * Chromium's CPU profile of the page's main thread over `run()`: the time it was busy (samples
 * that are not idle: scripts, the engine's own work, garbage collection) and the garbage
 * collector's part, in ms, and the span it covers. It counts only that thread, and none of the
 * machine's other work.
 */
async function profiled(driver, run) {
  await driver.sendAndGetDevToolsCommand('Profiler.enable');
  await driver.sendAndGetDevToolsCommand('Profiler.setSamplingInterval', { interval: 200 });
  await driver.sendAndGetDevToolsCommand('Profiler.start');
  await run();
  const { profile } = await driver.sendAndGetDevToolsCommand('Profiler.stop');
  const nameOf = new Map(profile.nodes.map((node) => [node.id, node.callFrame.functionName]));
  let busy = 0;
  let gc = 0;
  profile.samples.forEach((id, i) => {
    // A sample stands for the time until the next one.
    const ms = (profile.timeDeltas[i + 1] || 0) / 1000;
    const name = nameOf.get(id);
    if (name === '(idle)') return;
    busy += ms;
    if (name === '(garbage collector)') gc += ms;
  });
  return { busy, gc, span: (profile.endTime - profile.startTime) / 1000 };
}

/** What the open room costs its main thread doing nothing (the countdown, timers), in busy ms per ms. */
async function idleBusyRate(driver) {
  const { busy, span } = await profiled(driver, () => inPage(driver, () => new Promise((r) => setTimeout(r, 5000))));
  return busy / span;
}

const display = await startDisplay();
const cluster = await startNodes({ tokens: 2 });
const sides = buildSides();
const roomPassword = 'bench-room-pass';
const results = {};
try {
  console.log(`machine at start: ${machineNoise()}`);
  const documentText = roomDocument(ROOM_SIZE);
  console.log(`room: ${ROOM_SIZE} messages, ${(documentText.length / 1e6).toFixed(2)} MB of JSON`);
  await servePages(sides);
  for (const engine of engines) {
    // A room of its own per engine: the same clients' keychains already hold the other one.
    const roomId = `bench-room-${engine}-${Date.now().toString(36)}`;
    await writeRoomText(cluster.urls, cluster.tokens[0], roomId, roomPassword, documentText);
    for (const [n, side] of sides.entries()) {
      await launchSide(engine, side);
      await login(side.driver, cluster.tokens[n], `bench password ${n}`);
      side.elsewhere = await createChat(side.driver, `Elsewhere ${engine}`, 'elsewhere-pass');
      await waitChatOpen(side.driver, side.elsewhere, { handle: `Bench ${side.name}` });
      await joinChat(side.driver, roomId, roomPassword);
      // The first opening is not counted; before this work it took many seconds.
      await poll(async () => (await inPage(side.driver, () => document.getElementById('chat-id-display').textContent)) === `ID: ${roomId}`,
        { timeout: 900000, interval: 500, message: 'the room to open' });
      side.samples = { open: Object.fromEntries(OPENINGS.map((how) => [how, []])), send: [], react: [] };
    }
    for (let round = 0; round < rounds; round++) {
      const order = round % 2 === 0 ? sides : [...sides].reverse();
      for (const side of order) {
        const open = {};
        for (const how of OPENINGS) {
          if (how === 'changed') await writeAsAnotherMember(cluster, roomId, roomPassword, round * sides.length + order.indexOf(side));
          open[how] = await measureOpen(side.driver, roomId, side.elsewhere, how);
        }
        // What the opening left to do after its first frame is not the changes' idle time.
        await inPage(side.driver, () => new Promise((r) => setTimeout(r, 1000)));
        const send = await measureChange(side.driver, 'send', `${side.name} round ${round}`);
        const react = await measureChange(side.driver, 'react', '');
        send.longestTask = (await measureChange(side.driver, 'send', `${side.name} round ${round}, probed`, true)).longestTask;
        react.longestTask = (await measureChange(side.driver, 'react', '', true)).longestTask;
        if (engine === 'chromium') {
          const idleRate = await idleBusyRate(side.driver);
          send.profile = { ...await profiled(side.driver, () => measureChange(side.driver, 'send', `${side.name} round ${round}, profiled`)), idleRate };
          react.profile = { ...await profiled(side.driver, () => measureChange(side.driver, 'react', '')), idleRate };
        }
        for (const how of OPENINGS) side.samples.open[how].push(open[how]);
        side.samples.send.push(send);
        side.samples.react.push(react);
        console.log(`${engine} round ${round + 1} ${side.name}: open ${JSON.stringify(open)}; send ${JSON.stringify(send)}; ` +
          `reaction ${JSON.stringify(react)} (${machineNoise()})`);
      }
    }
    results[engine] = sides.map((side) => ({ name: side.name, samples: side.samples }));
    await quitClients(sides);
  }
  console.log(`machine at end: ${machineNoise()}`);
  for (const [engine, list] of Object.entries(results)) {
    console.log(`\n${engine}, room of ${ROOM_SIZE} messages`);
    for (const { name, samples } of list) {
      console.log(`  ${name}:`);
      // The time to decrypt and parse the room: that of the first opening, which always does it.
      const decryptParse = samples.open.first.map((o) => o.decryptParse);
      console.log(`    decrypt and parse the room (first opening): ${describe(decryptParse, 'ms')}`);
      for (const how of OPENINGS) {
        const opens = samples.open[how];
        const lessDerivation = opens.map((o) => o.total - o.argon2);
        console.log(`    open, ${how}: whole ${describe(opens.map((o) => o.total), 'ms')}; key derivation ` +
          `${describe(opens.map((o) => o.argon2), 'ms')}; node reads (three side by side) ${describe(opens.map((o) => o.network), 'ms')}; ` +
          `decrypting and parsing in it ${describe(opens.map((o) => o.decryptParse), 'ms')}; drawing ${describe(opens.map((o) => o.draw), 'ms', 1)} ` +
          `(${median(opens.map((o) => o.drawn))} bubbles)`);
        console.log(`    open, ${how}, less key derivation / decrypt and parse the room: median ` +
          `${median(lessDerivation.map((t, i) => t / decryptParse[i])).toFixed(2)}; whole / decrypt and parse: median ` +
          `${median(opens.map((o, i) => o.total / decryptParse[i])).toFixed(2)}`);
        console.log(`    open, ${how}, from the keys and the node answers in (${describe(opens.map((o) => o.inputsIn), 'ms')}) ` +
          `to the frame / decrypt and parse the room: median ` +
          `${median(opens.map((o, i) => (o.total - o.inputsIn) / decryptParse[i])).toFixed(2)}`);
      }
      for (const kind of ['send', 'react']) {
        const s = samples[kind];
        console.log(`    ${kind}: drawing ${describe(s.map((x) => x.draw), 'ms', 1)}`);
        console.log(`    ${kind}: first frame after ${describe(s.map((x) => x.toPainted), 'ms')}`);
        console.log(`    ${kind}: main-thread CPU over write and reloads ${describe(s.map((x) => x.cpu), 'ms')}, ` +
          `less idle ${describe(s.map((x) => x.cpuNet), 'ms')}, stored after median ${median(s.map((x) => x.stored)).toFixed(0)} ms`);
        console.log(`    ${kind}: longest stretch the main thread was held (a second, probed change) ${describe(s.map((x) => x.longestTask), 'ms')}`);
        if (s[0].profile) {
          console.log(`    ${kind}: main thread busy in a CPU profile (a third change, from 3 s before it to 2 s after it was stored) ` +
            `${describe(s.map((x) => x.profile.busy), 'ms')}, of it garbage collection ${describe(s.map((x) => x.profile.gc), 'ms', 1)}`);
          // One idle profile a round; the median of their rates is steadier than any one of them.
          const idleRate = median(s.map((x) => x.profile.idleRate));
          console.log(`    ${kind}: main thread busy in the CPU profile less the idle profiles' median rate ` +
            `(${(idleRate * 1000).toFixed(1)} ms/s) over as long a span ` +
            `${describe(s.map((x) => x.profile.busy - idleRate * x.profile.span), 'ms')}`);
        }
      }
    }
    if (list.length === 2) {
      const [current, baseline] = list;
      for (const how of OPENINGS) {
        const ratio = (pick) => pairedRatio(current.samples.open[how].map(pick), baseline.samples.open[how].map(pick));
        const r = ratio((o) => o.total - o.argon2);
        const whole = ratio((o) => o.total);
        console.log(`  current / baseline, open ${how}: less key derivation paired median ${r.median.toFixed(3)} ` +
          `(range ${r.min.toFixed(3)}-${r.max.toFixed(3)}), whole paired median ${whole.median.toFixed(3)} ` +
          `(range ${whole.min.toFixed(3)}-${whole.max.toFixed(3)})`);
      }
      for (const kind of ['send', 'react']) {
        if (!current.samples[kind][0].profile) continue;
        const busy = pairedRatio(current.samples[kind].map((x) => x.profile.busy), baseline.samples[kind].map((x) => x.profile.busy));
        console.log(`  current / baseline, ${kind} busy in the CPU profile: paired median ${busy.median.toFixed(3)} (range ${busy.min.toFixed(3)}-${busy.max.toFixed(3)})`);
      }
    }
  }
} finally {
  await closeSides(sides);
  await cluster.cleanup();
  await display.stop();
}
