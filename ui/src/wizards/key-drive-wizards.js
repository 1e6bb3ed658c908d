// Where the key-drive wizards are started: the page's entry points, and the migration
// offered after a log-in that brought the local pad while a USB drive is plugged in.
import { byId } from '../base/dom.js';
import { errorText, invoke } from '../base/bridge.js';
import { debug } from '../base/log.js';
import { provideFeature } from '../base/features.js';
import { runDongleWizard } from './migration.js';
import { runBackupDongleWizard } from './backup.js';

const GATE_WAIT_MS = 15000;
const GATE_POLL_MS = 200;

async function offerMigration() {
  if (window.__isDemoSession !== true || byId('dongle-wizard-overlay')) return;
  let drives;
  try {
    drives = await invoke('list_removable_drives');
  } catch (e) {
    debug('no migration offer: list_removable_drives failed:', errorText(e));
    return;
  }
  if (Array.isArray(drives) && drives.length > 0 && window.__isDemoSession === true) runDongleWizard();
}

// After a log-in: once the gate has opened on the local pad's snapshot.
function offerMigrationAfterLogin() {
  const deadline = performance.now() + GATE_WAIT_MS;
  const wait = () => {
    if (window.__appUnlocked === true) offerMigration();
    else if (performance.now() < deadline) setTimeout(wait, GATE_POLL_MS);
  };
  wait();
}

export function registerKeyDriveWizards() {
  window.__runDongleWizard = (callbacks) => runDongleWizard(callbacks);
  window.__runBackupDongleWizard = (callbacks) => runBackupDongleWizard(callbacks);
  provideFeature('migrationAfterLogin', offerMigrationAfterLogin);
  provideFeature('dongleMigration', () => runDongleWizard());
  provideFeature('backupDongle', () => runBackupDongleWizard());
}
