'use strict';

// Bytes, text and compact JSON

// Values nested deeper than this are written to JSON by the page's own writer (see toCompactJson).
const NATIVE_JSON_DEPTH = 1000;

const utf8Encoder = new TextEncoder();

function utf8Encode(text) {
  return utf8Encoder.encode(String(text));
}

function utf8Decode(bytes) {
  // Malformed sequences become U+FFFD; a leading BOM is content, not a marker.
  return new TextDecoder('utf-8', { fatal: false, ignoreBOM: true }).decode(bytes);
}

/**
 * The one JSON form the page writes: no white space, keys in insertion order, "/" and non-ASCII
 * as themselves, \b \t \n \f \r and lower-case \u00xx for the other control characters.
 * JSON.stringify does exactly this. A lone surrogate (which has no UTF-8 form) comes out as a
 * \udxxx escape, so it survives a round trip instead of turning into U+FFFD.
 */
function toCompactJson(value) {
  // The engines write JSON recursively: WebKit gives up somewhere between 20,000 and 50,000
  // levels of nesting, after seconds, and any member can nest a room that deep. Such values
  // get the same text from a writer without recursion.
  if (nestsDeeperThan(value, NATIVE_JSON_DEPTH)) return compactJsonWithoutRecursion(value);
  return JSON.stringify(value);
}

/** Whether arrays and objects nest more than `limit` levels deep; walked without recursion. */
function nestsDeeperThan(root, limit) {
  if (root === null || typeof root !== 'object') return false;
  const stack = [root, 1];
  while (stack.length > 0) {
    const depth = stack.pop();
    const value = stack.pop();
    if (depth > limit) return true;
    if (Array.isArray(value)) {
      for (let i = 0; i < value.length; i++) {
        const item = value[i];
        if (item !== null && typeof item === 'object') stack.push(item, depth + 1);
      }
    } else {
      for (const key in value) {
        const item = value[key];
        if (item !== null && typeof item === 'object') stack.push(item, depth + 1);
      }
    }
  }
  return false;
}

/** The JSON text of a value that is not an array or object, or undefined where JSON leaves it out. */
function jsonLeaf(value) {
  if (value === null) return 'null';
  switch (typeof value) {
    case 'string':
    case 'boolean':
      return JSON.stringify(value);
    case 'number':
      return Number.isFinite(value) ? JSON.stringify(value) : 'null';
    case 'bigint':
      throw new TypeError('a BigInt has no JSON form');
    default:
      return undefined;
  }
}

/** JSON.stringify's text for any depth of nesting, written with a stack of its own. */
function compactJsonWithoutRecursion(root) {
  const out = [];
  const open = [];          // the arrays and objects being written, outermost first
  const onPath = new Set();
  // Writes a value, or opens it when it is an array or object; false when JSON leaves it out.
  const put = (key, raw) => {
    const value = raw !== null && typeof raw === 'object' && typeof raw.toJSON === 'function' ? raw.toJSON(key) : raw;
    if (value === null || typeof value !== 'object') {
      const leaf = jsonLeaf(value);
      if (leaf === undefined) return false;
      out.push(leaf);
      return true;
    }
    if (onPath.has(value)) throw new TypeError('a cyclic structure has no JSON form');
    onPath.add(value);
    const isArray = Array.isArray(value);
    out.push(isArray ? '[' : '{');
    open.push({ value, isArray, keys: isArray ? null : Object.keys(value), next: 0, written: 0 });
    return true;
  };
  if (!put('', root)) return undefined;
  while (open.length > 0) {
    const frame = open[open.length - 1];
    const length = frame.isArray ? frame.value.length : frame.keys.length;
    if (frame.next >= length) {
      out.push(frame.isArray ? ']' : '}');
      onPath.delete(frame.value);
      open.pop();
      continue;
    }
    const index = frame.next++;
    if (frame.isArray) {
      if (frame.written++ > 0) out.push(',');
      if (!put(String(index), frame.value[index])) out.push('null');
    } else {
      const key = frame.keys[index];
      const mark = out.length;
      out.push(frame.written > 0 ? ',' : '', JSON.stringify(key), ':');
      if (put(key, frame.value[key])) frame.written += 1;
      else out.length = mark;
    }
  }
  return out.join('');
}

function bytesToHex(bytes) {
  let hex = '';
  for (const byte of bytes) hex += byte.toString(16).padStart(2, '0');
  return hex;
}

function hexToBytes(hex) {
  if (typeof hex !== 'string' || hex.length === 0) throw new Error('hexToBytes: empty or missing hex text');
  if (!/^[0-9a-fA-F]+$/.test(hex)) throw new Error('hexToBytes: not a hex text');
  const bytes = new Uint8Array(Math.ceil(hex.length / 2));
  for (let i = 0; i < bytes.length; i++) bytes[i] = parseInt(hex.slice(2 * i, 2 * i + 2), 16);
  return bytes;
}

// The engines' own base64 of byte arrays, where they have it: some thirty times faster than
// going through a binary string, which counts for a sealed record of megabytes.
const hasNativeBase64 = typeof Uint8Array.prototype.toBase64 === 'function' && typeof Uint8Array.fromBase64 === 'function';

