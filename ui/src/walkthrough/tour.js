// The tour: a welcome dialog and six spotlight steps. It follows its target as the page
// moves, pauses under any dialog, follows the create-vault wizard's own steps, and
// stores where it stands so that a later start resumes there.
import { PHASES, SPOTLIGHT_COUNT, STEP_COUNT, STEPS } from './steps.js';
import { layoutSpotlight } from './layout.js';
import { applyLayout, fillPopover, spotlightOverlay, welcomeDialog } from './view.js';
import { dialogOnScreen, isShown } from '../base/modal-layers.js';
import { confirmInPage } from '../base/messages.js';
import { save, stored } from './store.js';

const EVENT_DELAY_MS = 200;
const FOCUS_DELAY_MS = 50;
const LOCATION_POLL_MS = 300;
const WIZARD_STEPS = ['vw-step1', 'vw-step2', 'vw-step3'];

const t = {
  active: false,
  index: 0,
  welcome: null,
  view: null,
  phase: null,
  paused: false,
  lastGeometry: '',
  observers: [],
  raf: 0,
  drawnText: '',
  stepTimers: [],
  listeners: [],
};

const hasOpenVault = () => typeof window.vaultBrowserOpenFor === 'number';
const skips = (i) => typeof STEPS[i].skip === 'function' && STEPS[i].skip();

function isOwn(node) {
  const element = node instanceof Element ? node : node?.parentElement;
  return !!element?.closest?.('#wt-overlay, #wt-modal');
}

// ---- what the current step points at ----

function targets() {
  const view = t.index === 1 && t.phase ? PHASES[t.phase] : STEPS[t.index];
  const list = typeof view.targets === 'function' ? view.targets() : [];
  return list.filter((e) => e instanceof Element);
}

function targetRect(list) {
  let box = null;
  for (const e of list) {
    const r = e.getBoundingClientRect();
    if (r.width === 0 || r.height === 0) continue;
    box = box
      ? { left: Math.min(box.left, r.left), top: Math.min(box.top, r.top), right: Math.max(box.right, r.right), bottom: Math.max(box.bottom, r.bottom) }
      : { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
  }
  return box && { left: box.left, top: box.top, width: box.right - box.left, height: box.bottom - box.top };
}

function layout() {
  if (!t.view) return;
  const list = targets();
  const rect = targetRect(list);
  const size = { width: t.view.popover.offsetWidth, height: t.view.popover.offsetHeight };
  const prefer = t.index === 1 && t.phase ? (PHASES[t.phase].prefer ?? null) : null;
  applyLayout(t.view, layoutSpotlight(rect, size, { width: window.innerWidth, height: window.innerHeight }, prefer));
  t.lastGeometry = JSON.stringify([rect, window.innerWidth, window.innerHeight]);
  const resize = t.observers.find((o) => o instanceof ResizeObserver);
  for (const e of list) resize?.observe(e);
}

function layoutIfMoved() {
  if (!t.view) return;
  const geometry = JSON.stringify([targetRect(targets()), window.innerWidth, window.innerHeight]);
  if (geometry !== t.lastGeometry) layout();
}

// ---- pausing and the wizard's phases ----

function notPausing(element) {
  if (element.id === 'wt-modal' || isOwn(element)) return true;
  return element.id === 'vault-wizard' || !!element.closest('#vault-wizard') || !!element.querySelector('#vault-wizard');
}

function updatePause() {
  const paused = dialogOnScreen(notPausing) !== null;
  if (paused === t.paused) return;
  t.paused = paused;
  showPaused();
}

// The welcome dialog pauses like the spotlight: a dialog opened above the page (a key-drive
// wizard, a message) is never hidden under the tour.
function showPaused() {
  for (const root of [t.view?.root, t.welcome]) {
    if (!root) continue;
    root.classList.toggle('wt-paused', t.paused);
    root.inert = t.paused;
  }
}

function wizardPhase() {
  if (t.index !== 1) return null;
  const step = WIZARD_STEPS.find((id) => isShown(document.getElementById(id)));
  if (step === 'vw-step2') return document.querySelector('#vw-locations-list .vw-location-row.filled') ? 'vw-step2b' : 'vw-step2a';
  return step ?? null;
}

function currentView() {
  const phase = t.index === 1 ? t.phase : null;
  return phase ? PHASES[phase] : STEPS[t.index];
}

// A text that depends on the page is drawn again when what it gives has changed.
function updateText() {
  if (!t.view || typeof currentView().text !== 'function') return;
  if (JSON.stringify(stepText(currentView())) === t.drawnText) return;
  renderPopover();
  layout();
}

function updatePhase() {
  const phase = wizardPhase();
  if (phase === t.phase) return;
  t.phase = phase;
  if (t.view) {
    renderPopover();
    layout();
  }
}

function onPageChange(records) {
  if (records && records.length && records.every((r) => isOwn(r.target))) return;
  updatePause();
  updatePhase();
  updateText();
  layoutIfMoved();
}

function follow() {
  const mutations = new MutationObserver(onPageChange);
  mutations.observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ['style', 'class', 'hidden'] });
  const resize = new ResizeObserver(() => layoutIfMoved());
  resize.observe(document.documentElement);
  t.observers = [mutations, resize];
  // One Escape does one thing: with a dialog of the page on screen (the create-vault wizard
  // that a step opens, a message) it is that dialog's, and the tour asks nothing.
  const onKey = (e) => {
    if (e.key !== 'Escape' || !t.active || t.paused || e.defaultPrevented) return;
    if (dialogOnScreen((element) => element.id === 'wt-modal' || isOwn(element)) !== null) return;
    e.preventDefault();
    confirmInPage('Skip the walkthrough?').then((yes) => {
      if (yes && t.active) skip();
    });
  };
  const onMove = () => layout();
  t.listeners = [
    [document, 'keydown', onKey, false],
    [window, 'resize', onMove, false],
    [window, 'scroll', onMove, true],
  ];
  for (const [target, type, fn, capture] of t.listeners) target.addEventListener(type, fn, capture);
  const loop = () => {
    layoutIfMoved();
    t.raf = requestAnimationFrame(loop);
  };
  t.raf = requestAnimationFrame(loop);
}

