// Decrypting the tree's selection out of the open vault into a folder the user picks.
import { byId } from '../base/dom.js';
import { errorText, invoke, listen, whenBridge } from '../base/bridge.js';
import { clearVaultError, setVaultError, showToast } from '../base/messages.js';
import { openVaultId } from '../base/state.js';
import { requestDestination, takeDestination } from '../base/destination.js';
import { hideBusy, showBusy } from './busy.js';

const LISTENER_RETRY_MS = 50;

function word(count) {
  return count === 1 ? 'file' : 'files';
}

async function decryptTo(path) {
  clearVaultError();
  if (typeof path !== 'string' || path.trim() === '') {
    setVaultError('No destination selected.');
    return;
  }
  const vaultId = openVaultId();
  const selection = window.vaultDecryptSelection;
  const ids = vaultId !== null && selection?.vaultId === vaultId && Array.isArray(selection.idsHex) ? selection.idsHex : [];
  if (!ids.length) {
    setVaultError('No files or folders selected to decrypt.');
    return;
  }
  let results;
  showBusy('decrypt', vaultId);
  try {
    results = await invoke('decrypt_vault_objects', { vaultId, fileObjectIdsHex: [...ids], destPath: path });
  } catch (e) {
    setVaultError(`Decrypt failed: ${errorText(e)}`);
    return;
  } finally {
    hideBusy();
  }
  const entries = Array.isArray(results) ? results.filter((r) => r && typeof r === 'object') : [];
  const succeeded = entries.filter((r) => r.ok === true).length;
  const failures = entries
    .filter((r) => r.ok !== true)
    .map((r) => `${r.display_name || r.file_object_id_hex || ''}: ${r.message || 'Decrypt failed'}`);
  const failed = failures.length;
  if (failed === 0 && succeeded > 0) {
    clearVaultError();
    showToast(`Decrypted ${succeeded} ${word(succeeded)} successfully to ${path}.`);
  } else if (succeeded === 0 && failed > 0) {
    setVaultError(`All ${failed} ${word(failed)} failed to decrypt: ${failures.join(' | ')}`);
  } else {
    setVaultError(`Decrypted ${succeeded} ${word(succeeded)}, ${failed} failed: ${failures.join(' | ')}`);
  }
}

function onDecryptButton() {
  clearVaultError();
  const vaultId = openVaultId();
  const selection = window.vaultDecryptSelection;
  if (vaultId === null || selection?.vaultId !== vaultId || !selection.idsHex?.length) {
    setVaultError('Select at least one file or folder in the vault to decrypt.');
    return;
  }
  requestDestination('vault-decrypt');
}

export function wireDecryptButton() {
  byId('btn-decrypt')?.addEventListener('click', onDecryptButton);
}

export function registerDecryptListener() {
  whenBridge(LISTENER_RETRY_MS, async () => {
    await listen('destination-chosen', (path) => {
      if (takeDestination('vault-decrypt')) return decryptTo(path);
      return undefined;
    });
  });
}
