// The vault tree's nodes as every part of the page reads them: the host, the live jsTree
// instance of the open vault, a node's object id and kind, and the icons.
import { byId } from '../base/dom.js';
import { vaultHex } from '../base/state.js';

export const FILE_ICON = 'fa-solid fa-file fa-fw';
export const FOLDER_ICON = 'fa-solid fa-folder fa-fw';

let shownVault = null; // the vault whose tree the host holds, or null

export function treeHost() {
  return byId('vault-tree');
}

// Which vault's tree the host holds (null: none); the tree's builder says so.
export function setShownVault(vaultId) {
  shownVault = vaultId;
}

export function shownTreeVault() {
  return shownVault;
}

// The live jsTree instance of the open vault, or null.
export function vaultTree() {
  const host = treeHost();
  const $ = window.jQuery;
  if (!host || !$ || !$.jstree) return null;
  const inst = $.jstree.reference(host);
  return inst && shownVault !== null ? inst : null;
}

// The object id of a node, from its id ("v<vault hex>-o<object hex>") and nothing else:
// the numbers in its data are not exact beyond 2^53.
export function objectIdFromNodeId(nodeId) {
  const match = /-o([0-9a-fA-F]+)$/.exec(String(nodeId ?? ''));
  return match ? match[1].toLowerCase() : null;
}

export function nodeIdFor(vaultId, objectHex) {
  return `v${vaultHex(vaultId)}-o${objectHex}`;
}

export function isFolderNode(node) {
  return !!node && node.type === 'folder';
}

// Resolves once the folder's entries are in the tree (the root always is).
export function folderLoaded(inst, id) {
  return new Promise((resolve) => {
    if (id === '#' || inst.is_loaded(id)) resolve();
    else inst.load_node(id, () => resolve());
  });
}
