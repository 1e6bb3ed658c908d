// The frame of every dialog: one element per id (opening removes an older one), an
// overlay on the dialog layer, a titled panel, closing on Escape and, where wanted,
// on a click on the backdrop.
import { byId, el } from './dom.js';

export function openDialog({ id, title, className = '', panelClass = '', closeOnBackdrop = false, onEscape = null }) {
  byId(id)?.remove();
  const panel = el('div', { class: `qs-dialog ${panelClass}`.trim() });
  const overlay = el(
    'div',
    { id, class: `qs-dialog-overlay ${className}`.trim(), role: 'dialog', 'aria-modal': 'true', 'aria-label': title },
    panel,
  );
  if (title) panel.append(el('h2', { class: 'qs-dialog-title', text: title }));

  let closed = false;
  const onKey = (e) => {
    if (e.key === 'Escape' && onEscape && document.body.contains(overlay)) {
      e.preventDefault();
      onEscape();
    }
  };
  const close = () => {
    if (closed) return;
    closed = true;
    document.removeEventListener('keydown', onKey);
    overlay.remove();
  };
  if (onEscape) document.addEventListener('keydown', onKey);
  if (closeOnBackdrop) {
    overlay.addEventListener('click', (e) => {
      if (e.target === overlay) (onEscape || close)();
    });
  }
  document.body.append(overlay);
  return { overlay, panel, close, isOpen: () => !closed && document.body.contains(overlay) };
}

export function dialogButtons(...buttons) {
  return el('div', { class: 'qs-dialog-buttons' }, ...buttons);
}

export function button(label, { id, primary = false, disabled = false, className = '' } = {}) {
  return el('button', {
    type: 'button',
    id,
    class: `btn ${primary ? 'btn-primary' : 'btn-secondary'} ${className}`.trim(),
    disabled,
    text: label,
  });
}
