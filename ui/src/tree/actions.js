// What the vault tree's context menu and drag and drop do: create, rename, delete,
// decrypt and move entries. Every change goes to the program at once.
import { errorText, invoke } from '../base/bridge.js';
import { warn } from '../base/log.js';
import { clearVaultError, confirmInPage, setVaultError } from '../base/messages.js';
import { NO_OPEN_VAULT, openVaultId, state } from '../base/state.js';
import { updateVaultDecryptButtonEnabled } from '../vaults/toolbar.js';
import { requestDestination } from '../base/destination.js';
import { FOLDER_ICON, folderLoaded, isFolderNode, nodeIdFor, objectIdFromNodeId, vaultTree } from './nodes.js';
import { scheduleDecorate } from './rows.js';
import { isVaultFileBeingEdited, openVaultFileForEdit, stopVaultFileEditSession } from './edit-sessions.js';

let restoring = false; // a rename or move put back by the page itself is not sent again

function randomU32() {
  return crypto.getRandomValues(new Uint32Array(1))[0];
}

function freeFolderName(inst, parentId) {
  const parent = inst.get_node(parentId);
  const taken = new Set((parent?.children ?? []).map((id) => inst.get_node(id)?.text));
  if (!taken.has('New folder')) return 'New folder';
  for (let k = 2; ; k += 1) {
    const name = `New folder (${k})`;
    if (!taken.has(name)) return name;
  }
}

async function createFolder(inst, vaultId, parentId) {
  clearVaultError();
  const parentHex = parentId === '#' ? null : objectIdFromNodeId(parentId);
  if (parentId !== '#' && !parentHex) {
    setVaultError('Create folder failed: the parent folder has no id');
    return;
  }
  await folderLoaded(inst, parentId); // its entries decide the free name
  if (vaultTree() !== inst) return;
  const visible = freeFolderName(inst, parentId);
  // A unique stored name first, so that two new folders never share a name token.
  const internal = `__auto_folder_${Date.now().toString(16)}_${randomU32().toString(16)}`;
  let nodeId;
  try {
    const args = parentHex
      ? { vaultId, name: internal, parentObjectIdHex: parentHex }
      : { vaultId, name: internal, parentFileObjectId: 0 };
    const created = await invoke('create_vault_folder', args);
    const hex = typeof created === 'string' ? created.trim().toLowerCase() : '';
    if (!hex) throw new Error('create_vault_folder returned empty id');
    if (!/^[0-9a-f]{1,16}$/.test(hex)) throw new Error(`create_vault_folder returned a malformed id: ${hex}`);
    if (vaultTree() !== inst) return; // the tree was rebuilt meanwhile
    nodeId = nodeIdFor(vaultId, hex.padStart(16, '0'));
    const node = {
      id: nodeId,
      text: visible,
      type: 'folder',
      icon: FOLDER_ICON,
      data: { object_type: 1, data_len: 0, last_encrypted_unix: 0, file_object_id: Number.parseInt(hex, 16), parent_object_id: parentHex ? Number.parseInt(parentHex, 16) : 1 },
    };
    if (!inst.create_node(parentId, node, 'last')) throw new Error('the new folder could not be shown');
    try {
      await invoke('rename_vault_object', { vaultId, fileObjectIdHex: hex.padStart(16, '0'), newName: visible });
    } catch (e) {
      warn('naming the new folder failed:', errorText(e));
    }
  } catch (e) {
    setVaultError(`Create folder failed: ${errorText(e)}`);
    return;
  }
  if (parentId !== '#') inst.open_node(parentId);
  inst.deselect_all();
  inst.edit(nodeId);
}

function putTextBack(inst, node, text) {
  restoring = true;
  try {
    inst.set_text(node, text);
  } finally {
    restoring = false;
  }
}

// The library's rename event: files keep their names; folders are renamed in the vault.
export function onTreeRename(inst, vaultId, data) {
  if (restoring) return;
  const node = data.node;
  const old = String(data.old ?? '');
  const text = String(data.text ?? '');
  if (text === old) return;
  const name = text.trim();
  const hex = objectIdFromNodeId(node.id);
  if (!name || !isFolderNode(node) || !hex) {
    putTextBack(inst, node, old);
    return;
  }
  if (name !== text) putTextBack(inst, node, name);
  clearVaultError();
  invoke('rename_vault_object', { vaultId, fileObjectIdHex: hex, newName: name })
    .catch((e) => {
      setVaultError(`Rename failed: ${errorText(e)}`);
      if (vaultTree() === inst && inst.get_node(node.id)) putTextBack(inst, node, old);
    })
    .finally(scheduleDecorate);
}

