// The start-up gate: it covers the window until the first key snapshot that holds a key,
// shows "SCANNING" for at least MIN_SCAN_MS, and offers the log-in form while no key is
// present. Once open it never closes again.
import { byId } from '../base/dom.js';
import { warn } from '../base/log.js';
import { errorText } from '../base/bridge.js';

const MIN_SCAN_MS = 1500;
const WALKTHROUGH_DELAY_MS = 500;
const UPDATE_PROMPT_DELAY_MS = 2000;

let startedAt = 0;
let gateState = 'scanning';
let minTimer = null;
let unlockTimer = null;
let snapshotSeen = false;
let lastHadKey = false;

function elapsed() {
  return performance.now() - startedAt;
}

function remaining() {
  return Math.max(0, MIN_SCAN_MS - elapsed());
}

export function isGateUnlocked() {
  return gateState === 'unlocked';
}

function showScanning() {
  const overlay = byId('gatekeeper-overlay');
  gateState = 'scanning';
  overlay?.classList.remove('unlocked');
  overlay?.setAttribute('aria-busy', 'true');
  if (byId('gatekeeper-state-scanning')) byId('gatekeeper-state-scanning').hidden = false;
  if (byId('gatekeeper-state-no-key')) byId('gatekeeper-state-no-key').hidden = true;
}

export function showNoKey() {
  if (gateState === 'unlocked') return;
  gateState = 'no-key';
  byId('gatekeeper-overlay')?.setAttribute('aria-busy', 'false');
  if (byId('gatekeeper-state-scanning')) byId('gatekeeper-state-scanning').hidden = true;
  if (byId('gatekeeper-state-no-key')) byId('gatekeeper-state-no-key').hidden = false;
}

function armMinTimer() {
  if (minTimer !== null) return;
  minTimer = setTimeout(() => {
    minTimer = null;
    if (gateState === 'unlocked') return;
    if (snapshotSeen && !lastHadKey) showNoKey();
  }, remaining());
}

function unlock() {
  if (gateState === 'unlocked') return;
  gateState = 'unlocked';
  clearTimeout(minTimer);
  clearTimeout(unlockTimer);
  minTimer = null;
  unlockTimer = null;
  const overlay = byId('gatekeeper-overlay');
  overlay?.classList.add('unlocked');
  overlay?.setAttribute('aria-busy', 'false');
  // A log-in sent with Enter leaves the focus in the form: the next Enter would send it
  // again, and typing would land in the hidden password box.
  if (overlay?.contains(document.activeElement)) document.activeElement.blur();
  window.__appUnlocked = true;
  setTimeout(() => {
    try {
      window.__walkthrough?.maybeStart?.();
    } catch (e) {
      warn('walkthrough start failed:', errorText(e));
    }
  }, WALKTHROUGH_DELAY_MS);
  setTimeout(() => {
    Promise.resolve()
      .then(() => window.__updater?.promptStartup?.())
      .catch((e) => warn('update prompt failed:', errorText(e)));
  }, UPDATE_PROMPT_DELAY_MS);
}

export function startGate() {
  startedAt = performance.now();
  window.__appUnlocked = false;
  showScanning();
  armMinTimer();
}

// Every key snapshot passes here while the gate is closed.
export function gateOnDongleList(list) {
  if (gateState === 'unlocked') return;
  snapshotSeen = true;
  lastHadKey = list.length > 0;
  if (lastHadKey) {
    if (gateState === 'no-key' || elapsed() >= MIN_SCAN_MS) {
      unlock();
    } else if (unlockTimer === null) {
      unlockTimer = setTimeout(() => {
        unlockTimer = null;
        if (gateState !== 'unlocked' && lastHadKey) unlock();
      }, remaining());
    }
  } else if (elapsed() >= MIN_SCAN_MS) {
    showNoKey();
  } else {
    armMinTimer();
  }
}
