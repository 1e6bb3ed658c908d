// Quick decrypt: one OCV3 file chosen, checked and decrypted back to its archive.
import { el } from '../base/dom.js';
import { errorText, hasBridge, invoke, listen, whenBridge } from '../base/bridge.js';
import { button, dialogButtons, openDialog } from '../base/dialogs.js';
import { humanBytes } from '../base/format.js';
import { warn } from '../base/log.js';
import { provideFeature } from '../base/features.js';
import { requestDestination } from '../base/destination.js';
import { chosenPaths, destinationRow, listenForDestination, progressBar, quickHeader, runView, section, statusLine } from './common.js';

const CONTEXT = 'quick-decrypt-modal';
const LISTENER_RETRY_MS = 50;

let current = null;
let runsInFlight = 0; // runs go on after their dialog closed

function redraw(s) {
  s.path.textContent = s.file ? s.file.path : 'No file selected';
  s.size.textContent = s.file ? humanBytes(s.file.size) : '';
  s.dest.show(s.destDir);
  s.run.disabled = !(s.file && !s.running);
}

async function chooseFile(s, paths) {
  if (!paths.length) return;
  let files;
  try {
    files = await invoke('expand_enc_paths_to_files', { paths: [paths[0]] });
  } catch (e) {
    if (current === s) s.status.set('error', `Failed to read file: ${errorText(e)}`);
    return;
  }
  const first = Array.isArray(files) ? files.find((f) => f && typeof f.path === 'string') : undefined;
  if (current !== s || !first) return;
  s.file = { path: first.path, size: Number(first.size) || 0 };
  redraw(s);
}

async function run(s) {
  if (s.running) return;
  s.status.set('progress', '');
  if (!s.file) return s.status.set('error', 'No encrypted file selected.');
  s.running = true;
  runsInFlight += 1;
  s.progress.start();
  s.run.disabled = true;
  const { view, step, fail } = runView(s, () => current === s);
  const filePath = s.file.path;
  try {
    step('Checking file…', 20);
    let header;
    try {
      header = await invoke('parse_encrypted_header', { path: filePath });
    } catch (e) {
      fail(`Failed to read file header: ${errorText(e)}`);
      return;
    }
    const kind = typeof header?.kind === 'string' ? header.kind.trim().toUpperCase() : '';
    if (kind !== 'OCV3') {
      fail(`Unsupported format (${kind || 'unknown'}). Only OCV3 .orvx files are supported.`);
      return;
    }

    step('Decrypting…', 50);
    const args = { filePath };
    if (s.destDir) args.outPath = s.destDir;
    try {
      const result = await invoke('decrypt_encrypted_file', args, { raw: true });
      if (!result || result.ok !== true) {
        fail((typeof result?.message === 'string' && result.message) || 'Decryption failed');
        return;
      }
    } catch (e) {
      fail(`Decryption failed: ${errorText(e)}`);
      return;
    }
    view(() => {
      s.progress.set(100);
      s.status.set('success', 'Decrypted successfully.');
    });
  } finally {
    s.running = false;
    runsInFlight -= 1;
    view(() => redraw(s));
  }
}

export function openQuickDecrypt() {
  if (!hasBridge() || runsInFlight > 0) return;
  const dialog = openDialog({ id: 'quick-dec-modal', title: '', className: 'quick-modal-overlay', panelClass: 'quick-modal-panel', onEscape: () => close() });
  dialog.overlay.setAttribute('aria-label', 'Quick Decrypt');
  const { head, close: closeX } = quickHeader('Quick Decrypt', 'fa-solid fa-lock-open', 'quick-dec-close-x');
  const select = button('Select .orvx file…', { id: 'quick-dec-select-file' });
  const path = el('div', { id: 'quick-dec-file-path', class: 'quick-path' });
  const size = el('div', { id: 'quick-dec-file-size', class: 'quick-size' });
  const dest = destinationRow('quick-dec-dest-btn', 'quick-dec-dest-label', 'Same folder as encrypted file');
  const status = statusLine('quick-dec-status');
  const progress = progressBar('quick-dec-progress');
  const cancel = button('Close', { id: 'quick-dec-cancel' });
  const runBtn = button('', { id: 'quick-dec-run', primary: true });
  runBtn.append(el('i', { class: 'fa-solid fa-lock-open', 'aria-hidden': 'true' }), ' Decrypt');

  const s = { dialog, file: null, destDir: null, running: false, path, size, dest, status, progress, run: runBtn };
  current = s;
  function close() {
    if (current === s) current = null;
    dialog.close();
  }

  dialog.panel.append(
    head,
    section('Encrypted file', el('div', { class: 'quick-row' }, select), path, size),
    section('Destination', dest.element),
    status.element,
    progress.element,
    dialogButtons(cancel, runBtn),
  );
  select.addEventListener('click', () => invoke('choose_quick_enc_files').catch((e) => warn('choose_quick_enc_files failed:', errorText(e))));
  dest.pick.addEventListener('click', () => requestDestination(CONTEXT));
  runBtn.addEventListener('click', () => run(s));
  cancel.addEventListener('click', close);
  closeX.addEventListener('click', close);
  redraw(s);
  return s;
}

export function registerQuickDecrypt() {
  provideFeature('quickDecrypt', openQuickDecrypt);
  whenBridge(LISTENER_RETRY_MS, async () => {
    await listen('quick-dec-files-added', (payload) => current && chooseFile(current, chosenPaths(payload)));
    await listenForDestination(CONTEXT, () => current, redraw);
  });
}
