// Quick encrypt: the chosen files and folders zipped into one archive, the archive
// encrypted into one OCV3 file under the typed name, the archive deleted whatever happens.
import { el } from '../base/dom.js';
import { errorText, hasBridge, invoke, listen, whenBridge } from '../base/bridge.js';
import { button, dialogButtons, openDialog } from '../base/dialogs.js';
import { humanBytes } from '../base/format.js';
import { warn } from '../base/log.js';
import { state } from '../base/state.js';
import { provideFeature } from '../base/features.js';
import { requestDestination } from '../base/destination.js';
import { chosenPaths, destinationRow, listenForDestination, progressBar, quickHeader, runView, section, statusLine } from './common.js';

const CONTEXT = 'quick-encrypt-modal';
const LISTENER_RETRY_MS = 50;

let current = null; // the open dialog's state
let runsInFlight = 0; // runs go on after their dialog closed

// The default name: the last part of the path without its extension; a leading dot is no
// extension (".profile" stays).
export function nameFromPath(path) {
  const last = String(path).split(/[\\/]/).pop() ?? '';
  const dot = last.lastIndexOf('.');
  return dot > 0 ? last.slice(0, dot) : last;
}

// The archive's name as sent: a typed ".zip" suffix in any case becomes ".zip", so the
// archive is always one that delete_temp_file removes (it removes ".zip" files only).
export function archiveName(name) {
  return /\.zip$/i.test(name) ? `${name.slice(0, -4)}.zip` : name;
}

// What follows the typed name in the file that the run writes: the archive's ".zip" (unless
// typed) and the encryption's ".orvx", so "bundle" shows as the "bundle.zip.orvx" it becomes.
export function outputSuffix(name) {
  return /\.zip$/i.test(String(name ?? '').trim()) ? '.orvx' : '.zip.orvx';
}

function summaryText(files) {
  if (!files.length) return 'No files selected yet.';
  const total = files.reduce((sum, f) => sum + (Number(f.size) || 0), 0);
  return `${files.length} file${files.length === 1 ? '' : 's'} — ${humanBytes(total)}`;
}

function redraw(s) {
  s.tbody.replaceChildren(
    ...s.files.map((f) => el('tr', {}, el('td', { class: 'quick-path', text: f.path }), el('td', { class: 'quick-size', text: humanBytes(f.size) }))),
  );
  s.summary.textContent = summaryText(s.files);
  s.suffix.textContent = outputSuffix(s.name);
  s.dest.show(s.destDir);
  s.run.disabled = !(state.hasMaster && s.files.length > 0 && s.name !== '' && !s.running);
}

async function addSelection(s, paths) {
  if (!paths.length) return;
  let files;
  try {
    files = await invoke('expand_paths_to_files', { paths });
  } catch (e) {
    if (current === s) s.status.set('error', `Failed to add selection: ${errorText(e)}`);
    return;
  }
  if (current !== s) return;
  const known = new Set(s.files.map((f) => f.path));
  for (const f of Array.isArray(files) ? files : []) {
    if (!f || typeof f.path !== 'string' || known.has(f.path)) continue;
    known.add(f.path);
    s.files.push({ path: f.path, size: Number(f.size) || 0 });
  }
  s.files.sort((a, b) => a.path.localeCompare(b.path));
  if (s.name === '' && s.files.length) {
    s.name = nameFromPath(s.files[0].path).trim();
    s.input.value = s.name;
  }
  redraw(s);
}

async function deleteArchive(path) {
  try {
    await invoke('delete_temp_file', { path });
    return true;
  } catch (e) {
    warn('deleting the quick-encrypt archive failed:', errorText(e));
    return false;
  }
}

