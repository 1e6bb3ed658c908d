// Renaming a vault, deleting it, and deleting one of its storage locations (the whole
// vault when it is the last one).
import { append, byId, el } from '../base/dom.js';
import { NOT_READY, errorText, hasBridge, invoke } from '../base/bridge.js';
import { setVaultError, showMessage, showToast } from '../base/messages.js';
import { isVaultId, openVaultId, state } from '../base/state.js';
import { button, dialogButtons, openDialog } from '../base/dialogs.js';
import { clearInspectorLocations, clearInspectorVaultDetails, renderInspectorLocations, updateInspectorVaultDetailsForVault } from './inspector.js';
import { updateVaultDecryptButtonEnabled } from './toolbar.js';
import { closeOpenVault, refreshSidebarVaults } from './sidebar.js';
import { shownVaultName } from './names.js';
import { provideFeature } from '../base/features.js';

const FOLDERS_LEFT = 'Some encrypted folders could not be deleted automatically: ';

function isTargetId(id) {
  return Number.isInteger(id) && id >= 0 && id <= 0xffff;
}

function listOfTexts(value) {
  return Array.isArray(value) ? value.filter((v) => typeof v === 'string') : [];
}

// Messages of the deletions go to the page's error line; the dialog's own line stands in
// where the page has none.
function deletionMessage(dialogError, text) {
  if (byId('vault-error')) setVaultError(text);
  else dialogError.textContent = text;
}

// ---- rename ----

function mirrorErrorLines(errors) {
  return errors.map((e) => {
    const name = e.display_name || e.locator || 'location';
    const where = e.display_name && e.locator ? ` (${e.locator})` : '';
    return `- ${name}${where}: ${e.error || 'update failed'}`;
  });
}

// After a rename: the list and the card show the new name; mirrors whose copy of the name
// could not be written are listed.
async function showRenamed(vaultId, newName, result) {
  await refreshSidebarVaults();
  if (window.__vaultInspectorDetails?.vaultId === vaultId) updateInspectorVaultDetailsForVault(vaultId);
  const errors = Array.isArray(result.metadata_sync?.errors) ? result.metadata_sync.errors.filter((e) => e && typeof e === 'object') : [];
  if (errors.length) {
    showMessage(['Vault renamed, but some mirror locations could not be updated.', '', ...mirrorErrorLines(errors)].join('\n'));
  }
  showToast(`Renamed vault to "${newName}".`);
}

export function showRenameVaultModal({ vaultId, currentName, name } = {}) {
  if (!state.hasMaster) {
    showMessage('A MASTER key dongle is required to rename a vault.');
    return;
  }
  let running = false;
  const close = () => {
    if (!running) dialog.close();
  };
  const dialog = openDialog({ id: 'rename-vault-modal', title: 'Rename vault', className: 'rename-vault-overlay', closeOnBackdrop: true, onEscape: close });
  const input = el('input', { id: 'rename-vault-input', type: 'text', class: 'qs-input', autocomplete: 'off', spellcheck: 'false' });
  input.value = String(currentName ?? name ?? '');
  const error = el('div', { id: 'rename-vault-error', class: 'qs-dialog-error' });
  const cancel = button('Cancel', { id: 'rename-vault-cancel' });
  const save = button('Save', { id: 'rename-vault-save', primary: true });
  const update = () => {
    save.disabled = running || input.value.trim() === '';
  };
  dialog.panel.append(el('label', { class: 'qs-dialog-label', for: 'rename-vault-input', text: 'Vault name:' }), input, error, dialogButtons(cancel, save));
  cancel.addEventListener('click', close);
  input.addEventListener('input', () => {
    error.textContent = '';
    update();
  });
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      if (!save.disabled) save.click();
    }
  });
  const fail = (text) => {
    running = false;
    error.textContent = text;
    input.disabled = false;
    cancel.disabled = false;
    update();
    input.focus();
    input.select();
  };
  save.addEventListener('click', async () => {
    const newName = input.value.trim();
    if (running || newName === '') return;
    if (!hasBridge()) {
      error.textContent = NOT_READY;
      return;
    }
    running = true;
    error.textContent = 'Renaming...';
    input.disabled = true;
    cancel.disabled = true;
    update();
    let result;
    try {
      result = await invoke('rename_vault_cmd', { vaultId, newName }, { raw: true });
    } catch (e) {
      fail(errorText(e));
      return;
    }
    if (result?.ok !== true) {
      fail(typeof result?.message === 'string' && result.message ? result.message : 'Rename failed.');
      return;
    }
    await showRenamed(vaultId, newName, result);
    running = false;
    dialog.close();
  });
  update();
  input.focus();
  input.select();
}

// ---- delete the vault ----

function deleteVaultMessage(result) {
  if (typeof result?.message === 'string' && result.message) return result.message;
  const errors = listOfTexts(result?.fs_errors);
  return errors.length ? `${FOLDERS_LEFT}${errors.join(' | ')}` : '';
}

