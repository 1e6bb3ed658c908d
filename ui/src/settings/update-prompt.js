// The update prompt of a start: offered once, 2000 ms after the gate opens, only while no
// dialog and no tour is on screen, with the update of its own check.
import { byId, el } from '../base/dom.js';
import { errorText } from '../base/bridge.js';
import { button, dialogButtons, openDialog } from '../base/dialogs.js';
import { PRODUCT_NAME } from '../base/config.js';
import { warn } from '../base/log.js';
import { dialogOnScreen } from '../base/modal-layers.js';

const ID = 'update-prompt-modal';
const SETTINGS_PATH = 'Settings → Settings → App version';
let offered = false;

function mayPrompt() {
  if (window.__appUnlocked !== true || byId(ID)) return false;
  try {
    if (window.__walkthrough?.isActive?.()) return false;
  } catch {
    // a broken tour hides nothing
  }
  return dialogOnScreen() === null;
}

function showPrompt(info) {
  const { safeVersion, install } = window.__updater;
  const dialog = openDialog({ id: ID, title: '', className: 'settings-modal-overlay update-prompt-overlay', panelClass: 'update-prompt-panel' });
  dialog.overlay.setAttribute('aria-label', 'Update available');
  const note = el('div', { id: 'update-prompt-later-note', class: 'update-prompt-note', hidden: true });
  const later = button('Later', { id: 'update-prompt-later' });
  const go = button('Install and restart', { id: 'update-prompt-install', primary: true });
  dialog.panel.append(el('h2', { class: 'qs-dialog-title', text: `Update available: ${PRODUCT_NAME} ${safeVersion(info.version)}` }));
  if (info.notes) dialog.panel.append(el('div', { class: 'update-prompt-notes', text: info.notes }));
  dialog.panel.append(
    el('p', { class: 'qs-dialog-text', text: 'The download is about 30 MB. The app will close, install the update, and reopen automatically.' }),
    note,
    dialogButtons(later, go),
  );

  let laterPressed = false;
  later.addEventListener('click', () => {
    if (laterPressed) {
      dialog.close();
      return;
    }
    laterPressed = true;
    note.replaceChildren(
      'No problem — you can install this update anytime from ',
      el('strong', { text: SETTINGS_PATH }),
      '. The same prompt will appear again the next time you start the app.',
    );
    note.hidden = false;
    later.textContent = 'Got it';
    go.textContent = 'Install now';
  });
  go.addEventListener('click', async () => {
    later.disabled = true;
    go.disabled = true;
    go.textContent = 'Updating…';
    try {
      await install(info);
      dialog.close();
    } catch (e) {
      later.disabled = false;
      go.disabled = false;
      go.textContent = 'Retry';
      note.textContent = `Update failed: ${errorText(e) || 'unknown error'}. You can try again from ${SETTINGS_PATH}.`;
      note.hidden = false;
    }
  });
}

export async function promptStartup() {
  if (offered) return;
  offered = true;
  if (!mayPrompt()) return;
  let info;
  try {
    info = await window.__updater.check();
  } catch (e) {
    warn('update check at start failed:', errorText(e));
    return;
  }
  if (!info || !info.version || !mayPrompt()) return; // a dialog may have opened meanwhile
  showPrompt(info);
}
