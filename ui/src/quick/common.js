// What the quick-encrypt and quick-decrypt dialogs share: the dialog's head with its close
// mark, the status line, the progress bar, the destination row and its picker's answer, and
// the view of a run.
import { el, icon } from '../base/dom.js';
import { button } from '../base/dialogs.js';
import { listen } from '../base/bridge.js';
import { takeDestination } from '../base/destination.js';

export function quickHeader(title, iconClass, closeId) {
  const close = el('button', { type: 'button', id: closeId, class: 'quick-close-x', title: 'Close', 'aria-label': 'Close', text: '×' });
  const head = el('div', { class: 'quick-modal-head' }, el('h2', { class: 'qs-dialog-title' }, icon(iconClass), ' ', title), close);
  return { head, close };
}

// The status line: its text always as text; kind is progress, error or success.
export function statusLine(id) {
  const line = el('div', { id, class: 'quick-status', role: 'status' });
  return {
    element: line,
    set(kind, text) {
      line.classList.remove('status-progress', 'status-error', 'status-success');
      line.replaceChildren();
      if (!text) return;
      line.classList.add(`status-${kind}`);
      if (kind === 'success') line.append(icon('fa-solid fa-circle-check status-icon'));
      line.append(document.createTextNode(text));
    },
  };
}

export function progressBar(id) {
  const fill = el('div', { class: 'usage-bar-fill bar-blue' });
  const bar = el(
    'div',
    { id, class: 'usage-bar quick-progress', role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': '100', hidden: true },
    fill,
  );
  const set = (percent) => {
    fill.style.width = `${percent}%`;
    bar.setAttribute('aria-valuenow', String(percent));
  };
  set(0);
  return {
    element: bar,
    set,
    start() {
      set(0);
      bar.hidden = false;
    },
  };
}

// "Select folder…" and its label: "Destination: " and the folder, else the fallback.
export function destinationRow(buttonId, labelId, fallback) {
  const pick = button('Select folder…', { id: buttonId });
  const label = el('span', { id: labelId, class: 'quick-dest-label' });
  return {
    element: el('div', { class: 'quick-row' }, pick, label),
    pick,
    show(folder) {
      label.textContent = folder ? `Destination: ${folder}` : fallback;
    },
  };
}

export function section(title, ...children) {
  return el('div', { class: 'quick-section' }, el('div', { class: 'qs-dialog-label', text: title }), ...children);
}

// A path list of a picker event: the non-empty texts.
export function chosenPaths(payload) {
  if (typeof payload === 'string') return payload ? [payload] : [];
  return Array.isArray(payload) ? payload.filter((p) => typeof p === 'string' && p !== '') : [];
}

// What a run shows, only while its own dialog is the open one: the commands go on after the
// dialog closed, its view does not.
export function runView(s, isCurrent) {
  const view = (fn) => isCurrent() && fn();
  return {
    view,
    step(text, percent) {
      view(() => {
        s.status.set('progress', text);
        s.progress.set(percent);
      });
    },
    fail(text) {
      view(() => s.status.set('error', text));
    },
  };
}

// The destination picker's answer for the dialog that asked (context), if still open.
export function listenForDestination(context, current, redraw) {
  return listen('destination-chosen', (path) => {
    const s = current();
    if (!takeDestination(context) || !s) return;
    s.destDir = typeof path === 'string' && path !== '' ? path : null;
    redraw(s);
  });
}
