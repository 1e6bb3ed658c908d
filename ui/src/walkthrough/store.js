// The tour's fields of the stored settings, merged into the stored object (other fields
// stay) and into the page's settings in memory.
import { mergeStoredSettings, readStoredSettings } from '../settings/stored.js';

export function stored() {
  return readStoredSettings();
}

export function save(fields) {
  mergeStoredSettings(fields);
  if (window.__uiSettings && typeof window.__uiSettings === 'object') Object.assign(window.__uiSettings, fields);
}
