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

export function openAddLocationsModal(vaultId) {
  if (!state.hasMaster) {
    showMessage('A MASTER key dongle is required to add locations.');
    return;
  }
  const present = [];
  const added = [];
  let saving = false;
  const area = locationArea({ areaId: 'al-locations-area', listId: 'al-locations-list', nameId: 'al-vault-name', name: shownVaultName(vaultId) ?? unnamedVault(vaultId) });
  const error = el('div', { id: 'al-error', class: 'qs-dialog-error' });
  const cancel = button('Cancel', { id: 'al-cancel' });
  const save = button('Save', { id: 'al-save', primary: true, disabled: true });
  const close = () => {
    if (saving) return;
    area.destroy();
    dialog.close();
  };
  const redraw = () => {
    area.setLocations([...present, ...added]);
    save.disabled = saving || added.length === 0;
  };
  const picked = (path, kind) => {
    if (!dialog.isOpen()) return;
    const locator = normVaultLocator(path);
    if (locator === '') return;
    if (isVaultInternalLocator(locator)) {
      error.textContent = INSIDE_VAULT;
      return;
    }
    if ([...present, ...added].some((l) => l.locator === locator)) {
      error.textContent = 'This folder is already configured for the vault.';
      return;
    }
    error.textContent = '';
    added.push({ kind, locator });
    redraw();
  };

  const dialog = openDialog({ id: 'add-locations-modal', title: 'Add Locations', className: 'add-locations-overlay', panelClass: 'vault-wizard-panel', onEscape: close });
  dialog.panel.append(
    el('p', { class: 'qs-dialog-text', text: MIRROR_NOTE }),
    providerButtons((kind) => {
      if (!saving) openVaultFolderPicker(kind, picked);
    }, 'al-pick'),
    area.element,
    error,
    dialogButtons(cancel, save),
  );
  redraw();
  cancel.addEventListener('click', close);

  save.addEventListener('click', async () => {
    if (saving || added.length === 0) return;
    saving = true;
    save.disabled = true;
    cancel.disabled = true;
    error.textContent = '';
    try {
      await invoke('add_vault_locations_cmd', { vaultId, locations: added.map(locationDto) });
    } catch (e) {
      saving = false;
      cancel.disabled = false;
      save.disabled = false;
      error.textContent = `Failed to add locations: ${errorText(e)}`;
      return;
    }
    renderInspectorLocations(vaultId);
    await refreshSidebarVaults();
    try {
      const result = await invoke('vault_repair_missing', { vaultId }, { raw: true });
      const summaries = Array.isArray(result?.summaries) ? result.summaries : [];
      if (summaries.length > 0) showVaultIntegrityModal(summaries);
    } catch (e) {
      warn('vault_repair_missing after adding locations failed:', errorText(e));
    }
    saving = false;
    close();
  });

  invoke('list_locations_cmd', { vaultId })
    .then((list) => {
      if (!dialog.isOpen()) return;
      for (const l of Array.isArray(list) ? list : []) {
        if (!l || typeof l !== 'object') continue;
        present.push({ kind: kindFromName(l.kind_name), locator: normVaultLocator(l.locator) });
      }
      redraw();
    })
    .catch(() => {
      if (dialog.isOpen()) error.textContent = 'Failed to load existing locations.';
    });
}

provideFeature('addLocations', ({ vaultId } = {}) => openAddLocationsModal(vaultId));
