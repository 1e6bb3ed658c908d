// The six-box code entry of the second factor, and the dialog that asks for the code
// before a protected vault opens.
import { el } from '../base/dom.js';
import { errorText, hasBridge, invoke } from '../base/bridge.js';
import { warn } from '../base/log.js';
import { button, dialogButtons, openDialog } from '../base/dialogs.js';

const BOXES = 6;

// Six one-digit boxes. confirm is the button that Enter presses; onChange runs after
// every change of the code.
export function createCodeEntry({ boxClass, confirm = null, onChange = () => {} }) {
  const boxes = [];
  const changed = () => onChange(entry.isValid());
  const focusBox = (i) => {
    const box = boxes[Math.max(0, Math.min(BOXES - 1, i))];
    box.focus();
    box.select();
  };
  for (let i = 0; i < BOXES; i += 1) {
    const box = el('input', {
      type: 'text',
      class: `code-digit ${boxClass}`,
      inputmode: 'numeric',
      pattern: '[0-9]*',
      maxlength: '1',
      autocomplete: 'off',
      'aria-label': `Digit ${i + 1}`,
    });
    box.addEventListener('input', () => {
      const digit = (box.value.match(/[0-9]/) ?? [''])[0];
      box.value = digit;
      if (digit && i < BOXES - 1) focusBox(i + 1);
      changed();
    });
    box.addEventListener('paste', (e) => {
      e.preventDefault();
      const text = e.clipboardData?.getData('text') ?? '';
      const digit = (text.match(/[0-9]/) ?? [''])[0];
      box.value = digit;
      if (digit && i < BOXES - 1) focusBox(i + 1);
      changed();
    });
    box.addEventListener('keydown', (e) => {
      if (e.key === 'Backspace') {
        if (box.value === '' && i > 0) {
          e.preventDefault();
          boxes[i - 1].value = '';
          focusBox(i - 1);
        }
        setTimeout(changed, 0);
      } else if (e.key === 'ArrowLeft' && i > 0) {
        e.preventDefault();
        focusBox(i - 1);
      } else if (e.key === 'ArrowRight' && i < BOXES - 1) {
        e.preventDefault();
        focusBox(i + 1);
      } else if (e.key === 'Enter') {
        e.preventDefault();
        if (confirm && !confirm.disabled) confirm.click();
      }
    });
    box.addEventListener('focus', () => box.select());
    boxes.push(box);
  }
  const entry = {
    element: el('div', { class: 'code-entry' }, ...boxes),
    boxes,
    code: () => boxes.map((b) => b.value).join(''),
    isValid: () => /^[0-9]{6}$/.test(entry.code()),
    clear() {
      for (const b of boxes) b.value = '';
      changed();
      focusBox(0);
    },
    focusFirst: () => focusBox(0),
  };
  return entry;
}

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
      if (running) return;
      error.textContent = '';
      if (!entry.isValid()) {
        error.textContent = 'Enter a valid 6-digit TOTP code.';
        entry.focusFirst();
        return;
      }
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
