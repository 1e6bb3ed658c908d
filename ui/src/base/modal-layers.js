// Which dialogs are on screen. The update prompt waits for none to be open and the tour
// pauses under one, so both ask the same question the same way.

// Every kind of dialog layer the page shows: the ids of the Parts' dialogs, the shared
// dialog frame, the key-drive wizards, the tour's own dialogs, the message box and the
// page's confirmation.
const DIALOG_LAYERS = '[id$="-modal"], .qs-dialog-overlay, .dw-overlay, .wt-modal-overlay, #ui-alert-overlay, #ui-confirm-overlay';

// Shown: not hidden by its own style and of a non-zero size.
export function isShown(element) {
  if (!element || !element.isConnected || element.hidden) return false;
  const style = getComputedStyle(element);
  if (style.display === 'none' || style.visibility === 'hidden') return false;
  const rect = element.getBoundingClientRect();
  return rect.width > 0 && rect.height > 0;
}

// The first dialog on screen for which skip(element) does not hold, or null.
export function dialogOnScreen(skip = () => false) {
  for (const element of document.querySelectorAll(DIALOG_LAYERS)) {
    if (!skip(element) && isShown(element)) return element;
  }
  return null;
}
