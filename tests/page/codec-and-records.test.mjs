// The page's codec, sealing, cut and placement, and fragment joins, run in node.
import { describe, test, before } from 'node:test';
import assert from 'node:assert/strict';
import { loadPageLayers, randomKeys } from './support/page-layers.mjs';

const page = loadPageLayers({ nodes: ['https://a.invalid', 'https://b.invalid', 'https://c.invalid'], inviteHost: 'a.invalid' });
const {
  toCompactJson, bytesToHex, hexToBytes, bytesToBase64, base64ToBytes, sealDocument, openSealedRecord,
  cutIntoFragments, fragmentBodies, fragmentCandidates, openFromCandidates, nodeFragmentsOf, documentPieces,
  sendMessageOp, reactionOp, deleteMessageOp, applyOps, textDelta, applyTextDelta, piecedText, piecedTextDelta,
  samePiecedText, wholeText,
} = globalThis;

let keys;
let otherKeys;
before(async () => {
  keys = await randomKeys();
  otherKeys = await randomKeys();
});

describe('compact JSON', () => {
  test('is JSON.stringify for the values a record holds', () => {
    const cases = [
      null, 0, -1.5, 'text', '\u2028\u{1F600}"\\', [], {}, [1, 'a', null, { b: [true] }],
      { undefinedMember: undefined, fn() {}, kept: 1 }, [undefined, () => 1],
      JSON.parse('{"__proto__":{"polluted":true},"constructor":1}'),
      { toJSON: () => ({ replaced: true }) }, new Date(0),
    ];
    for (const value of cases) assert.equal(toCompactJson(value), JSON.stringify(value), JSON.stringify(value));
  });

  test('writes nesting far beyond the engine writer\'s depth, and leaves out what JSON cannot hold', () => {
    const depth = 5000;
    let arrays = [];
    let objects = {};
    for (let i = 0; i < depth; i++) {
      arrays = [arrays];
      objects = { a: objects, gone: undefined };
    }
    assert.equal(toCompactJson(arrays), '['.repeat(depth + 1) + ']'.repeat(depth + 1));
    assert.equal(toCompactJson(objects), '{"a":'.repeat(depth) + '{}' + '}'.repeat(depth));
    assert.equal(toCompactJson(undefined), undefined);
  });
});

describe('a room\'s JSON from the texts of its messages', () => {
  const message = (n, extra = {}) => ({ id: `m${n}`, nonce: `n${n}`, handle: 'ann', text: `hi ${n}`, timestamp: n, ...extra });

  test('is JSON.stringify of the room, whatever its shape and members hold', () => {
    const deep = [];
    let inner = deep;
    for (let i = 0; i < 3000; i++) inner = inner[0] = [];
    const rooms = [
      { messages: [] },
      { lastActive: 5, messages: [message(1), message(2)], status: 'x' },
      { messages: [message(1)], title: '\u0000messages', more: { messages: 'inner' } },
      { messages: [null, 7, 'text', [1, [2]], undefined, () => 1, message(3, { reactions: { '\u{1F44D}': ['bo"b'] } })] },
      { messages: [message(4, { text: { toString: 'x' } }), message(5, { deep })] },
      JSON.parse('{"__proto__":{"messages":1},"messages":[{"__proto__":{"x":1},"id":"m"}],"z":"\u2028"}'),
      { messages: { 0: message(6), length: 1 } },
      { messages: Object.assign([message(7)], { toJSON: () => 'replaced' }) },
      { toJSON: () => ({ replaced: true }), messages: [message(8)] },
      [message(9)],
      // A room whose other members hold the text that stands in for the messages while writing.
      { title: (0, eval)('MESSAGES_PLACEHOLDER'), messages: [message(10)] },
    ];
    for (const room of rooms) assert.equal(wholeText(documentPieces(room)), toCompactJson(room), toCompactJson(room)?.slice(0, 200));
    assert.equal(documentPieces(undefined), null);
  });

  test('rooms made by changes share their messages\' texts and still write exactly their JSON', () => {
    let room = { messages: Array.from({ length: 50 }, (_, n) => message(n)), lastActive: 1 };
    assert.equal(wholeText(documentPieces(room)), JSON.stringify(room));
    const changes = [
      sendMessageOp(message(50), 2), reactionOp('m3', 'n3', '\u{1F44D}', 'ann', true, 3),
      reactionOp('m3', 'n3', '\u{1F44D}', 'ann', false, 4), deleteMessageOp('m10', 'n10'), sendMessageOp(message(51), 5),
    ];
    for (const change of changes) {
      room = applyOps(room, [change]);
      assert.equal(wholeText(documentPieces(room)), JSON.stringify(room));
    }
  });
});

describe('bytes', () => {
  test('hex and base64 carry every byte value there and back', () => {
    const all = Uint8Array.from({ length: 256 }, (_, i) => i);
    assert.deepEqual(hexToBytes(bytesToHex(all)), all);
    assert.deepEqual(base64ToBytes(bytesToBase64(all)), all);
    const large = Uint8Array.from({ length: 100000 }, (_, i) => (i * 7919 + (i >> 8)) & 255);
    assert.deepEqual(base64ToBytes(bytesToBase64(large)), large);
  });

  test('hex that is not hex is refused', () => {
    for (const bad of ['', 'zz', '0x12', null, 12]) assert.throws(() => hexToBytes(bad), /hexToBytes/, String(bad));
  });
});

