'use strict';

// Chat rooms and messages

// Longer messages are refused at sending: every member carries the whole room in every write.
const MESSAGE_SEND_LIMIT = 10000;

let currentChatId = null;
let currentChatKey = null;
let currentSignKey = null;
let chatData = newRoomDocument();
let userHandle = '';
let timerInterval = null;
let pendingActionMsgId = null;
// The nonce of the message whose options bar was opened: ids can repeat, nonces do not.
let pendingActionMsgNonce = null;
// Raised by every opening of a chat; an opening or reload that sees another value has been overtaken.
let chatOpenGeneration = 0;
let deletionInProgress = false;
// The chat whose opening runs (key derivation and read); its sidebar item shows it as busy.
let openingChatId = null;

// A chat's keys, derived once per keychain entry. Going back to a chat then costs no second
// derivation, and what the page remembers of the records it opened or sealed (known by the key
// object itself) still serves: without it, every return to a chat after one's own write read
// the whole record from all three nodes again and decrypted it. Entries go with the keychain
// list they belong to; a derivation that fails is not kept.
const chatKeysByEntry = new WeakMap();

function chatKeysOf(chatConfig) {
  const password = String(chatConfig.savedPass ?? '');
  const id = String(chatConfig.id ?? '');
  const known = chatKeysByEntry.get(chatConfig);
  if (known && known.password === password && known.id === id) return known.keys;
  const keys = deriveKeysArgon2(password, utf8Encode(id));
  chatKeysByEntry.set(chatConfig, { password, id, keys });
  keys.catch(() => {
    if (chatKeysByEntry.get(chatConfig)?.keys === keys) chatKeysByEntry.delete(chatConfig);
  });
  return keys;
}

function isRoomDocument(outcome) {
  return isPlainObject(outcome) && !isEmptyOutcome(outcome) && !isDecryptFailure(outcome);
}

/** The message list of a room document; a document written elsewhere without one has none. */
function roomMessages(room) {
  return isPlainObject(room) && Array.isArray(room.messages) ? room.messages : [];
}

/**
 * Shows a room that the open chat's sync delivered (stored record plus pending changes), unless
 * another chat has been opened since. Only a changed message list is taken and redrawn.
 */
function showRoom(chatId, generation, room) {
  if (generation !== chatOpenGeneration || chatId !== currentChatId || !isPlainObject(room)) return;
  if (room === chatData || sameMessageList(roomMessages(room), roomMessages(chatData))) return;
  const news = newMessagesFromOthers(roomMessages(chatData), roomMessages(room));
  chatData = room;
  renderMessages();
  updateInactivityTimer();
  noteNews(chatId, news);
}

/**
 * Whether two message lists show and act the same: every field this page draws or acts on is
 * equal (id, nonce, handle, text, timestamp, reactions). Field by field rather than through
 * JSON: a room of ten thousand messages is compared on every reload, and a member may have
 * nested a field deeper than an engine's JSON writer goes.
 */
function sameMessageList(a, b) {
  if (a === b) return true;
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) {
    if (a[i] !== b[i] && !sameMessage(a[i], b[i])) return false;
  }
  return true;
}

function sameMessage(a, b) {
  if (!isPlainObject(a) || !isPlainObject(b)) return false;
  return a.id === b.id && a.nonce === b.nonce && a.handle === b.handle && a.text === b.text &&
    a.timestamp === b.timestamp && sameReactions(a.reactions, b.reactions);
}

function sameReactions(a, b) {
  if (a === b) return true;
  if (!isPlainObject(a) || !isPlainObject(b)) return false;
  const keys = Object.keys(a);
  const otherKeys = Object.keys(b);
  if (keys.length !== otherKeys.length) return false;
  return keys.every((key, i) => key === otherKeys[i] && sameNameList(a[key], b[key]));
}

function sameNameList(a, b) {
  if (a === b) return true;
  if (!Array.isArray(a) || !Array.isArray(b) || a.length !== b.length) return false;
  return a.every((name, i) => name === b[i]);
}

/** The sync of the open chat, or null while none is open. */
function openChatSync() {
  return currentChatId && currentChatKey ? recordSyncs.get(normaliseRecordId(currentChatId)) || null : null;
}

function stopTimerLoop() {
  if (timerInterval !== null) clearInterval(timerInterval);
  timerInterval = null;
}

