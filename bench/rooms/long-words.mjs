// The layout of one long word in a message bubble, in Chromium and in the desktop shell, under
// the rules that can make it breakable, against `overflow-wrap: normal` (which never breaks it
// and so lays it out on one line: the least layout can cost). The bubble is drawn by the page's
// own drawing into the chat view; each sample is a fresh text of random letters without a space,
// timed from inserting the bubble to the end of a forced layout. Rules rotate round by round.
// Each length is measured as the whole text, and after a web address: a text with an address is
// drawn as markup, and WebKit's HTML parser cuts a long text into nodes of 65,536 characters.
//
//   CORVANE_BUILD_DIR=build-bench [ENGINES=chromium,shell] [LENGTHS=4000,24000,100000] \
//     node bench/rooms/long-words.mjs [rounds]
import { inPage, launch, startDisplay, startPageServer } from '../../tests/e2e/harness.mjs';
import { describe, machineNoise, median, pairedRatio } from '../lib/stats.mjs';

const rounds = Number(process.argv[2] || 7);
const engines = (process.env.ENGINES || 'chromium,shell').split(',').map((e) => e.trim()).filter(Boolean);
const lengths = (process.env.LENGTHS || '4000,24000,100000').split(',').map(Number);
const REFERENCE = 'overflow-wrap: normal';
const RULES = [REFERENCE, 'overflow-wrap: anywhere', 'overflow-wrap: break-word', 'word-break: break-word', 'word-break: break-all'];

/** Lays out one bubble holding `length` letters under `rule`; resolves with the time and whether it fits. */
function layOut(driver, rule, length, prefix) {
  return inPage(driver, async (css, n, before) => {
    document.getElementById('unlock-container').style.display = 'none';
    document.getElementById('login-modal').style.display = 'none';
    document.getElementById('chat-app').style.display = 'flex';
    let style = document.getElementById('bench-rule');
    if (!style) {
      style = document.createElement('style');
      style.id = 'bench-rule';
      document.head.appendChild(style);
    }
    style.textContent = `.message-bubble { overflow-wrap: normal; word-break: normal; ${css} !important; }`;
    const letters = 'abcdefghijklmnopqrstuvwxyz';
    let text = before;
    for (let i = 0; i < n; i++) text += letters[Math.floor(Math.random() * letters.length)];
    const wrapper = document.getElementById('messages-wrapper');
    wrapper.replaceChildren();
    void wrapper.offsetHeight;
    const drawn = createBubble();
    fillBubble(drawn, { readable: true, own: false, handle: 'Writer', text, timestamp: new Date().toISOString(), pills: [] });
    drawn.shownChars = text.length;
    drawMessageText(drawn);
    const start = performance.now();
    wrapper.appendChild(drawn.element);
    void wrapper.offsetHeight;
    const ms = performance.now() - start;
    const body = drawn.element.querySelector('.message-text');
    const fits = body.scrollWidth <= body.clientWidth + 1;
    wrapper.replaceChildren();
    return { ms, fits };
  }, rule, length, prefix);
}

const SHAPES = [{ name: 'letters only', prefix: '' }, { name: 'after a web address', prefix: 'https://example.com/ ' }];

const display = await startDisplay();
const server = await startPageServer();
try {
  console.log(`machine at start: ${machineNoise()}`);
  for (const engine of engines) {
    const driver = await launch(engine, { pageUrl: server.url });
    const cases = SHAPES.flatMap((shape) => lengths.map((n) => ({ ...shape, n, key: `${n} ${shape.name}` })));
    const samples = Object.fromEntries(cases.map((c) => [c.key, Object.fromEntries(RULES.map((r) => [r, []]))]));
    const fits = Object.fromEntries(cases.map((c) => [c.key, {}]));
    for (const c of cases) for (const rule of RULES) await layOut(driver, rule, Math.min(c.n, 2000), c.prefix);
    for (let round = 0; round < rounds; round++) {
      const order = RULES.map((_, i) => RULES[(i + round) % RULES.length]);
      for (const c of cases) {
        for (const rule of order) {
          const { ms, fits: fit } = await layOut(driver, rule, c.n, c.prefix);
          samples[c.key][rule].push(ms);
          fits[c.key][rule] = fit;
        }
      }
      console.log(`${engine} round ${round + 1} done (${machineNoise()})`);
    }
    console.log(`\n${engine}`);
    for (const { key: n, name } of cases) {
      console.log(`  ${n.split(' ')[0]} letters without a space, ${name}:`);
      for (const rule of RULES) {
        const ratio = rule === REFERENCE ? '' : `, / normal: ${pairedRatio(samples[n][rule], samples[n][REFERENCE]).median.toFixed(2)}`;
        console.log(`    ${rule.padEnd(26)} ${describe(samples[n][rule], 'ms', 1)}${ratio}${fits[n][rule] ? '' : ' (overflows the bubble)'}`);
      }
      const best = RULES.filter((r) => r !== REFERENCE && fits[n][r])
        .sort((x, y) => median(samples[n][x]) - median(samples[n][y]))[0];
      console.log(`    fastest rule that breaks the word: ${best}`);
    }
    await driver.quit();
  }
  console.log(`machine at end: ${machineNoise()}`);
} finally {
  await server.stop();
  await display.stop();
}
