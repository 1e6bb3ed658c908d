// The vault tree (jsTree): loading a vault's entries, the columns, sort and search, the
// selection that decryption uses, and the pointer handling. The tree is rebuilt on every
// refresh, never patched.
import { byId } from '../base/dom.js';
import { errorText, invoke } from '../base/bridge.js';
import { humanBytes, treeDate } from '../base/format.js';
import { warn } from '../base/log.js';
import { isVaultId, openVaultId } from '../base/state.js';
import { updateVaultDecryptButtonEnabled } from '../vaults/toolbar.js';
import { updateInspectorVaultDetailsForVault } from '../vaults/inspector.js';
import { applyEditMarksFromCache, openVaultFileForEdit, startEditSessionsPoller } from './edit-sessions.js';
import { onTreeMove, onTreeRename, vaultContextMenuItems } from './actions.js';

export const FILE_ICON = 'fa-solid fa-file fa-fw';
export const FOLDER_ICON = 'fa-solid fa-folder fa-fw';
const SEARCH_DELAY_MS = 250;

window.vaultDecryptSelection = { vaultId: null, idsHex: [], names: [] };
window.__vaultSortMode = 'name-asc';

let treeRequest = 0;
let treeVaultId = null;
let searchTimer = null;
let decorateQueued = false;
let observer = null;
const collator = new Intl.Collator(undefined, { sensitivity: 'base' });

function jq() {
  return window.jQuery;
}

// The object id of a node, from its id ("v<vault hex>-o<object hex>") and nothing else:
// the numbers in its data are not exact beyond 2^53.
export function objectIdFromNodeId(nodeId) {
  const match = /-o([0-9a-fA-F]+)$/.exec(String(nodeId ?? ''));
  return match ? match[1].toLowerCase() : null;
}

export function treeHost() {
  return byId('vault-tree');
}

// The live jsTree instance of the open vault, or null.
export function vaultTree() {
  const host = treeHost();
  const $ = jq();
  if (!host || !$ || !$.jstree) return null;
  const inst = $.jstree.reference(host);
  return inst && treeVaultId !== null ? inst : null;
}

export function isFolderNode(node) {
  return !!node && node.type === 'folder';
}

function showBrowser(shown) {
  const browser = byId('vault-browser');
  const toolbar = byId('vault-tree-toolbar');
  if (browser) browser.hidden = !shown;
  if (toolbar) toolbar.hidden = !shown;
}

function destroyTree() {
  const host = treeHost();
  const $ = jq();
  observer?.disconnect();
  observer = null;
  clearTimeout(searchTimer);
  if (host && $) $(host).off('.vaultTree');
  if (host && $ && $.jstree && $.jstree.reference(host)) $(host).jstree('destroy');
  if (host) host.replaceChildren();
  treeVaultId = null;
}

// Empties and hides the tree (the vault is no longer shown).
export function clearVaultTree() {
  treeRequest += 1;
  destroyTree();
  treeHost()?.classList.remove('vault-tree-empty');
  showBrowser(false);
}

function resetSearchAndSort() {
  const search = byId('vault-tree-search');
  const sort = byId('vault-tree-sort');
  if (search) search.value = '';
  if (sort) sort.value = 'name-asc';
  window.__vaultSortMode = 'name-asc';
}

// The folders open in the current tree of that vault: a refresh of the same vault keeps
// them open, so an import into a subfolder does not fold the tree away.
function openFolders(vaultId) {
  const inst = vaultTree();
  if (!inst || treeVaultId !== vaultId) return new Set();
  return new Set(
    inst
      .get_json('#', { flat: true, no_data: true, no_a_attr: true, no_li_attr: true })
      .filter((n) => n.state && n.state.opened)
      .map((n) => n.id),
  );
}

// The reply's entries by parent. The tree takes a folder's entries from here when the folder
// first opens, so that a large vault is drawn at the cost of its top level. Each entry is
// listed once; one whose parent is not listed is shown at the top rather than lost.
function treeIndex(nodes) {
  const seen = new Set();
  const unique = [];
  for (const n of nodes) {
    if (!n || typeof n !== 'object') continue;
    const id = String(n.id ?? '');
    if (!id || id === '#' || seen.has(id)) continue;
    seen.add(id);
    unique.push(n);
  }
  const byParent = new Map();
  for (const n of unique) {
    const id = String(n.id);
    const stated = String(n.parent ?? '#');
    const parent = stated !== '#' && seen.has(stated) && stated !== id ? stated : '#';
    const siblings = byParent.get(parent);
    if (siblings) siblings.push(n);
    else byParent.set(parent, [n]);
  }
  return byParent;
}

