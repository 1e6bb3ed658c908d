// The one wrapper around the program's bridge object (window.__QUILLSTAVE__). Every call
// into the program and every event of it goes through here.
import { debug, debugEnabled, warn } from './log.js';

// What a call says when the program's bridge is not there (yet).
export const NOT_READY = 'Backend is not ready yet.';

const SECRET_KEYS = new Set(['password', 'code', 'otpauth_url', 'secret_base32', 'handle']);

// A copy of a value fit for a debug line: secrets replaced, however deep they sit.
export function redact(value, depth = 0) {
  if (depth > 8) return '…';
  if (Array.isArray(value)) return value.map((v) => redact(v, depth + 1));
  if (value && typeof value === 'object') {
    const out = {};
    for (const [key, v] of Object.entries(value)) {
      out[key] = SECRET_KEYS.has(key) ? '<redacted>' : redact(v, depth + 1);
    }
    return out;
  }
  return value;
}

// One line of JSON for a debug line, secrets redacted.
function debugJson(value) {
  try {
    return JSON.stringify(redact(value)) ?? 'undefined';
  } catch {
    return '(unprintable)';
  }
}

// A debug line of a call or an event with its value, the redacted copy made only when
// debug lines are written: for a large reply (the tree of a vault of 10,000 entries) the
// copy and its text take some 80 ms.
function debugWithValue(prefix, value) {
  if (debugEnabled()) debug(`${prefix} ${debugJson(value)}`);
}

// The text of a failure: the rejection itself when it is a text, else its message.
export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  if (error === null || error === undefined) return 'unknown error';
  try {
    return String(error);
  } catch {
    return 'unknown error';
  }
}

export function bridge() {
  const b = window.__QUILLSTAVE__;
  return b && typeof b.invoke === 'function' ? b : null;
}

export function hasBridge() {
  return bridge() !== null;
}

// Calls a command. Resolves with its reply; rejects with an Error carrying the command's
// error text. A record with ok === false counts as a failure with its message, unless
// raw is asked for (replies whose ok flag is an outcome, not a failure).
export async function invoke(name, args = {}, { raw = false } = {}) {
  const b = bridge();
  if (!b) throw new Error(NOT_READY);
  debugWithValue(`invoke ${name}`, args);
  let reply;
  try {
    reply = await b.invoke(name, args);
  } catch (e) {
    const text = errorText(e);
    debug(`invoke ${name} failed: ${text}`);
    throw new Error(text, { cause: e });
  }
  debugWithValue(`reply ${name}`, reply);
  if (!raw && reply && typeof reply === 'object' && !Array.isArray(reply) && reply.ok === false) {
    const message = typeof reply.message === 'string' && reply.message ? reply.message : `${name} failed`;
    throw new Error(message);
  }
  return reply;
}

// Listens to an event; the handler gets the payload. Resolves with the unlisten function,
// or null when the bridge refused.
export async function listen(eventName, handler) {
  const b = bridge();
  if (!b) throw new Error(NOT_READY);
  return b.listen(eventName, (event) => {
    debugWithValue(`event ${eventName}`, event && event.payload);
    try {
      const result = handler(event ? event.payload : undefined, event);
      if (result && typeof result.catch === 'function') {
        result.catch((e) => warn(`${eventName} handler failed:`, errorText(e)));
      }
    } catch (e) {
      warn(`${eventName} handler failed:`, errorText(e));
    }
  });
}

// Operating-system file drops onto the view: handler({ type, paths, position }).
export async function onDragDrop(handler) {
  const b = bridge();
  if (!b || typeof b.onDragDrop !== 'function') return null;
  return b.onDragDrop((event) => {
    try {
      handler(event ? event.payload : undefined);
    } catch (e) {
      warn('drop handler failed:', errorText(e));
    }
  });
}

export function hasDragDrop() {
  const b = bridge();
  return !!(b && typeof b.onDragDrop === 'function');
}

export async function appVersion() {
  const b = bridge();
  if (!b || !b.app || typeof b.app.getVersion !== 'function') throw new Error('Updater unavailable');
  return b.app.getVersion();
}

export async function updaterCheck() {
  const b = bridge();
  if (!b || !b.updater || typeof b.updater.check !== 'function') return null;
  return b.updater.check();
}

export async function relaunch() {
  const b = bridge();
  if (!b || !b.process || typeof b.process.relaunch !== 'function') throw new Error('Updater unavailable');
  return b.process.relaunch();
}

// Runs setup once the bridge is there, retrying every retryMs until it is.
export function whenBridge(retryMs, setup) {
  if (hasBridge()) {
    Promise.resolve()
      .then(setup)
      .catch((e) => warn('setup failed:', errorText(e)));
    return;
  }
  setTimeout(() => whenBridge(retryMs, setup), retryMs);
}
