// Key drives in the page: the key state of each snapshot, the key card at the foot of the
// sidebar, the pad-usage refresh and the one-time low-capacity alerts.
import { byId, onActivate, setTitle } from '../base/dom.js';
import { errorText, invoke } from '../base/bridge.js';
import { humanBytes, nominalCapacity } from '../base/format.js';
import { debug, warn } from '../base/log.js';
import { MAKER_URL } from '../base/config.js';
import { showMessage } from '../base/messages.js';
import { state } from '../base/state.js';
import { gateOnDongleList } from '../gate/gate.js';
import {
  firstMaster,
  firstSlave,
  hasLocalPad,
  isMasterEntry,
  isSlaveEntry,
  keyUidSignature,
  snapshotList,
  uidOf,
} from './keys.js';
import { resetVaultUiSession, updateCreateImportVaultButtonUi } from '../vaults/sidebar.js';

const DEFAULT_KEY_NAME = 'Orvune Key';
const DEFAULT_DEMO_NAME = 'DEMO0001';
const PAD_REFRESH_DELAY_MS = 250;

const TAGS = {
  master: { text: 'MASTER KEY', cls: 'status-master' },
  readonly: { text: 'READ-ONLY', cls: 'status-readonly' },
  demo: { text: 'DEMO KEY', cls: 'status-readonly' },
  disconnected: { text: 'DISCONNECTED', cls: 'status-disconnected' },
};

let lastVaultSessionSig = null;
let cardRequest = 0;
let padRefreshPending = false;

window.__isDemoSession = false;
window.__demoSessionSig = null;
window.__physicalDongle = null;
window.__keyCardStatusKind = null;
window.__keyCardLabel = null;
window.__keyCardUidHex = null;
window.__keyCardDriveInfo = null;
window.__capacityWarnState = { sig: null, norm20: false, norm5: false, demo50: false, demo10: false };

function trimmed(value) {
  return typeof value === 'string' ? value.trim() : '';
}

function padArgs(uid) {
  return uid ? { keyUidHex: uid } : {};
}

function usableOf(info) {
  const usable = info?.usable_pad_len ?? info?.key_len;
  return Number(usable) || 0;
}

function localPadName(entry) {
  const dongleName = trimmed(entry.dongle_name);
  const keyName = trimmed(entry.key_name);
  const demoPattern = /^DEMO\d+$/i;
  if (demoPattern.test(dongleName)) return dongleName;
  if (demoPattern.test(keyName)) return keyName;
  return dongleName || keyName || DEFAULT_DEMO_NAME;
}

// Draws the key card.
export function updateDongleStatusWidget({ kind, name, usable = 0, used = 0, drive = null }) {
  const disconnected = kind === 'disconnected';
  const shownName = disconnected ? DEFAULT_KEY_NAME : trimmed(name) || DEFAULT_KEY_NAME;
  const nameEl = byId('dongle-key-name');
  if (nameEl) nameEl.textContent = shownName;

  const tag = byId('status-tag');
  if (tag) {
    for (const t of Object.values(TAGS)) tag.classList.remove(t.cls);
    const t = TAGS[kind] ?? TAGS.disconnected;
    tag.classList.add(t.cls);
    tag.textContent = t.text;
  }

  const bar = byId('capacity-bar-container');
  const fill = byId('capacity-bar-fill');
  const text = byId('capacity-text');
  if (disconnected) {
    if (bar) bar.hidden = true;
    if (fill) fill.style.width = '0%';
    if (text) text.textContent = '';
    return;
  }
  if (kind === 'demo') {
    const total = Math.max(0, Number(usable) || 0);
    const left = Math.max(0, total - (Number(used) || 0));
    const share = total > 0 ? Math.min(1, (total - left) / total) : 0;
    if (bar) bar.hidden = false;
    if (fill) fill.style.width = `${(share * 100).toFixed(1)}%`;
    if (text) text.textContent = total > 0 ? `${humanBytes(left)} left of ${humanBytes(total)}` : '';
    return;
  }
  if (bar) bar.hidden = true;
  if (fill) fill.style.width = '0%';
  if (text) {
    const facts = [trimmed(drive?.drive_label), trimmed(drive?.drive_filesystem)];
    const capacity = Number(drive?.drive_capacity);
    if (capacity > 0) facts.push(nominalCapacity(capacity));
    text.textContent = facts.filter((f) => f !== '').join(' · ');
  }
}

function capacitySignature() {
  return window.__vaultSessionSig || window.__demoSessionSig || window.__keyCardUidHex || '';
}

// Alerts once per key and threshold when the pad runs low.
export function maybeWarnLowCapacity(usable, used) {
  const total = Number(usable) || 0;
  if (!(total > 0)) return;
  const left = Math.max(0, total - (Number(used) || 0));
  const share = left / total;
  const memory = window.__capacityWarnState;
  const sig = capacitySignature();
  if (sig && sig !== memory.sig) {
    Object.assign(memory, { sig, norm20: false, norm5: false, demo50: false, demo10: false });
  }
  if (window.__isDemoSession) {
    if (share <= 0.1 && !memory.demo10) {
      memory.demo10 = true;
      memory.demo50 = true;
      showMessage(`Your demo key capacity is almost depleted. You can purchase a 120GB key dongle at ${MAKER_URL}`);
    } else if (share <= 0.5 && !memory.demo50) {
      memory.demo50 = true;
      showMessage(`Your demo key capacity is 50% used. You can purchase a 120GB key dongle at ${MAKER_URL}`);
    }
    return;
  }
  const leftText = humanBytes(left);
  if (share <= 0.05 && !memory.norm5) {
    memory.norm5 = true;
    memory.norm20 = true;
    showMessage(
      `Your dongle key capacity is almost empty. You only have ${leftText} left. Consider purchasing a spare key at ${MAKER_URL}`,
    );
  } else if (share <= 0.2 && !memory.norm20) {
    memory.norm20 = true;
    showMessage(
      `Your dongle key capacity is running low. You only have ${leftText} left. Consider purchasing a spare key at ${MAKER_URL}`,
    );
  }
}
window.__maybeWarnLowCapacity = maybeWarnLowCapacity;

