'use strict';

// Views: the chat status line, small page helpers, and the drawn messages

// What one bubble draws of a message at first, and how much more each "Show more" adds: layout
// of a long text costs the window its responsiveness, and nobody reads that much at once.
const MESSAGE_DRAWN_CHARS = 4000;
const MESSAGE_MORE_CHARS = 20000;
// A display name is drawn up to this many characters.
const HANDLE_DRAWN_CHARS = 100;
// A chat draws its last messages at first, and earlier ones in pages as the reader scrolls up
// to within a margin of the top. Of the first part, the newest (what a window shows) are drawn
// before the chat's first paint and the rest in slices after it, one per paint: drawing all at
// once cost an opening about as much as decrypting the room. Until the first part is whole, the
// slices stand for the pages that the margin would ask for.
// A view laid out ahead of its messages (see prepareMessageView) draws before its first paint as
// many as it has room for at the height of a one-line message, and a few more; any other, 20.
const MESSAGES_DRAWN_AT_FIRST = 200;
const MESSAGES_DRAWN_BEFORE_FIRST_PAINT = 20;
const MESSAGES_DRAWN_BEYOND_VIEW = 2;
const FIRST_PART_SLICE = 50;
const EARLIER_MESSAGES_PAGE = 200;
const EARLIER_MESSAGES_MARGIN_PX = 600;
// A view that is this close to its bottom follows new messages down.
const STICK_TO_BOTTOM_PX = 40;
const UNREADABLE_MESSAGE_TEXT = 'Unreadable message';
const SHOW_MORE_TEXT = 'Show more';
const REACTION_EMOJI = ['\u{1F44D}', '\u2764\uFE0F', '\u{1F602}', '\u{1F62E}', '\u{1F622}'];
// Bidirectional formatting characters: embeddings, overrides, isolates and the three marks.
const BIDI_CONTROLS = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/g;
const TIME_FORMAT = new Intl.DateTimeFormat([], { hour: '2-digit', minute: '2-digit' });
const LOCKED_CREATE_TOOLTIP = 'Unlock the hub first: chats are saved in your keychain';
const LOCKED_JOIN_TOOLTIP = 'Unlock the hub first: joined chats are saved in your keychain';
const CREATE_TOOLTIP = 'New Rizivi Chat';
const COPIED_LABEL_MS = 1500;

// The last text the chat status line was given; "Reconnecting..." stands in for it at times.
let syncStatusText = null;
// The bubbles drawn for the open chat (see Drawing the messages).
let messageView = newMessageView();

function logToUI(msg, isError = false) {
  const unlockMessage = document.getElementById('unlock-message');
  if (unlockMessage) {
    unlockMessage.textContent = msg;
    unlockMessage.style.color = isError ? 'var(--danger-color)' : 'var(--secondary-color)';
  }
  setSyncStatus(msg, isError);
  if (isError) console.error('UI:', msg);
  else console.info('UI:', msg);
}

function escapeHtml(text) {
  if (text === undefined || text === null || text === '') return text;
  return String(text)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#039;');
}

function byId(id) {
  return document.getElementById(id);
}

function setSyncStatus(text, isError = false) {
  syncStatusText = text;
  const line = byId('sync-status');
  if (line) line.style.color = isError ? 'var(--danger-color)' : '';
  drawSyncStatus();
}

/**
 * The chat status line shows the last status it was given, except that "Reconnecting..." stands
 * in for it while every change stream is down. A change that is being stored or could not be
 * stored is the more urgent news ("Saving...", "Save Failed"), so it is never hidden.
 */
function drawSyncStatus() {
  const line = byId('sync-status');
  if (!line) return;
  const saveNews = syncStatusText === 'Saving...' || syncStatusText === 'Save Failed';
  const text = !saveNews && changeStreamsDown() ? RECONNECTING_TEXT : syncStatusText;
  if (text !== null && line.textContent !== text) line.textContent = text;
}

function setShown(id, shown) {
  const element = byId(id);
  if (!element) return;
  element.style.display = shown ? 'flex' : 'none';
  element.style.visibility = '';
}

/** True when the element is shown (not merely laid out unseen: see setLaidOutUnseen). */
function isShown(id) {
  const element = byId(id);
  return Boolean(element) && element.style.display === 'flex' && element.style.visibility !== 'hidden';
}

/**
 * Lays an element out without showing it: it takes its place and size, paints nothing and takes
 * neither input nor focus, and counts as not shown. Showing it later (setShown) lays out only
 * what changed in it meanwhile.
 */
