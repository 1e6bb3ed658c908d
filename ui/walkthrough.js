// The onboarding tour and the first-use explainers. This build has no tour yet: the
// object answers every caller as a tour that is not running and explainers already seen.
(function () {
  'use strict';
  if (window.__walkthrough) return;
  window.__walkthrough = {
    maybeStart: function () {},
    start: function () {},
    next: function () {},
    back: function () {},
    skip: function () {},
    isActive: function () {
      return false;
    },
    _onEvent: function () {},
    showQuickEncryptExplainerIfNeeded: function () {
      return Promise.resolve();
    },
    showQuickDecryptExplainerIfNeeded: function () {
      return Promise.resolve();
    },
  };
})();
