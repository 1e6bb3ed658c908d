// The updater wrapper (window.__updater): the only code that talks to the program's
// updater. Each caller keeps the information its own check returned and installs exactly
// that update.
import { appVersion, bridge, errorText, hasBridge, relaunch, updaterCheck } from '../base/bridge.js';
import { debug, warn } from '../base/log.js';
import { promptStartup } from './update-prompt.js';

const FALLBACK_VERSION = '1.0.0';
const SAFE_VERSION = /^[0-9]+\.[0-9]+\.[0-9]+(?:[-+][0-9A-Za-z.-]+)?$/;

// A version fit to show: three dot-separated numbers with an optional "-" or "+" suffix
// of letters, digits, dots and hyphens; anything else reads "(unknown)".
export function safeVersion(version) {
  if (typeof version !== 'string') return '(unknown)';
  const text = version.trim();
  return SAFE_VERSION.test(text) ? text : '(unknown)';
}

export async function getCurrentVersion() {
  try {
    const version = await appVersion();
    return typeof version === 'string' && version.trim() ? version : FALLBACK_VERSION;
  } catch {
    return FALLBACK_VERSION;
  }
}

// null when there is no update (or no updater); else { available, version, notes, handle }.
export async function check() {
  const update = await updaterCheck();
  if (!update || typeof update !== 'object') return null;
  return {
    available: true,
    version: typeof update.version === 'string' ? update.version : '',
    notes: typeof update.notes === 'string' ? update.notes : '',
    handle: update,
  };
}

// Downloads and installs the update that check() returned, then restarts the program.
// Returns only when the restart did not happen.
export async function install(info) {
  if (!hasBridge() || !bridge().updater) throw new Error('Updater unavailable');
  const handle = info && typeof info === 'object' ? info.handle : null;
  if (!handle || typeof handle.downloadAndInstall !== 'function') {
    throw new Error('install() requires the info object returned by check()');
  }
  let received = 0;
  await handle.downloadAndInstall((event) => {
    if (event?.event === 'Progress') received += Number(event.data?.chunkLength) || 0;
    debug(`update ${event?.event ?? '?'} ${received}`);
  });
  try {
    await relaunch();
  } catch (e) {
    // installed all the same: the next start runs the new version
    warn('relaunch after the update failed:', errorText(e));
  }
}

export function installUpdater() {
  window.__updater = Object.freeze({ getCurrentVersion, check, install, promptStartup, safeVersion });
}
