// Adding files and folders to the open vault: the two pickers and drops from the operating
// system, each into the folder it aims at, behind the busy overlay.
import { byId } from '../base/dom.js';
import { errorText, hasDragDrop, invoke, listen, onDragDrop, whenBridge } from '../base/bridge.js';
import { MAKER_URL } from '../base/config.js';
import { warn } from '../base/log.js';
import { clearVaultError, setVaultError, showMessage } from '../base/messages.js';
import { isVaultUiReadOnly, openVaultId } from '../base/state.js';
import { isFolderNode, objectIdFromNodeId, treeHost, vaultTree } from '../tree/nodes.js';
import { refreshVaultTree } from '../tree/tree.js';
import { hideBusy, showBusy } from './busy.js';

const LISTENER_RETRY_MS = 50;
const READ_ONLY_ALERT =
  'A backup key dongle can only be used to decrypt files (read-only). Use a master key dongle instead to encrypt files or add files to a vault.';
const DEMO_USED_UP_ALERT = `Import failed. Your demo key is now completely used up. To keep encrypting files, get your own Orvune key dongle at ${MAKER_URL}`;
const KEY_USED_UP_ALERT = `Import failed. The file size exceeds your remaining key capacity. You can continue using your secured vaults but In order  to encrypt more files, purchase a new Orvune key dongle at ${MAKER_URL}`;

function pathList(payload) {
  return Array.isArray(payload) ? payload.filter((p) => typeof p === 'string' && p !== '') : [];
}

// The folder a node stands for as a target: a folder itself, a file its parent folder.
function targetOfNode(inst, node) {
  if (!node) return null;
  if (isFolderNode(node)) return objectIdFromNodeId(node.id);
  if (node.parent && node.parent !== '#') return objectIdFromNodeId(node.parent);
  return null;
}

function targetFromSelection() {
  const inst = vaultTree();
  if (!inst) return null;
  const selected = inst.get_selected(true);
  const folder = selected.find(isFolderNode);
  if (folder) return objectIdFromNodeId(folder.id);
  return selected.length ? targetOfNode(inst, selected[0]) : null;
}

async function importInto(vaultId, parentObjectIdHex, paths) {
  clearVaultError();
  showBusy('import', vaultId);
  try {
    await invoke('import_into_vault', { vaultId, parentObjectIdHex, paths });
    try {
      window.__walkthrough?._onEvent?.('files-imported');
    } catch (e) {
      warn('walkthrough event failed:', errorText(e));
    }
    await refreshVaultTree(vaultId);
    window.__schedulePadUiRefresh?.();
  } catch (e) {
    const text = errorText(e);
    if (isVaultUiReadOnly() && text.toLowerCase().includes('no master key dongle')) {
      clearVaultError();
      showMessage(READ_ONLY_ALERT);
    } else if (text.includes('OTP usage exceeds capacity')) {
      clearVaultError();
      showMessage(window.__isDemoSession ? DEMO_USED_UP_ALERT : KEY_USED_UP_ALERT);
    } else {
      setVaultError(`Import failed: ${text}`);
    }
  } finally {
    hideBusy();
  }
}

function onFilesAdded(payload) {
  const paths = pathList(payload);
  const vaultId = openVaultId();
  if (vaultId === null || paths.length === 0) return undefined;
  return importInto(vaultId, targetFromSelection(), paths);
}

function onVaultFoldersAdded(payload) {
  const paths = pathList(payload);
  const vaultId = openVaultId();
  if (vaultId === null || paths.length === 0) return undefined;
  return importInto(vaultId, null, paths);
}

// Anything that covers the vault browser as a dialog or a modal layer.
function isModalLayer(element) {
  return !!element.closest(
    '[role="dialog"], [role="alertdialog"], [aria-modal="true"], [id$="-modal"], [id$="-dialog"], [class*="-modal-overlay"], .gatekeeper-overlay:not(.unlocked), #ui-alert-overlay',
  );
}

// A drop position in CSS pixels. Some platforms report physical pixels: a point beyond the
// window on a scaled display is taken as physical.
export function dropPointInCss(position) {
  let x = Number(position.x);
  let y = Number(position.y);
  const ratio = window.devicePixelRatio || 1;
  if (ratio > 1 && (x > window.innerWidth + 2 || y > window.innerHeight + 2)) {
    x /= ratio;
    y /= ratio;
  }
  return { x, y };
}

function handleDrop(payload) {
  if (!payload || payload.type !== 'drop') return;
  const paths = pathList(payload.paths);
  const vaultId = openVaultId();
  const position = payload.position;
  if (!paths.length || vaultId === null || !position || !Number.isFinite(Number(position.x)) || !Number.isFinite(Number(position.y))) {
    return;
  }
  const { x, y } = dropPointInCss(position);
  const browser = byId('vault-browser');
  if (!browser || browser.hidden) return;
  let element = document.elementFromPoint(x, y);
  if (!element || !browser.contains(element)) {
    const r = browser.getBoundingClientRect();
    const inside = x >= r.left && x <= r.right && y >= r.top && y <= r.bottom;
    // A drop onto a dialog over the browser is the dialog's, never the vault's.
    if (!inside || (element && isModalLayer(element))) return;
    element = treeHost();
  }
  const inst = vaultTree();
  const li = element?.closest?.('li.jstree-node');
  const node = inst && li && treeHost()?.contains(li) ? inst.get_node(li.id) : null;
  importInto(vaultId, inst ? targetOfNode(inst, node) : null, paths);
}

function suppressDefaultDrop(element) {
  if (!element) return;
  for (const type of ['dragover', 'drop']) {
    element.addEventListener(type, (e) => {
      e.preventDefault();
      if (e.dataTransfer) e.dataTransfer.dropEffect = 'copy';
    });
  }
}

export function wireDrops() {
  suppressDefaultDrop(byId('vault-browser'));
  suppressDefaultDrop(treeHost());
  whenBridge(LISTENER_RETRY_MS, async () => {
    if (!hasDragDrop()) {
      warn('this view reports no file drops; dropping files onto the vault is not available');
      return;
    }
    await onDragDrop(handleDrop);
  });
}

export function wireAddButtons() {
  byId('btn-add')?.addEventListener('click', () =>
    invoke('choose_more_files').catch((e) => warn('choose_more_files failed:', errorText(e))),
  );
  byId('btn-add-folder')?.addEventListener('click', () =>
    invoke('choose_vault_import_folder').catch((e) => warn('choose_vault_import_folder failed:', errorText(e))),
  );
}

export function registerImportListeners() {
  whenBridge(LISTENER_RETRY_MS, async () => {
    await listen('files-added', onFilesAdded);
    await listen('vault-folders-added', onVaultFoldersAdded);
  });
}
