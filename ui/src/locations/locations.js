// Storage locations as the create-vault wizard and the add-locations dialog choose them:
// the kinds, the folder picker shared by every requester, the check that refuses folders
// inside a vault store, and the location rows with the connectors drawn over them.
import { el, icon } from '../base/dom.js';
import { errorText, invoke, listen, whenBridge } from '../base/bridge.js';
import { warn } from '../base/log.js';

const LISTENER_RETRY_MS = 100;
const MIN_ROWS = 4;
const SVG_NS = 'http://www.w3.org/2000/svg';

export const INSIDE_VAULT = 'Vaults cannot be created inside existing vaults.';
export const MIRROR_NOTE = 'Having multiple mirror locations - ideally with different cloud providers - improves security and enables self-healing of data.';

// The location kinds as the program numbers them.
export const VAULT_KIND = Object.freeze({ Local: 0, ExternalDrive: 1, GoogleDrive: 2, Dropbox: 3, OneDrive: 4 });

const KIND_LOOK = {
  Local: { label: 'Local', icon: 'fa-solid fa-hard-drive' },
  ExternalDrive: { label: 'Local', icon: 'fa-solid fa-hard-drive' },
  GoogleDrive: { label: 'Google Drive', icon: 'fa-brands fa-google-drive' },
  Dropbox: { label: 'Dropbox', icon: 'fa-brands fa-dropbox' },
  OneDrive: { label: 'OneDrive', icon: 'fa-brands fa-microsoft' },
};

// The kinds the provider buttons offer, in their order.
export const PROVIDER_KINDS = ['Local', 'Dropbox', 'GoogleDrive', 'OneDrive'];

export function kindLabel(kind) {
  return (KIND_LOOK[kind] ?? KIND_LOOK.Local).label;
}

// A kind key from a location's kind name; anything unknown is a local folder.
export function kindFromName(kindName) {
  const name = String(kindName ?? '').trim();
  return Object.hasOwn(VAULT_KIND, name) ? name : 'Local';
}

// A chosen folder as the page keeps it: trimmed, without trailing separators. A root
// ("/", "C:\") keeps its separator: without it the text would name another folder.
export function normVaultLocator(path) {
  const text = String(path ?? '').trim();
  const stripped = text.replace(/[\\/]+$/, '');
  if (stripped === '' && text !== '') return text[0];
  if (/^[A-Za-z]:$/.test(stripped) && stripped !== text) return `${stripped}${text[2]}`;
  return stripped;
}

const VAULT_FOLDER = /^vault-[0-9a-f]{16}$/i;

// Whether a folder lies inside a vault store: a part "orvune" or ".sys", a vault's own
// folder "vault-" and 16 hex digits, or its "d" folder.
export function isVaultInternalLocator(path) {
  const parts = String(path ?? '')
    .split(/[\\/]/)
    .map((p) => p.trim())
    .filter((p) => p !== '');
  return parts.some((part, i) => {
    const lower = part.toLowerCase();
    if (lower === 'orvune' || lower === '.sys' || VAULT_FOLDER.test(part)) return true;
    return lower === 'd' && i > 0 && VAULT_FOLDER.test(parts[i - 1]);
  });
}

window.__normVaultLocator = normVaultLocator;
window.__isVaultInternalLocator = isVaultInternalLocator;

// A location as sent to the program.
export function locationDto({ kind, locator }) {
  return { kind: VAULT_KIND[kind] ?? VAULT_KIND.Local, locator, display_name: kindLabel(kind), active: true };
}

// ---- the folder picker: one listener of "vault-folder-chosen" for every requester ----

let pickRequest = null;

export function openVaultFolderPicker(kind, callback) {
  const request = { kind, callback };
  pickRequest = request;
  invoke('choose_vault_folder').catch((e) => {
    if (pickRequest === request) pickRequest = null;
    warn('choose_vault_folder failed:', errorText(e));
  });
}

function onVaultFolderChosen(payload) {
  const request = pickRequest;
  pickRequest = null;
  const path = Array.isArray(payload) ? payload[0] : payload;
  if (!request || typeof request.callback !== 'function' || typeof path !== 'string' || path === '') return;
  request.callback(path, request.kind);
}

