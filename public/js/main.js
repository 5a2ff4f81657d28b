'use strict';

// Start-up and event wiring

function on(id, type, handler) {
  const element = byId(id);
  if (element) element.addEventListener(type, handler);
}

function onSubmit(id, handler) {
  on(id, 'submit', (event) => {
    event.preventDefault();
    handler();
  });
}

function wireWindowButtons() {
  const appWindow = window.__HOST__.window.getCurrentWindow();
  const ignoreRefusal = (promise) => Promise.resolve(promise).catch(() => {});
  on('minimize-btn', 'click', () => ignoreRefusal(appWindow.minimize()));
  on('maximize-btn', 'click', async () => {
    try {
      if (await appWindow.isMaximized()) await appWindow.unmaximize();
      else await appWindow.maximize();
    } catch {
      // A refused window operation simply has no effect.
    }
  });
  on('close-btn', 'click', () => ignoreRefusal(appWindow.close()));
}

// A close or reload of the page drops the changes that wait to be stored: the user is asked
// first (the browser's or the shell's own question; neither shows the page's text).
function askBeforeLosingChanges(event) {
  if (unstoredChangeCount() === 0) return;
  event.preventDefault();
  event.returnValue = '';
}

function wireEventHandlers() {
  onSubmit('manual-login-form', acceptManualToken);
  onSubmit('unlock-form', () => whileBusy(byId('unlock-btn'), () => unlockHub(byId('master-password').value)));
  onSubmit('create-chat-form', () => whileBusy(byId('confirm-create-btn'), createNewChat));
  onSubmit('join-chat-form', () => whileBusy(byId('confirm-join-btn'), joinExternalChat));
  onSubmit('handle-form', chooseHandle);
  onSubmit('chat-form', sendMessage);

  on('open-create-modal-btn', 'click', () => {
    if (masterKey) openModal('create-modal', 'new-chat-subject');
  });
  on('sidebar-join-btn', 'click', () => {
    if (masterKey) openModal('join-modal', 'join-id-input');
  });
  on('create-modal-cancel-btn', 'click', () => closeModal('create-modal'));
  on('join-modal-cancel-btn', 'click', () => closeModal('join-modal'));
  on('delete-modal-cancel-btn', 'click', () => closeModal('delete-modal'));
  on('confirm-delete-btn', 'click', confirmDeletion);

  on('message-options-modal', 'click', (event) => {
    if (event.target === event.currentTarget) closeModal('message-options-modal');
  });
  for (const button of document.querySelectorAll('.emoji-opt')) {
    button.addEventListener('click', () => toggleReaction(button.getAttribute('data-emoji')));
  }
  on('msg-opt-delete', 'click', askDeleteMessage);
  on('delete-chat-btn', 'click', askDeleteChat);
  on('copy-invite-link', 'click', copyInviteLink);
  on('toggle-notifications-btn', 'click', toggleChatNotifications);
  window.addEventListener('focus', onWindowFocused);
  window.addEventListener('beforeunload', askBeforeLosingChanges);

  on('burger-btn', 'click', (event) => {
    event.stopPropagation();
    toggleChatMenu();
  });
  document.addEventListener('click', (event) => {
    const menu = byId('menu-dropdown');
    const burger = byId('burger-btn');
    if (!menu || !(event.target instanceof Node)) return;
    if (menu.contains(event.target) || (burger && burger.contains(event.target))) return;
    closeChatMenu();
  });
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') onEscape(event);
    else if (event.key === 'Tab') keepFocusInModal(event);
  });
  // Enter sends; Shift+Enter is a line break (and Enter while an input method composes is its own).
  on('message-input', 'keydown', (event) => {
    if (event.key !== 'Enter' || event.shiftKey || event.isComposing) return;
    event.preventDefault();
    byId('chat-form')?.requestSubmit();
  });
  on('message-input', 'input', fitMessageField);
  on('toggle-dark-mode', 'click', () => document.body.classList.toggle('dark-mode'));
  byId('chat-messages-container')?.addEventListener('scroll', onMessagesScrolled, { passive: true });
}

function takeJoinParameter() {
  const join = new URLSearchParams(location.search).get('join');
  const field = byId('join-id-input');
  if (join && field) field.value = join;
}

function takeTokenFromFragment() {
  const fragment = location.hash.startsWith('#') ? location.hash.slice(1) : location.hash;
  if (fragment.includes('token=')) {
    authToken = textAfterMarker(fragment, 'token=');
    history.replaceState(null, '', location.pathname);
    const connection = byId('connection-status');
    if (connection) connection.textContent = 'Connected';
    focusField('master-password');
  } else {
    setShown('unlock-container', false);
    setShown('login-modal', true);
    focusField('manual-token-input');
  }
}

function resetPageState() {
  authToken = null;
  masterKey = null;
  userChatList = [];
  currentChatId = null;
  currentChatKey = null;
  currentSignKey = null;
  chatData = newRoomDocument();
  userHandle = '';
  timerInterval = null;
  pendingActionMsgId = null;
  pendingActionMsgNonce = null;
  activeControllers = [];
  changeListeners = [];
  unreadCounts = new Map();
  shownNotifications = new Map();
  countedMessages = new Map();
  syncStatusText = byId('sync-status')?.textContent ?? null;
  messageView = newMessageView();
  keychainSync = null;
}

// The shell asks before its window closes while changes wait, also when this page is too busy to
// answer the close in time; the page's own question (above) only comes when the page answers.
function tellShellOfUnstoredChanges(waiting) {
  const invoke = window.__HOST__?.core?.invoke;
  if (typeof invoke !== 'function') return;
  // A shell that does not hear it still asks through beforeunload whenever the page answers.
  Promise.resolve(invoke('event|emit', { event: 'unstored-changes', payload: { waiting } })).catch(() => {});
}

/** The lower layers know nothing of the page: they report through these hooks. */
function connectLayersToPage() {
  reportSyncStatus = (text) => setSyncStatus(text);
  onUnstoredChangesTurned = tellShellOfUnstoredChanges;
  reportDerivationFailure = (text) => logToUI(text, true);
  onChangeAnnounced = onChangeOfRecord;
  onStreamStateChange = drawSyncStatus;
}

connectLayersToPage();

document.addEventListener('DOMContentLoaded', () => {
  if (window.__HOST__) {
    document.body.classList.add(navigator.userAgent.includes('Macintosh') ? 'platform-mac' : 'platform-windows');
    wireWindowButtons();
  }
  resetPageState();
  // No keychain write may happen before an unlock has succeeded.
  setKeychainControlsEnabled(false);
  wireEventHandlers();
  console.log('Corvane Desktop Loaded');
  takeJoinParameter();
  takeTokenFromFragment();
});
