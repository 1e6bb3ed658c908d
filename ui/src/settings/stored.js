// The page's stored settings (web storage key uiSettings) and the theme.
// Every writer merges its own fields into the stored object, so other writers' fields stay.
const STORAGE_KEY = 'uiSettings';

export function readStoredSettings() {
  try {
    const raw = window.localStorage.getItem(STORAGE_KEY);
    if (!raw) return {};
    const parsed = JSON.parse(raw);
    return parsed && typeof parsed === 'object' && !Array.isArray(parsed) ? parsed : {};
  } catch {
    return {};
  }
}

export function mergeStoredSettings(fields) {
  try {
    const stored = readStoredSettings();
    Object.assign(stored, fields);
    window.localStorage.setItem(STORAGE_KEY, JSON.stringify(stored));
  } catch {
    // storage that cannot be written leaves the defaults in force
  }
}

export function loadUiSettings() {
  const stored = readStoredSettings();
  window.__uiSettings = {
    darkMode: stored.darkMode === true,
    inspectorCollapsed: stored.inspectorCollapsed === true,
  };
  return window.__uiSettings;
}

export function uiSettings() {
  return window.__uiSettings || loadUiSettings();
}

export function saveUiSettings() {
  const s = uiSettings();
  mergeStoredSettings({ darkMode: s.darkMode === true, inspectorCollapsed: s.inspectorCollapsed === true });
}

export function applyUiThemeFromSettings() {
  document.documentElement.setAttribute('data-theme', uiSettings().darkMode === true ? 'dark' : 'light');
}
