// The inspector: the selection card of the open vault with its facts and actions, one
// card per storage location, the collapse handle and the three tiles.
import { byId, el, icon, setText, setTitle } from '../base/dom.js';
import { errorText, invoke } from '../base/bridge.js';
import { humanBytes, localDateTime } from '../base/format.js';
import { warn } from '../base/log.js';
import { clearVaultError, setVaultError } from '../base/messages.js';
import { REQUIRES_MASTER, isVaultId, openVaultId, state, vaultHex } from '../base/state.js';
import { openFeature } from '../base/features.js';
import { saveUiSettings, uiSettings } from '../settings/stored.js';
import { updateVaultDecryptButtonEnabled } from './toolbar.js';

const DASH = '—';

window.__vaultInspectorDetails = emptyDetails();
window.__vaultInspectorFileCounts = {};
window.__vaultInspectorTotalSizes = {};
// The latest change to a vault's files that the page knows of (unix seconds): the newest
// file of its tree, or a deletion made here.
window.__vaultInspectorFilesChanged = {};
window.__vaultOnlineLocationCount = {};
window.__openLocationDetailsId = null;

let locationsRequest = 0;

function emptyDetails() {
  return {
    vaultId: null,
    name: null,
    totalFiles: null,
    totalSizeBytes: null,
    createdAt: null,
    lastModifiedAt: null,
    requiresTotp: null,
  };
}

// ---- selection card ----

export function updateInspectorVaultDetailsForVault(vaultId) {
  if (!isVaultId(vaultId)) {
    clearInspectorVaultDetails();
    return;
  }
  const previous = window.__vaultInspectorDetails?.vaultId === vaultId ? window.__vaultInspectorDetails : emptyDetails();
  const summary = window.__vaultSidebarSummaries?.[vaultId];
  const count = window.__vaultInspectorFileCounts[vaultId];
  const size = window.__vaultInspectorTotalSizes[vaultId];
  // "last modified" is the later of the catalogue's time and the latest change to the files
  // (the catalogue's time does not move when files are added or deleted).
  const filesChanged = Number(window.__vaultInspectorFilesChanged[vaultId]) || 0;
  const catalogued = summary && summary.updated_unix > 0 ? summary.updated_unix : previous.lastModifiedAt;
  const modified = Math.max(Number(catalogued) || 0, filesChanged) || null;
  window.__vaultInspectorDetails = {
    vaultId,
    name: summary?.name ?? previous.name,
    totalFiles: count ?? null,
    totalSizeBytes: size ?? null,
    createdAt: null,
    lastModifiedAt: modified,
    requiresTotp: typeof summary?.requires_totp === 'boolean' ? summary.requires_totp : previous.requiresTotp,
  };
  drawSelectionCard();
}

export function clearInspectorVaultDetails() {
  window.__vaultInspectorDetails = emptyDetails();
  drawSelectionCard();
}

function drawSelectionCard() {
  const d = window.__vaultInspectorDetails;
  const shown = d.vaultId !== null;
  setText('inspector-selection-title', shown && d.name !== null ? d.name : 'Selection');
  setText('vault-meta-total-files', d.totalFiles !== null ? String(d.totalFiles) : DASH);
  setText('vault-meta-size', d.totalSizeBytes !== null ? humanBytes(d.totalSizeBytes) : DASH);
  setText('vault-meta-modified', d.lastModifiedAt ? localDateTime(d.lastModifiedAt) : DASH);

  const auth = byId('vault-meta-auth');
  if (auth) {
    const known = shown && typeof d.requiresTotp === 'boolean';
    auth.textContent = known ? (d.requiresTotp ? '2FA' : 'no') : DASH;
    const link = known && state.hasMaster;
    auth.classList.toggle('vault-meta-link', link);
    if (link) {
      auth.setAttribute('role', 'button');
      auth.setAttribute('tabindex', '0');
      setTitle(auth, d.requiresTotp ? 'remove 2FA authentication' : 'add 2FA authentication');
    } else {
      auth.removeAttribute('role');
      auth.removeAttribute('tabindex');
      setTitle(auth, known ? REQUIRES_MASTER : '');
    }
  }

  const writable = shown && state.hasMaster;
  const rename = byId('btn-rename-vault');
  if (rename) {
    rename.classList.toggle('is-disabled', !writable);
    rename.setAttribute('tabindex', writable ? '0' : '-1');
    rename.setAttribute('aria-disabled', writable ? 'false' : 'true');
    setTitle(rename, writable ? 'Rename vault' : shown ? REQUIRES_MASTER : '');
  }
  for (const id of ['btn-check-vault-integrity', 'btn-delete-vault']) {
    const btn = byId(id);
    if (!btn) continue;
    btn.disabled = !writable;
    setTitle(btn, !writable && shown ? REQUIRES_MASTER : '');
  }
}

