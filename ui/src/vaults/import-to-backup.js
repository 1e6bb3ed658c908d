// Read-only mode (a SLAVE key and no MASTER): bringing a vault into the SLAVE's catalogue
// from a folder that holds its encrypted files.
import { el } from '../base/dom.js';
import { errorText, invoke, listen, whenBridge } from '../base/bridge.js';
import { localDateTime } from '../base/format.js';
import { warn } from '../base/log.js';
import { showMessage, showToast } from '../base/messages.js';
import { state } from '../base/state.js';
import { button, dialogButtons, openDialog } from '../base/dialogs.js';
import { refreshSidebarVaults } from './sidebar.js';
import { provideFeature } from '../base/features.js';

const LISTENER_RETRY_MS = 100;
// The status line's colours, the theme's own (readable on the dialog in both themes).
const RED = 'var(--error-text)';
const BLUE = 'var(--accent-light-blue)';
const GREEN = 'var(--status-online)';

window.__importVaultModalState = null;
let view = null; // the open dialog's elements

function plural(count, word) {
  return `${count} ${word}${count === 1 ? '' : 's'}`;
}

function modalState() {
  return window.__importVaultModalState;
}

function matchesOf(result) {
  return Array.isArray(result?.matches) ? result.matches.filter((m) => m && typeof m === 'object') : [];
}

function selectedMatch(s) {
  const matches = matchesOf(s.scanResult);
  if (!matches.length) return null;
  s.selectedMatchIdx = Math.min(Math.max(0, Number(s.selectedMatchIdx) || 0), matches.length - 1);
  return matches[s.selectedMatchIdx];
}

function vaultTitle(match) {
  const name = typeof match.name === 'string' ? match.name.trim() : '';
  return name || 'Vault';
}

function statusLine(s) {
  if (!state.hasSlave) return ['No SLAVE dongle detected.', RED];
  if (s.scanning) return ['Scanning for vault metadata...', BLUE];
  const result = s.scanResult;
  if (!result) return ['', ''];
  if (result.ok === true) {
    const found = matchesOf(result).length;
    const scanned = Number(result.scanned_candidates) || 0;
    return [`Found ${found} vault metadata file${found === 1 ? '' : 's'} (scanned ${plural(scanned, 'candidate')}).`, GREEN];
  }
  return [typeof result.message === 'string' && result.message ? result.message : 'No decryptable metadata.dat found for this SLAVE key.', RED];
}

function authLine(match) {
  let text = `Authentication: ${match.requires_totp === true ? '2FA' : 'no 2FA'}`;
  if (match.requires_pin === true) text += ', PIN';
  const updated = Number(match.updated_unix);
  if (Number.isFinite(updated) && updated > 0 && !Number.isNaN(new Date(updated * 1000).getTime())) {
    text += ` — updated ${localDateTime(updated)}`;
  }
  return text;
}

function locationType(loc) {
  if (loc.display_name) return String(loc.display_name);
  if (loc.kind_name) return String(loc.kind_name);
  return `type ${loc.kind}`;
}

function redraw() {
  const s = modalState();
  if (!s || !view) return;
  view.folder.textContent = s.folderPath ?? '';
  const [status, colour] = statusLine(s);
  view.status.textContent = status;
  view.status.style.color = colour;

  const matches = matchesOf(s.scanResult);
  const match = selectedMatch(s);
  view.matchesWrap.hidden = matches.length <= 1;
  view.matches.replaceChildren(
    ...(matches.length > 1
      ? matches.map((m, i) =>
          el('option', {
            value: String(i),
            selected: i === s.selectedMatchIdx,
            text: `${vaultTitle(m)} (${plural(Array.isArray(m.locations) ? m.locations.length : 0, 'location')}) — ${m.vault_id_hex ?? ''}`,
          }),
        )
      : []),
  );
  if (matches.length > 1) view.matches.value = String(s.selectedMatchIdx);

  view.title.textContent = match ? vaultTitle(match) : '';
  view.auth.textContent = match ? authLine(match) : '';
  const locations = match && Array.isArray(match.locations) ? match.locations.filter((l) => l && typeof l === 'object') : [];
  view.locations.replaceChildren(
    ...locations.map((l) => el('tr', {}, el('td', { class: 'iv-loc-type', text: locationType(l) }), el('td', { class: 'iv-loc-path', text: String(l.locator ?? '') }))),
  );
  view.preview.hidden = !match;
  view.importButton.disabled = !match || s.scanning || s.busy || !state.hasSlave;
}

let scanRun = 0;

