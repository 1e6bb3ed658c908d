// The busy overlay of long vault work (an import into the open vault, a decryption out of
// it): the spinner, what runs, and how far it is, from the program's "vault-transfer-progress"
// events (files and bytes done of the totals, a few a second).
import { byId } from '../base/dom.js';
import { humanBytes } from '../base/format.js';
import { listen, whenBridge } from '../base/bridge.js';

const LISTENER_RETRY_MS = 50;
const PROGRESS_EVENT = 'vault-transfer-progress';
const TITLES = { import: 'Encrypting into the vault…', decrypt: 'Decrypting from the vault…' };

let running = null; // { operation, vaultId } while the overlay shows

const count = (value) => {
  const n = Number(value);
  return Number.isFinite(n) && n >= 0 ? Math.floor(n) : 0;
};

// "3 of 10 files · 1.2 MB of 40 MB", and the share of the bytes done (of the files where
// no file has bytes), from 0 to 1.
export function progressLine(payload) {
  const filesDone = count(payload?.files_done);
  const filesTotal = count(payload?.files_total);
  const bytesDone = count(payload?.bytes_done);
  const bytesTotal = count(payload?.bytes_total);
  const files = `${filesDone} of ${filesTotal} file${filesTotal === 1 ? '' : 's'}`;
  const text = bytesTotal > 0 ? `${files} · ${humanBytes(bytesDone)} of ${humanBytes(bytesTotal)}` : files;
  const share = bytesTotal > 0 ? bytesDone / bytesTotal : filesTotal > 0 ? filesDone / filesTotal : 0;
  return { text, share: Math.min(1, Math.max(0, share)) };
}

function draw(title, detail, share) {
  const heading = byId('vault-busy-title');
  const line = byId('vault-busy-detail');
  const bar = byId('vault-busy-bar');
  const fill = byId('vault-busy-bar-fill');
  if (heading) heading.textContent = title;
  if (line) line.textContent = detail;
  if (bar) bar.hidden = share === null;
  if (fill) fill.style.width = share === null ? '0%' : `${(share * 100).toFixed(1)}%`;
}

// Shows the overlay for an operation ("import" or "decrypt") on a vault, without a measure
// until the program's first report.
export function showBusy(operation, vaultId) {
  const overlay = byId('vault-busy-overlay');
  if (!overlay) return;
  running = { operation, vaultId };
  draw(TITLES[operation] ?? '', '', null);
  overlay.hidden = false;
  overlay.setAttribute('aria-busy', 'true');
}

export function hideBusy() {
  running = null;
  const overlay = byId('vault-busy-overlay');
  if (!overlay) return;
  overlay.hidden = true;
  overlay.setAttribute('aria-busy', 'false');
  draw('', '', null);
}

function onProgress(payload) {
  if (!running || !payload || typeof payload !== 'object') return;
  if (payload.operation !== running.operation || Number(payload.vault_id) !== running.vaultId) return;
  const { text, share } = progressLine(payload);
  draw(TITLES[running.operation] ?? '', text, share);
}

export function registerBusyProgressListener() {
  whenBridge(LISTENER_RETRY_MS, async () => {
    await listen(PROGRESS_EVENT, onProgress);
  });
}