function setLaidOutUnseen(id) {
  const element = byId(id);
  if (!element) return;
  element.style.display = 'flex';
  element.style.visibility = 'hidden';
}

function focusField(id) {
  const field = byId(id);
  if (field) field.focus();
}

// Modals and menus that Escape closes, topmost first.
const DISMISSIBLE_MODALS = ['delete-modal', 'message-options-modal', 'create-modal', 'join-modal'];
const FOCUSABLE = 'button, input, textarea, select, a[href], [tabindex]:not([tabindex="-1"])';
// The field grows with its text up to this height, then scrolls.
const MESSAGE_FIELD_MAX_PX = 160;

// Where the keyboard focus was when the open modal was opened; it goes back there on closing.
let modalReturnFocus = null;

function focusableIn(container) {
  return [...container.querySelectorAll(FOCUSABLE)].filter((element) =>
    !element.disabled && element.getClientRects().length > 0 && getComputedStyle(element).visibility !== 'hidden');
}

/** Shows a modal and moves the focus into it: to the given field, else its first control. */
function openModal(id, firstFieldId) {
  const active = document.activeElement;
  // Going from one modal to the next (options bar to confirmation) keeps the first place.
  if (!DISMISSIBLE_MODALS.some((modal) => byId(modal)?.contains(active))) {
    modalReturnFocus = active instanceof HTMLElement && active !== document.body ? active : null;
  }
  setShown(id, true);
  if (firstFieldId) focusField(firstFieldId);
  else focusableIn(byId(id))[0]?.focus();
}

/** Hides a modal and gives the focus back to where it was, or to the message field. */
function closeModal(id) {
  const modal = byId(id);
  const hadFocus = modal && modal.contains(document.activeElement);
  setShown(id, false);
  if (!hadFocus || DISMISSIBLE_MODALS.some(isShown)) return;
  restoreFocus();
}

function restoreFocus() {
  const target = modalReturnFocus;
  modalReturnFocus = null;
  if (target && target.isConnected && target.getClientRects().length > 0) target.focus();
  else if (isShown('chat-app')) focusField('message-input');
}

/** Keeps Tab inside the open modal, wrapping at its ends. */
function keepFocusInModal(event) {
  const open = DISMISSIBLE_MODALS.find(isShown) || (isShown('login-modal') ? 'login-modal' : null);
  if (!open) return;
  const controls = focusableIn(byId(open));
  if (controls.length === 0) return;
  const first = controls[0];
  const last = controls[controls.length - 1];
  const inside = byId(open).contains(document.activeElement);
  if (!inside || (event.shiftKey && document.activeElement === first)) {
    event.preventDefault();
    (event.shiftKey ? last : first).focus();
  } else if (!event.shiftKey && document.activeElement === last) {
    event.preventDefault();
    first.focus();
  }
}

function chatMenuOpen() {
  return Boolean(byId('menu-dropdown')?.classList.contains('show'));
}

function setChatMenuOpen(open) {
  byId('menu-dropdown')?.classList.toggle('show', open);
  byId('burger-btn')?.setAttribute('aria-expanded', open ? 'true' : 'false');
}

/** Closes the chat menu; with `returnFocus`, the focus goes back to its button. True when it was open. */
function closeChatMenu(returnFocus = false) {
  if (!chatMenuOpen()) return false;
  const hadFocus = byId('menu-dropdown').contains(document.activeElement);
  setChatMenuOpen(false);
  if (returnFocus || hadFocus) byId('burger-btn')?.focus();
  return true;
}

function toggleChatMenu() {
  const open = !chatMenuOpen();
  setChatMenuOpen(open);
  if (open) focusableIn(byId('menu-dropdown'))[0]?.focus();
}

/** Escape closes the topmost modal, else the chat menu (a modal can stand over the open menu). */
function onEscape(event) {
  const open = DISMISSIBLE_MODALS.find(isShown);
  if (open) {
    event.preventDefault();
    closeModal(open);
  } else if (closeChatMenu(true)) {
    event.preventDefault();
  }
}

function fitMessageField() {
  const field = byId('message-input');
  if (!field) return;
  field.style.height = 'auto';
  field.style.height = Math.min(field.scrollHeight + 2, MESSAGE_FIELD_MAX_PX) + 'px';
}

/**
 * Shows `control` as busy (a spinner, aria-busy) while `work` runs, painted before the work
 * starts. The control stays usable: the steps it starts guard against running twice.
 */
