// Record changes as operations: each one can be replayed any number of times onto whatever
// the nodes hold, never changes what it is given, and survives documents that other clients wrote.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPageLayers } from './support/page-layers.mjs';

loadPageLayers({ nodes: ['https://a.invalid', 'https://b.invalid', 'https://c.invalid'], inviteHost: 'a.invalid' });
const {
  sendMessageOp, reactionOp, deleteMessageOp, deleteChatOp, addChatEntryOp, dropChatEntryOp, replaceDocumentOp, applyOps,
  setChatNotificationsOp, chatNotificationsEnabled, toCompactJson,
} = globalThis;

function deepFreeze(value) {
  if (value && typeof value === 'object') {
    Object.freeze(value);
    for (const member of Object.values(value)) deepFreeze(member);
  }
  return value;
}

const message = (id, nonce, text = 'hi') => ({ id, nonce, handle: 'ann', text, timestamp: 1 });
const room = () => deepFreeze({
  messages: [message('m1', 'n1'), { ...message('m2', 'n2'), reactions: { '\u{1F44D}': ['bob'] } }],
  lastActive: 10,
  unknownMember: { kept: true },
});

describe('room operations', () => {
  const cases = [
    ['send', sendMessageOp(message('m3', 'n3'), 20),
      (r) => { assert.equal(r.messages.length, 3); assert.equal(r.lastActive, 20); }],
    ['send with a repeated id but its own nonce', sendMessageOp(message('m1', 'other'), 5),
      (r) => { assert.equal(r.messages.length, 3); assert.equal(r.lastActive, 10); }],
    ['reaction added', reactionOp('m1', 'n1', '\u2764\uFE0F', 'bob', true, 30),
      (r) => assert.deepEqual(r.messages[0].reactions, { '\u2764\uFE0F': ['bob'] })],
    ['reaction taken back', reactionOp('m2', 'n2', '\u{1F44D}', 'bob', false, 30),
      (r) => assert.deepEqual(r.messages[1].reactions, { '\u{1F44D}': [] })],
    ['reaction to a message that is gone', reactionOp('m9', 'n9', '\u{1F44D}', 'bob', true, 30),
      (r) => assert.deepEqual(r, room())],
    ['message deleted, only that nonce', deleteMessageOp('m1', 'n1'),
      (r) => assert.deepEqual(r.messages.map((m) => m.id), ['m2'])],
    ['chat deleted', deleteChatOp(),
      (r) => { assert.equal(r.status, 'DELETED'); assert.deepEqual(r.messages, []); }],
  ];
  for (const [name, op, check] of cases) {
    test(`${name}: replayed twice is replayed once, the input stays as it was, other members are kept`, () => {
      const before = room();
      const once = op.apply(before);
      check(once);
      assert.deepEqual(op.apply(deepFreeze(once)), once);
      assert.deepEqual(before, room());
      assert.deepEqual(once.unknownMember, { kept: true });
    });
  }

  test('a deleted chat stays deleted whatever is replayed after it', () => {
    const deleted = deleteChatOp().apply(room());
    const after = applyOps(deleted, [sendMessageOp(message('m4', 'n4'), 50), reactionOp('m1', 'n1', 'x', 'bob', true, 50),
      deleteMessageOp('m1', 'n1')]);
    assert.deepEqual(after, deleted);
  });

  test('documents written elsewhere in other shapes take changes without throwing', () => {
    for (const stored of [null, undefined, 'text', 7, [], { messages: 'not a list' }, { messages: [null, 'x', { id: { toString: 'x' } }] },
      JSON.parse('{"__proto__":{"messages":[]},"messages":[]}')]) {
      const sent = sendMessageOp(message('m5', 'n5'), 60).apply(stored);
      assert.ok(Array.isArray(sent.messages), JSON.stringify(stored));
      assert.deepEqual(sent.messages.at(-1), message('m5', 'n5'));
      assert.doesNotThrow(() => reactionOp('m5', 'n5', 'x', 'bob', true, 61).apply(sent));
      assert.doesNotThrow(() => deleteMessageOp('m5', 'n5').apply(stored));
    }
  });
});

describe('keychain operations', () => {
  test('each chat id is listed once; a drop takes out that id only; replays change nothing more', () => {
    const entry = (id) => ({ id, name: id, pass: 'p' });
    const list = deepFreeze([entry('a'), 'junk', null]);
    const added = addChatEntryOp(entry('b')).apply(list);
    assert.deepEqual(added.map((e) => e?.id), ['a', undefined, undefined, 'b']);
    assert.deepEqual(addChatEntryOp(entry('b')).apply(added), added);
    assert.deepEqual(addChatEntryOp({ ...entry('a'), name: 'renamed' }).apply(list), list);
    const dropped = dropChatEntryOp('a').apply(added);
    assert.deepEqual(dropped.filter((e) => e && e.id).map((e) => e.id), ['b']);
    assert.deepEqual(dropChatEntryOp('a').apply(dropped), dropped);
    assert.deepEqual(addChatEntryOp(entry('c')).apply({ not: 'a list' }), [entry('c')]);
  });

  test('the notification setting lives in its entry only, as a member older clients carry along', () => {
    const list = deepFreeze([{ id: 'a', name: 'A', savedPass: 'p', laterMember: [1] }, { id: 'b', name: 'B', savedPass: 'q' }, 7]);
    const off = setChatNotificationsOp('a', false).apply(list);
    assert.equal(toCompactJson(off[0]), '{"id":"a","name":"A","savedPass":"p","laterMember":[1],"notifications":false}');
    assert.deepEqual(off.slice(1), list.slice(1));
    assert.deepEqual(setChatNotificationsOp('a', false).apply(deepFreeze(off)), off);
    assert.deepEqual([chatNotificationsEnabled(off[0]), chatNotificationsEnabled(off[1]), chatNotificationsEnabled(null)],
      [false, true, true]);
    const on = setChatNotificationsOp('a', true).apply(off);
    assert.deepEqual(on, list);
    assert.deepEqual(setChatNotificationsOp('gone', false).apply(list), list);
    // Two windows change the keychain at once: each one's change survives the other's replay.
    const otherWindow = addChatEntryOp({ id: 'c', name: 'C', savedPass: 'r' });
    const both = applyOps(otherWindow.apply(list), [setChatNotificationsOp('a', false)]);
    assert.deepEqual([both[0].notifications, both.at(-1).id], [false, 'c']);
    assert.deepEqual(setChatNotificationsOp('a', false).apply('not a list'), []);
  });

  test('a whole-document write replaces whatever was there', () => {
    assert.deepEqual(applyOps(room(), [replaceDocumentOp({ n: 1 }), sendMessageOp(message('m6', 'n6'), 1)]).messages,
      [message('m6', 'n6')]);
  });
});
