// The dialog that adds mirror folders to an existing vault, then copies the vault's
// objects into them.
import { el } from '../base/dom.js';
import { errorText, invoke } from '../base/bridge.js';
import { warn } from '../base/log.js';
import { showMessage } from '../base/messages.js';
import { state } from '../base/state.js';
import { button, dialogButtons, openDialog } from '../base/dialogs.js';
import { INSIDE_VAULT, MIRROR_NOTE, isVaultInternalLocator, kindFromName, locationArea, locationDto, normVaultLocator, openVaultFolderPicker, providerButtons } from './locations.js';
import { renderInspectorLocations } from '../vaults/inspector.js';
import { showVaultIntegrityModal } from '../vaults/integrity.js';
import { refreshSidebarVaults } from '../vaults/sidebar.js';
import { shownVaultName, unnamedVault } from '../vaults/names.js';
import { provideFeature } from '../base/features.js';

// A chosen folder, added after the others unless it lies inside a vault store or is one
// of the vault's folders already.
function pickedFolder(d, path, kind) {
  if (!d.dialog.isOpen()) return;
  const locator = normVaultLocator(path);
  if (locator === '') return;
  if (isVaultInternalLocator(locator)) {
    d.error.textContent = INSIDE_VAULT;
    return;
  }
  if ([...d.present, ...d.added].some((l) => l.locator === locator)) {
    d.error.textContent = 'This folder is already configured for the vault.';
    return;
  }
  d.error.textContent = '';
  d.added.push({ kind, locator });
  d.redraw();
}

// Sends the added locations only, then copies the vault's objects into them.
async function saveAdded(d) {
  if (d.saving || d.added.length === 0) return;
  d.saving = true;
  d.save.disabled = true;
  d.cancel.disabled = true;
  d.error.textContent = '';
  try {
    await invoke('add_vault_locations_cmd', { vaultId: d.vaultId, locations: d.added.map(locationDto) });
  } catch (e) {
    d.saving = false;
    d.cancel.disabled = false;
    d.save.disabled = false;
    d.error.textContent = `Failed to add locations: ${errorText(e)}`;
    return;
  }
  renderInspectorLocations(d.vaultId);
  await refreshSidebarVaults();
  try {
    const result = await invoke('vault_repair_missing', { vaultId: d.vaultId }, { raw: true });
    const summaries = Array.isArray(result?.summaries) ? result.summaries : [];
    if (summaries.length > 0) showVaultIntegrityModal(summaries);
  } catch (e) {
    warn('vault_repair_missing after adding locations failed:', errorText(e));
  }
  d.saving = false;
  d.close();
}

// The vault's present locations, shown before the added ones.
async function loadPresent(d) {
  let list;
  try {
    list = await invoke('list_locations_cmd', { vaultId: d.vaultId });
  } catch {
    if (d.dialog.isOpen()) d.error.textContent = 'Failed to load existing locations.';
    return;
  }
  if (!d.dialog.isOpen()) return;
  for (const l of Array.isArray(list) ? list : []) {
    if (!l || typeof l !== 'object') continue;
    d.present.push({ kind: kindFromName(l.kind_name), locator: normVaultLocator(l.locator) });
  }
  d.redraw();
}

export function openAddLocationsModal(vaultId) {
  if (!state.hasMaster) {
    showMessage('A MASTER key dongle is required to add locations.');
    return;
  }
  // the dialog's state: the vault, its present and added locations, the saving mark, and
  // the elements that the steps above change
  const d = {
    vaultId,
    present: [],
    added: [],
    saving: false,
    area: locationArea({ areaId: 'al-locations-area', listId: 'al-locations-list', nameId: 'al-vault-name', name: shownVaultName(vaultId) ?? unnamedVault(vaultId) }),
    error: el('div', { id: 'al-error', class: 'qs-dialog-error' }),
    cancel: button('Cancel', { id: 'al-cancel' }),
    save: button('Save', { id: 'al-save', primary: true, disabled: true }),
    close() {
      if (d.saving) return;
      d.area.destroy();
      d.dialog.close();
    },
    redraw() {
      d.area.setLocations([...d.present, ...d.added]);
      d.save.disabled = d.saving || d.added.length === 0;
    },
  };
  d.dialog = openDialog({ id: 'add-locations-modal', title: 'Add Locations', className: 'add-locations-overlay', panelClass: 'vault-wizard-panel', onEscape: d.close });
  d.dialog.panel.append(
    el('p', { class: 'qs-dialog-text', text: MIRROR_NOTE }),
    providerButtons((kind) => {
      if (!d.saving) openVaultFolderPicker(kind, (path, picked) => pickedFolder(d, path, picked));
    }, 'al-pick'),
    d.area.element,
    d.error,
    dialogButtons(d.cancel, d.save),
  );
  d.redraw();
  d.cancel.addEventListener('click', d.close);
  d.save.addEventListener('click', () => saveAdded(d));
  loadPresent(d);
}

provideFeature('addLocations', ({ vaultId } = {}) => openAddLocationsModal(vaultId));
