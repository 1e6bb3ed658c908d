// The vault tree's data as jsTree takes it: the reply's entries by parent, a folder's
// entries as nodes, the folders above a search's matches, the order of the entries and
// where a move may land. Functions of their arguments alone.

import { FILE_ICON, FOLDER_ICON } from './nodes.js';

// Names sort by the user's language, letters of any case together ("photos" before
// "Urlaub 2025"). Where the locale names no language (C or POSIX, which the web view takes
// as its own POSIX variant of English that sorts capitals first), English.
export function sortLocale(language) {
  const tag = String(language ?? '').trim();
  if (!tag || /^(c|posix)([._@-]|$)/i.test(tag)) return 'en';
  try {
    const [supported] = Intl.Collator.supportedLocalesOf([tag]);
    if (!supported || /-u-va-posix/i.test(supported)) return 'en';
    return supported;
  } catch {
    return 'en';
  }
}

const collator = new Intl.Collator(sortLocale(globalThis.navigator?.language), { sensitivity: 'base' });

// The reply's entries by parent. The tree takes a folder's entries from here when the folder
// first opens, so that a large vault is drawn at the cost of its top level. Each entry is
// listed once; one whose parent is not listed is shown at the top rather than lost.
export function treeIndex(nodes) {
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
export function childrenFor(byParent, parentId, opened) {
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
export function foldersAboveMatches(byParent, text) {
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

// Folders first; then by the sort mode: name-asc, name-desc, date-desc, date-asc.
export function compareNodes(a, b, mode) {
  const folderA = a.type === 'folder';
  const folderB = b.type === 'folder';
  if (folderA !== folderB) return folderA ? -1 : 1;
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
export function checkCallback(operation, node, parent, position, more) {
  if (operation === 'copy_node') return false;
  if (operation !== 'move_node') return true;
  if (!parent || !node || node.id === '#') return false;
  const intoFolderOrRoot = parent.id === '#' || parent.type === 'folder';
  if (!more || !more.dnd) return intoFolderOrRoot;
  if (parent.id === node.parent) return false;
  if (more.pos === 'i') return intoFolderOrRoot;
  return parent.id === '#';
}
