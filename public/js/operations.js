'use strict';

// Record changes, kept as operations until stored
//
// A change is never written as the page's copy of a record: it is kept as an operation and
// replayed onto the newest stored record before each write, so that what other members (or this
// user's other windows) wrote meanwhile is kept. Each operation can be replayed any number of
// times with the same result, since a write whose answer was lost may already be stored.
// Operations return a new document and never change the one they are given.

/** A copy of the room with its own messages list, ready to be changed; other members stay as they are. */
function roomForChange(room) {
  const copy = isPlainObject(room) ? { ...room } : newRoomDocument();
  copy.messages = Array.isArray(copy.messages) ? copy.messages.slice() : [];
  return copy;
}

function isDeletedRoom(room) {
  return isPlainObject(room) && room.status === 'DELETED';
}

function laterLastActive(room, at) {
  const current = finiteNumberOr(room.lastActive, 0);
  if (at > current) room.lastActive = at;
}

function isSameMessage(message, id, nonce) {
  return isPlainObject(message) && message.id === id && message.nonce === nonce;
}

/** Adds a message once: a message with the same id and nonce is already there after a replay. */
function sendMessageOp(message, at) {
  return {
    kind: 'send',
    apply(room) {
      if (isDeletedRoom(room)) return room;
      const changed = roomForChange(room);
      if (!changed.messages.some((existing) => isSameMessage(existing, message.id, message.nonce))) {
        changed.messages.push(message);
      }
      laterLastActive(changed, at);
      return changed;
    },
  };
}

/**
 * The user's reaction as they chose it: `present` says whether their handle is to stand under the
 * emoji (the opposite of what they saw when they clicked), so a replay never takes it back again.
 * A message that is gone by then takes no reaction.
 */
function reactionOp(messageId, messageNonce, emoji, handle, present, at) {
  return {
    kind: 'react',
    apply(room) {
      if (isDeletedRoom(room)) return room;
      const changed = roomForChange(room);
      const index = changed.messages.findIndex((m) => isSameMessage(m, messageId, messageNonce));
      if (index === -1) return room;
      const message = { ...changed.messages[index] };
      message.reactions = isPlainObject(message.reactions) ? { ...message.reactions } : {};
      const names = Array.isArray(message.reactions[emoji]) ? message.reactions[emoji].slice() : [];
      const mine = names.indexOf(handle);
      if (present && mine === -1) names.push(handle);
      if (!present && mine !== -1) names.splice(mine, 1);
      message.reactions[emoji] = names;
      changed.messages[index] = message;
      laterLastActive(changed, at);
      return changed;
    },
  };
}

/** Removes that one message (id and nonce); a message already gone stays gone. */
function deleteMessageOp(messageId, messageNonce) {
  return {
    kind: 'delete-message',
    apply(room) {
      if (isDeletedRoom(room)) return room;
      const changed = roomForChange(room);
      changed.messages = changed.messages.filter((m) => !isSameMessage(m, messageId, messageNonce));
      return changed;
    },
  };
}

/** Deleting the chat wins over everything, before or after it. */
function deleteChatOp() {
  return {
    kind: 'delete-chat',
    apply(room) {
      const changed = roomForChange(room);
      changed.messages = [];
      changed.status = 'DELETED';
      return changed;
    },
  };
}

/** The keychain lists each chat id once. */
function addChatEntryOp(entry) {
  return {
    kind: 'add-chat',
    apply(list) {
      const entries = Array.isArray(list) ? list : [];
      if (entries.some((existing) => isPlainObject(existing) && existing.id === entry.id)) return entries;
      return [...entries, entry];
    },
  };
}

function dropChatEntryOp(id) {
  return {
    kind: 'drop-chat',
    apply(list) {
      const entries = Array.isArray(list) ? list : [];
      return entries.filter((existing) => !(isPlainObject(existing) && existing.id === id));
    },
  };
}

/**
 * Turns the desktop notifications of one chat on or off. Off is kept as the member
 * `notifications: false` of the chat's entry, which clients that know nothing of it carry along
 * untouched; on removes the member again. Other members of the entry stay as they are.
 */
function setChatNotificationsOp(id, enabled) {
  return {
    kind: 'chat-notifications',
    apply(list) {
      const entries = Array.isArray(list) ? list : [];
      return entries.map((existing) => {
        if (!isPlainObject(existing) || existing.id !== id) return existing;
        const changed = { ...existing };
        if (enabled) delete changed.notifications;
        else changed.notifications = false;
        return changed;
      });
    },
  };
}

/** Whether a keychain entry lets its chat show desktop notifications (the default). */
function chatNotificationsEnabled(entry) {
  return !(isPlainObject(entry) && entry.notifications === false);
}

function newRoomDocument() {
  return { messages: [], lastActive: Date.now() };
}