// The entries under one parent as the tree's nodes: an entry that holds entries is marked as
// such, and a folder that was open before comes with its own entries already (it opens at once).
function childrenFor(byParent, parentId, opened) {
  return (byParent.get(parentId) ?? []).map((n) => {
    const id = String(n.id);
    const data = n.data && typeof n.data === 'object' ? n.data : {};
    const folder = Number(data.object_type) === 1;
    const node = {
      id,
      text: String(n.text ?? ''),
      type: folder ? 'folder' : 'default',
      icon: folder ? FOLDER_ICON : FILE_ICON,
      data,
      state: { opened: false },
    };
    if (!byParent.has(id)) return node;
    if (folder && opened.has(id)) {
      node.state.opened = true;
      node.children = childrenFor(byParent, id, opened);
    } else {
      node.children = true;
    }
    return node;
  });
}

// The folders to load before a search: every folder above an entry whose name holds the
// text (the library's own test: case ignored, not fuzzy), so that the search sees it.
function foldersAboveMatches(byParent, text) {
  const needle = text.toLowerCase();
  const parentOf = new Map();
  const matches = [];
  for (const [parent, siblings] of byParent) {
    for (const n of siblings) {
      parentOf.set(String(n.id), parent);
      if (String(n.text ?? '').toLowerCase().includes(needle)) matches.push(String(n.id));
    }
  }
  const folders = new Set();
  for (const id of matches) {
    for (let p = parentOf.get(id); p && p !== '#' && !folders.has(p); p = parentOf.get(p)) folders.add(p);
  }
  return [...folders];
}

// Resolves once the folder's entries are in the tree (the root always is).
export function folderLoaded(inst, id) {
  return new Promise((resolve) => {
    if (id === '#' || inst.is_loaded(id)) resolve();
    else inst.load_node(id, () => resolve());
  });
}

function compareNodes(a, b) {
  const folderA = a.type === 'folder';
  const folderB = b.type === 'folder';
  if (folderA !== folderB) return folderA ? -1 : 1;
  const mode = window.__vaultSortMode;
  if (!folderA && (mode === 'date-desc' || mode === 'date-asc')) {
    const da = Number(a.data?.last_encrypted_unix) || 0;
    const db = Number(b.data?.last_encrypted_unix) || 0;
    if (da !== db) return mode === 'date-desc' ? (db > da ? 1 : -1) : da > db ? 1 : -1;
  }
  const byName = collator.compare(a.text, b.text);
  return mode === 'name-desc' ? -byName : byName;
}

// Moves land inside a folder, or at the root beside a top-level row; never inside a file,
// never where the entry already is. Copies never happen.
function checkCallback(operation, node, parent, position, more) {
  if (operation === 'copy_node') return false;
  if (operation !== 'move_node') return true;
  if (!parent || !node || node.id === '#') return false;
  const intoFolderOrRoot = parent.id === '#' || parent.type === 'folder';
  if (!more || !more.dnd) return intoFolderOrRoot;
  if (parent.id === node.parent) return false;
  if (more.pos === 'i') return intoFolderOrRoot;
  return parent.id === '#';
}