function bytesToBase64(bytes) {
  if (hasNativeBase64) return bytes.toBase64();
  let binary = '';
  const chunk = 0x8000;
  for (let i = 0; i < bytes.length; i += chunk) {
    binary += String.fromCharCode.apply(null, bytes.subarray(i, i + chunk));
  }
  return btoa(binary);
}

function base64ToBytes(text) {
  if (typeof text !== 'string') throw new Error('payload is not a text');
  if (hasNativeBase64) return Uint8Array.fromBase64(text);
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

/**
 * The address of a script beside the one that is loading (the page's own address may be a path
 * without a folder, /app); where no script is loading (a worker, node), the page's js/ folder.
 */
function besideLoadingScript(name) {
  return typeof document !== 'undefined' && document.currentScript
    ? new URL(name, document.currentScript.src).href : `js/${name}`;
}

function isPlainObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

/**
 * A number, or a text of one, as a finite number; anything else gives `fallback`. Stored values
 * are untrusted: Number() of an object whose toString is not a function throws.
 */
function finiteNumberOr(value, fallback) {
  if (typeof value !== 'number' && typeof value !== 'string') return fallback;
  const number = Number(value);
  return Number.isFinite(number) ? number : fallback;
}

// Texts are compared this many characters at a time before the first difference is narrowed
// down: comparing two slices is one native comparison, a loop over characters is not.
const TEXT_DELTA_STEP = 65536;

/** How many characters `a` and `b` share at their start (`fromEnd`: at their end), up to `limit`. */
function sharedRunLength(a, b, limit, fromEnd) {
  const slice = fromEnd
    ? (text, at, length) => text.substring(text.length - at - length, text.length - at)
    : (text, at, length) => text.substring(at, at + length);
  let shared = 0;
  for (let step = TEXT_DELTA_STEP; step >= 1;) {
    if (shared + step <= limit && slice(a, shared, step) === slice(b, shared, step)) shared += step;
    else step >>= 1;
  }
  return shared;
}

/**
 * `after` as a change of `before`: { keepStart, keepEnd, middle }, the characters kept from the
 * start and the end of `before` and the text between them (see applyTextDelta).
 */
function textDelta(before, after) {
  const limit = Math.min(before.length, after.length);
  const keepStart = sharedRunLength(before, after, limit, false);
  const keepEnd = sharedRunLength(before, after, limit - keepStart, true);
  return { keepStart, keepEnd, middle: after.slice(keepStart, after.length - keepEnd) };
}

// A large document's JSON is held as the pieces it is made of (a room's: its outline and the
// texts of its messages), whose join is the text. Putting megabytes together takes an engine
// tens of milliseconds, and most changes leave all but a few pieces as they were, so two such
// texts are compared, and one is sent as a change of the other, piece by piece.

/** A text as its pieces: { pieces, length, whole }; its text is the pieces joined, `whole` once joined. */
function piecedText(pieces) {
  let length = 0;
  for (const piece of pieces) length += piece.length;
  return { pieces, length, whole: pieces.length === 1 ? pieces[0] : null };
}

/** The text of pieces, put together once. */
function wholeText(text) {
  if (text.whole === null) text.whole = text.pieces.join('');
  return text.whole;
}

/**
 * Whether two pieced texts are the same text. Piece by piece while they are cut alike: the first
 * pieces that differ start at the same place in both, so if they are also as long, the texts
 * differ there. Only texts cut another way are joined to be compared.
 */
function samePiecedText(a, b) {
  if (a === b) return true;
  if (a.length !== b.length) return false;
  if (a.pieces.length === b.pieces.length) {
    const differing = a.pieces.findIndex((piece, i) => piece !== b.pieces[i]);
    if (differing === -1) return true;
    if (a.pieces[differing].length === b.pieces[differing].length) return false;
  }
  return wholeText(a) === wholeText(b);
}

/**
 * `after` as a change of `before` (pieced texts), as textDelta gives it: the pieces the two share
 * at their start and end are kept whole without being looked into, and only the stretch between
 * them is compared character by character.
 */
function piecedTextDelta(before, after) {
  const a = before.pieces;
  const b = after.pieces;
  const limit = Math.min(a.length, b.length);
  let start = 0;
  let keepStart = 0;
  while (start < limit && a[start] === b[start]) {
    keepStart += a[start].length;
    start += 1;
  }
  let end = 0;
  let keepEnd = 0;
  while (start + end < limit && a[a.length - 1 - end] === b[b.length - 1 - end]) {
    keepEnd += a[a.length - 1 - end].length;
    end += 1;
  }
  const inner = textDelta(a.slice(start, a.length - end).join(''), b.slice(start, b.length - end).join(''));
  return { keepStart: keepStart + inner.keepStart, keepEnd: keepEnd + inner.keepEnd, middle: inner.middle };
}

/** The text a delta of `before` makes; throws for a delta that does not fit it. */
function applyTextDelta(before, delta) {
  const { keepStart, keepEnd, middle } = isPlainObject(delta) ? delta : {};
  if (typeof before !== 'string' || typeof middle !== 'string' || !Number.isInteger(keepStart) ||
      !Number.isInteger(keepEnd) || keepStart < 0 || keepEnd < 0 || keepStart + keepEnd > before.length) {
    throw new Error('the text change does not fit its base');
  }
  return before.slice(0, keepStart) + middle + before.slice(before.length - keepEnd);
}
