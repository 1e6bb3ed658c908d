// The six-box code entry that every dialog of the second factor shares.
import { el } from '../base/dom.js';

const BOXES = 6;

const INVALID_CODE = 'Enter a valid 6-digit TOTP code.';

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
    // Clears the error line; false when the code is not six digits (the line then says so
    // and the first box takes the focus).
    checked(errorLine) {
      errorLine.textContent = '';
      if (entry.isValid()) return true;
      errorLine.textContent = INVALID_CODE;
      focusBox(0);
      return false;
    },
  };
  return entry;
}