async function run(s) {
  if (s.running) return;
  s.status.set('progress', '');
  if (!s.files.length) return s.status.set('error', 'No files selected.');
  if (s.name === '') return s.status.set('error', 'Please enter an encrypted filename.');
  if (!state.hasMaster) return s.status.set('error', 'Please insert a valid key dongle.');

  s.running = true;
  runsInFlight += 1;
  s.progress.start();
  s.run.disabled = true;
  const { view, step, fail } = runView(s, () => current === s);
  try {
    step('Creating archive…', 20);
    let archive;
    try {
      archive = await invoke('create_quick_zip', { paths: s.files.map((f) => f.path), destDir: s.destDir ?? null, zipName: archiveName(s.name) });
    } catch (e) {
      fail(`Failed to create archive: ${errorText(e)}`);
      return;
    }
    const path = archive && typeof archive.path === 'string' ? archive.path : '';
    if (!path || !(Number(archive.size) > 0)) {
      if (path) await deleteArchive(path);
      fail('Archive creation returned an invalid result.');
      return;
    }

    step('Encrypting…', 50);
    const args = { filePath: path, filenameMode: 'ocv3_plain_name' };
    if (s.destDir) args.outPath = s.destDir;
    let failure = null;
    try {
      const result = await invoke('encrypt_with_reservation', args, { raw: true });
      if (!result || result.ok !== true) failure = (typeof result?.message === 'string' && result.message) || 'Encryption failed';
    } catch (e) {
      failure = `Encryption failed: ${errorText(e)}`;
    }
    if (failure) {
      await deleteArchive(path);
      fail(failure);
      return;
    }

    view(() => s.progress.set(90));
    await deleteArchive(path);
    view(() => {
      s.progress.set(100);
      s.files = [];
      s.status.set('success', 'Encrypted successfully.');
    });
  } finally {
    s.running = false;
    runsInFlight -= 1;
    view(() => redraw(s));
  }
}

export function openQuickEncrypt() {
  if (!hasBridge() || !state.hasMaster || runsInFlight > 0) return;
  const dialog = openDialog({ id: 'quick-enc-modal', title: '', className: 'quick-modal-overlay', panelClass: 'quick-modal-panel', onEscape: () => close() });
  dialog.overlay.setAttribute('aria-label', 'Quick Encrypt');
  const { head, close: closeX } = quickHeader('Quick Encrypt', 'fa-solid fa-lock', 'quick-enc-close-x');
  const addFiles = button('Add files…', { id: 'quick-enc-add-files' });
  const addFolder = button('Add folder…', { id: 'quick-enc-add-folder' });
  const tbody = el('tbody', { id: 'quick-enc-tbody' });
  const table = el(
    'div',
    { class: 'quick-table-wrap' },
    el('table', { class: 'quick-table' }, el('thead', {}, el('tr', {}, el('th', { text: 'Source path' }), el('th', { text: 'Size' }))), tbody),
  );
  const summary = el('div', { id: 'quick-enc-summary', class: 'quick-summary' });
  const input = el('input', { id: 'quick-enc-filename', type: 'text', placeholder: 'e.g. my-documents', autocomplete: 'off', spellcheck: 'false' });
  const dest = destinationRow('quick-enc-dest-btn', 'quick-enc-dest-label', 'Same folder as source');
  const status = statusLine('quick-enc-status');
  const progress = progressBar('quick-enc-progress');
  const cancel = button('Close', { id: 'quick-enc-cancel' });
  const runBtn = button('', { id: 'quick-enc-run', primary: true });
  runBtn.append(el('i', { class: 'fa-solid fa-lock', 'aria-hidden': 'true' }), ' Encrypt');

  const suffix = el('span', { id: 'quick-enc-suffix', class: 'quick-suffix', text: outputSuffix('') });
  const s = { dialog, files: [], name: '', destDir: null, running: false, tbody, summary, input, suffix, dest, status, progress, run: runBtn };
  current = s;
  function close() {
    if (current === s) current = null;
    dialog.close();
  }

  dialog.panel.append(
    head,
    el('div', { class: 'quick-row' }, addFiles, addFolder),
    table,
    summary,
    section('Encrypted filename', el('div', { class: 'quick-row quick-name-row' }, input, suffix)),
    section('Destination', dest.element),
    status.element,
    progress.element,
    dialogButtons(cancel, runBtn),
  );

  addFiles.addEventListener('click', () => invoke('choose_quick_files').catch((e) => warn('choose_quick_files failed:', errorText(e))));
  addFolder.addEventListener('click', () => invoke('choose_quick_folder').catch((e) => warn('choose_quick_folder failed:', errorText(e))));
  input.addEventListener('input', () => {
    s.name = input.value.trim();
    redraw(s);
  });
  dest.pick.addEventListener('click', () => requestDestination(CONTEXT));
  runBtn.addEventListener('click', () => run(s));
  cancel.addEventListener('click', close);
  closeX.addEventListener('click', close);
  redraw(s);
  return s;
}

export function registerQuickEncrypt() {
  provideFeature('quickEncrypt', openQuickEncrypt);
  whenBridge(LISTENER_RETRY_MS, async () => {
    await listen('quick-enc-files-added', (payload) => current && addSelection(current, chosenPaths(payload)));
    await listen('quick-enc-folder-chosen', (payload) => current && addSelection(current, chosenPaths(payload)));
    await listenForDestination(CONTEXT, () => current, redraw);
  });
}