// The library's move event: one layout change; a refusal puts the entry back in the tree
// only (the undo is not sent as a change of its own). Where it cannot go back, reload()
// draws the tree again from the program.
export async function onTreeMove(inst, vaultId, data, reload) {
  if (restoring) return;
  const node = data.node;
  const hex = objectIdFromNodeId(node.id);
  const parentHex = data.parent === '#' ? null : objectIdFromNodeId(data.parent);
  if (node.data) node.data.parent_object_id = parentHex ? Number.parseInt(parentHex, 16) : 1;
  scheduleDecorate();
  clearVaultError();
  try {
    if (!hex || (data.parent !== '#' && !parentHex)) throw new Error('the entry has no id');
    await invoke('apply_vault_layout_changes', {
      vaultId,
      changes: [{ file_object_id_hex: hex, parent_object_id_hex: parentHex }],
    });
  } catch (e) {
    setVaultError(`Move failed: ${errorText(e)}`);
    if (vaultTree() !== inst) return;
    let back = false;
    if (data.old_parent !== undefined && (data.old_parent === '#' || inst.get_node(data.old_parent))) {
      restoring = true;
      try {
        back = inst.move_node(node.id, data.old_parent, data.old_position) !== false;
      } catch {
        back = false;
      } finally {
        restoring = false;
      }
    }
    if (back) {
      const oldHex = data.old_parent === '#' ? null : objectIdFromNodeId(data.old_parent);
      const moved = inst.get_node(node.id);
      if (moved?.data) moved.data.parent_object_id = oldHex ? Number.parseInt(oldHex, 16) : 1;
      scheduleDecorate();
    } else {
      reload();
    }
  }
}

function deleteQuestion(inst, targets) {
  if (targets.length === 1) {
    const node = targets[0];
    const name = String(node.text ?? '').trim() || '(unnamed)';
    return isFolderNode(node) ? `Delete folder "${name}" and all of its contents?` : `Delete "${name}"?`;
  }
  const folders = targets.filter(isFolderNode).length;
  const files = targets.length - folders;
  const parts = [];
  if (files > 0) parts.push(`${files} file${files === 1 ? '' : 's'}`);
  if (folders > 0) parts.push(`${folders} folder${folders === 1 ? '' : 's'}`);
  let question = `Delete ${parts.join(' and ')}?`;
  if (folders > 0) question += ' This will also delete any contents inside the selected folder(s).';
  return question;
}

async function deleteNodes(inst, vaultId, clicked) {
  const selected = inst.get_selected(true);
  const targets = inst.is_selected(clicked) && selected.length > 1 ? selected : [clicked];
  if (!(await confirmInPage(deleteQuestion(inst, targets)))) return;
  const ids = [...new Set(targets.map((n) => objectIdFromNodeId(n.id)).filter(Boolean))];
  try {
    if (ids.length) await invoke('delete_vault_objects', { vaultId, fileObjectIdsHex: ids });
  } catch (e) {
    warn('delete_vault_objects failed:', errorText(e));
    return;
  }
  if (vaultTree() === inst) inst.delete_node(targets.map((n) => n.id).filter((id) => inst.get_node(id)));
}

function decryptFromMenu(inst, node) {
  clearVaultError();
  const vaultId = openVaultId();
  if (vaultId === null) {
    setVaultError(NO_OPEN_VAULT);
    return;
  }
  const ids = [];
  const names = [];
  if (isFolderNode(node)) {
    const hex = objectIdFromNodeId(node.id);
    if (!hex) {
      setVaultError('Cannot resolve folder id for decrypt.');
      return;
    }
    ids.push(hex);
    names.push(node.text);
  } else {
    const files = inst.get_selected(true).filter((n) => !isFolderNode(n));
    for (const n of files.length ? files : [node]) {
      const hex = objectIdFromNodeId(n.id);
      if (hex && !ids.includes(hex)) {
        ids.push(hex);
        names.push(n.text);
      }
    }
  }
  if (!ids.length) {
    setVaultError('Select at least one file or folder to decrypt.');
    return;
  }
  window.vaultDecryptSelection = { vaultId, idsHex: ids, names };
  updateVaultDecryptButtonEnabled();
  requestDestination('vault-decrypt');
}

// The menu of a node (null: the root, for a click on empty space).
export function vaultContextMenuItems(node) {
  const inst = vaultTree();
  const vaultId = openVaultId();
  if (!inst || vaultId === null) return {};
  const root = !node || node.id === '#';
  const folder = !root && isFolderNode(node);
  const file = !root && !folder;
  const items = {};
  items.createFolder = {
    label: 'Create folder',
    icon: 'fa-solid fa-folder-plus',
    action: () => createFolder(inst, vaultId, root ? '#' : folder ? node.id : node.parent || '#'),
  };
  if (folder) items.renameFolder = { label: 'Rename folder', icon: 'fa-solid fa-pen', action: () => inst.edit(node.id) };
  if (!root) items.delete = { label: 'Delete', icon: 'fa-solid fa-trash', action: () => deleteNodes(inst, vaultId, node) };
  if (file) {
    const hex = objectIdFromNodeId(node.id);
    const editing = !!hex && isVaultFileBeingEdited(vaultId, hex);
    items.openForEdit = {
      label: 'Open for edit',
      icon: 'fa-solid fa-pen-to-square',
      _disabled: !state.hasMaster || !hex || editing,
      action: () => openVaultFileForEdit(node),
    };
    items.stopEditing = {
      label: 'Stop editing',
      icon: 'fa-solid fa-circle-stop',
      _disabled: !state.hasMaster || !hex || !editing,
      action: () => stopVaultFileEditSession(node),
    };
  }
  if (!root) {
    items.decrypt = {
      label: folder ? 'Decrypt folder' : 'Decrypt file',
      icon: 'fa-solid fa-file-arrow-down',
      separator_before: true,
      action: () => decryptFromMenu(inst, node),
    };
  }
  return items;
}