describe('text changes', () => {
  test('carry a text to the next whatever the two share, in the middle of the compare steps or across them', () => {
    const long = 'a'.repeat(200003);
    const cases = [
      ['', ''], ['', 'abc'], ['abc', ''], ['abc', 'abc'], ['aaa', 'aa'], ['aa', 'aaa'], ['ab', 'ba'],
      [long, `${long}b`], [`b${long}`, long], [long, `${long.slice(0, 65536)}X${long.slice(65537)}`],
      [long, `${long.slice(0, 131071)}\u{1F44D}${long.slice(131071)}`], [`x\u{1F44D}y`, `x\u{1F44E}y`],
    ];
    for (const [before, after] of cases) {
      const change = textDelta(before, after);
      assert.equal(applyTextDelta(before, change), after, JSON.stringify([before.length, after.length]));
      assert.ok(change.middle.length <= Math.max(0, after.length - Math.min(before.length, after.length)) + 2,
        `${change.middle.length} characters sent for ${before.length} -> ${after.length}`);
    }
    // A room's send: only the new message and what follows the list differ.
    const room = { messages: Array.from({ length: 2000 }, (_, n) => ({ id: n, text: `message ${n}` })), lastActive: 1 };
    const sent = { messages: [...room.messages, { id: 2000, text: 'new' }], lastActive: 2 };
    const change = textDelta(JSON.stringify(room), JSON.stringify(sent));
    assert.equal(change.middle, ',{"id":2000,"text":"new"}],"lastActive":2');
  });

  test('of pieced texts carry a room to its next state, looking only between the pieces both share', () => {
    const message = (n, extra = {}) => ({ id: n, nonce: `n${n}`, handle: 'ann', text: `message ${n}`, ...extra });
    const room = { messages: Array.from({ length: 3000 }, (_, n) => message(n)), lastActive: 1 };
    const steps = [
      // name, change, most characters sent
      ['send', sendMessageOp(message(3000), 2), 100],
      ['reaction near the end', reactionOp(2998, 'n2998', '\u{1F44D}', 'bo', true, 3), 300],
      // The changed message and the list's end both differ: all between them goes.
      ['reaction far back', reactionOp(5, 'n5', '\u{1F44D}', 'bo', true, 4), Infinity],
      ['deletion', deleteMessageOp(10, 'n10'), 100],
      ['nothing', sendMessageOp(message(3000), 4), 0],
    ];
    let before = room;
    for (const [name, op, middle] of steps) {
      const after = applyOps(before, [op]);
      const [from, to] = [documentPieces(before), documentPieces(after)];
      const change = piecedTextDelta(from, to);
      assert.equal(applyTextDelta(wholeText(from), change), JSON.stringify(after), name);
      assert.ok(change.middle.length <= middle, `${name}: ${change.middle.length} characters sent`);
      before = after;
    }
    // Texts cut differently, or not at all, still give a change that makes the one from the other.
    const cuts = [
      [['ab', 'c', 'def'], ['abc', 'def']], [['abcdef'], ['ab', 'X', 'def']], [['a', 'b'], []], [[], ['', 'x', '']],
      [['{"m":[', 'x', ',', 'y', ']}'], ['{"m":[', 'x', ',', 'y', ']}']], [['x', ',', 'y'], ['y', ',', 'x']],
    ];
    for (const [a, b] of cuts) {
      const change = piecedTextDelta(piecedText(a), piecedText(b));
      assert.equal(applyTextDelta(a.join(''), change), b.join(''), JSON.stringify([a, b]));
    }
  });

  test('pieced texts are the same when their texts are, however they are cut', () => {
    const cases = [
      [['ab', 'c'], ['a', 'bc'], true], [['abc'], ['abc'], true], [[], [''], true], [['ab', 'c'], ['ab', 'd'], false],
      [['ab'], ['abc'], false], [['a', ',', 'b'], ['a', ',', 'b'], true], [['x', 'ab', 'c'], ['x', 'a', 'bc'], true],
      [['x', 'ab', 'c'], ['x', 'ab', 'd'], false], [['x', 'ab', 'cd'], ['x', 'ac', 'bd'], false],
    ];
    for (const [a, b, same] of cases) assert.equal(samePiecedText(piecedText(a), piecedText(b)), same, JSON.stringify([a, b]));
    // Texts cut alike whose first differing pieces are as long differ without being joined.
    const [a, b] = [piecedText(['{"m":[', 'one', ',', 'two', ']}']), piecedText(['{"m":[', 'one', ',', 'tw0', ']}'])];
    assert.equal(samePiecedText(a, b), false);
    assert.deepEqual([a.whole, b.whole], [null, null]);
  });

  test('a change that does not fit its base is refused', () => {
    for (const change of [null, {}, { keepStart: 2, keepEnd: 2, middle: '' }, { keepStart: -1, keepEnd: 0, middle: '' },
      { keepStart: 0.5, keepEnd: 0, middle: '' }, { keepStart: 0, keepEnd: 0, middle: 7 }]) {
      assert.throws(() => applyTextDelta('abc', change), /does not fit/, JSON.stringify(change));
    }
  });
});