// Each row: the theme icon, the name, and the columns "Last encrypted" and "Size".
function decorateAnchor(inst, anchor) {
  if (anchor.querySelector('.jstree-rename-input') || anchor.querySelector('.vault-tree-name-text')) return;
  const li = anchor.closest('li.jstree-node');
  const node = li ? inst.get_node(li.id) : null;
  if (!node) return;
  const folder = isFolderNode(node);
  const themeIcon = anchor.querySelector('.jstree-themeicon') ?? document.createElement('i');
  themeIcon.className = `jstree-icon jstree-themeicon jstree-themeicon-custom ${folder ? FOLDER_ICON : FILE_ICON}`;
  themeIcon.setAttribute('role', 'presentation');
  const name = document.createElement('span');
  name.className = 'vault-tree-name-text';
  name.textContent = node.text;
  const date = document.createElement('span');
  date.className = 'vault-tree-date';
  const size = document.createElement('span');
  size.className = 'vault-tree-size';
  if (!folder) {
    date.textContent = treeDate(node.data?.last_encrypted_unix);
    size.textContent = humanBytes(node.data?.data_len);
    if (date.textContent) date.title = date.textContent;
    size.title = size.textContent;
  }
  const cols = document.createElement('span');
  cols.className = 'vault-tree-cols';
  cols.append(date, size);
  anchor.replaceChildren(themeIcon, name, cols);
}

export function vaultTreeDecorateRows() {
  const inst = vaultTree();
  const host = treeHost();
  if (!inst || !host) return;
  for (const anchor of host.querySelectorAll('.jstree-anchor')) decorateAnchor(inst, anchor);
  applyEditMarksFromCache();
}
window.__vaultTreeDecorateRows = vaultTreeDecorateRows;

// Decoration runs once the library has drawn: on the next turn of the event loop.
export function scheduleDecorate() {
  if (decorateQueued) return;
  decorateQueued = true;
  setTimeout(() => {
    decorateQueued = false;
    vaultTreeDecorateRows();
  }, 0);
}

function rebuildDecryptSelection(inst, vaultId) {
  const ids = [];
  const names = [];
  for (const node of inst.get_selected(true)) {
    if (!node || !node.data) continue;
    const hex = objectIdFromNodeId(node.id);
    if (!hex || ids.includes(hex)) continue;
    ids.push(hex);
    names.push(node.text);
  }
  window.vaultDecryptSelection = { vaultId, idsHex: ids, names };
  updateVaultDecryptButtonEnabled();
}

function showRootMenu(inst, x, y) {
  const $ = jq();
  const items = vaultContextMenuItems(null);
  if (!Object.keys(items).length) return;
  $(document).one('context_show.vakata.jstree', (e, data) => {
    $(data.element).addClass(`jstree-contextmenu jstree-${inst.get_theme()}-contextmenu`);
  });
  $.vakata.context.show($(treeHost()), { x, y }, items);
}

function wirePointer(inst, host) {
  const $ = jq();
  // The webview may not deliver "contextmenu": the menu opens on the press itself.
  $(host).on('mousedown.vaultTree', (e) => {
    if (e.which !== 3) return;
    e.preventDefault();
    e.stopPropagation();
    const li = e.target.closest('li.jstree-node');
    if (li && host.contains(li)) {
      inst.show_contextmenu(li.id, e.pageX, e.pageY, e.originalEvent);
    } else {
      inst.deselect_all();
      showRootMenu(inst, e.pageX, e.pageY);
    }
  });
  $(host).on('dblclick.vaultTree', '.jstree-anchor', (e) => {
    const li = e.currentTarget.closest('li.jstree-node');
    const node = li ? inst.get_node(li.id) : null;
    if (!node || isFolderNode(node) || e.currentTarget.querySelector('.jstree-rename-input')) return;
    openVaultFileForEdit(node);
  });
}

function wireSearchAndSort(inst) {
  const $ = jq();
  $('#vault-tree-search')
    .off('.vaultTree')
    .on('input.vaultTree', (e) => {
      clearTimeout(searchTimer);
      const input = e.currentTarget;
      searchTimer = setTimeout(() => {
        const text = input.value.trim();
        if (text) inst.search(text);
        else inst.clear_search();
      }, SEARCH_DELAY_MS);
    });
  $('#vault-tree-sort')
    .off('.vaultTree')
    .on('change.vaultTree', (e) => {
      const mode = e.currentTarget.value;
      window.__vaultSortMode = ['name-asc', 'name-desc', 'date-desc', 'date-asc'].includes(mode) ? mode : 'name-asc';
      inst.sort('#', true);
      inst.redraw(true);
    });
}