async function scan(path) {
  const s = modalState();
  const run = ++scanRun;
  Object.assign(s, { folderPath: path, scanning: true, scanResult: null, selectedMatchIdx: 0 });
  redraw();
  let result;
  if (typeof path !== 'string' || path.trim() === '') {
    result = { ok: false, message: 'No folder selected.' };
  } else {
    try {
      result = (await invoke('scan_vault_import_folder', { folderPath: path }, { raw: true })) ?? { ok: false, message: 'Scan failed.' };
    } catch (e) {
      result = { ok: false, message: `Scan failed: ${errorText(e)}` };
    }
  }
  // Only the newest scan of the open dialog counts.
  if (modalState() !== s || run !== scanRun) return;
  Object.assign(s, { scanning: false, scanResult: result, selectedMatchIdx: 0 });
  redraw();
}

async function importSelected() {
  const s = modalState();
  if (!s || s.busy || s.scanning) return;
  const match = selectedMatch(s);
  if (!match || typeof match.metadata_path !== 'string' || match.metadata_path === '') return;
  s.busy = true;
  redraw();
  let failure;
  try {
    const result = await invoke('import_vault_to_slave_cmd', { metadataPath: match.metadata_path }, { raw: true });
    if (result?.ok === true) {
      if (modalState() === s) closeImportVaultModal();
      refreshSidebarVaults();
      const name = typeof result.vault_name === 'string' && result.vault_name !== '' ? result.vault_name : null;
      showToast(name !== null ? `Imported vault "${name}" to SLAVE key.` : 'Imported vault to SLAVE key.');
      return;
    }
    failure = typeof result?.message === 'string' && result.message ? result.message : 'Import failed.';
  } catch (e) {
    failure = `Import failed: ${errorText(e)}`;
  }
  if (modalState() !== s) return;
  Object.assign(s, { busy: false, scanResult: { ok: false, message: failure, scanned_candidates: 0, matches: [] }, selectedMatchIdx: 0 });
  redraw();
}

export function closeImportVaultModal() {
  window.__importVaultModalState = null;
  scanRun += 1;
  const v = view;
  view = null;
  v?.dialog.close();
}

export function openImportVaultModal() {
  if (!state.hasSlave) {
    showMessage('No SLAVE dongle detected.');
    return;
  }
  if (state.hasMaster) {
    showMessage('Import Vault is only available in read-only (SLAVE) mode.');
    return;
  }
  closeImportVaultModal();
  const dialog = openDialog({ id: 'import-vault-modal', title: 'Import Vault', className: 'import-vault-overlay', panelClass: 'import-vault-panel', onEscape: closeImportVaultModal });
  const select = button('Select Folder', { id: 'iv-select' });
  const cancel = button('Cancel', { id: 'iv-cancel' });
  const importButton = button('Import', { id: 'iv-import', primary: true, disabled: true });
  const matches = el('select', { id: 'iv-matches', class: 'iv-matches', size: '3', 'aria-label': 'Vaults found' });
  const v = {
    dialog,
    importButton,
    matches,
    folder: el('span', { id: 'iv-folder', class: 'iv-folder' }),
    status: el('div', { id: 'iv-status', class: 'iv-status', role: 'status' }),
    title: el('div', { id: 'iv-preview-title', class: 'iv-preview-title' }),
    auth: el('div', { id: 'iv-preview-auth', class: 'iv-preview-auth' }),
    matchesWrap: el('div', { id: 'iv-matches-wrap', class: 'iv-matches-wrap', hidden: true }, el('div', { class: 'qs-dialog-label', text: 'Multiple vaults found:' }), matches),
    locations: el('tbody'),
  };
  v.preview = el('div', { class: 'iv-preview-body' }, v.title, v.auth, el('table', { id: 'iv-locations', class: 'iv-locations' }, v.locations));
  dialog.panel.append(
    el('p', { class: 'qs-dialog-text', text: 'Choose the folder with the encrypted files for the vault you want to import' }),
    el('div', { class: 'iv-folder-row' }, select, v.folder),
    v.status,
    el('div', { class: 'iv-preview' }, v.matchesWrap, v.preview),
    dialogButtons(cancel, importButton),
  );
  view = v;
  window.__importVaultModalState = { open: true, folderPath: '', scanning: false, scanResult: null, selectedMatchIdx: 0, busy: false };

  select.addEventListener('click', () => invoke('choose_vault_restore_folder').catch((e) => warn('choose_vault_restore_folder failed:', errorText(e))));
  matches.addEventListener('change', () => {
    const s = modalState();
    if (!s) return;
    s.selectedMatchIdx = Number(matches.value) || 0;
    redraw();
  });
  cancel.addEventListener('click', closeImportVaultModal);
  importButton.addEventListener('click', importSelected);
  redraw();
}

function onRestoreFolderChosen(payload) {
  if (!modalState()?.open) return undefined;
  return scan(Array.isArray(payload) ? payload[0] : payload);
}

whenBridge(LISTENER_RETRY_MS, async () => {
  await listen('vault-restore-folder-chosen', onRestoreFolderChosen);
  // A key change redraws the open dialog once the page has taken the new key state.
  await listen('dongle:list', () => queueMicrotask(redraw));
});

provideFeature('importVaultToSlave', openImportVaultModal);
