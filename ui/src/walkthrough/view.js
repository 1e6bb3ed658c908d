// The tour's elements: the welcome dialog, and the spotlight overlay (a backdrop with a
// hole, the ring around the hole and the popover). Texts go in as text.
import { el, icon } from '../base/dom.js';
import { WELCOME_BODY } from './steps.js';

const SVG = 'http://www.w3.org/2000/svg';

function svg(tag, attrs) {
  const node = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, String(v));
  return node;
}

// A text of parts ({ b } in bold, '\n' a new paragraph) as paragraphs.
export function paragraphs(parts) {
  const out = [el('p', { class: 'wt-text' })];
  for (const part of parts) {
    if (part === '\n') out.push(el('p', { class: 'wt-text' }));
    else if (typeof part === 'string') out[out.length - 1].append(part);
    else out[out.length - 1].append(el('strong', { text: part.b }));
  }
  return out;
}

function logo() {
  const dark = document.documentElement.getAttribute('data-theme') === 'dark';
  const img = el('img', { class: 'wt-logo', src: dark ? 'assets/Ologo_30.png' : 'assets/Ologo_30_light.png', alt: 'Orvune', width: '30', height: '30', draggable: 'false' });
  img.addEventListener('error', () => {
    img.hidden = true;
  });
  return img;
}

export function welcomeDialog({ title, label, onSkip, onPrimary }) {
  const skip = el('button', { type: 'button', id: 'wt-skip-btn', class: 'btn btn-secondary', text: 'Skip tour' });
  const primary = el('button', { type: 'button', id: 'wt-primary-btn', class: 'btn btn-primary wt-primary' }, label.toUpperCase(), ' ', icon('fa-solid fa-arrow-right'));
  skip.addEventListener('click', onSkip);
  primary.addEventListener('click', onPrimary);
  const modal = el(
    'div',
    { id: 'wt-modal', class: 'wt-modal-overlay', role: 'dialog', 'aria-modal': 'true', 'aria-label': title },
    el(
      'div',
      { class: 'wt-modal-panel' },
      logo(),
      el('h2', { class: 'wt-title', text: title }),
      el('p', { class: 'wt-text', text: WELCOME_BODY.lead }),
      el('p', { class: 'wt-text', text: WELCOME_BODY.intro }),
      el('ol', { class: 'wt-steps-list' }, ...WELCOME_BODY.items.map((t) => el('li', {}, el('strong', { text: t })))),
      el('div', { class: 'wt-buttons' }, skip, primary),
    ),
  );
  return { modal, primary };
}

export function spotlightOverlay() {
  const hole = svg('rect', { class: 'wt-hole', x: 0, y: 0, width: 0, height: 0, rx: 10, ry: 10, fill: 'black' });
  const mask = svg('mask', { id: 'wt-mask', maskUnits: 'userSpaceOnUse', x: 0, y: 0, width: '100%', height: '100%' });
  mask.append(svg('rect', { x: 0, y: 0, width: '100%', height: '100%', fill: 'white' }), hole);
  const defs = svg('defs', {});
  defs.append(mask);
  const backdrop = svg('svg', { class: 'wt-backdrop', width: '100%', height: '100%', 'aria-hidden': 'true' });
  backdrop.append(defs, svg('rect', { class: 'wt-scrim', x: 0, y: 0, width: '100%', height: '100%', mask: 'url(#wt-mask)' }));
  const ring = el('div', { id: 'wt-cutout', class: 'wt-cutout' });
  const arrow = el('div', { class: 'wt-arrow' });
  const content = el('div', { class: 'wt-popover-content' });
  const popover = el('div', { id: 'wt-popover', class: 'wt-popover', role: 'dialog', 'aria-live': 'polite' }, arrow, content);
  const root = el('div', { id: 'wt-overlay', class: 'wt-overlay' }, backdrop, ring, popover);
  return { root, hole, ring, arrow, content, popover };
}

// Fills the popover. next: { label, last } or null; back: whether "BACK" is offered.
export function fillPopover(view, { counter, title, text, back, next, onSkip, onBack, onNext }) {
  const skip = el('button', { type: 'button', id: 'wt-pop-skip', class: 'btn btn-secondary wt-skip', text: 'Skip tour' });
  skip.addEventListener('click', onSkip);
  const right = el('div', { class: 'wt-pop-right' });
  let nextButton = null;
  if (back) {
    const b = el('button', { type: 'button', id: 'wt-back-btn', class: 'btn btn-secondary' }, icon('fa-solid fa-arrow-left'), ' BACK');
    b.addEventListener('click', onBack);
    right.append(b);
  }
  if (next) {
    nextButton = el('button', { type: 'button', id: 'wt-next-btn', class: 'btn btn-primary wt-primary' }, next.label, ' ', icon(next.last ? 'fa-solid fa-check' : 'fa-solid fa-arrow-right'));
    nextButton.addEventListener('click', onNext);
    right.append(nextButton);
  }
  view.content.replaceChildren(
    ...(counter ? [el('div', { class: 'wt-counter', text: counter })] : []),
    el('h3', { class: 'wt-title', text: title }),
    ...paragraphs(text),
    el('div', { class: 'wt-buttons' }, skip, right),
  );
  return nextButton;
}

export function applyLayout(view, layout) {
  const { hole, ring } = layout;
  for (const [k, v] of Object.entries({ x: hole.left, y: hole.top, width: hole.width, height: hole.height })) view.hole.setAttribute(k, String(v));
  view.ring.hidden = !ring;
  Object.assign(view.ring.style, { left: `${hole.left}px`, top: `${hole.top}px`, width: `${hole.width}px`, height: `${hole.height}px` });
  Object.assign(view.popover.style, { left: `${layout.left}px`, top: `${layout.top}px` });
  view.popover.dataset.side = layout.side;
  view.arrow.className = `wt-arrow wt-arrow-${layout.arrow.edge}`;
  const along = layout.arrow.edge === 'top' || layout.arrow.edge === 'bottom';
  view.arrow.style.left = along ? `${layout.arrow.offset}px` : '';
  view.arrow.style.top = along ? '' : `${layout.arrow.offset}px`;
}
