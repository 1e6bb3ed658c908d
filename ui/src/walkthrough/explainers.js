// The one-time explainers before the first quick encryption and the first quick
// decryption. Whatever goes wrong here, the action goes on.
import { el, icon } from '../base/dom.js';
import { save, stored } from './store.js';

const EXPLAINERS = {
  encrypt: {
    flag: 'quickEncryptExplainerShown',
    title: 'Quick Encrypt',
    text: 'Quick Encrypt bundles your selected files into a single encrypted archive (.orvx). You choose the output filename and destination — the result is a self-contained encrypted file you can store locally or share with someone.',
  },
  decrypt: {
    flag: 'quickDecryptExplainerShown',
    title: 'Quick Decrypt',
    text: 'Quick Decrypt takes a .orvx file and restores it to a .zip archive containing the original files. Select the encrypted file and a destination folder to begin.',
  },
};

function showExplainer(which) {
  const e = EXPLAINERS[which];
  if (stored()[e.flag] === true) return Promise.resolve();
  return new Promise((resolve) => {
    document.getElementById('wt-explainer-modal')?.remove();
    const ok = el('button', { type: 'button', id: 'wt-explainer-ok', class: 'btn btn-primary wt-primary' }, icon('fa-solid fa-check'), ' GOT IT');
    const overlay = el(
      'div',
      { id: 'wt-explainer-modal', class: 'wt-modal-overlay', role: 'dialog', 'aria-modal': 'true', 'aria-label': e.title },
      el(
        'div',
        { class: 'wt-explainer' },
        el('h2', { class: 'wt-title', text: e.title }),
        el('p', { class: 'wt-text', text: e.text }),
        el('div', { class: 'wt-buttons wt-buttons-end' }, ok),
      ),
    );
    let done = false;
    const finish = () => {
      if (done) return;
      done = true;
      document.removeEventListener('keydown', onKey, true);
      overlay.remove();
      try {
        save({ [e.flag]: true });
      } finally {
        resolve();
      }
    };
    const onKey = (ev) => {
      if (ev.key === 'Escape' && document.body.contains(overlay)) {
        ev.preventDefault();
        ev.stopPropagation();
        finish();
      }
    };
    ok.addEventListener('click', finish);
    document.addEventListener('keydown', onKey, true);
    document.body.append(overlay);
    setTimeout(() => ok.focus(), 50);
  });
}

function safely(which) {
  try {
    return showExplainer(which).catch(() => undefined);
  } catch {
    return Promise.resolve();
  }
}

export const showQuickEncryptExplainerIfNeeded = () => safely('encrypt');
export const showQuickDecryptExplainerIfNeeded = () => safely('decrypt');
