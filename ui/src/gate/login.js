// The log-in form of the gate's no-key screen, and the "Sign up" links.
import { byId, el } from '../base/dom.js';
import { errorText, hasBridge, invoke } from '../base/bridge.js';
import { SIGNUP_URL } from '../base/config.js';
import { warn } from '../base/log.js';
import { isGateUnlocked, showNoKey } from './gate.js';
import { openFeature } from '../base/features.js';

let loginRunning = false;

function signUpLink() {
  const link = el('a', { href: '#', class: 'gatekeeper-signup-link', text: 'Sign up' });
  link.addEventListener('click', openSignUp);
  return link;
}

export function openSignUp(e) {
  e?.preventDefault();
  invoke('open_external_url_cmd', { url: SIGNUP_URL }).catch((err) => warn('open sign-up page failed:', errorText(err)));
}

function showLoginError(...parts) {
  const line = byId('gatekeeper-login-error');
  if (!line) return;
  line.replaceChildren(...parts.map((p) => (typeof p === 'string' ? document.createTextNode(p) : p)));
  line.hidden = false;
}

function hideLoginError() {
  const line = byId('gatekeeper-login-error');
  if (!line) return;
  line.replaceChildren();
  line.hidden = true;
}

function setPromptShown(shown) {
  const prompt = byId('gatekeeper-signup-prompt');
  if (prompt) prompt.hidden = !shown;
}

function setButtonBusy(busy) {
  const btn = byId('gatekeeper-login-btn');
  if (!btn) return;
  btn.disabled = busy;
  btn.textContent = busy ? 'Logging in…' : 'Log In';
}

const LOCAL_PAD_UNAVAILABLE = 'LOCAL_PAD_UNAVAILABLE';

// The program's reason after its marker ("LOCAL_PAD_UNAVAILABLE: there is no default keyring").
function localPadCause(text) {
  const at = text.indexOf(LOCAL_PAD_UNAVAILABLE);
  return text
    .slice(at + LOCAL_PAD_UNAVAILABLE.length)
    .replace(/^[\s:]+/, '')
    .trim();
}

function failureLine(text) {
  // The account answered, but the key on this computer (the local pad) could not be kept.
  if (text.includes(LOCAL_PAD_UNAVAILABLE)) {
    const cause = localPadCause(text);
    return [
      `Your account is fine, but the key on this computer could not be stored${cause ? `: ${cause}` : '.'}${cause && !/[.!?]$/.test(cause) ? '.' : ''} Make sure your keyring (the system's password store) is unlocked, then log in again.`,
    ];
  }
  if (text.includes('INVALID_CREDENTIALS') || text.includes('401')) {
    return ['Invalid email or password.', " Don't have an account? ", signUpLink()];
  }
  if (text.includes('ACCOUNT_NOT_VERIFIED')) return ['Please verify your email before logging in.'];
  return [`Login failed: ${text}`];
}

async function submitLogin(e) {
  e.preventDefault();
  const email = (byId('gatekeeper-username')?.value ?? '').trim();
  const password = byId('gatekeeper-password')?.value ?? '';
  if (!email || !password.trim()) {
    showLoginError("Don't have an account? ", signUpLink());
    return;
  }
  if (loginRunning) return;
  loginRunning = true;
  hideLoginError();
  setPromptShown(true);
  setButtonBusy(true);
  try {
    if (!hasBridge()) {
      showLoginError('Backend is not ready yet. Please wait a moment and try again.');
      return;
    }
    const profile = await invoke('free_tier_login_cmd', { email, password });
    window.__userProfile = profile && typeof profile === 'object' ? profile : { email };
    // The log-in publishes the local pad in a new key snapshot, and that snapshot opens
    // the gate. Should it have been missed, one more scan brings it.
    if (!isGateUnlocked()) {
      invoke('dongle_scan_now').catch((err) => warn('dongle_scan_now after log-in failed:', errorText(err)));
    }
    openFeature('migrationAfterLogin');
  } catch (err) {
    setPromptShown(false);
    showNoKey();
    showLoginError(...failureLine(errorText(err)));
  } finally {
    loginRunning = false;
    setButtonBusy(false);
  }
}

export function wireLoginForm() {
  byId('gatekeeper-login-form')?.addEventListener('submit', submitLogin);
  byId('gatekeeper-signup-link')?.addEventListener('click', openSignUp);
}