async function checkCapacityOf(entry) {
  try {
    const info = await invoke('get_pad_usage', padArgs(uidOf(entry)));
    if (info && info.ok === true && info.log_exists && String(info.role).toUpperCase() === 'MASTER') {
      maybeWarnLowCapacity(usableOf(info), info.used);
    }
  } catch (e) {
    debug('get_pad_usage for the capacity check failed:', errorText(e));
  }
}

async function drawCardFor(entry) {
  const request = ++cardRequest;
  try {
    if (!entry) {
      Object.assign(window, {
        __keyCardStatusKind: 'disconnected',
        __keyCardLabel: DEFAULT_KEY_NAME,
        __keyCardUidHex: null,
        __keyCardDriveInfo: null,
      });
      updateDongleStatusWidget({ kind: 'disconnected' });
      return;
    }
    const isDemo = entry.is_demo === true;
    const kind = isDemo ? 'demo' : state.hasMaster ? 'master' : 'readonly';
    const name = isDemo ? localPadName(entry) : trimmed(entry.key_name) || DEFAULT_KEY_NAME;
    const drive = isDemo
      ? null
      : { drive_label: entry.drive_label, drive_filesystem: entry.drive_filesystem, drive_capacity: entry.drive_capacity };
    const uid = uidOf(entry);
    Object.assign(window, { __keyCardStatusKind: kind, __keyCardLabel: name, __keyCardUidHex: uid, __keyCardDriveInfo: drive });
    let usable = Number(entry.key_len) || 0;
    let used = 0;
    try {
      const info = await invoke('get_pad_usage', padArgs(uid));
      if (info && info.ok === true) {
        usable = usableOf(info);
        used = Number(info.used) || 0;
      }
    } catch (e) {
      debug('get_pad_usage for the key card failed:', errorText(e));
    }
    if (request !== cardRequest) return; // a newer snapshot draws the card
    updateDongleStatusWidget({ kind, name, usable, used, drive });
  } catch (e) {
    warn('drawing the key card failed:', errorText(e));
    if (request === cardRequest) updateDongleStatusWidget({ kind: 'disconnected' });
  }
}

// The first "dongle:list" listener: key state, gate, key-change reset, card.
export function onDongleListKeys(payload) {
  const list = snapshotList(payload);

  const demo = hasLocalPad(list);
  window.__isDemoSession = demo;
  window.__demoSessionSig = demo ? keyUidSignature(list) : null;

  gateOnDongleList(list);

  const physical = list.filter((d) => d.is_demo !== true);
  const shown = firstMaster(physical) ?? physical[0] ?? null;
  window.__physicalDongle = shown
    ? { key_uid_hex: uidOf(shown), dongle_name: trimmed(shown.dongle_name), role: trimmed(shown.role) }
    : null;

  const sigEntry = firstMaster(list) ?? list[0] ?? null;
  const sig = sigEntry ? uidOf(sigEntry).toLowerCase() : '';
  if (lastVaultSessionSig) {
    if (!sig) resetVaultUiSession('dongle_removed');
    else if (sig !== lastVaultSessionSig) resetVaultUiSession('dongle_changed');
  }
  lastVaultSessionSig = sig || null;

  state.hasMaster = list.some(isMasterEntry);
  state.hasSlave = list.some(isSlaveEntry);
  updateCreateImportVaultButtonUi();

  const master = firstMaster(list);
  if (state.hasMaster && master) checkCapacityOf(master);

  drawCardFor(master ?? firstSlave(list));
}

function cardKindFromFlags() {
  if (window.__isDemoSession) return 'demo';
  if (state.hasMaster) return 'master';
  if (state.hasSlave) return 'readonly';
  return 'disconnected';
}

// Refreshes the pad usage on the card a moment after an import; calls coalesce.
export function schedulePadUiRefresh() {
  if (padRefreshPending) return;
  padRefreshPending = true;
  setTimeout(async () => {
    padRefreshPending = false;
    const uid = window.__keyCardUidHex || '';
    try {
      const info = await invoke('get_pad_usage', padArgs(uid));
      if (!info || info.ok !== true) return;
      const known = window.__keyCardStatusKind;
      const kind = known ?? cardKindFromFlags();
      const name = window.__keyCardLabel ?? (window.__isDemoSession ? DEFAULT_DEMO_NAME : DEFAULT_KEY_NAME);
      updateDongleStatusWidget({
        kind,
        name,
        usable: usableOf(info),
        used: Number(info.used) || 0,
        drive: window.__keyCardDriveInfo,
      });
      if (String(info.role).toUpperCase() === 'MASTER') maybeWarnLowCapacity(usableOf(info), info.used);
    } catch (e) {
      debug('pad usage refresh failed:', errorText(e));
    }
  }, PAD_REFRESH_DELAY_MS);
}
window.__schedulePadUiRefresh = schedulePadUiRefresh;

export function rescanDongles() {
  invoke('dongle_scan_now').catch((e) => warn('dongle_scan_now failed:', errorText(e)));
}
window.refresh_dongles = rescanDongles;

export function wireKeyCard() {
  const card = byId('dongle-status-card');
  if (!card) return;
  setTitle(card, 'Scan for dongle');
  onActivate(card, rescanDongles);
}