function authActivated() {
  const d = window.__vaultInspectorDetails;
  if (d.vaultId === null || !state.hasMaster || typeof d.requiresTotp !== 'boolean') return;
  openFeature(d.requiresTotp ? 'remove2fa' : 'add2fa', { vaultId: d.vaultId });
}

function renameActivated() {
  const d = window.__vaultInspectorDetails;
  if (d.vaultId === null || !state.hasMaster) return;
  openFeature('renameVault', { vaultId: d.vaultId, name: d.name ?? '' });
}

function deleteActivated() {
  clearVaultError();
  const d = window.__vaultInspectorDetails;
  const target = [d.vaultId, state.selectedVaultId, openVaultId()].find(isVaultId);
  if (target === undefined) {
    setVaultError('Select a vault before deleting it.');
    return;
  }
  try {
    const name = window.__vaultSidebarSummaries?.[target]?.name ?? (target === d.vaultId ? d.name : '') ?? '';
    const opened = openFeature('deleteVault', { vaultId: target, name });
    if (opened && typeof opened.catch === 'function') {
      opened.catch((e) => setVaultError(`Delete vault failed: ${errorText(e)}`));
    }
  } catch (e) {
    setVaultError(`Delete vault failed: ${errorText(e)}`);
  }
}

// The card is redrawn often: its handlers sit on the document and find it by id.
function wireSelectionCard() {
  const activate = (id, handler) => (e) => {
    if (!(e.target instanceof Element) || !e.target.closest(`#${id}`)) return false;
    if (e.type === 'keydown') {
      if (e.key !== 'Enter' && e.key !== ' ') return false;
      e.preventDefault();
    }
    handler();
    return true;
  };
  const handlers = [
    activate('vault-meta-auth', authActivated),
    activate('btn-rename-vault', renameActivated),
    activate('btn-delete-vault', deleteActivated),
  ];
  for (const type of ['click', 'keydown']) {
    document.addEventListener(type, (e) => {
      for (const h of handlers) if (h(e)) break;
    });
  }
}

// ---- locations ----

function locationKey(loc, index) {
  if (loc.location_id !== undefined && loc.location_id !== null) return String(loc.location_id);
  if (loc.id !== undefined && loc.id !== null) return String(loc.id);
  return [String(loc.kind_name ?? '').toLowerCase(), String(loc.locator ?? ''), String(index)].join('|');
}

function locationIcon(kindName) {
  const kind = String(kindName ?? '').toLowerCase();
  if (kind.includes('google')) return 'fa-brands fa-google-drive';
  if (kind.includes('dropbox')) return 'fa-brands fa-dropbox';
  if (kind.includes('one')) return 'fa-brands fa-microsoft';
  return 'fa-solid fa-hard-drive';
}

// The vault's own folder inside a location: <locator>/orvune/vault-<16 hex>, with the
// locator's own kind of separator.
export function vaultFolderInLocation(locator, vaultId) {
  const text = String(locator ?? '');
  const sep = text.includes('\\') ? '\\' : '/';
  const base = text.replace(/[\\/]+$/, '');
  return `${base}${sep}orvune${sep}vault-${vaultHex(vaultId)}`;
}

function detailRow(label, value) {
  return el('div', { class: 'location-detail-row' }, el('span', { class: 'location-detail-label', text: label }), el('span', { class: 'location-detail-value', text: value }));
}

