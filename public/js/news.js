'use strict';

// News from other members: unread marks, desktop notifications and the spoken announcement
//
// News is every message that a reload brings which this page had not seen, written under
// another display name. It is counted on the chat's sidebar item unless the reader sees it
// (the chat is shown in a focused window), and it raises one desktop notification per chat
// while the window is not focused, unless the chat's notifications are turned off. Besides the
// open chat, the page follows the chats opened before it in this window, as many as the stream
// layer keeps in the background: their keys are known here, and no other chat costs a
// derivation just to be counted.

// A notification shows this many characters of the message text.
const NOTIFICATION_TEXT_CHARS = 100;
const NOTIFICATION_ICON = 'icons/icon-48.png';

// Unseen messages per chat id.
let unreadCounts = new Map();
// The notification on screen per chat id: a newer one replaces it.
let shownNotifications = new Map();
// Per chat followed in the background, the message list its news was last counted against:
// each node announces each change, and overlapping reloads must count a message once.
let countedMessages = new Map();
// The permission is asked for once per page: a user who dismissed the question is not asked at every send.
let notificationPermissionAsked = false;

function messageKey(message) {
  return isReadableMessage(message) ? `${message.id}:${message.nonce}` : null;
}

function messageKeys(messages) {
  const keys = new Set();
  for (const message of messages) {
    const key = messageKey(message);
    if (key) keys.add(key);
  }
  return keys;
}

/**
 * Readable messages of `after` that `before` did not hold and that someone else wrote. A change
 * keeps every message it did not touch, so the lists share their start and end: only what lies
 * between can be new, and the keys of a whole room of thousands are gathered only for a message
 * that is not found in the part of `before` it replaced.
 */
function newMessagesFromOthers(before, after) {
  let start = 0;
  while (start < before.length && start < after.length && before[start] === after[start]) start++;
  let endBefore = before.length;
  let endAfter = after.length;
  while (endBefore > start && endAfter > start && before[endBefore - 1] === after[endAfter - 1]) {
    endBefore--;
    endAfter--;
  }
  const fromOthers = after.slice(start, endAfter)
    .filter((message) => messageKey(message) !== null && message.handle !== userHandle);
  if (fromOthers.length === 0) return fromOthers;
  const replaced = messageKeys(before.slice(start, endBefore));
  const unmatched = fromOthers.filter((message) => !replaced.has(messageKey(message)));
  if (unmatched.length === 0) return unmatched;
  const known = messageKeys(before);
  return unmatched.filter((message) => !known.has(messageKey(message)));
}

function windowFocused() {
  return document.visibilityState === 'visible' && document.hasFocus();
}

/** Whether the reader sees the chat now: it is the open, shown chat in a focused window. */
function chatSeen(chatId) {
  return chatId === currentChatId && isShown('chat-app') && windowFocused();
}

function chatEntryOf(chatId) {
  return userChatList.find((entry) => isPlainObject(entry) && entry.id === chatId) || null;
}

/** Takes what a reload of a chat brought: counts it, notifies, and announces it for the open chat. */
function noteNews(chatId, news) {
  if (news.length === 0) return;
  if (chatId === currentChatId && isShown('chat-app')) announceMessages(news);
  if (chatSeen(chatId)) return;
  unreadCounts.set(chatId, (unreadCounts.get(chatId) || 0) + news.length);
  drawUnreadMark(chatId);
  if (!windowFocused()) notifyOfNews(chatId, news[news.length - 1]);
}

function clearUnread(chatId) {
  if (!unreadCounts.has(chatId)) return;
  unreadCounts.delete(chatId);
  drawUnreadMark(chatId);
}

/** The window came to the front: the open chat's news has been seen. */
function onWindowFocused() {
  if (currentChatId && isShown('chat-app')) clearUnread(currentChatId);
  const open = shownNotifications.get(currentChatId);
  if (open && isShown('chat-app')) {
    open.close();
    shownNotifications.delete(currentChatId);
  }
}

/** Updates the count on the chat's sidebar item in place, so that keyboard focus stays where it is. */
function drawUnreadMark(chatId) {
  for (const item of document.querySelectorAll('#chat-list-container .chat-list-item')) {
    if (item.dataset.chatId === chatId) fillUnreadMark(item, unreadCounts.get(chatId) || 0);
  }
}

function fillUnreadMark(item, count) {
  let mark = item.querySelector('.unread-mark');
  if (count === 0) {
    mark?.remove();
    return;
  }
  if (!mark) {
    mark = newElement('span', 'unread-mark');
    item.appendChild(mark);
  }
  const shown = newElement('span');
  shown.setAttribute('aria-hidden', 'true');
  shown.textContent = count > 99 ? '99+' : String(count);
  const spoken = newElement('span', 'visually-hidden');
  spoken.textContent = `, ${count} unread ${count === 1 ? 'message' : 'messages'}`;
  mark.replaceChildren(shown, spoken);
}