async function whileBusy(control, work) {
  if (!control) return work();
  setBusy(control, true);
  try {
    await nextPaint();
    return await work();
  } finally {
    setBusy(control, false);
  }
}

function setBusy(control, busy) {
  control.classList.toggle('busy', busy);
  if (busy) control.setAttribute('aria-busy', 'true');
  else control.removeAttribute('aria-busy');
}

/** Lets the browser paint what was just set before the page blocks on a derivation. */
function nextPaint() {
  return new Promise((resolve) => {
    let settled = false;
    const finish = () => {
      if (!settled) {
        settled = true;
        resolve();
      }
    };
    requestAnimationFrame(() => setTimeout(finish, 0));
    // A hidden window gets no animation frames; don't wait for one forever.
    setTimeout(finish, 100);
  });
}

// ---------------------------------------------------------------------------
// Drawing the messages
//
// Every field of a stored message is untrusted: other members write them. A message is drawn
// from its fields only when the ones the page shows and acts on have the types this page
// writes; any other entry is drawn as a placeholder, and never stops the drawing of the rest.
// Bubbles are kept per message (id and nonce): a redraw adds, updates and removes only what
// changed. A chat draws its last messages first, and earlier ones as the reader scrolls up.

const WEB_ADDRESS = /https?:\/\/\S+/g;
const WEB_ADDRESS_START = /https?:\/\//;

function newMessageView(chatId = null, wrapper = null) {
  return {
    chatId,
    wrapper,
    bubbles: new Map(),   // message key -> drawn bubble
    firstKey: null,       // the key of the earliest drawn message
    drawnCount: 0,
    listLength: 0,        // the length of the list last drawn from
    undrawn: 0,           // earlier messages not drawn yet
    toBottom: true,       // the next redraw scrolls to the newest message
    firstPartPending: false, // the rest of the first part is still being drawn in slices
    drawnBeforeFirstPaint: MESSAGES_DRAWN_BEFORE_FIRST_PAINT,
    sample: null,         // a one-line bubble that measures the laid-out view (see prepareMessageView)
  };
}

/** An empty message view of the chat in the wrapper: the last view's bubbles and sample go. */
function freshMessageView(chatId, wrapper) {
  if (messageView.sample) messageView.sample.remove();
  wrapper.replaceChildren();
  return newMessageView(chatId, wrapper);
}

/**
 * Readies the message view of the chat that is opening, before its messages are read: the last
 * chat's bubbles go, and a one-line sample bubble goes in beside the message list, never in it.
 * Laid out with the view while the keys are derived and the nodes read, it tells the first
 * drawing how many bubbles the view has room for (see measureWithSample).
 */
function prepareMessageView(chatId) {
  const wrapper = byId('messages-wrapper');
  if (!wrapper) return;
  messageView = freshMessageView(chatId, wrapper);
  const sample = createBubble();
  fillBubble(sample, messageDrawing({ id: 0, nonce: '', handle: 'x', text: 'x', timestamp: new Date(0).toISOString() }));
  sample.element.removeAttribute('tabindex');
  sample.element.setAttribute('aria-hidden', 'true');
  wrapper.after(sample.element);
  messageView.sample = sample.element;
}

/**
 * Takes the sample bubble out of a prepared view, and from its height and the view's how many
 * bubbles fill the view. A view not laid out (hidden) measures nothing and keeps the default.
 */
function measureWithSample(view, scroller) {
  const sample = view.sample;
  if (!sample) return;
  view.sample = null;
  const height = sample.offsetHeight + (parseFloat(getComputedStyle(sample).marginBottom) || 0);
  const room = scroller ? scroller.clientHeight : 0;
  sample.remove();
  if (height > 0 && room > 0) {
    view.drawnBeforeFirstPaint = Math.min(MESSAGES_DRAWN_AT_FIRST, Math.ceil(room / height) + MESSAGES_DRAWN_BEYOND_VIEW);
  }
}

/** True when the fields that the page shows and acts on have the types it writes. */
function isReadableMessage(message) {
  return isPlainObject(message) && typeof message.id === 'number' && Number.isFinite(message.id) &&
    typeof message.nonce === 'string' && typeof message.handle === 'string' && typeof message.text === 'string';
}

/** A key per message that stays with it while the list changes around it. */
function messageKeyOf(message, index) {
  return isReadableMessage(message) ? `m${message.id}:${message.nonce}` : `u${index}`;
}

