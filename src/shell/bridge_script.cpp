/*
 * Holds the JavaScript that gives the page its bridge object and builds the final text once, with
 * the message handler's name filled in. In the script, page calls go out as JSON through one
 * channel and their replies settle promises, while the host object delivers events, drags and
 * install progress to handlers kept in maps and sets.
 */
#include "shell/bridge_script.hpp"

namespace qs {
namespace {

// The script does nothing when the bridge already exists or the page has no message handlers, so
// running it twice keeps the first listeners. Handlers sit in sets: one added twice runs once, and
// one removal ends it. Delivery walks a copy of the set, so a handler may unsubscribe during the
// round, and an exception is logged without stopping the rest. Install ids count up from 1 and are
// forgotten once the install promise settles. Invoke serializes the message first, so a cyclic
// argument rejects the promise instead of throwing at the caller.
constexpr std::string_view kScript = R"JS(
(() => {
  'use strict';
  if (window.__QUILLSTAVE__ || !window.webkit || !window.webkit.messageHandlers) return;
  const channel = window.webkit.messageHandlers.@HANDLER@;
  const post = (message) => channel.postMessage(JSON.stringify(message));
  const parse = (text) => JSON.parse(text);
  const listeners = new Map();
  const dropHandlers = new Set();
  const installs = new Map();
  let nextInstall = 0;

  const report = (where, error) => {
    try { console.error('[bridge] ' + where + ':', error); } catch (_) { /* nothing to tell */ }
  };
  const subscribe = (set, handler) => {
    if (typeof handler !== 'function') return Promise.reject(new Error('the handler must be a function'));
    set.add(handler);
    return Promise.resolve(() => { set.delete(handler); });
  };

  const invoke = (name, args = {}) => {
    if (typeof name !== 'string') return Promise.reject(new Error('the command name must be a string'));
    let message;
    try {
      message = { cmd: name, args: args === undefined ? {} : args };
      JSON.stringify(message);
    } catch (e) {
      return Promise.reject(e instanceof Error ? e : new Error(String(e)));
    }
    return post(message).then(parse);
  };

  const listen = (eventName, handler) => {
    if (typeof eventName !== 'string') return Promise.reject(new Error('the event name must be a string'));
    let set = listeners.get(eventName);
    if (!set) { set = new Set(); listeners.set(eventName, set); }
    return subscribe(set, handler);
  };

  const makeUpdate = (info) => Object.freeze({
    version: info.version,
    notes: info.notes,
    pub_date: info.pub_date,
    downloadAndInstall(onEvent) {
      const id = ++nextInstall;
      if (typeof onEvent === 'function') installs.set(id, onEvent);
      return post({ shell: 'update_install', release: info.release, progress: id })
        .then(() => undefined)
        .finally(() => { installs.delete(id); });
    },
  });

  const host = Object.freeze({
    event(name, payloadText) {
      const set = listeners.get(name);
      if (!set || set.size === 0) return;
      const payload = parse(payloadText);
      for (const handler of Array.from(set)) {
        try { handler({ event: name, payload }); } catch (e) { report('listener of ' + name, e); }
      }
    },
    drag(payloadText) {
      const payload = parse(payloadText);
      for (const handler of Array.from(dropHandlers)) {
        try { handler({ payload }); } catch (e) { report('drag-drop handler', e); }
      }
    },
    progress(id, eventText) {
      const handler = installs.get(id);
      if (!handler) return;
      try { handler(parse(eventText)); } catch (e) { report('update progress handler', e); }
    },
  });

  const bridge = Object.freeze({
    invoke,
    listen,
    onDragDrop: (handler) => subscribe(dropHandlers, handler),
    app: Object.freeze({ getVersion: () => post({ shell: 'version' }).then(parse) }),
    updater: Object.freeze({
      check: () => post({ shell: 'update_check' }).then(parse).then((u) => (u === null ? null : makeUpdate(u))),
    }),
    process: Object.freeze({ relaunch: () => post({ shell: 'relaunch' }).then(() => undefined) }),
  });

  Object.defineProperty(window, '__QUILLSTAVE__', { value: bridge, enumerable: true });
  Object.defineProperty(window, '__QUILLSTAVE_HOST__', { value: host });
})();
)JS";

}  // namespace

const std::string& bridge_user_script() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid; C++ makes this initialization happen once even with concurrent callers.
  static const std::string script = [] {
    std::string s(kScript);
    const std::string_view marker = "@HANDLER@";
    // Replaces only the first marker, so the script must contain exactly one; without it, find
    // returns npos and replace throws. The name lands after a dot in the script and must therefore
    // be a valid JavaScript identifier.
    s.replace(s.find(marker), marker.size(), kBridgeHandlerName);
    return s;
  }();
  return script;
}

}  // namespace qs
