// The sidebar's vault list, opening a vault (with its second factor), the vault state of
// each key snapshot and the create/import button.
import { byId, el, icon, onActivate, setTitle } from '../base/dom.js';
import { errorText, invoke } from '../base/bridge.js';
import { log, warn } from '../base/log.js';
import { clearVaultError, setVaultError, showMessage } from '../base/messages.js';
import { isVaultId, openVaultId, state } from '../base/state.js';
import { hasLocalPad, isMasterEntry, isSlaveEntry, keyUidSignature, snapshotList } from '../drives/keys.js';
import { openFeature } from '../base/features.js';
import { updateVaultDecryptButtonEnabled } from './toolbar.js';
import { clearVaultTree, refreshVaultTree } from '../tree/tree.js';
import {
  clearInspectorLocations,
  clearInspectorVaultDetails,
  renderInspectorLocations,
  updateInspectorVaultDetailsForVault,
} from './inspector.js';
import { promptForVaultTotpAndUnlock } from '../second-factor/unlock.js';
import { showVaultIntegrityModal } from './integrity.js';

window.vaultBrowserOpenFor = null;
window.__vaultSidebarSummaries = {};
window.__vaultUnlockedVaults = new Set();
window.__vaultSessionSig = '';
window.__demoVaultAutoOpenedForSig = null;

let sidebarRefresh = 0;

function summaries() {
  return window.__vaultSidebarSummaries;
}

function unlocked() {
  return window.__vaultUnlockedVaults;
}

function locationWord(count) {
  return `${count} location${count === 1 ? '' : 's'}`;
}

function drawSidebar(list) {
  const host = byId('sidebar-vault-items');
  if (!host) return;
  const openId = openVaultId();
  const items = list.map((vault) => {
    const id = vault.vault_id;
    const dot = el('span', { class: 'vault-status-dot' });
    if (vault.requires_totp === true) {
      dot.classList.add(id === openId || unlocked().has(id) ? 'status-green' : 'status-red');
    }
    const item = el(
      'div',
      {
        class: `vault-item${id === openId ? ' active' : ''}`,
        role: 'button',
        tabindex: '0',
        dataset: { vaultId: String(id) },
      },
      icon('fa-solid fa-lock icon-lock'),
      el(
        'div',
        { class: 'vault-item-text' },
        el('span', { class: 'vault-name', text: String(vault.name ?? '') }),
        el('span', { class: 'vault-sub', text: locationWord(Number(vault.storage_count) || 0) }),
      ),
      dot,
    );
    onActivate(item, () => chooseVault(id));
    return item;
  });
  host.replaceChildren(...items);
}

// Marks the open vault in the sidebar without asking for the list again.
function markSidebarOpen(vaultId) {
  for (const item of document.querySelectorAll('#sidebar-vault-items .vault-item')) {
    const id = Number(item.dataset.vaultId);
    item.classList.toggle('active', id === vaultId);
    const dot = item.querySelector('.vault-status-dot');
    if (!dot) continue;
    const totp = summaries()[id]?.requires_totp === true;
    const green = totp && (id === vaultId || unlocked().has(id));
    dot.classList.toggle('status-green', green);
    dot.classList.toggle('status-red', totp && !green);
  }
}

// The page's copy after the user turned a vault's second factor on or off: its summary,
// its dot and the selection card. The vault leaves the unlocked set either way.
export function noteVaultSecondFactor(vaultId, requiresTotp) {
  const summary = summaries()[vaultId];
  if (summary) {
    summary.requires_totp = requiresTotp;
    if (!summary.updated_unix) summary.updated_unix = Math.floor(Date.now() / 1000);
  }
  unlocked().delete(vaultId);
  markSidebarOpen(openVaultId());
  if (window.__vaultInspectorDetails?.vaultId === vaultId) updateInspectorVaultDetailsForVault(vaultId);
}

export function recordOpenVault(vaultId) {
  window.vaultBrowserOpenFor = vaultId;
  state.selectedVaultId = vaultId;
  markSidebarOpen(vaultId);
  updateVaultDecryptButtonEnabled();
  updateInspectorVaultDetailsForVault(vaultId);
}

async function chooseVault(vaultId) {
  state.selectedVaultId = vaultId;
  const opened = await openVaultWithAuth(vaultId, { requiresTotp: summaries()[vaultId]?.requires_totp });
  if (opened) recordOpenVault(vaultId);
}

// Opens a vault: asks the program to unlock it, asks for the code when it needs one, then
// shows its tree and locations. Resolves true when the vault is open. An automatic
// opening (auto) never asks for a code.
export async function openVaultWithAuth(vaultId, { requiresTotp, auto = false } = {}) {
  if (!isVaultId(vaultId)) return false;
  clearVaultError();
  const epoch = state.vaultEpoch;
  const hint = requiresTotp ?? summaries()[vaultId]?.requires_totp ?? false;
  let answer;
  try {
    answer = await invoke('begin_unlock', { vaultId });
  } catch (e) {
    if (epoch === state.vaultEpoch) setVaultError(`Unlock failed: ${errorText(e)}`);
    return false;
  }
  if (epoch !== state.vaultEpoch) return false; // the key changed meanwhile
  if (answer && answer.requires_totp === true) {
    if (auto) return false;
    const passed = await promptForVaultTotpAndUnlock(vaultId);
    if (!passed || epoch !== state.vaultEpoch) return false;
  }
  if (hint === true || answer?.requires_totp === true) unlocked().add(vaultId);

  window.vaultBrowserOpenFor = vaultId;
  markSidebarOpen(vaultId);
  await refreshVaultTree(vaultId);
  if (openVaultId() !== vaultId) return false; // another vault was chosen meanwhile
  renderInspectorLocations(vaultId);
  updateInspectorVaultDetailsForVault(vaultId);
  repairMissingInBackground(vaultId);
  return true;
}