// ---- drawing ----

function clearStepTimers() {
  for (const timer of t.stepTimers) {
    clearTimeout(timer);
    clearInterval(timer);
  }
  t.stepTimers = [];
}

function focusSoon(button) {
  if (button) t.stepTimers.push(setTimeout(() => button.isConnected && button.focus(), FOCUS_DELAY_MS));
}

// A step's text: its parts, or, where they depend on the page (the kinds of the vault's
// locations), what they give now.
function stepText(view) {
  return typeof view.text === 'function' ? view.text() : view.text;
}

function renderPopover() {
  t.drawnText = JSON.stringify(stepText(currentView()));
  const step = STEPS[t.index];
  const phase = t.index === 1 ? t.phase : null;
  const last = t.index === STEP_COUNT - 1;
  const view = phase ? PHASES[phase] : step;
  return fillPopover(t.view, {
    counter: phase ? null : `Step ${t.index} of ${SPOTLIGHT_COUNT}`,
    title: view.title,
    text: stepText(view),
    back: !phase && t.index > 0,
    next: !phase && !step.waitsFor ? { label: (step.label ?? (last ? 'Finish' : 'Next')).toUpperCase(), last } : null,
    onSkip: () => skip(),
    onBack: () => back(),
    onNext: () => next(),
  });
}

function removeWelcome() {
  t.welcome?.remove();
  t.welcome = null;
}

function removeSpotlight() {
  t.view?.root.remove();
  t.view = null;
}

function drawWelcome() {
  removeSpotlight();
  removeWelcome();
  const step = STEPS[t.index];
  const { modal, primary } = welcomeDialog({ title: step.title, label: step.label, onSkip: () => skip(), onPrimary: () => next() });
  t.welcome = modal;
  document.body.append(modal);
  requestAnimationFrame(() => modal.classList.add('wt-visible'));
  focusSoon(primary);
}

function drawSpotlight() {
  removeWelcome();
  if (!t.view) {
    t.view = spotlightOverlay();
    document.body.append(t.view.root);
  }
  t.phase = wizardPhase();
  const nextButton = renderPopover();
  layout();
  requestAnimationFrame(layout);
  focusSoon(nextButton);
  if (STEPS[t.index].opensFirstLocation) {
    const poll = setInterval(() => {
      const card = document.querySelector('#inspector-location-list .location-card');
      if (card && !card.classList.contains('expanded')) {
        card.click();
        layout();
      }
    }, LOCATION_POLL_MS);
    t.stepTimers.push(poll);
  }
}

function drawStep() {
  clearStepTimers();
  if (STEPS[t.index].kind === 'dialog') drawWelcome();
  else drawSpotlight();
  showPaused();
  updatePause();
}

function teardown() {
  t.active = false;
  t.index = 0;
  t.phase = null;
  t.paused = false;
  clearStepTimers();
  removeWelcome();
  removeSpotlight();
  for (const o of t.observers) o.disconnect();
  t.observers = [];
  cancelAnimationFrame(t.raf);
  t.raf = 0;
  for (const [target, type, fn, capture] of t.listeners) target.removeEventListener(type, fn, capture);
  t.listeners = [];
}

// ---- moving ----

function finish() {
  save({ walkthroughCompleted: true, walkthroughStep: STEP_COUNT });
  teardown();
}

export function skip() {
  if (!t.active) return;
  save({ walkthroughCompleted: true });
  teardown();
}

export function start(index = 0) {
  if (t.active) return;
  let i = Math.trunc(Number(index));
  i = Number.isFinite(i) ? Math.max(0, Math.min(i, STEP_COUNT - 1)) : 0;
  while (i > 0 && STEPS[i].needsVault && !hasOpenVault()) i -= 1;
  save({ walkthroughStep: i, walkthroughCompleted: false });
  while (i < STEP_COUNT && skips(i)) i += 1;
  if (i >= STEP_COUNT) {
    finish();
    return;
  }
  t.active = true;
  t.index = i;
  t.paused = false;
  follow();
  drawStep();
}

export function next() {
  if (!t.active) return;
  clearStepTimers();
  let i = t.index + 1;
  while (i < STEP_COUNT && skips(i)) i += 1;
  if (i >= STEP_COUNT) {
    finish();
    return;
  }
  t.index = i;
  save({ walkthroughStep: i });
  drawStep();
}

export function back() {
  if (!t.active || t.index === 0) return;
  let i = t.index - 1;
  while (i > 0 && skips(i)) i -= 1;
  t.index = i;
  save({ walkthroughStep: i });
  drawStep();
}

export function maybeStart() {
  const s = stored();
  if (s.walkthroughCompleted === true || window.__isDemoSession !== true) return;
  start(typeof s.walkthroughStep === 'number' && Number.isFinite(s.walkthroughStep) ? s.walkthroughStep : 0);
}

export function onEvent(name) {
  if (!t.active || STEPS[t.index].waitsFor !== name) return;
  const at = t.index;
  setTimeout(() => {
    if (t.active && t.index === at) next();
  }, EVENT_DELAY_MS);
}

export function isActive() {
  return t.active;
}
