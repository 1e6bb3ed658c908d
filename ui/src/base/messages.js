// The in-app message box that stands for the native alert, the success toast and the
// error line of the vault view.
import { byId } from './dom.js';

const TOAST_MS = 5000;
let toastTimer = null;
let focusBeforeAlert = null;

export function showMessage(text) {
  const overlay = byId('ui-alert-overlay');
  const message = byId('ui-alert-message');
  if (!overlay || !message) return;
  message.textContent = text === undefined || text === null ? '' : String(text);
  if (overlay.hidden) focusBeforeAlert = document.activeElement;
  overlay.hidden = false;
  byId('ui-alert-ok')?.focus();
}

export function closeMessage() {
  const overlay = byId('ui-alert-overlay');
  if (!overlay || overlay.hidden) return;
  overlay.hidden = true;
  if (focusBeforeAlert && typeof focusBeforeAlert.focus === 'function' && document.contains(focusBeforeAlert)) {
    focusBeforeAlert.focus();
  }
  focusBeforeAlert = null;
}

export function isMessageOpen() {
  const overlay = byId('ui-alert-overlay');
  return !!overlay && !overlay.hidden;
}

// Replaces window.alert: the message shows in the page and the script goes on.
export function installMessageModal() {
  const overlay = byId('ui-alert-overlay');
  byId('ui-alert-ok')?.addEventListener('click', closeMessage);
  overlay?.addEventListener('click', (e) => {
    if (e.target === overlay) closeMessage();
  });
  document.addEventListener(
    'keydown',
    (e) => {
      if (e.key === 'Escape' && isMessageOpen()) {
        e.preventDefault();
        e.stopPropagation();
        closeMessage();
      }
    },
    true,
  );
  window.alert = (text) => showMessage(text);
}

export function showToast(text) {
  const toast = byId('vault-success-popup');
  if (!toast) return;
  toast.textContent = String(text);
  toast.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    toast.hidden = true;
  }, TOAST_MS);
}

export function setVaultError(text) {
  const line = byId('vault-error');
  if (line) line.textContent = text ? String(text) : '';
}

export function clearVaultError() {
  setVaultError('');
}
