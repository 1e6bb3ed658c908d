// The vault tree (jsTree): loading a vault's entries and building the tree of them, sort
// and search, the selection that decryption uses, and the pointer handling. The tree is
// rebuilt on every refresh, never patched.
import { byId } from '../base/dom.js';
import { errorText, invoke } from '../base/bridge.js';
import { warn } from '../base/log.js';
import { isVaultId, openVaultId } from '../base/state.js';
import { updateVaultDecryptButtonEnabled } from '../vaults/toolbar.js';
import { updateInspectorVaultDetailsForVault } from '../vaults/inspector.js';
import { FILE_ICON, FOLDER_ICON, isFolderNode, objectIdFromNodeId, setShownVault, shownTreeVault, treeHost, vaultTree } from './nodes.js';
import { checkCallback, childrenFor, compareNodes, foldersAboveMatches, treeIndex } from './data.js';
import { scheduleDecorate } from './rows.js';
import { openVaultFileForEdit, startEditSessionsPoller } from './edit-sessions.js';
import { onTreeMove, onTreeRename, vaultContextMenuItems } from './actions.js';

const SEARCH_DELAY_MS = 250;

window.vaultDecryptSelection = { vaultId: null, idsHex: [], names: [] };
window.__vaultSortMode = 'name-asc';

let treeRequest = 0;
let searchTimer = null;
let observer = null;
let shownIndex = null; // the shown tree's entries by parent (treeIndex)

function jq() {
  return window.jQuery;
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
  setShownVault(null);
  shownIndex = null;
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
  if (!inst || shownTreeVault() !== vaultId) return new Set();
  return new Set(
    inst
      .get_json('#', { flat: true, no_data: true, no_a_attr: true, no_li_attr: true })
      .filter((n) => n.state && n.state.opened)
      .map((n) => n.id),
  );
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
  setShownVault(vaultId);
  shownIndex = byParent;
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
      return compareNodes(this.get_node(a), this.get_node(b), window.__vaultSortMode);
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
    .on('move_node.jstree', (e, data) => onTreeMove(inst, vaultId, data, () => refreshVaultTree(vaultId)))
    .on('delete_node.jstree', (e, data) => forgetDeletedEntry(vaultId, data.node.id))
    .on('open_node.jstree redraw.jstree after_open.jstree set_text.jstree create_node.jstree search.jstree clear_search.jstree', scheduleDecorate);
  // jsTree redraws single rows (renames, moves, opened folders) by replacing them: new
  // rows are decorated when they appear.
  observer = new MutationObserver(scheduleDecorate);
  observer.observe(host, { childList: true, subtree: true });
  suppressNativeContextMenu(host);
  followScrollbar(host);
  wirePointer(inst, host);
  wireSearchAndSort(inst);
}

// The header's columns move left by the width of the tree's scroll bar while one shows.
let scrollbarFollowed = false;
function followScrollbar(host) {
  if (scrollbarFollowed || typeof ResizeObserver !== 'function') return;
  scrollbarFollowed = true;
  const update = () => {
    const width = Math.max(0, host.offsetWidth - host.clientWidth);
    byId('vault-browser')?.style.setProperty('--vault-tree-scrollbar', `${width}px`);
  };
  new ResizeObserver(update).observe(host);
  update();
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

// An entry the program deleted from the shown vault (the tree's row is gone): it leaves the
// tree's index with everything under it (a search no longer finds them), and the inspector's
// count, size and time of change follow at once. A row the index never held (a new folder
// whose creation failed) changes nothing.
function forgetDeletedEntry(vaultId, nodeId) {
  if (!shownIndex || shownTreeVault() !== vaultId) return;
  const id = String(nodeId);
  let entry = null;
  for (const siblings of shownIndex.values()) {
    const at = siblings.findIndex((n) => String(n.id) === id);
    if (at >= 0) {
      [entry] = siblings.splice(at, 1);
      break;
    }
  }
  if (!entry) return;
  let files = 0;
  let bytes = 0;
  const pending = [entry];
  while (pending.length) {
    const n = pending.pop();
    if (Number(n.data?.object_type) !== 1) {
      files += 1;
      bytes += Number(n.data?.data_len) || 0;
    }
    const key = String(n.id);
    pending.push(...(shownIndex.get(key) ?? []));
    shownIndex.delete(key);
  }
  const counts = window.__vaultInspectorFileCounts;
  const sizes = window.__vaultInspectorTotalSizes;
  if (typeof counts[vaultId] === 'number') counts[vaultId] = Math.max(0, counts[vaultId] - files);
  if (typeof sizes[vaultId] === 'number') sizes[vaultId] = Math.max(0, sizes[vaultId] - bytes);
  window.__vaultInspectorFilesChanged[vaultId] = Math.floor(Date.now() / 1000);
  updateInspectorVaultDetailsForVault(vaultId);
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
  let newest = 0;
  for (const n of nodes) {
    if (!n || Number(n.data?.object_type) === 1) continue;
    files += 1;
    bytes += Number(n.data?.data_len) || 0;
    newest = Math.max(newest, Number(n.data?.last_encrypted_unix) || 0);
  }
  window.__vaultInspectorFileCounts[vaultId] = files;
  window.__vaultInspectorTotalSizes[vaultId] = bytes;
  const changed = Number(window.__vaultInspectorFilesChanged[vaultId]) || 0;
  window.__vaultInspectorFilesChanged[vaultId] = Math.max(changed, newest);
  updateInspectorVaultDetailsForVault(vaultId);

  host.classList.toggle('vault-tree-empty', nodes.length === 0);
  showBrowser(true);
  buildTree(vaultId, nodes);
}