async function switchChat(chatConfig) {
  if (!isPlainObject(chatConfig) || chatConfig.id === currentChatId) return;
  const generation = ++chatOpenGeneration;
  const overtaken = () => generation !== chatOpenGeneration;
  const derive = () => chatKeysOf(chatConfig);
  // In the worker, the derivation runs while the chat left is put away, its nodes are read and the
  // opening chat is painted busy; on the page it would hold that paint back, so there the paint
  // comes first.
  const derivation = argon2WorkerUnusable ? null : derive();
  derivation?.catch(() => {});
  const leftChatId = isShown('chat-app') || isShown('handle-container') ? currentChatId : null;
  stopTimerLoop();
  stopSSEListeners();
  moveChatStreams(leftChatId, chatConfig.id);
  currentChatId = chatConfig.id;
  // Keys of the previous chat must never seal or open this one.
  currentChatKey = null;
  currentSignKey = null;
  openingChatId = chatConfig.id;
  renderSidebar();
  setShown('empty-state', false);
  setShown('handle-container', false);
  setShown('message-options-modal', false);
  closeChatMenu();
  // The view is laid out unseen while the keys are derived and the nodes read (the page's thread
  // is idle then), so that its first paint lays out only the messages drawn.
  prepareMessageView(chatConfig.id);
  setLaidOutUnseen('chat-app');
  try {
    readRecordEarly(chatConfig.id);
    await nextPaint();
    if (overtaken()) return;
    const keys = await (derivation ?? derive());
    if (overtaken()) return;
    currentChatKey = keys.encKey;
    currentSignKey = keys.sigKey;
    const sync = recordSyncFor(chatConfig.id, currentChatKey, newRoomDocument);
    // The read goes through the chat's sync, which also stores changes left from an earlier visit.
    const { outcome } = await syncRecord(sync);
    if (overtaken()) return;
    if (isDecryptFailure(outcome)) {
      alert('Cannot decrypt this chat. Password may be wrong or data corrupted.');
      return;
    }
    if (isRoomDocument(outcome) && outcome.status === 'DELETED') {
      alert('This chat has been deleted.');
      await deleteChatLocally(chatConfig.id);
      return;
    }
    if (isEmptyOutcome(outcome) || isRoomDocument(outcome)) {
      chatData = viewOf(sync);
      sync.onView = (room) => showRoom(chatConfig.id, generation, room);
    } else if (outcome === null || outcome === undefined) {
      alert('Error loading chat.');
      return;
    } else {
      // A record that opens to something other than a room document cannot be shown or extended.
      throw new Error('the chat record is not a room document');
    }
    byId('chat-title-display').textContent = String(chatConfig.name ?? '');
    byId('chat-id-display').textContent = 'ID: ' + String(chatConfig.id);
    drawNotificationSetting();
    const storedHandle = readStoredHandle();
    // The room's text reaches the seal worker before the first change, which then goes as a
    // change of it (see holdTextInSealWorker).
    nextPaint().then(() => keepMessageTextsAhead(roomMessages(chatData), () => !overtaken(),
      () => holdTextInSealWorker(documentPieces(chatData), sync.key)));
    if (storedHandle) {
      userHandle = storedHandle;
      showChatInterface();
    } else {
      byId('handle-input').value = '';
      // The chat's view stays laid out unseen under the question.
      setShown('handle-container', true);
      focusField('handle-input');
    }
  } catch (error) {
    if (overtaken()) return;
    console.error('Error loading chat.', error);
    alert('Error loading chat.');
  } finally {
    if (!overtaken()) {
      // An opening that did not get to show the chat, or to ask for a name, leaves no view of it behind.
      if (!isShown('chat-app') && !isShown('handle-container')) setShown('chat-app', false);
      showOpeningDone();
    }
  }
}

function showOpeningDone() {
  openingChatId = null;
  for (const item of document.querySelectorAll('#chat-list-container .chat-list-item.busy')) setBusy(item, false);
}

function chooseHandle() {
  // Only while this window asks for a name (an opening got to step 12).
  if (!isShown('handle-container')) return;
  userHandle = (byId('handle-input')?.value || '').trim() || 'Guest';
  storeHandle(userHandle);
  showChatInterface();
}

function showChatInterface() {
  setShown('handle-container', false);
  setShown('chat-app', true);
  renderMessages();
  startTimerLoop();
  stopSSEListeners();
  startSSEListeners(currentChatId);
  clearUnread(currentChatId);
  focusField('message-input');
}

async function sendMessage() {
  const input = byId('message-input');
  const text = input.value.trim();
  if (!text) return;
  askNotificationPermission();
  const length = characterCount(text, MESSAGE_SEND_LIMIT + 1);
  if (length > MESSAGE_SEND_LIMIT) {
    // The text stays in the field, to be shortened.
    setSyncStatus(`Message too long: at most ${MESSAGE_SEND_LIMIT} characters can be sent.`, true);
    return;
  }
  const generation = chatOpenGeneration;
  const sync = openChatSync();
  const signKey = currentSignKey;
  if (!sync || !signKey) return;
  const now = Date.now();
  const fields = {
    id: now,
    nonce: crypto.randomUUID(),
    handle: userHandle,
    text,
    timestamp: new Date(now).toISOString(),
    reactions: {},
  };
  const signature = await signMessage(fields, signKey);
  // The user opened another chat while signing: the text stays in the field, unsent.
  if (generation !== chatOpenGeneration) return;
  input.value = '';
  fitMessageField();
  input.focus();
  messageView.toBottom = true;
  return changeRecord(sync, sendMessageOp({ ...fields, signature }, Date.now()));
}

