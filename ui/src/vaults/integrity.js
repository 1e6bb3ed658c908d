// The full integrity check behind "Check vault" with its progress dialog, and the list of
// repairs that the quick pass and the full check both show.
import { byId, el } from '../base/dom.js';
import { errorText, invoke, listen, whenBridge } from '../base/bridge.js';
import { clearVaultError, setVaultError } from '../base/messages.js';
import { openVaultId } from '../base/state.js';
import { button, dialogButtons, openDialog } from '../base/dialogs.js';

const REPAIR_PREFIXES = ['1 or more files were damaged on ', '1 or more files were missing on '];
const LISTENER_RETRY_MS = 100;
const CHECK_FAILED = 'Vault integrity check failed';

window.__vaultIntegrityRun = null;

export function newRunId() {
  const random = Math.floor((crypto.getRandomValues(new Uint32Array(1))[0] / 2 ** 32) * 1e9);
  return `run-${Date.now()}-${random}`;
}

// The summaries about repairs when there are any, else all of them.
function repairLines(summaries) {
  const texts = summaries.filter((s) => typeof s === 'string');
  const prefixed = texts.filter((s) => REPAIR_PREFIXES.some((p) => s.startsWith(p)));
  return prefixed.length ? prefixed : texts;
}

export function showVaultIntegrityModal(messages) {
  const texts = (Array.isArray(messages) ? messages : [messages]).filter((s) => typeof s === 'string');
  const prefixed = texts.filter((s) => REPAIR_PREFIXES.some((p) => s.startsWith(p)));
  const shown = prefixed.length ? prefixed : [];
  if (!shown.length) return;
  const dialog = openDialog({ id: 'vault-integrity-modal', title: 'Vault integrity repairs', className: 'vault-integrity-modal-overlay' });
  const close = button('Close', { primary: true });
  close.addEventListener('click', dialog.close);
  dialog.panel.append(el('ul', { class: 'vault-integrity-list' }, ...shown.map((t) => el('li', { text: t }))), dialogButtons(close));
}

function openCheckDialog() {
  const dialog = openDialog({ id: 'vault-integrity-check-modal', title: 'Vault integrity check', className: 'vault-integrity-modal-overlay' });
  const fill = el('div', { id: 'vault-int-progress-fill', class: 'usage-bar-fill bar-blue' });
  fill.style.width = '0%';
  const status = el('div', { id: 'vault-int-status-label', class: 'vault-int-status', text: 'Preparing integrity check…' });
  const result = el('div', { id: 'vault-int-result', class: 'vault-int-result' });
  const close = button('Close', { primary: true, disabled: true });
  dialog.panel.append(
    el('p', { class: 'qs-dialog-text', text: 'Verifying encrypted files across all locations. This may take some time on large vaults.' }),
    el('div', { class: 'usage-bar' }, fill),
    status,
    result,
    dialogButtons(close),
  );

  let share = 0;
  const setBar = (value, colour) => {
    share = value;
    fill.style.width = `${(value * 100).toFixed(1)}%`;
    fill.classList.remove('bar-blue', 'bar-green', 'bar-red');
    fill.classList.add(colour);
  };
  const hooks = {
    progress(processed, total) {
      const p = Number(processed) || 0;
      const t = Number(total) || 0;
      const value = t > 0 ? Math.min(1, p / t) : p > 0 ? 1 : 0;
      setBar(value, value >= 1 ? 'bar-green' : 'bar-blue');
      if (t > 0) status.textContent = `Checking ${p} of ${t} files…`;
      else if (p > 0) status.textContent = `Checking files… (${p} processed)`;
      else status.textContent = 'Preparing integrity check…';
    },
    done(lines, noRepairNeeded) {
      status.textContent = 'Integrity check completed.';
      if (lines.length) {
        result.replaceChildren(...lines.map((t) => el('div', { class: 'vault-int-line', text: t })));
      } else {
        result.textContent = noRepairNeeded ? 'Vault integrity OK – no repairs were required.' : 'Integrity check completed.';
      }
      if (share === 0) setBar(1, 'bar-green');
      close.disabled = false;
    },
    error(message) {
      status.textContent = 'Integrity check failed.';
      result.textContent = message || `${CHECK_FAILED}.`;
      setBar(share || 1, 'bar-red');
      close.disabled = false;
    },
  };
  return { dialog, close, hooks };
}

async function startIntegrityCheck() {
  clearVaultError();
  const vaultId = openVaultId();
  if (vaultId === null) {
    setVaultError('Open a vault before checking integrity.');
    return;
  }
  const runId = newRunId();
  let check;
  try {
    check = openCheckDialog();
  } catch (e) {
    setVaultError(`${CHECK_FAILED}: ${errorText(e)}`);
    return;
  }
  const run = { runId, vaultId, active: true, progress: check.hooks.progress, done: check.hooks.done, error: check.hooks.error };
  window.__vaultIntegrityRun = run;
  check.close.addEventListener('click', () => {
    check.dialog.close();
    if (window.__vaultIntegrityRun === run) window.__vaultIntegrityRun = null;
  });
  try {
    const result = await invoke('vault_repair_integrity', { vaultId, runId }, { raw: true });
    const summaries = Array.isArray(result?.summaries) ? result.summaries : [];
    run.done(repairLines(summaries), result?.ok === true && result?.had_repairs === false);
  } catch (e) {
    run.error(`${CHECK_FAILED}: ${errorText(e)}`);
  } finally {
    if (window.__vaultIntegrityRun === run) run.active = false;
  }
}

function onIntegrityProgress(payload) {
  const run = window.__vaultIntegrityRun;
  if (!run || !run.active || !payload || typeof payload !== 'object') return;
  // The program writes run_id, processed_objects and total_objects; the event's camelCase
  // spellings are accepted as well, as they always have been.
  const eventRun = String(payload.run_id ?? payload.runId ?? '').trim();
  if (!eventRun || eventRun !== String(run.runId).trim()) return;
  run.progress(payload.processed_objects ?? payload.processedObjects ?? 0, payload.total_objects ?? payload.totalObjects ?? 0);
}

export function wireIntegrity() {
  byId('btn-check-vault-integrity')?.addEventListener('click', startIntegrityCheck);
}

export function registerIntegrityListener() {
  whenBridge(LISTENER_RETRY_MS, () => listen('vault_integrity_progress', onIntegrityProgress));
}