function repairMissingInBackground(vaultId) {
  invoke('vault_repair_missing', { vaultId }, { raw: true })
    .then((result) => {
      const list = Array.isArray(result?.summaries) ? result.summaries : [];
      if (list.length > 0) showVaultIntegrityModal(list);
    })
    .catch((e) => warn('vault_repair_missing failed:', errorText(e)));
}

// Rebuilds the sidebar from the catalogue, then opens a vault by itself where the rules
// say so. Resolves true when it opened one.
export async function refreshSidebarVaults() {
  const request = ++sidebarRefresh;
  let list;
  try {
    list = await invoke('list_vaults_cmd');
  } catch (e) {
    warn('list_vaults_cmd failed:', errorText(e));
    return false;
  }
  if (request !== sidebarRefresh) return false; // a newer refresh draws the list
  list = Array.isArray(list) ? list.filter((v) => v && typeof v === 'object' && isVaultId(v.vault_id)) : [];

  const next = {};
  for (const v of list) {
    next[v.vault_id] = { name: String(v.name ?? ''), updated_unix: Number(v.updated_unix) || 0, requires_totp: v.requires_totp === true };
  }
  window.__vaultSidebarSummaries = next;
  drawSidebar(list);

  if (window.__isDemoSession && openVaultId() === null) {
    const demo = list.find((v) => String(v.name ?? '').trim().toLowerCase() === 'demo vault');
    const mark = window.__vaultSessionSig || 'demo';
    if (demo && window.__demoVaultAutoOpenedForSig !== mark && (demo.requires_totp !== true || unlocked().has(demo.vault_id))) {
      window.__demoVaultAutoOpenedForSig = mark;
      if (await openVaultWithAuth(demo.vault_id, { requiresTotp: demo.requires_totp === true, auto: true })) {
        recordOpenVault(demo.vault_id);
        return true;
      }
      window.__demoVaultAutoOpenedForSig = null;
    }
  }
  const first = list[0];
  if (openVaultId() === null && first && first.requires_totp !== true) {
    if (await openVaultWithAuth(first.vault_id, { requiresTotp: false, auto: true })) {
      recordOpenVault(first.vault_id);
      return true;
    }
  }
  return false;
}

// Closes the open vault whole: no tree, no locations, no details.
export function closeOpenVault() {
  state.vaultEpoch += 1;
  window.vaultBrowserOpenFor = null;
  state.selectedVaultId = null;
  clearVaultTree();
  clearInspectorLocations();
  clearInspectorVaultDetails();
  markSidebarOpen(null);
}

// Forgets everything the page knew of the old key's vaults.
export function resetVaultUiSession(reason) {
  state.vaultEpoch += 1;
  unlocked().clear();
  window.vaultBrowserOpenFor = null;
  window.vaultDecryptSelection = { vaultId: null, idsHex: [], names: [] };
  clearVaultTree();
  clearInspectorLocations();
  clearInspectorVaultDetails();
  clearVaultError();
  updateVaultDecryptButtonEnabled();
  refreshSidebarVaults();
  log('VAULT_UI_SESSION_RESET', reason);
}

// The second "dongle:list" listener: the vault state of the new key set.
export async function onDongleListVaults(payload) {
  const list = snapshotList(payload);
  const sig = keyUidSignature(list);
  const previous = window.__vaultSessionSig;
  if (!hasLocalPad(list)) window.__demoVaultAutoOpenedForSig = null;
  log('VAULT_SESSION_SIG', sig);
  window.__vaultSessionSig = sig;
  const changed = previous !== '' && previous !== sig;
  if (changed) state.selectedVaultId = null;

  state.hasMaster = list.some(isMasterEntry);
  state.hasSlave = list.some(isSlaveEntry);
  updateCreateImportVaultButtonUi();

  if (state.hasMaster || state.hasSlave) {
    // A vault of the old key never stays open under the new one; the refresh below may
    // then open one of the new key's vaults by itself.
    if (changed) closeOpenVault();
    const openedNow = await refreshSidebarVaults();
    const vaultId = openVaultId();
    if (vaultId !== null && !openedNow) {
      renderInspectorLocations(vaultId);
      await refreshVaultTree(vaultId);
      updateInspectorVaultDetailsForVault(vaultId);
    } else if (vaultId === null) {
      clearInspectorVaultDetails();
    }
    updateVaultDecryptButtonEnabled();
  } else {
    state.selectedVaultId = null;
    byId('sidebar-vault-items')?.replaceChildren();
    window.__vaultSidebarSummaries = {};
    closeOpenVault();
    updateVaultDecryptButtonEnabled();
  }
}

export function updateCreateImportVaultButtonUi() {
  const btn = byId('btn-create-vault');
  if (!btn) return;
  const label = btn.querySelector('.btn-label') ?? btn;
  if (state.hasMaster) {
    btn.disabled = false;
    label.textContent = 'Create / Import Vault';
    setTitle(btn, '');
  } else if (state.hasSlave) {
    btn.disabled = false;
    label.textContent = 'Import Vault';
    setTitle(btn, '');
  } else {
    btn.disabled = true;
    label.textContent = 'Create / Import Vault';
    setTitle(btn, 'Insert a key dongle to create or import a vault.');
  }
}

export function wireCreateVaultButton() {
  byId('btn-create-vault')?.addEventListener('click', () => {
    if (state.hasMaster) openFeature('createVaultWizard');
    else if (state.hasSlave) openFeature('importVaultToSlave');
    else showMessage('Please insert a valid key dongle.');
  });
}