/** What a bubble shows of a message: plain values only, compared to decide on a redraw. */
function messageDrawing(message) {
  const handle = isPlainObject(message) && typeof message.handle === 'string' ? message.handle : '';
  const readable = isReadableMessage(message);
  return {
    readable,
    own: handle !== '' && handle === userHandle,
    handle,
    text: readable ? message.text : '',
    timestamp: readable && typeof message.timestamp === 'string' ? message.timestamp : '',
    pills: readable ? reactionPills(message.reactions) : [],
  };
}

function sameDrawing(a, b) {
  return a.readable === b.readable && a.own === b.own && a.handle === b.handle && a.text === b.text &&
    a.timestamp === b.timestamp && a.pills.join('\n') === b.pills.join('\n');
}

/** "emoji count" for each of the five emoji with names under it, in the order of the map's keys. */
function reactionPills(reactions) {
  if (!isPlainObject(reactions)) return [];
  const pills = [];
  for (const emoji of Object.keys(reactions)) {
    if (!REACTION_EMOJI.includes(emoji) || !Array.isArray(reactions[emoji])) continue;
    const count = reactions[emoji].filter((name) => typeof name === 'string').length;
    if (count > 0) pills.push(`${emoji} ${count}`);
  }
  return pills;
}

/** Where to cut a text to at most `limit` UTF-16 units, never between the halves of a surrogate pair. */
function cutPoint(text, limit) {
  if (text.length <= limit) return text.length;
  const code = text.charCodeAt(limit - 1);
  return code >= 0xd800 && code <= 0xdbff ? limit - 1 : limit;
}

/**
 * The text a reader is shown of a web address: bidirectional formatting characters, which would
 * reorder what follows them, appear as the percent-escapes they become in the address itself.
 */
function visibleAddress(address) {
  return address.replace(BIDI_CONTROLS, (control) => encodeURIComponent(control));
}

function linkMarkup(address) {
  return `<a href="${escapeHtml(address)}" target="_blank" rel="noopener noreferrer" dir="auto">` +
    `${escapeHtml(visibleAddress(address))}</a>`;
}

/**
 * Markup for the first `end` UTF-16 units of a message text: escaped, each web address (from
 * http:// or https:// up to the next white space) a link. An address that the cut splits is
 * not a link yet: its shown text would not be its address.
 */
function formatMessagePart(text, end) {
  const shown = end < text.length ? text.slice(0, end) : text;
  const continues = end < text.length && /\S/.test(text[end]);
  let markup = '';
  let last = 0;
  for (const match of shown.matchAll(WEB_ADDRESS)) {
    const address = match[0];
    const after = match.index + address.length;
    markup += escapeHtml(shown.slice(last, match.index)) || '';
    markup += continues && after === shown.length ? escapeHtml(address) : linkMarkup(address);
    last = after;
  }
  return markup + (escapeHtml(shown.slice(last)) || '');
}

/** The markup for a message text: escaped, with every web address a link. */
function formatMessageText(text) {
  const value = typeof text === 'string' ? text : '';
  return formatMessagePart(value, value.length);
}

function formatMessageTime(timestamp) {
  if (typeof timestamp !== 'string') return '';
  const date = new Date(timestamp);
  if (Number.isNaN(date.getTime())) return '';
  return TIME_FORMAT.format(date);
}

function shortHandle(handle) {
  const end = cutPoint(handle, HANDLE_DRAWN_CHARS);
  return end < handle.length ? handle.slice(0, end) + '\u2026' : handle;
}

function newElement(tag, className) {
  const element = document.createElement(tag);
  if (className) element.className = className;
  return element;
}

function buildReactionContainer(pills) {
  if (pills.length === 0) return null;
  const container = newElement('div', 'reaction-container');
  for (const text of pills) {
    const pill = newElement('span', 'reaction-pill');
    pill.textContent = text;
    container.appendChild(pill);
  }
  return container;
}

/** A bubble that its message can be swapped into; a click opens the options of the message it holds now. */
function createBubble() {
  const drawn = { element: newElement('div'), drawing: null, message: null, shownChars: MESSAGE_DRAWN_CHARS,
    body: null, more: null };
  drawn.element.addEventListener('keydown', (event) => {
    // Enter or Space on the bubble itself (not on a link or button in it) opens its options.
    if (event.target !== drawn.element || (event.key !== 'Enter' && event.key !== ' ')) return;
    if (!drawn.drawing.readable) return;
    event.preventDefault();
    openMessageOptions(drawn.message);
  });
  drawn.element.addEventListener('click', (event) => {
    if (event.target instanceof Element && event.target.closest('.show-more')) {
      showMoreOf(drawn);
      return;
    }
    if (!drawn.drawing.readable) return;
    if (event.target instanceof Element && event.target.closest('a')) return;
    // Text selected by dragging across the bubble is for copying: no options bar over it.
    const selection = window.getSelection();
    if (selection && !selection.isCollapsed && drawn.element.contains(selection.anchorNode)) return;
    openMessageOptions(drawn.message);
  });
  return drawn;
}

