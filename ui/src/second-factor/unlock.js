// The dialog that asks for the code before a protected vault opens.
import { el } from '../base/dom.js';
import { errorText, hasBridge, invoke } from '../base/bridge.js';
import { warn } from '../base/log.js';
import { button, dialogButtons, openDialog } from '../base/dialogs.js';
import { createCodeEntry } from './code-entry.js';

// Asks for the code of a protected vault. Resolves true once the program accepted it,
// false when the user cancelled.
export function promptForVaultTotpAndUnlock(vaultId) {
  return new Promise((resolve) => {
    let settled = false;
    const finish = (result) => {
      if (settled) return;
      settled = true;
      dialog.close();
      resolve(result);
    };
    const dialog = openDialog({
      id: 'vault-auth-dialog',
      title: 'Unlock Vault',
      className: 'vault-auth-overlay',
      onEscape: () => finish(false),
    });
    const ok = button('Unlock vault', { id: 'vault-auth-ok', primary: true, disabled: true });
    const cancel = button('Cancel', { id: 'vault-auth-cancel' });
    const error = el('div', { id: 'vault-auth-error', class: 'qs-dialog-error' });
    let running = false;
    const entry = createCodeEntry({
      boxClass: 'vault-code-input',
      confirm: ok,
      onChange: (valid) => {
        ok.disabled = running || !valid;
      },
    });
    dialog.panel.append(
      el('p', { class: 'qs-dialog-text' }, 'Enter the current 6-digit code from your authenticator app', el('br'), 'to open this vault.'),
      el('label', { class: 'qs-dialog-label', text: 'Authenticator PIN code:' }),
      entry.element,
      error,
      dialogButtons(cancel, ok),
    );
    cancel.addEventListener('click', () => finish(false));
    ok.addEventListener('click', async () => {
      if (running || !entry.checked(error)) return;
      if (!hasBridge()) {
        finish(false);
        return;
      }
      running = true;
      ok.disabled = true;
      let accepted = false;
      try {
        const result = await invoke('complete_unlock', { vaultId, code: entry.code() }, { raw: true });
        accepted = result?.ok === true;
      } catch (e) {
        warn('complete_unlock failed:', errorText(e));
      }
      running = false;
      if (accepted) {
        finish(true);
        return;
      }
      error.textContent = 'Invalid code. Please try again.';
      entry.clear();
    });
    entry.focusFirst();
  });
}
