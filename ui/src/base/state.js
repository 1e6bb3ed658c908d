// Page state shared by several modules that is not a window global of its own.
export const state = {
  hasMaster: false, // the last key snapshot holds a MASTER (the local pad counts)
  hasSlave: false, // the last key snapshot holds a SLAVE
  selectedVaultId: null, // the vault last chosen in the sidebar
  destPickContext: '', // which flow asked for the destination folder
  vaultEpoch: 0, // advances whenever a key change closes the vault view
};

// The tooltip of a control that needs a MASTER key drive, in read-only mode.
export const REQUIRES_MASTER = 'Requires MASTER key.';
// What an action on the open vault says when none is open.
export const NO_OPEN_VAULT = 'No vault is currently open.';

export function isVaultUiReadOnly() {
  return state.hasSlave && !state.hasMaster;
}

export function openVaultId() {
  const id = window.vaultBrowserOpenFor;
  return isVaultId(id) ? id : null;
}

export function isVaultId(id) {
  return typeof id === 'number' && Number.isSafeInteger(id) && id >= 0;
}

// A vault id as 16 lower-case hex digits, as paths and node ids write it.
export function vaultHex(vaultId) {
  return BigInt(vaultId).toString(16).padStart(16, '0');
}