function buildTree(vaultId, nodes) {
  const $ = jq();
  const host = treeHost();
  const opened = openFolders(vaultId);
  const byParent = treeIndex(nodes);
  destroyTree();
  treeVaultId = vaultId;
  $(host).jstree({
    core: {
      data: (node, done) => done(childrenFor(byParent, node.id, opened)),
      force_text: true,
      multiple: true,
      check_callback: checkCallback,
      themes: { name: 'default', dots: false, icons: true, responsive: false },
      animation: 0,
      dblclick_toggle: true,
      worker: false, // a worker from a blob: address is refused by the page's security policy
    },
    plugins: ['wholerow', 'types', 'contextmenu', 'dnd', 'changed', 'search', 'sort'],
    types: {
      '#': { valid_children: ['default', 'folder'] },
      folder: { icon: FOLDER_ICON, valid_children: ['default', 'folder'] },
      default: { icon: FILE_ICON, valid_children: [] },
    },
    contextmenu: { items: (node) => vaultContextMenuItems(node), select_node: false, show_at_node: false },
    dnd: {
      copy: false, // Ctrl while dragging still moves: a vault entry is never copied in place
      is_draggable: (list) => list.every((n) => n && n.id !== '#'),
      check_while_dragging: true,
      drag_selection: true,
    },
    search: {
      show_only_matches: true,
      show_only_matches_children: true,
      case_insensitive: true,
      fuzzy: false,
      search_leaves_only: false,
      ajax: (text, done) => done(foldersAboveMatches(byParent, text)),
    },
    sort(a, b) {
      return compareNodes(this.get_node(a), this.get_node(b));
    },
  });
  const inst = $.jstree.reference(host);
  $(host)
    .on('ready.jstree', () => {
      scheduleDecorate();
      startEditSessionsPoller(vaultId);
    })
    .on('changed.jstree', () => rebuildDecryptSelection(inst, vaultId))
    .on('rename_node.jstree', (e, data) => onTreeRename(inst, vaultId, data))
    .on('move_node.jstree', (e, data) => onTreeMove(inst, vaultId, data))
    .on('open_node.jstree redraw.jstree after_open.jstree set_text.jstree create_node.jstree search.jstree clear_search.jstree', scheduleDecorate);
  // jsTree redraws single rows (renames, moves, opened folders) by replacing them: new
  // rows are decorated when they appear.
  observer = new MutationObserver(scheduleDecorate);
  observer.observe(host, { childList: true, subtree: true });
  suppressNativeContextMenu(host);
  wirePointer(inst, host);
  wireSearchAndSort(inst);
}

// The webview's own menu never shows over the tree; the press above opens the tree's.
let contextMenuSuppressed = false;
function suppressNativeContextMenu(host) {
  if (contextMenuSuppressed) return;
  contextMenuSuppressed = true;
  host.addEventListener(
    'contextmenu',
    (e) => {
      e.preventDefault();
      e.stopPropagation();
    },
    true,
  );
}

export async function refreshVaultTree(vaultId) {
  resetSearchAndSort();
  const host = treeHost();
  if (!isVaultId(vaultId) || !host) {
    showBrowser(false);
    host?.classList.remove('vault-tree-empty');
    return;
  }
  const request = ++treeRequest;
  let nodes;
  try {
    nodes = await invoke('get_vault_tree', { vaultId });
  } catch (e) {
    warn('get_vault_tree failed:', errorText(e));
    if (request !== treeRequest) return;
    destroyTree();
    showBrowser(false);
    host.classList.remove('vault-tree-empty');
    return;
  }
  // Only the newest refresh of the vault that is still open is drawn.
  if (request !== treeRequest || openVaultId() !== vaultId) return;
  nodes = Array.isArray(nodes) ? nodes : [];

  window.vaultDecryptSelection = { vaultId, idsHex: [], names: [] };
  updateVaultDecryptButtonEnabled();

  let files = 0;
  let bytes = 0;
  for (const n of nodes) {
    if (!n || Number(n.data?.object_type) === 1) continue;
    files += 1;
    bytes += Number(n.data?.data_len) || 0;
  }
  window.__vaultInspectorFileCounts[vaultId] = files;
  window.__vaultInspectorTotalSizes[vaultId] = bytes;
  updateInspectorVaultDetailsForVault(vaultId);

  host.classList.toggle('vault-tree-empty', nodes.length === 0);
  showBrowser(true);
  buildTree(vaultId, nodes);
}
