// The room the room benches open: `size` messages of 4-30 words each, every twentieth with a
// link and every tenth with a reaction, the same for every run (a fixed seed).
import { plainMessage } from '../../tests/e2e/support/native-room.mjs';

export const THUMBS = '\u{1F44D}';
const WORDS = 'the a room message quick note again later thanks see you tomorrow what about this one maybe yes no'.split(' ');

/** The room's JSON text. */
export function roomDocument(size) {
  let seed = 12345;
  const random = (k) => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed % k; };
  const handles = ['Ann', 'Bee', 'Cid', 'Dot', 'Eve'];
  const messages = [];
  for (let n = 0; n < size; n++) {
    const words = Array.from({ length: 4 + random(26) }, () => WORDS[random(WORDS.length)]);
    if (random(20) === 0) words.push(`https://example.com/page/${n}`);
    const message = plainMessage(n, words.join(' '), handles[random(handles.length)]);
    if (random(10) === 0) message.reactions = { [THUMBS]: [handles[random(handles.length)]] };
    messages.push(message);
  }
  return JSON.stringify({ messages, lastActive: Date.now() });
}
