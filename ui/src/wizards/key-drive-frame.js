// The look both key-drive wizards share: a full-window overlay on the wizards' layer with
// a step indicator, a body and a footer; the wizards' size format, drive buttons,
// warning blocks and progress lists.
import { byId, el, icon } from '../base/dom.js';
import { errorText, invoke } from '../base/bridge.js';
import { inBinaryUnits } from '../base/format.js';

// "—" unless a positive number; else binary steps, one decimal below 100 (never in bytes).
export function driveSize(bytes) {
  const count = Number(bytes);
  if (!Number.isFinite(count) || count <= 0) return '—';
  const { value, unit } = inBinaryUnits(count);
  const text = unit === 'B' || value >= 100 ? String(Math.round(value)) : value.toFixed(1);
  return `${text} ${unit}`;
}

// A key-drive wizard: the full-window frame with its step indicator (steps: the names), the
// wizard's state (fields), and its screens by name, each a function of the wizard w that
// draws itself with w.show and leads on with w.go(name). w.close(done) runs beforeClose,
// removes the overlay and calls onDone (with w.outcome) or onCancel, once.
export function openKeyDriveWizard({ id, label, steps, screens, fields, onEscape, beforeClose = () => {}, onDone, onCancel }) {
  byId(id)?.remove();
  const items = steps.map((name, i) =>
    el('li', { class: 'dw-step' }, el('span', { class: 'dw-step-num', text: String(i + 1) }), el('span', { class: 'dw-step-name', text: name })),
  );
  const body = el('div', { class: 'dw-body' });
  const footer = el('div', { class: 'dw-footer' });
  const overlay = el(
    'div',
    { id, class: 'dw-overlay', role: 'dialog', 'aria-modal': 'true', 'aria-label': label },
    el('div', { class: 'dw-panel' }, el('ol', { class: 'dw-steps' }, ...items), body, footer),
  );
  const onKey = (e) => {
    if (e.key === 'Escape' && document.body.contains(overlay)) {
      e.preventDefault();
      onEscape(w);
    }
  };
  const w = {
    step: 0,
    closed: false,
    outcome: undefined,
    ...fields,
    go: (name) => screens[name](w),
    // Shows one screen: step index (0-based) of the indicator, body parts, footer buttons.
    show(step, parts, buttons) {
      w.step = step;
      items.forEach((item, i) => {
        item.classList.toggle('active', i === step);
        item.classList.toggle('done', i < step);
      });
      body.replaceChildren(...parts);
      footer.replaceChildren(...buttons);
    },
    setFooter(buttons) {
      footer.replaceChildren(...buttons);
    },
    close(done) {
      if (w.closed) return;
      w.closed = true;
      beforeClose(w);
      document.removeEventListener('keydown', onKey);
      overlay.remove();
      const callback = done ? onDone : onCancel;
      if (typeof callback === 'function') callback(done ? w.outcome : undefined);
    },
  };
  document.addEventListener('keydown', onKey);
  document.body.append(overlay);
  return w;
}

export function title(text) {
  return el('h2', { class: 'dw-title', text });
}

export function para(text, cls = 'dw-text') {
  return el('p', { class: cls, text });
}

export function bullets(...texts) {
  return el('ul', { class: 'dw-list' }, ...texts.map((t) => el('li', { text: t })));
}

export function warningBlock(text) {
  return el('div', { class: 'dw-warning' }, icon('fa-solid fa-triangle-exclamation'), el('span', { text }));
}

export function errorBlock(text) {
  return el('div', { class: 'dw-error', role: 'alert', text: text || 'Something went wrong.' });
}

export function wizardButton(label, { primary = false, disabled = false, id } = {}) {
  return el('button', { type: 'button', id, class: `btn ${primary ? 'btn-primary' : 'btn-secondary'}`, disabled, text: label });
}

export function checkMark() {
  return el('div', { class: 'dw-check' }, icon('fa-solid fa-circle-check'));
}

// A drive of list_removable_drives as a choice: its mount point in bold, a facts line (a fact
// that is not known, such as a file system, is left out with its separator) and its warnings. Every text from the drive goes in as text.
function driveButton(drive, facts, warnings) {
  return el(
    'button',
    { type: 'button', class: 'dw-drive' },
    el('strong', { class: 'dw-drive-mount', text: String(drive.mount_point ?? '') }),
    el('span', { class: 'dw-drive-facts', text: facts.map((f) => String(f ?? '').trim()).filter(Boolean).join(' • ') }),
    ...warnings.map((w) => el('span', { class: 'dw-drive-warn', text: w })),
  );
}

export function driveLabel(drive) {
  const label = typeof drive.label === 'string' ? drive.label.trim() : '';
  return label || 'Unnamed drive';
}

// A list of steps of work, each active, done or error.
export function progressList(texts) {
  const items = texts.map((t) => el('li', { class: 'dw-progress-item', text: t }));
  return {
    element: el('ul', { class: 'dw-progress' }, ...items),
    mark(index, mark) {
      items[index].classList.remove('active', 'done', 'error');
      if (mark) items[index].classList.add(mark);
    },
  };
}

// A removable-drive list in a host: "Scanning…" while it is read, the failure, the empty
// text or one button per drive; chosen(drive) runs when one is picked.
const listRequests = new WeakMap();

async function listDrivesInto(host, { emptyText, describe, chosen }) {
  const request = (listRequests.get(host) ?? 0) + 1;
  listRequests.set(host, request);
  host.replaceChildren(para('Scanning…', 'dw-muted'));
  let drives;
  try {
    drives = await invoke('list_removable_drives');
  } catch (e) {
    if (listRequests.get(host) === request) host.replaceChildren(para(`Could not list drives: ${errorText(e)}`, 'dw-error'));
    return [];
  }
  if (listRequests.get(host) !== request) return []; // a newer listing draws the host
  drives = Array.isArray(drives) ? drives.filter((d) => d && typeof d === 'object' && typeof d.mount_point === 'string') : [];
  if (!drives.length) {
    host.replaceChildren(para(emptyText, 'dw-muted'));
    return drives;
  }
  const buttons = drives.map((drive) => {
    const { facts, warnings } = describe(drive);
    const b = driveButton(drive, facts, warnings);
    b.addEventListener('click', () => {
      for (const other of buttons) other.classList.toggle('selected', other === b);
      chosen(drive);
    });
    return b;
  });
  host.replaceChildren(...buttons);
  return drives;
}

// The drive choice of a screen: its list (looking at first), and load(), which forgets the
// choice (onChoice(null)) and lists the removable drives again, each with its label, file
// system and, withSize, its size, and the warnings that apply; onChoice(drive) on a pick.
export function driveChoice({ looking, emptyText, withSize = false, replaced, otherFiles, onChoice }) {
  const list = el('div', { class: 'dw-drive-list' }, para(looking, 'dw-muted'));
  const describe = (d) => ({
    facts: [driveLabel(d), String(d.file_system ?? ''), ...(withSize ? [driveSize(d.total_bytes)] : [])],
    warnings: [d.has_existing_key === true && replaced, d.has_other_files === true && otherFiles].filter(Boolean),
  });
  const load = () => {
    onChoice(null);
    listDrivesInto(list, { emptyText, describe, chosen: onChoice });
  };
  return { list, load };
}