function fillBubble(drawn, drawing) {
  if (!drawn.drawing || drawn.drawing.text !== drawing.text) drawn.shownChars = MESSAGE_DRAWN_CHARS;
  drawn.drawing = drawing;
  drawn.element.className = `message-bubble ${drawing.own ? 'sent' : 'received'}${drawing.readable ? '' : ' unreadable'}`;
  // A readable message takes the keyboard focus: Enter opens its options.
  if (drawing.readable) drawn.element.tabIndex = 0;
  else drawn.element.removeAttribute('tabindex');
  const meta = newElement('div', 'message-meta');
  meta.dir = 'auto';
  meta.textContent = shortHandle(drawing.handle);
  drawn.body = newElement('div', 'message-text');
  drawn.body.dir = 'auto';
  drawn.more = null;
  const time = newElement('div', 'message-time');
  time.textContent = formatMessageTime(drawing.timestamp);
  drawn.element.replaceChildren(meta, drawn.body, time);
  const reactions = buildReactionContainer(drawing.pills);
  if (reactions) drawn.element.appendChild(reactions);
  drawMessageText(drawn);
}

// A text whose white space is to be kept as written (line breaks typed with Shift+Enter, tabs,
// runs of spaces, spaces at either end) is drawn with its white space kept. In any other text
// keeping it changes nothing on screen, and WebKit took about twice as long to lay out bubbles
// whose white space was kept (48 against 28 ms for 200 of them).
const SPACING_TO_KEEP = /[\t\n\r\f]| {2}|^ | $/;

/** Fills the text line with as much of the text as is to be shown, and offers the rest. */
function drawMessageText(drawn) {
  const { text, readable } = drawn.drawing;
  if (!readable) {
    drawn.body.textContent = UNREADABLE_MESSAGE_TEXT;
    return;
  }
  const end = cutPoint(text, drawn.shownChars);
  const shown = end < text.length ? text.slice(0, end) : text;
  // Most messages hold no address and need no markup.
  if (WEB_ADDRESS_START.test(shown)) drawn.body.innerHTML = formatMessagePart(text, end);
  else drawn.body.textContent = shown;
  drawn.body.classList.toggle('keeps-spaces', SPACING_TO_KEEP.test(shown));
  if (end < text.length && !drawn.more) {
    drawn.more = newElement('button', 'show-more');
    drawn.more.type = 'button';
    drawn.more.textContent = SHOW_MORE_TEXT;
    drawn.body.after(drawn.more);
  } else if (end >= text.length && drawn.more) {
    drawn.more.remove();
    drawn.more = null;
  }
}

function showMoreOf(drawn) {
  drawn.shownChars += MESSAGE_MORE_CHARS;
  drawMessageText(drawn);
}

/**
 * The entries to draw, oldest first: the drawn stretch of the list again (from the earliest
 * drawn message on, so that what the reader has scrolled to stays), with what was added after
 * it; at first the last `view.drawnBeforeFirstPaint`. Only this stretch is looked at.
 */
function messagesToDraw(view, messages) {
  // Messages added since the last drawing widen the stretch; a first drawing has none.
  const appended = view.firstKey === null ? 0 : Math.max(0, messages.length - view.listLength);
  const limit = Math.max(view.drawnBeforeFirstPaint, view.drawnCount + appended);
  const occurrences = new Map();
  const entries = [];
  for (let i = messages.length - 1; i >= 0 && entries.length < limit; i--) {
    // Two entries with one id and nonce (only a hostile writer makes them) still get a bubble each.
    const base = messageKeyOf(messages[i], i);
    const seen = occurrences.get(base) || 0;
    occurrences.set(base, seen + 1);
    const key = seen === 0 ? base : `${base}#${seen}`;
    entries.push({ key, message: messages[i] });
    if (key === view.firstKey) break;
  }
  entries.reverse();
  view.listLength = messages.length;
  view.drawnCount = entries.length;
  view.firstKey = entries.length > 0 ? entries[0].key : null;
  view.undrawn = messages.length - entries.length;
  return entries;
}