describe('sealed records', () => {
  test('open with their key only, and an envelope is ASCII', async () => {
    const document = { messages: [{ text: 'h\u00e9llo \u{1F600}' }], lastActive: 1 };
    const sealed = await sealDocument(toCompactJson(document), keys.encKey);
    assert.match(sealed, /^\{"timestamp":\d+,"iv":"[0-9a-f]{24}","payload":"[A-Za-z0-9+/=]+"\}$/);
    const fresh = (text) => text + ' ';  // a different text, so that no remembered opening is used
    assert.deepEqual((await openSealedRecord(fresh(sealed), keys.encKey)).document, document);
    await assert.rejects(openSealedRecord(fresh(sealed), otherKeys.encKey));
    const envelope = JSON.parse(sealed);
    const payload = base64ToBytes(envelope.payload);
    payload[0] ^= 1;
    await assert.rejects(openSealedRecord(JSON.stringify({ ...envelope, payload: bytesToBase64(payload) }), keys.encKey));
  });
});

describe('cut and placement', () => {
  test('three fragments join to the record, two of a third rounded up and the rest', () => {
    for (const length of [0, 1, 2, 3, 4, 5, 100, 101, 3001]) {
      const record = 'x'.repeat(length);
      const fragments = cutIntoFragments(record);
      assert.equal(fragments.join(''), record);
      const third = Math.ceil(length / 3);
      assert.deepEqual(fragments.map((f) => f.length),
        [Math.min(third, length), Math.min(third, Math.max(0, length - third)), Math.max(0, length - 2 * third)], `length ${length}`);
    }
  });

  test('any two nodes hold all three fragments', () => {
    const bodies = fragmentBodies(cutIntoFragments('abcdefghi')).map((body) => JSON.parse(body).parts);
    assert.deepEqual(bodies, [
      [{ i: 0, d: 'abc' }, { i: 1, d: 'def' }],
      [{ i: 1, d: 'def' }, { i: 2, d: 'ghi' }],
      [{ i: 2, d: 'ghi' }, { i: 0, d: 'abc' }],
    ]);
    for (const [a, b] of [[0, 1], [1, 2], [0, 2]]) {
      const indices = new Set([...bodies[a], ...bodies[b]].map((part) => part.i));
      assert.deepEqual([...indices].sort(), [0, 1, 2]);
    }
    assert.deepEqual(nodeFragmentsOf('abcdefghi', 2), bodies[2]);
    // Each body is exactly the compact JSON of its parts, whatever the record's text holds.
    for (const text of ['abcdefghi', '{"timestamp":1,"iv":"ab","payload":"a/b+="}', 'q"\\\n\u0001\u00e9\u{1F600}\ud800x', 'ab']) {
      fragmentBodies(cutIntoFragments(text)).forEach((body, n) => {
        assert.equal(body, toCompactJson({ parts: nodeFragmentsOf(text, n) }), `${JSON.stringify(text)} node ${n}`);
      });
    }
  });
});

describe('fragment joins', () => {
  test('a node that missed the last write cannot spoil the read, and the newest record wins', async () => {
    const older = await sealDocument('{"n":1}', keys.encKey);
    await new Promise((resolve) => setTimeout(resolve, 5));
    const newer = await sealDocument('{"n":2}', keys.encKey);
    const [o, n] = [cutIntoFragments(older), cutIntoFragments(newer)];
    // Nodes 1 and 2 hold the newer record; node 3 (fragments 2 and 0) the older one, read last.
    const gathered = [{ i: 0, d: n[0] }, { i: 1, d: n[1] }, { i: 1, d: n[1] }, { i: 2, d: n[2] }, { i: 2, d: o[2] }, { i: 0, d: o[0] }];
    const opened = await openFromCandidates(fragmentCandidates(gathered), keys.encKey);
    assert.deepEqual(opened.document, { n: 2 });
    assert.equal(opened.recordText, newer);
  });

  test('fragments that are not fragments are left out, and a record nobody can open is a decrypt failure', async () => {
    const sealed = cutIntoFragments(await sealDocument('{"n":3}', keys.encKey));
    const hostile = [{ i: 0, d: sealed[0] }, { i: '1', d: 'x' }, { i: 7, d: 'x' }, { i: 1, d: '' }, null, 'x',
      { i: 1, d: sealed[1] }, { i: 2, d: { toString: 'x' } }, { i: 2, d: sealed[2] }];
    const candidates = fragmentCandidates(hostile);
    assert.deepEqual(candidates, [[sealed[0]], [sealed[1]], [sealed[2]]]);
    assert.deepEqual((await openFromCandidates(candidates, keys.encKey)).document, { n: 3 });
    const failed = await openFromCandidates(fragmentCandidates(hostile), otherKeys.encKey);
    assert.equal(page('isDecryptFailure(' + JSON.stringify(failed) + ')'), true);
  });
});