/** The number of characters (code points) in a text, counted up to `stopAt`. */
function characterCount(text, stopAt) {
  let count = 0;
  for (const _ of text) {
    count += 1;
    if (count >= stopAt) break;
  }
  return count;
}

/** The message whose options bar was opened: same id and same nonce. */
function findPendingMessage() {
  return roomMessages(chatData).find((message) => isPlainObject(message) &&
    message.id === pendingActionMsgId && message.nonce === pendingActionMsgNonce);
}

function openMessageOptions(message) {
  pendingActionMsgId = message.id;
  pendingActionMsgNonce = message.nonce;
  const deleteButton = byId('msg-opt-delete');
  if (deleteButton) deleteButton.style.display = message.handle === userHandle ? '' : 'none';
  openModal('message-options-modal');
}

async function toggleReaction(emoji) {
  const message = findPendingMessage();
  const sync = openChatSync();
  if (!message || !sync) return;
  const names = isPlainObject(message.reactions) && Array.isArray(message.reactions[emoji]) ? message.reactions[emoji] : [];
  const present = !names.includes(userHandle);
  closeModal('message-options-modal');
  await changeRecord(sync, reactionOp(message.id, message.nonce, emoji, userHandle, present, Date.now()));
}

function askDeleteMessage() {
  setShown('message-options-modal', false);
  byId('modal-title').textContent = 'Delete Message?';
  byId('modal-text').textContent = 'Cannot be undone.';
  openModal('delete-modal', 'delete-modal-cancel-btn');
}

function askDeleteChat() {
  byId('modal-title').textContent = 'Delete Entire Chat?';
  byId('modal-text').textContent = 'This permanently removes it for EVERYONE.';
  openModal('delete-modal', 'delete-modal-cancel-btn');
}

async function confirmDeletion() {
  if (deletionInProgress) return;
  const chatId = currentChatId;
  const sync = openChatSync();
  if (!sync) {
    setShown('delete-modal', false);
    return;
  }
  deletionInProgress = true;
  try {
    if ((byId('modal-title').textContent || '').includes('Message')) {
      const message = findPendingMessage();
      if (message) await changeRecord(sync, deleteMessageOp(message.id, message.nonce));
      closeModal('delete-modal');
    } else {
      const { stored } = await changeRecord(sync, deleteChatOp());
      setShown('delete-modal', false);
      // Until the nodes hold the deletion the chat stays listed; the deletion stays pending.
      if (stored) await deleteChatLocally(chatId);
    }
  } finally {
    deletionInProgress = false;
  }
}

async function copyInviteLink() {
  if (!currentChatId) return;
  const item = byId('copy-invite-link');
  const link = `https://${INVITE_HOST}/app?join=${currentChatId}`;
  try {
    await navigator.clipboard.writeText(link);
  } catch {
    return;
  }
  item.textContent = '✓ Copied';
  setTimeout(() => { item.textContent = 'Copy Invite Link'; }, COPIED_LABEL_MS);
}

function updateInactivityTimer() {
  const timer = byId('expiry-timer');
  if (!timer) return;
  const messages = roomMessages(chatData);
  let reference = isPlainObject(chatData) ? finiteNumberOr(chatData.lastActive, 0) : 0;
  if (!reference && messages.length > 0) {
    const last = messages[messages.length - 1];
    reference = (isPlainObject(last) && typeof last.timestamp === 'string' && Date.parse(last.timestamp)) || 0;
  }
  const now = Date.now();
  if (!reference) reference = now;
  const left = INACTIVITY_LIMIT_MS - (now - reference);
  if (left <= 0) {
    timer.textContent = 'EXPIRED';
    timer.className = 'expiry-timer critical';
    return;
  }
  const minutes = Math.floor(left / 60000);
  const seconds = Math.floor((left % 60000) / 1000);
  timer.textContent = String(minutes).padStart(2, '0') + ':' + String(seconds).padStart(2, '0');
  timer.classList.remove('critical');
  if (minutes < 5) timer.classList.add('critical');
}

function startTimerLoop() {
  stopTimerLoop();
  timerInterval = setInterval(updateInactivityTimer, 1000);
  updateInactivityTimer();
}

/**
 * Reads the open chat again through its sync, which also stores any change still pending. What
 * the read brings is shown only while the chat it read is still the open one (see showRoom).
 */
async function reloadOpenChat(recordId = currentChatId, stillNews = null) {
  if (!currentChatId || !currentChatKey || recordId !== currentChatId) return;
  const sync = recordSyncs.get(normaliseRecordId(currentChatId));
  if (sync) await syncRecord(sync, stillNews);
}
