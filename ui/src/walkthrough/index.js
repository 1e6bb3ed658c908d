// The onboarding tour and the first-use explainers, reached through window.__walkthrough.
// Every failure inside stays inside: the page never depends on the tour.
import { back, isActive, maybeStart, next, onEvent, skip, start } from './tour.js';
import { showQuickDecryptExplainerIfNeeded, showQuickEncryptExplainerIfNeeded } from './explainers.js';
import { layoutSpotlight } from './layout.js';

function quietly(fn) {
  return (...args) => {
    try {
      return fn(...args);
    } catch (e) {
      console.warn('[quillstave] walkthrough:', e && e.message ? e.message : e);
      return undefined;
    }
  };
}

if (!window.__walkthrough) {
  window.__walkthrough = Object.freeze({
    maybeStart: quietly(maybeStart),
    start: quietly(start),
    next: quietly(next),
    back: quietly(back),
    skip: quietly(skip),
    isActive: () => {
      try {
        return isActive();
      } catch {
        return false;
      }
    },
    _onEvent: quietly(onEvent),
    showQuickEncryptExplainerIfNeeded,
    showQuickDecryptExplainerIfNeeded,
    _layoutSpotlight: layoutSpotlight,
  });
}