/** Brings the wrapper's bubbles in line with the entries: removes, updates, adds and moves only what differs. */
function drawEntries(wrapper, view, entries) {
  const wanted = new Set(entries.map((entry) => entry.key));
  for (const [key, drawn] of view.bubbles) {
    if (wanted.has(key)) continue;
    drawn.element.remove();
    view.bubbles.delete(key);
  }
  let cursor = wrapper.firstElementChild;
  for (const { key, message } of entries) {
    const drawing = messageDrawing(message);
    let drawn = view.bubbles.get(key);
    if (!drawn) {
      drawn = createBubble();
      view.bubbles.set(key, drawn);
      fillBubble(drawn, drawing);
    } else if (!sameDrawing(drawn.drawing, drawing)) {
      fillBubble(drawn, drawing);
    }
    drawn.message = message;
    if (drawn.element === cursor) cursor = cursor.nextElementSibling;
    else wrapper.insertBefore(drawn.element, cursor);
  }
  // Whatever is left after the last wanted bubble is not the page's.
  while (cursor) {
    const next = cursor.nextElementSibling;
    cursor.remove();
    cursor = next;
  }
}

function isScrolledToBottom(scroller) {
  return scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight <= STICK_TO_BOTTOM_PX;
}

/**
 * Draws the messages of `chatData`. The view follows new messages when it stood at its bottom
 * (and always on a chat's first drawing and after the user's own message); a reader who has
 * scrolled up stays where they are.
 */
function renderMessages() {
  const wrapper = byId('messages-wrapper');
  if (!wrapper) return;
  if (messageView.chatId !== currentChatId || messageView.wrapper !== wrapper) {
    messageView = freshMessageView(currentChatId, wrapper);
  }
  const view = messageView;
  const scroller = byId('chat-messages-container');
  // Read before any bubble is added: the prepared view is laid out, and reading it costs nothing.
  measureWithSample(view, scroller);
  const follow = view.toBottom || !scroller || isScrolledToBottom(scroller);
  const firstDrawing = view.firstKey === null && view.drawnCount === 0;
  drawEntries(wrapper, view, messagesToDraw(view, roomMessages(chatData)));
  if (scroller && follow) scroller.scrollTop = scroller.scrollHeight;
  view.toBottom = false;
  if (firstDrawing && view.undrawn > 0) {
    view.firstPartPending = true;
    drawRestOfFirstPart(view);
  }
  if (!view.firstPartPending) drawEarlierIfTooShort(scroller, view);
}

/** A view too short to leave the top margin would never ask for the earlier messages. */
function drawEarlierIfTooShort(scroller, view) {
  if (scroller && scroller.clientHeight > 0 && view.undrawn > 0 &&
      scroller.scrollHeight - scroller.clientHeight < EARLIER_MESSAGES_MARGIN_PX) {
    drawEarlierMessages();
  }
}

/** The rest of the first part, a slice above the drawn ones after each paint: the window answers the reader meanwhile. */
async function drawRestOfFirstPart(view) {
  while (view.drawnCount < MESSAGES_DRAWN_AT_FIRST) {
    await nextPaint();
    const drawnBefore = view.drawnCount;
    if (view !== messageView) return;
    drawMoreAbove(Math.min(FIRST_PART_SLICE, MESSAGES_DRAWN_AT_FIRST - drawnBefore));
    if (view.drawnCount === drawnBefore) break;
  }
  view.firstPartPending = false;
  if (view !== messageView) return;
  drawEarlierIfTooShort(byId('chat-messages-container'), view);
  onMessagesScrolled();
}

/** Draws another page of earlier messages above the drawn ones, keeping what the reader sees in place. */
function drawEarlierMessages() {
  drawMoreAbove(EARLIER_MESSAGES_PAGE);
}

function drawMoreAbove(count) {
  const view = messageView;
  const scroller = byId('chat-messages-container');
  if (!scroller || count <= 0 || view.undrawn <= 0 || view.chatId !== currentChatId) return;
  const fromBottom = scroller.scrollHeight - scroller.scrollTop;
  const follow = isScrolledToBottom(scroller);
  view.drawnCount += count;
  view.firstKey = null;
  renderMessages();
  if (!follow) scroller.scrollTop = scroller.scrollHeight - fromBottom;
}

function onMessagesScrolled() {
  if (messageView.firstPartPending) return;
  const scroller = byId('chat-messages-container');
  if (scroller && scroller.scrollTop < EARLIER_MESSAGES_MARGIN_PX) drawEarlierMessages();
}
