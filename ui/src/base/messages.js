// The in-app message box that stands for the native alert, the success toast and the
// error line of the vault view.
import { byId, el } from './dom.js';
import { BRAND, PRODUCT_NAME } from './config.js';

const TOAST_MS = 5000;
let toastTimer = null;
let focusBeforeAlert = null;

const DEFAULT_TITLE = 'Message';

// title: what the box is about, where that is more than a message ("Message" otherwise).
export function showMessage(text, { title = DEFAULT_TITLE } = {}) {
  const overlay = byId('ui-alert-overlay');
  const message = byId('ui-alert-message');
  if (!overlay || !message) return;
  const heading = byId('ui-alert-title');
  if (heading) heading.textContent = String(title || DEFAULT_TITLE);
  message.textContent = text === undefined || text === null ? '' : String(text);
  message.scrollTop = 0;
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

// Stands for the native confirm, whose box the web view titles with the page's address: the
// question in the page under the program's title, "Cancel" and "OK" (which takes the focus).
// Resolves true on "OK" or Enter, false on "Cancel", Escape or a newer question. Escape goes
// to this box alone while it is open.
let openConfirm = null;
export function confirmInPage(text, { title = `${BRAND} ${PRODUCT_NAME}`, okLabel = 'OK', cancelLabel = 'Cancel' } = {}) {
  openConfirm?.(false);
  return new Promise((resolve) => {
    const before = document.activeElement;
    const ok = el('button', { type: 'button', id: 'ui-confirm-ok', class: 'btn btn-primary', text: okLabel });
    const cancel = el('button', { type: 'button', id: 'ui-confirm-cancel', class: 'btn btn-secondary', text: cancelLabel });
    const overlay = el(
      'div',
      { id: 'ui-confirm-overlay', class: 'ui-alert-overlay', role: 'alertdialog', 'aria-modal': 'true', 'aria-labelledby': 'ui-confirm-title' },
      el(
        'div',
        { class: 'ui-alert-panel' },
        el('h2', { id: 'ui-confirm-title', class: 'ui-alert-title', text: String(title) }),
        el('div', { id: 'ui-confirm-message', class: 'ui-alert-message', text: text === undefined || text === null ? '' : String(text) }),
        el('div', { class: 'ui-alert-buttons' }, cancel, ok),
      ),
    );
    const onKey = (e) => {
      if (e.key !== 'Escape' && !(e.key === 'Enter' && e.target === ok)) return;
      e.preventDefault();
      e.stopPropagation();
      finish(e.key === 'Enter');
    };
    const finish = (answer) => {
      if (openConfirm !== finish) return;
      openConfirm = null;
      document.removeEventListener('keydown', onKey, true);
      overlay.remove();
      if (before && typeof before.focus === 'function' && document.contains(before)) before.focus();
      resolve(answer);
    };
    openConfirm = finish;
    ok.addEventListener('click', () => finish(true));
    cancel.addEventListener('click', () => finish(false));
    document.addEventListener('keydown', onKey, true);
    document.body.append(overlay);
    ok.focus();
  });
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

// A failure is the newest outcome: an older success's toast goes (it would stand over the line).
export function setVaultError(text) {
  const line = byId('vault-error');
  if (line) line.textContent = text ? String(text) : '';
  if (text) hideToast();
}

function hideToast() {
  const toast = byId('vault-success-popup');
  if (toast) toast.hidden = true;
  clearTimeout(toastTimer);
}

export function clearVaultError() {
  setVaultError('');
}

// The error line tells of the last action on the vault: it clears as the user starts another
// one (a button, a link, a menu item or a row of the tree), so that an old failure never reads
// as the outcome of a later action. The message box's own button is not an action.
const ACTION_TARGETS = "button, [role='button'], a, .jstree-anchor, .jstree-wholerow, .vakata-context li";
export function installErrorLineReset() {
  document.addEventListener(
    'click',
    (e) => {
      const target = e.target instanceof Element ? e.target : null;
      if (!target || !target.closest(ACTION_TARGETS) || target.closest('#ui-alert-overlay')) return;
      clearVaultError();
    },
    true,
  );
}