// Runs delete_vault_cmd for a dialog. Resolves true when the vault is gone.
async function deleteVault(vaultId, dialogError) {
  let result;
  try {
    result = await invoke('delete_vault_cmd', { vaultId }, { raw: true });
  } catch (e) {
    deletionMessage(dialogError, `Delete vault failed: ${errorText(e)}`);
    return false;
  }
  const message = deleteVaultMessage(result);
  if (result?.ok !== true) {
    deletionMessage(dialogError, message || 'Delete vault failed.');
    return false;
  }
  if (openVaultId() === vaultId) {
    closeOpenVault();
    updateVaultDecryptButtonEnabled();
  } else if (window.__vaultInspectorDetails?.vaultId === vaultId) {
    clearInspectorVaultDetails();
    clearInspectorLocations();
  }
  window.__vaultUnlockedVaults?.delete(vaultId);
  if (state.selectedVaultId === vaultId) state.selectedVaultId = null;
  refreshSidebarVaults();
  if (message) deletionMessage(dialogError, message);
  return true;
}

// The frame of both deletion dialogs; a deletion in flight cannot be cancelled.
function warningDialog(id, text, context) {
  const prefix = id.replace(/-modal$/, '');
  let running = false;
  const dialog = openDialog({ id, title: 'Warning!', className: 'vault-delete-overlay', onEscape: () => running || dialog.close() });
  const error = el('div', { id: `${prefix}-error`, class: 'qs-dialog-error' });
  const no = button('NO', { id: `${prefix}-no` });
  const yes = button('YES, Delete', { id: `${prefix}-yes`, className: 'btn-danger' });
  append(
    dialog.panel,
    el('p', { class: 'qs-dialog-text', text }),
    context ? el('div', { class: 'vault-delete-context', text: context }) : null,
    error,
    el('div', { class: 'qs-dialog-buttons vault-delete-buttons' }, no, yes),
  );
  no.addEventListener('click', dialog.close);
  const busy = (on) => {
    running = on;
    no.disabled = on;
    yes.disabled = on;
  };
  return { dialog, error, yes, busy };
}

export function showDeleteVaultModal({ vaultId, name } = {}) {
  const shown = (typeof name === 'string' && name !== '' ? name : null) ?? shownVaultName(vaultId) ?? '';
  const w = warningDialog('delete-vault-modal', 'This will delete the entire vault, all mirror locations and all encrypted files. Are you sure?', shown);
  w.yes.addEventListener('click', async () => {
    setVaultError('');
    w.error.textContent = '';
    if (!isVaultId(vaultId)) {
      deletionMessage(w.error, 'Open a vault before deleting it.');
      return;
    }
    w.busy(true);
    if (await deleteVault(vaultId, w.error)) w.dialog.close();
    else w.busy(false);
  });
}

// ---- delete one location ----

function deleteLocationMessage(result) {
  const message = typeof result?.message === 'string' ? result.message : '';
  const errors = listOfTexts(result?.fs_errors);
  if (!errors.length) return message;
  return [message, `${FOLDERS_LEFT}${errors.join(' | ')}`].filter((t) => t !== '').join(' ');
}

export function showDeleteLocationModal({ vaultId, targetId, locator, locationType, type, locationCount } = {}) {
  const last = typeof locationCount === 'number' && locationCount <= 1;
  const kind = String(locationType ?? type ?? '');
  const where = String(locator ?? '');
  let text = 'This will delete the remote mirror folder and all encrypted files. Are you sure?';
  if (last) text = 'This is the only remote mirror folder for this vault. Removing this will delete the entire vault. Are you sure?';
  else if (kind) text = `This will delete the ${kind} remote mirror folder and all encrypted files. Are you sure?`;
  const context = [kind, where].filter((t) => t !== '').join(' — ');
  const w = warningDialog('delete-location-modal', text, context);

  w.yes.addEventListener('click', async () => {
    setVaultError('');
    w.error.textContent = '';
    if (!isVaultId(vaultId) || (!last && !isTargetId(targetId))) {
      deletionMessage(w.error, 'Delete location is not available for this entry.');
      return;
    }
    w.busy(true);
    if (last) {
      if (await deleteVault(vaultId, w.error)) w.dialog.close();
      else w.busy(false);
      return;
    }
    const args = { vaultId, targetId };
    if (where.trim() !== '') args.locator = where;
    let result;
    try {
      result = await invoke('delete_vault_location_cmd', args, { raw: true });
    } catch (e) {
      deletionMessage(w.error, `Delete location failed: ${errorText(e)}`);
      w.busy(false);
      return;
    }
    const message = deleteLocationMessage(result);
    if (result?.ok !== true) {
      deletionMessage(w.error, message || 'Delete location failed.');
      w.busy(false);
      return;
    }
    if (message) deletionMessage(w.error, message);
    renderInspectorLocations(vaultId);
    refreshSidebarVaults();
    w.dialog.close();
  });
}

provideFeature('renameVault', showRenameVaultModal);
provideFeature('deleteVault', showDeleteVaultModal);
provideFeature('deleteLocation', showDeleteLocationModal);
