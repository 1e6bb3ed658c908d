// The vault tree's rows: each one drawn with its icon, its name and the columns "Last
// encrypted" and "Size", once the library has drawn it, and the edit marks put back on.
import { humanBytes, treeDate } from '../base/format.js';
import { FILE_ICON, FOLDER_ICON, isFolderNode, treeHost, vaultTree } from './nodes.js';
import { applyEditMarksFromCache } from './edit-sessions.js';

let decorateQueued = false;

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

