// The app-version card of the settings dialog: a state machine of its update button. The
// card keeps the update of its own check; leaving "available" drops it.
import { errorText } from '../base/bridge.js';
import { warn } from '../base/log.js';

export function wireUpdateCard({ desc, btn, isOpen }) {
  const updater = () => window.__updater;
  let captured = null;
  let current = 'idle';

  function show(name, text = '') {
    current = name;
    if (name !== 'available') captured = null;
    const version = captured ? updater().safeVersion(captured.version) : '';
    const views = {
      idle: ["You're on the latest version.", 'Up to date', false],
      checking: ['Checking for updates…', 'Checking…', false],
      available: [`Version ${version} is available.`, `Update to ${version}`, true],
      retry: [text || 'Could not check for updates. Try again.', 'Retry', true],
      updating: ['Downloading update… the app will restart when finished.', 'Updating…', false],
      installed: ['Update installed. Restart the app to use it.', 'Up to date', false],
    };
    const [line, label, enabled] = views[name];
    desc.textContent = line;
    btn.textContent = label;
    btn.disabled = !enabled;
    btn.classList.toggle('btn-primary', enabled);
    btn.classList.toggle('btn-secondary', !enabled);
    btn.dataset.state = name;
  }

  async function check() {
    show('checking');
    try {
      const info = await updater().check();
      if (!isOpen()) return;
      if (info && info.version) {
        captured = info;
        show('available');
      } else {
        show('idle');
      }
    } catch (e) {
      warn('update check failed:', errorText(e));
      if (isOpen()) show('retry');
    }
  }

  async function install() {
    const info = captured;
    if (typeof updater()?.install !== 'function') {
      show('retry', 'Update service unavailable.');
      return;
    }
    show('updating');
    try {
      await updater().install(info);
      if (isOpen()) show('installed');
    } catch (e) {
      if (isOpen()) show('retry', `Update failed: ${errorText(e) || 'unknown error'}. Try again.`);
    }
  }

  btn.addEventListener('click', () => {
    if (current === 'available') install();
    else if (current === 'retry') check();
  });
  if (updater() && typeof updater().check === 'function') check();
  else show('retry', 'Update service unavailable.');
}
