// Diagnostic lines of the page. They go to the page's console only; debug lines only
// when the page comes from the development server.
import { DEV_SERVER_PORT } from './config.js';

const PREFIX = '[quillstave]';

export function debugEnabled() {
  try {
    return window.location.port === DEV_SERVER_PORT;
  } catch {
    return false;
  }
}

export function log(...parts) {
  console.log(PREFIX, ...parts);
}

export function warn(...parts) {
  console.warn(PREFIX, ...parts);
}

export function debug(...parts) {
  if (debugEnabled()) console.debug(PREFIX, ...parts);
}
