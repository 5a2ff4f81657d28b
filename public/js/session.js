'use strict';

// Session start: token, unlock, keychain

let masterKey = null;
let userChatList = [];
// The sync of the keychain, from the unlock on.
let keychainSync = null;

function setKeychainControlsEnabled(enabled) {
  const createButton = byId('open-create-modal-btn');
  if (createButton) {
    createButton.disabled = !enabled;
    createButton.title = enabled ? CREATE_TOOLTIP : LOCKED_CREATE_TOOLTIP;
  }
  const joinButton = byId('sidebar-join-btn');
  if (joinButton) {
    joinButton.disabled = !enabled;
    if (enabled) joinButton.removeAttribute('title');
    else joinButton.title = LOCKED_JOIN_TOOLTIP;
  }
}

function acceptManualToken() {
  const typed = (byId('manual-token-input')?.value || '').trim();
  const candidate = typed.includes('token=') ? textAfterMarker(typed, 'token=') : typed;
  if (candidate.length <= 20) return;
  authToken = candidate;
  setShown('login-modal', false);
  setShown('unlock-container', true);
  focusField('master-password');
  const connection = byId('connection-status');
  if (connection) connection.textContent = 'Connected';
}

async function unlockHub(password) {
  logToUI('Decrypting...');
  await nextPaint();
  try {
    const { encKey } = await deriveKeysArgon2(password, MASTER_SALT);
    const outcome = await loadFromNodes(KEYCHAIN_RECORD_ID, encKey);
    // An unlock that finished first already holds the list; an older read must not replace it.
    if (masterKey) return;
    if (isDecryptFailure(outcome)) {
      logToUI('Incorrect Password.', true);
      return;
    }
    if (outcome === null || outcome === undefined) {
      logToUI('Unlock failed. Check connection.', true);
      return;
    }
    userChatList = Array.isArray(outcome) ? outcome : [];
    masterKey = encKey;
    keychainSync = recordSyncFor(KEYCHAIN_RECORD_ID, encKey, () => []);
    keychainSync.stored = userChatList;
    keychainSync.onView = showKeychain;
    setShown('unlock-container', false);
    setShown('empty-state', true);
    setKeychainControlsEnabled(true);
    renderSidebar();
    // The keyboard goes on from the list: its first chat, or the button that makes one.
    (byId('chat-list-container')?.querySelector('.chat-list-item') || byId('open-create-modal-btn'))?.focus();
    // The desktop shell grants notifications to its own page without asking the user.
    if (window.__HOST__) askNotificationPermission();
    const joinId = byId('join-id-input');
    if (joinId && joinId.value) openModal('join-modal', 'join-id-input');
  } catch (error) {
    console.error('Unlock failed', error);
    logToUI('Unlock failed. Check connection.', true);
  }
}

function renderSidebar() {
  const container = byId('chat-list-container');
  if (!container) return;
  container.replaceChildren();
  for (const entry of userChatList) {
    if (!isPlainObject(entry)) continue;
    const id = String(entry.id ?? '');
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'chat-list-item';
    button.dataset.chatId = id;
    if (entry.id === currentChatId) button.classList.add('active');
    if (entry.id === openingChatId) setBusy(button, true);
    button.innerHTML = `<div><h3>${escapeHtml(String(entry.name ?? ''))}</h3>` +
      `<small>ID: ${escapeHtml(id.substring(0, 8))}...</small></div>`;
    fillUnreadMark(button, unreadCounts.get(entry.id) || 0);
    button.addEventListener('click', () => switchChat(entry));
    container.appendChild(button);
  }
}

/** Takes the keychain as stored plus this page's pending changes; another window's chats appear too. */
function showKeychain(list) {
  const entries = Array.isArray(list) ? list : [];
  if (toCompactJson(entries) === toCompactJson(userChatList)) return;
  userChatList = entries;
  renderSidebar();
  drawNotificationSetting();
}

async function createNewChat() {
  if (!masterKey) return;
  const subjectField = byId('new-chat-subject');
  const passwordField = byId('new-chat-password');
  const name = subjectField.value;
  const savedPass = passwordField.value;
  if (!name || !savedPass) return;
  const entry = { id: crypto.randomUUID(), name, savedPass };
  await changeRecord(keychainSync, addChatEntryOp(entry));
  setShown('create-modal', false);
  subjectField.value = '';
  passwordField.value = '';
  renderSidebar();
  switchChat(entry);
}

async function joinExternalChat() {
  if (!masterKey) return;
  const idField = byId('join-id-input');
  const passwordField = byId('join-pass-input');
  const idText = idField.value.trim();
  const savedPass = passwordField.value;
  if (!idText || !savedPass) return;
  const id = idText.includes('join=') ? textAfterMarker(idText, 'join=') : idText;
  if (userChatList.some((entry) => isPlainObject(entry) && entry.id === id)) {
    alert('You already have this chat.');
  } else {
    const entry = { id, name: 'Joined Channel', savedPass };
    await changeRecord(keychainSync, addChatEntryOp(entry));
    renderSidebar();
    switchChat(entry);
  }
  setShown('join-modal', false);
  idField.value = '';
  passwordField.value = '';
}

/**
 * Drops the chat from the keychain and restarts the page. Should the keychain write fail, the
 * user is asked before the restart, as for any change not stored yet; one who restarts anyway
 * finds the entry back at the next unlock, and opening the deleted chat drops it again.
 */
async function deleteChatLocally(id) {
  if (keychainSync) await changeRecord(keychainSync, dropChatEntryOp(id));
  location.reload();
}

function readStoredHandle() {
  try {
    return sessionStorage.getItem(HANDLE_STORAGE_KEY) || '';
  } catch {
    return '';
  }
}

function storeHandle(handle) {
  try {
    sessionStorage.setItem(HANDLE_STORAGE_KEY, handle);
  } catch {
    // Storage refused: the name holds for this page only.
  }
}

/** The text after the first `marker`, up to a further `marker` if one follows. */
function textAfterMarker(text, marker) {
  return text.split(marker)[1];
}
