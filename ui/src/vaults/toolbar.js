// The toolbar's buttons, kept in step with the open vault, the tree selection, the
// vault's locations and the key state.
import { byId, setTitle } from '../base/dom.js';
import { REQUIRES_MASTER, openVaultId, state } from '../base/state.js';

const NO_ONLINE = 'No online locations available for this vault.';

export function vaultHasOnlineLocation(vaultId) {
  const count = window.__vaultOnlineLocationCount?.[vaultId];
  return count === undefined ? true : count > 0;
}

export function updateVaultDecryptButtonEnabled() {
  const vaultId = openVaultId();
  const online = vaultId !== null && vaultHasOnlineLocation(vaultId);
  const canAdd = vaultId !== null && online && state.hasMaster;
  let addTitle = '';
  if (vaultId !== null) {
    if (!state.hasMaster) addTitle = REQUIRES_MASTER;
    else if (!online) addTitle = NO_ONLINE;
  }
  for (const id of ['btn-add', 'btn-add-folder']) {
    const btn = byId(id);
    if (!btn) continue;
    btn.disabled = !canAdd;
    setTitle(btn, addTitle);
  }
  const selection = window.vaultDecryptSelection;
  const hasSelection =
    vaultId !== null && selection && selection.vaultId === vaultId && Array.isArray(selection.idsHex) && selection.idsHex.length > 0;
  const decrypt = byId('btn-decrypt');
  if (decrypt) {
    decrypt.disabled = !(hasSelection && online);
    setTitle(decrypt, hasSelection && !online ? NO_ONLINE : '');
  }
}