/** The first `limit` characters (code points) of a text. */
function firstCharacters(text, limit) {
  let end = 0;
  let count = 0;
  for (const character of text) {
    if (count === limit) return text.slice(0, end);
    end += character.length;
    count += 1;
  }
  return text;
}

function notificationsAllowed() {
  return typeof Notification === 'function' && Notification.permission === 'granted';
}

/**
 * Asks for the permission to notify, once, when nothing was decided yet. A browser asks the user,
 * so the web client asks on the user's first send, never at load; the desktop shell grants it
 * to its own page without asking.
 */
function askNotificationPermission() {
  if (notificationPermissionAsked || typeof Notification !== 'function' || Notification.permission !== 'default') return;
  notificationPermissionAsked = true;
  try {
    Promise.resolve(Notification.requestPermission()).catch(() => {});
  } catch {
    // An engine without the promise form: the permission stays undecided.
  }
}

function notifyOfNews(chatId, message) {
  const entry = chatEntryOf(chatId);
  if (!entry || !chatNotificationsEnabled(entry) || !notificationsAllowed()) return;
  const title = String(entry.name ?? '');
  // Plain text: a notification body is never markup.
  const body = `${shortHandle(message.handle)}: ${firstCharacters(message.text, NOTIFICATION_TEXT_CHARS)}`;
  shownNotifications.get(chatId)?.close();
  let notification;
  try {
    notification = new Notification(title, { body, tag: `chat:${chatId}`, icon: NOTIFICATION_ICON });
  } catch (error) {
    console.warn('Notification refused', error);
    return;
  }
  shownNotifications.set(chatId, notification);
  notification.onclick = () => {
    notification.close();
    shownNotifications.delete(chatId);
    const current = chatEntryOf(chatId);
    if (current) switchChat(current);
    // The shell raises its window itself; a browser may need asking.
    window.focus();
  };
  notification.onclose = () => {
    if (shownNotifications.get(chatId) === notification) shownNotifications.delete(chatId);
  };
}

/** Tells assistive technology of messages from others in the open chat (a polite live region). */
function announceMessages(news) {
  const announcer = byId('message-announcer');
  if (!announcer) return;
  const last = news[news.length - 1];
  const more = news.length > 1 ? ` (${news.length} new messages)` : '';
  announcer.textContent = `${shortHandle(last.handle)}: ${firstCharacters(last.text, NOTIFICATION_TEXT_CHARS)}${more}`;
}

/**
 * Reads a chat followed in the background again through its sync, and counts what it brought.
 * A chat opened meanwhile is the open chat's business.
 */
async function reloadBackgroundChat(recordId, stillNews = null) {
  const sync = recordSyncs.get(normaliseRecordId(recordId));
  if (!sync || recordId === currentChatId) return;
  if (!countedMessages.has(recordId)) countedMessages.set(recordId, roomMessages(viewOf(sync)));
  await syncRecord(sync, stillNews);
  if (recordId === currentChatId) return;
  const room = viewOf(sync);
  if (isDeletedRoom(room)) return;
  const after = roomMessages(room);
  const news = newMessagesFromOthers(countedMessages.get(recordId) || [], after);
  countedMessages.set(recordId, after);
  noteNews(recordId, news);
}

/**
 * A change stream's news: the open chat reloads and redraws, a background chat is counted. Not
 * when `stillNews` says the page already holds what was announced (see syncRecord).
 */
function onChangeOfRecord(recordId, stillNews = null) {
  if (recordId === currentChatId) return reloadOpenChat(recordId, stillNews);
  return reloadBackgroundChat(recordId, stillNews);
}

/** The chat that is left goes on being heard in the background; the one opened is heard as the open chat. */
function moveChatStreams(leftChatId, openedChatId) {
  if (openedChatId !== null) {
    stopListeningInBackground(openedChatId);
    countedMessages.delete(openedChatId);
  }
  if (leftChatId !== null && leftChatId !== openedChatId && recordSyncs.has(normaliseRecordId(leftChatId))) {
    // What the reader saw of the chat is what its news is counted against.
    countedMessages.set(leftChatId, roomMessages(chatData));
    listenInBackground(leftChatId);
  }
}

// ---- the chat menu's notification setting ----------------------------------------------

function drawNotificationSetting() {
  const item = byId('toggle-notifications-btn');
  if (!item) return;
  const enabled = chatNotificationsEnabled(chatEntryOf(currentChatId));
  item.textContent = enabled ? 'Turn Notifications Off' : 'Turn Notifications On';
  item.setAttribute('aria-pressed', enabled ? 'false' : 'true');
}

async function toggleChatNotifications() {
  const entry = chatEntryOf(currentChatId);
  if (!entry || !keychainSync) return;
  await changeRecord(keychainSync, setChatNotificationsOp(entry.id, !chatNotificationsEnabled(entry)));
  drawNotificationSetting();
}