function locationCard(vaultId, loc, index, count) {
  const online = loc.online === true;
  const key = locationKey(loc, index);
  const name = String(loc.display_name || loc.kind_name || '');
  const locator = String(loc.locator ?? '');

  const open = el('button', { type: 'button', class: 'btn btn-secondary btn-loc-open', text: 'Open folder', disabled: !online });
  setTitle(open, online ? '' : 'Location is offline');
  open.addEventListener('click', async (e) => {
    e.stopPropagation();
    clearVaultError();
    try {
      await invoke('open_in_explorer', { target: vaultFolderInLocation(locator, vaultId) });
    } catch (err) {
      setVaultError(`Failed to open encrypted folder: ${errorText(err)}`);
    }
  });

  const del = el('button', { type: 'button', class: 'btn btn-secondary btn-loc-delete', text: 'Delete location', disabled: !state.hasMaster });
  setTitle(del, state.hasMaster ? '' : REQUIRES_MASTER);
  del.addEventListener('click', (e) => {
    e.stopPropagation();
    clearVaultError();
    if (typeof loc.target_id !== 'number') {
      setVaultError('Delete location is not available for this entry (missing id).');
      return;
    }
    openFeature('deleteLocation', {
      vaultId,
      targetId: loc.target_id,
      locator,
      type: String(loc.kind_name || loc.display_name || ''),
      locationCount: count,
    });
  });

  const details = el(
    'div',
    { class: 'location-details' },
    detailRow('status', online ? 'online' : 'offline'),
    detailRow('path', locator || DASH),
    el('div', { class: 'location-actions' }, open, del),
  );
  details.addEventListener('click', (e) => e.stopPropagation());

  const card = el(
    'div',
    { class: `location-card ${online ? 'status-online' : 'status-offline'}`, dataset: { locationId: key, kind: String(loc.kind_name ?? '') } },
    el(
      'div',
      { class: 'location-head' },
      icon(`location-icon ${locationIcon(loc.kind_name)}`),
      el('div', { class: 'location-text' }, el('div', { class: 'location-name', text: name }), el('div', { class: 'location-locator', text: locator })),
      icon(`location-status ${online ? 'fa-solid fa-circle-check' : 'fa-solid fa-plug-circle-xmark'}`),
    ),
    details,
  );
  if (window.__openLocationDetailsId === key) card.classList.add('expanded');
  card.addEventListener('click', () => {
    const wasOpen = card.classList.contains('expanded');
    for (const other of document.querySelectorAll('#inspector-location-list .location-card.expanded')) {
      other.classList.remove('expanded');
    }
    if (!wasOpen) card.classList.add('expanded');
    window.__openLocationDetailsId = wasOpen ? null : key;
  });
  return card;
}

export async function renderInspectorLocations(vaultId) {
  const host = byId('inspector-location-list');
  if (!host || !isVaultId(vaultId)) return;
  const request = ++locationsRequest;
  host.replaceChildren();
  let list;
  try {
    list = await invoke('list_locations_cmd', { vaultId });
  } catch (e) {
    warn('list_locations_cmd failed:', errorText(e));
    return;
  }
  if (request !== locationsRequest || openVaultId() !== vaultId) return;
  list = Array.isArray(list) ? list.filter((l) => l && typeof l === 'object') : [];
  window.__vaultOnlineLocationCount[vaultId] = list.filter((l) => l.online === true).length;
  updateVaultDecryptButtonEnabled();
  const cards = list.map((loc, i) => locationCard(vaultId, loc, i, list.length));
  if (state.hasMaster) {
    const add = el('button', { type: 'button', class: 'btn-sidebar-action btn-add-mirror' }, icon('fa-solid fa-plus'), el('span', { text: 'Add Mirror Location' }));
    add.addEventListener('click', () => openFeature('addLocations', { vaultId }));
    cards.push(add);
  }
  host.replaceChildren(...cards);
}

export function clearInspectorLocations() {
  locationsRequest += 1;
  byId('inspector-location-list')?.replaceChildren();
  window.__openLocationDetailsId = null;
}

// ---- collapse and tiles ----

function applyCollapsed(collapsed, animate) {
  const inspector = byId('inspector');
  const toggle = byId('inspector-toggle');
  if (!inspector) return;
  if (!animate) inspector.classList.add('no-transition');
  inspector.classList.toggle('collapsed', collapsed);
  setTitle(toggle, collapsed ? 'Open Inspector' : 'Collapse Inspector');
  if (!animate) {
    void inspector.offsetWidth; // lay out without the transition before it returns
    inspector.classList.remove('no-transition');
  }
}

function wireCollapse() {
  applyCollapsed(uiSettings().inspectorCollapsed === true, false);
  byId('inspector-toggle')?.addEventListener('click', () => {
    const collapsed = !byId('inspector')?.classList.contains('collapsed');
    applyCollapsed(collapsed, true);
    uiSettings().inspectorCollapsed = collapsed;
    saveUiSettings();
  });
}

async function explainerThen(explainer, then) {
  try {
    await window.__walkthrough?.[explainer]?.();
  } catch (e) {
    warn('first-use explainer failed:', errorText(e));
  }
  then();
}

function wireTiles() {
  byId('btn-insp-encrypt')?.addEventListener('click', () =>
    explainerThen('showQuickEncryptExplainerIfNeeded', () => {
      if (state.hasMaster) openFeature('quickEncrypt');
    }),
  );
  byId('btn-insp-decrypt')?.addEventListener('click', () =>
    explainerThen('showQuickDecryptExplainerIfNeeded', () => openFeature('quickDecrypt')),
  );
  byId('btn-insp-settings')?.addEventListener('click', () => openFeature('settings'));
}

export function wireInspector() {
  wireTiles();
  wireSelectionCard();
  wireCollapse();
}