whenBridge(LISTENER_RETRY_MS, () => listen('vault-folder-chosen', onVaultFolderChosen));

// The four provider buttons; onPick gets the kind of the one pressed.
export function providerButtons(onPick, extraClass = '') {
  const buttons = PROVIDER_KINDS.map((kind) => {
    const look = KIND_LOOK[kind];
    const b = el(
      'button',
      { type: 'button', class: `btn btn-secondary vw-pick ${extraClass}`.trim(), dataset: { kind } },
      icon(look.icon),
      el('span', { text: look.label }),
    );
    b.addEventListener('click', () => onPick(kind));
    return b;
  });
  return el('div', { class: 'vw-pick-row' }, el('span', { class: 'vw-pick-label', text: 'Select Folder:' }), ...buttons);
}

// ---- the location area: the vault icon and name, the rows, the connectors ----

function locationRow(location) {
  if (!location) {
    return el('div', { class: 'vw-location-row placeholder' }, icon('vw-location-icon fa-solid fa-database'));
  }
  const look = KIND_LOOK[location.kind] ?? KIND_LOOK.Local;
  return el(
    'div',
    { class: 'vw-location-row filled', title: location.locator },
    icon(`vw-location-icon ${look.icon}`),
    el('span', { class: 'vw-location-label', text: look.label }),
    el('span', { class: 'vw-location-path', text: location.locator }),
  );
}

function line(x1, y1, x2, y2) {
  const l = document.createElementNS(SVG_NS, 'line');
  for (const [k, v] of Object.entries({ x1, y1, x2, y2 })) l.setAttribute(k, v.toFixed(1));
  l.setAttribute('class', 'vw-connector');
  return l;
}

// The area of one dialog: ids for the area, the list and the name. setLocations draws
// the rows; the connectors follow every change, scroll and resize, at most once a frame.
export function locationArea({ areaId, listId, nameId, name = '' }) {
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('class', 'vw-connectors');
  svg.setAttribute('aria-hidden', 'true');
  const vaultIcon = icon('vw-vault-icon fa-solid fa-vault');
  const nameLine = el('div', { id: nameId, class: 'vw-vault-name', text: name });
  const list = el('div', { id: listId, class: 'vw-locations-list' });
  const area = el('div', { id: areaId, class: 'vw-locations-area' }, svg, el('div', { class: 'vw-vault' }, vaultIcon, nameLine), list);

  let frame = 0;
  const draw = () => {
    frame = 0;
    if (!area.isConnected) return;
    const origin = area.getBoundingClientRect();
    svg.setAttribute('width', String(origin.width));
    svg.setAttribute('height', String(origin.height));
    const lines = [];
    const v = vaultIcon.getBoundingClientRect();
    const l = list.getBoundingClientRect();
    if (v.width > 0 && l.width > 0) {
      const y = v.top + v.height / 2 - origin.top;
      lines.push(line(v.right - origin.left, y, l.left - origin.left, y));
    }
    const icons = [...list.querySelectorAll('.vw-location-row.filled .vw-location-icon')].map((i) => i.getBoundingClientRect());
    for (let i = 0; i + 1 < icons.length; i += 1) {
      const a = icons[i];
      const b = icons[i + 1];
      lines.push(line(a.left + a.width / 2 - origin.left, a.bottom - origin.top, b.left + b.width / 2 - origin.left, b.top - origin.top));
    }
    svg.replaceChildren(...lines);
  };
  const schedule = () => {
    if (!frame) frame = requestAnimationFrame(draw);
  };
  list.addEventListener('scroll', schedule, { passive: true });
  window.addEventListener('resize', schedule);

  return {
    element: area,
    setName(text) {
      nameLine.textContent = text;
      schedule();
    },
    setLocations(locations) {
      const rows = locations.map(locationRow);
      while (rows.length < Math.max(MIN_ROWS, locations.length + 1)) rows.push(locationRow(null));
      list.replaceChildren(...rows);
      schedule();
    },
    redraw: schedule,
    destroy() {
      list.removeEventListener('scroll', schedule);
      window.removeEventListener('resize', schedule);
      if (frame) cancelAnimationFrame(frame);
      frame = 0;
    },
  };
}
