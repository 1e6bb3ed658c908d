// Edit sessions in the page: opening a vault file in its usual program and stopping it,
// and the marks on the rows being edited, kept current by polling while a vault is open.
import { errorText, hasBridge, invoke } from '../base/bridge.js';
import { warn } from '../base/log.js';
import { clearVaultError, setVaultError } from '../base/messages.js';
import { NO_OPEN_VAULT, openVaultId, state } from '../base/state.js';
import { objectIdFromNodeId, treeHost, vaultTree } from './nodes.js';

const POLL_MS = 2000;
const MARKS = ['vault-editing', 'vault-editing-syncing', 'vault-editing-error'];

window.__editSessionRows = [];
window.__editSessionLastFetch = 0;
window.__editSessionsForVault = { vaultId: null, byFileHex: {} };
window.__editSessionsPoller = { vaultId: null, timer: null };

let fetching = null;

// "00ab" and "ab" name the same file.
export function normalizeFileHex(hex) {
  const text = String(hex ?? '').trim().toLowerCase().replace(/^0+/, '');
  return text || '0';
}

async function fetchEditSessions() {
  if (fetching) return fetching;
  fetching = (async () => {
    try {
      const rows = await invoke('list_edit_sessions');
      window.__editSessionRows = Array.isArray(rows) ? rows.filter((r) => r && typeof r === 'object') : [];
    } catch (e) {
      warn('list_edit_sessions failed:', errorText(e));
      window.__editSessionRows = [];
    }
    window.__editSessionLastFetch = Date.now();
  })();
  try {
    await fetching;
  } finally {
    fetching = null;
  }
}

function statusOf(session) {
  return String(session?.status ?? '').trim().toLowerCase();
}

export function applyEditSessionClassesForVault(vaultId) {
  const host = treeHost();
  const inst = vaultTree();
  if (!host) return;
  const byFileHex = {};
  for (const row of window.__editSessionRows) {
    if (Number(row.vault_id) !== vaultId) continue;
    const hex = row.file_id_hex ?? row.fileIdHex;
    if (hex === undefined || hex === null) continue;
    byFileHex[normalizeFileHex(hex)] = row;
  }
  window.__editSessionsForVault = { vaultId, byFileHex };

  for (const li of host.querySelectorAll('li.jstree-node')) {
    const marked = MARKS.some((m) => li.classList.contains(m));
    if (marked) {
      li.classList.remove(...MARKS);
      li.querySelector(':scope > .jstree-anchor')?.removeAttribute('title');
    }
    const node = inst?.get_node(li.id);
    if (!node || node.type === 'folder') continue;
    const hex = objectIdFromNodeId(node.id);
    const session = hex ? byFileHex[normalizeFileHex(hex)] : null;
    if (!session) continue;
    const status = statusOf(session);
    li.classList.add('vault-editing');
    if (status === 'syncing') li.classList.add('vault-editing-syncing');
    if (status === 'error') li.classList.add('vault-editing-error');
    const shownStatus = String(session.status ?? '').trim();
    li.querySelector(':scope > .jstree-anchor')?.setAttribute(
      'title',
      shownStatus ? `${node.text} (editing: ${shownStatus})` : `${node.text} (editing)`,
    );
  }
}
window.__applyEditSessionClassesForVault = applyEditSessionClassesForVault;

export function applyEditMarksFromCache() {
  const vaultId = openVaultId();
  if (vaultId !== null && vaultTree()) applyEditSessionClassesForVault(vaultId);
}

function stopPoller() {
  const poller = window.__editSessionsPoller;
  if (poller?.timer) clearInterval(poller.timer);
  window.__editSessionsPoller = { vaultId: null, timer: null };
}

export function startEditSessionsPoller(vaultId) {
  stopPoller();
  const poller = { vaultId, timer: null };
  poller.timer = setInterval(async () => {
    if (openVaultId() !== vaultId) {
      if (window.__editSessionsPoller === poller) stopPoller();
      else clearInterval(poller.timer);
      return;
    }
    if (!vaultTree()) return;
    await fetchEditSessions();
    if (openVaultId() === vaultId) applyEditSessionClassesForVault(vaultId);
  }, POLL_MS);
  window.__editSessionsPoller = poller;
  fetchEditSessions().then(() => {
    if (openVaultId() === vaultId) applyEditSessionClassesForVault(vaultId);
  });
}
window.__startEditSessionsPoller = startEditSessionsPoller;

export function isVaultFileBeingEdited(vaultId, fileHex) {
  const current = window.__editSessionsForVault;
  return current.vaultId === vaultId && !!current.byFileHex[normalizeFileHex(fileHex)];
}
window.__isVaultFileBeingEdited = isVaultFileBeingEdited;

async function editAction(node, { command, verb, masterText, idText, failure }) {
  clearVaultError();
  if (!hasBridge()) {
    setVaultError(`${verb} is not available: the program is not connected.`);
    return;
  }
  const vaultId = openVaultId();
  if (vaultId === null) {
    setVaultError(NO_OPEN_VAULT);
    return;
  }
  if (!state.hasMaster) {
    setVaultError(masterText);
    return;
  }
  const hex = objectIdFromNodeId(node?.id);
  if (!hex) {
    setVaultError(idText);
    return;
  }
  try {
    await invoke(command, { vaultId, fileObjectIdHex: hex });
  } catch (e) {
    setVaultError(`${failure}: ${errorText(e)}`);
    return;
  }
  await fetchEditSessions();
  if (openVaultId() === vaultId) applyEditSessionClassesForVault(vaultId);
}

export function openVaultFileForEdit(node) {
  return editAction(node, {
    command: 'start_edit_session',
    verb: 'Open for edit',
    masterText: 'Open for edit requires MASTER key.',
    idText: 'Cannot resolve file id for Open for edit.',
    failure: 'Open for edit failed',
  });
}

export function stopVaultFileEditSession(node) {
  return editAction(node, {
    command: 'stop_edit_session',
    verb: 'Stop editing',
    masterText: 'Stop editing requires MASTER key.',
    idText: 'Cannot resolve file id for Stop editing.',
    failure: 'Stop editing failed',
  });
}
