// The migration wizard: the local pad copied onto a USB drive of the user's choice, which
// becomes the MASTER key drive, and the local pad removed from the computer. Its screens
// are functions of the wizard: each draws one step and leads on to the next.
import { el } from '../base/dom.js';
import { errorText, invoke } from '../base/bridge.js';
import {
  bullets,
  checkMark,
  driveChoice,
  driveLabel,
  driveSize,
  errorBlock,
  openKeyDriveWizard,
  para,
  progressList,
  title,
  warningBlock,
  wizardButton,
} from './key-drive-frame.js';

const STEPS = ['Welcome', 'USB drive', 'Confirm', 'Setup', 'Done'];
const ERASE_FAILED = 'SECURE_DELETE_FEK_ERASE_FAILED';
const REPLACED_WARNING = 'This drive already has a Orvune key on it. It will be replaced.';
const OTHER_FILES_WARNING = 'This drive contains other files. They will NOT be deleted, but we recommend using a blank drive.';
const SETUP_ITEMS = ['Writing the key header', 'Copying 20 MB of key data', 'Writing the log file', 'Hiding the files', 'Cleaning up temporary key'];
const FINALIZE_ITEM = SETUP_ITEMS.length - 1;

function welcome(w) {
  const later = wizardButton('Do this later');
  const next = wizardButton('Continue', { primary: true });
  later.addEventListener('click', () => w.close(false));
  next.addEventListener('click', () => w.go('drive'));
  w.show(
    0,
    [
      title('Set up your USB key drive'),
      para("You're now ready to move your encryption key onto a dedicated USB key drive."),
      bullets(
        'Your encryption key will be copied from this computer onto a USB drive of your choice.',
        'The USB must be at least 128 MB.',
        'All your existing vaults will continue to work — no re-encryption needed.',
        'Once the USB is ready, you will use it to sign in on this or any other computer.',
      ),
      para('Please plug in a USB drive now (ideally a blank one). Any other files on it will be left untouched.', 'dw-note'),
    ],
    [later, next],
  );
}

function drive(w) {
  const back = wizardButton('Back');
  const refresh = wizardButton('Refresh list');
  const next = wizardButton('Continue', { primary: true, disabled: true });
  const { list, load } = driveChoice({
    looking: 'Looking for USB drives…',
    emptyText: 'No removable USB drives detected. Plug one in and click Refresh.',
    withSize: true,
    replaced: 'Already has a Orvune key — will be replaced',
    otherFiles: 'Contains other files (left untouched)',
    onChoice: (d) => {
      w.chosen = d;
      next.disabled = !d;
    },
  });
  back.addEventListener('click', () => w.go('welcome'));
  refresh.addEventListener('click', load);
  next.addEventListener('click', () => w.go('confirm'));
  w.show(
    1,
    [
      title('Select your USB drive'),
      para('Choose the drive that will become your Orvune key drive.'),
      list,
      para("Don't see your drive? Unplug it, plug it back in, and wait a moment.", 'dw-hint'),
    ],
    [back, refresh, next],
  );
  load();
}

function confirm(w) {
  const d = w.chosen;
  if (!d) {
    w.go('drive');
    return;
  }
  const row = (label, value) => el('div', { class: 'dw-card-row' }, el('span', { class: 'dw-card-label', text: label }), el('span', { class: 'dw-card-value', text: value }));
  const back = wizardButton('Back');
  const go = wizardButton('Prepare USB', { primary: true });
  back.addEventListener('click', () => w.go('drive'));
  go.addEventListener('click', () => w.go('setup'));
  w.show(
    2,
    [
      title('Confirm setup'),
      para('About to prepare the following drive as your Orvune key:'),
      el(
        'div',
        { class: 'dw-card' },
        row('Drive', String(d.mount_point)),
        row('Label', driveLabel(d)),
        row('Filesystem', String(d.file_system ?? '') || '—'),
        row('Capacity', driveSize(d.total_bytes)),
      ),
      bullets(
        'Your key will be copied to this drive (about 20 MB of encrypted data).',
        "The key files will be hidden on the drive so they don't show up in Explorer.",
        'All your existing vaults will keep working with zero changes.',
        'After setup completes, the temporary key on this computer will be removed.',
      ),
      d.has_existing_key === true && warningBlock(REPLACED_WARNING),
      d.has_other_files === true && warningBlock(OTHER_FILES_WARNING),
    ].filter(Boolean),
    [back, go],
  );
}

// The key written onto the chosen drive, then the local pad removed; no way out while it
// runs, "Cancel" and "Try again" after a failure.
async function setup(w) {
  const d = w.chosen;
  if (!d || w.provisioning) return;
  w.provisioning = true;
  const progress = progressList(SETUP_ITEMS);
  const errorHost = el('div', { class: 'dw-error-host' });
  w.show(3, [title('Preparing your USB key…'), para('Please keep the drive plugged in until this finishes.'), progress.element, errorHost], []);
  const failed = (item, text) => {
    w.provisioning = false;
    progress.mark(item, 'error');
    errorHost.replaceChildren(errorBlock(text));
    const cancel = wizardButton('Cancel');
    const again = wizardButton('Try again', { primary: true });
    cancel.addEventListener('click', () => w.close(false));
    again.addEventListener('click', () => w.go('setup'));
    w.setFooter([cancel, again]);
  };

  progress.mark(0, 'active');
  let provision;
  try {
    provision = await invoke('provision_dongle_to_usb', { mountPoint: d.mount_point });
  } catch (e) {
    failed(0, `Could not prepare the USB drive: ${errorText(e)}`);
    return;
  }
  if (w.closed) return;
  for (let i = 0; i < FINALIZE_ITEM; i += 1) progress.mark(i, 'done');
  progress.mark(FINALIZE_ITEM, 'active');
  try {
    w.outcome = await invoke('finalize_dongle_migration', { dongleNameHex: String(provision?.dongle_name_hex ?? '') });
  } catch (e) {
    failed(FINALIZE_ITEM, `Could not finish the setup: ${errorText(e)}`);
    return;
  }
  if (w.closed) return;
  progress.mark(FINALIZE_ITEM, 'done');
  w.provisioning = false;
  w.go('done');
}

function eraseFailedBanner() {
  return el(
    'div',
    { class: 'dw-amber' },
    el('strong', { class: 'dw-amber-title', text: 'Secure deletion incomplete' }),
    para(
      "Your USB key is ready and the upgrade succeeded, but we could not fully erase the demo key from this computer's secure store. The data itself was overwritten — only the encryption key reference was left behind. Please contact support if you want this cleaned up manually.",
    ),
  );
}

function done(w) {
  const message = typeof w.outcome?.message === 'string' ? w.outcome.message : '';
  const finish = wizardButton('Start using my USB key', { primary: true });
  finish.addEventListener('click', () => w.close(true));
  w.show(
    4,
    [
      message.includes(ERASE_FAILED) && eraseFailedBanner(),
      checkMark(),
      title('Your USB key is ready'),
      para('From now on, use this USB drive to sign in to Orvune. Keep it in a safe place.'),
      bullets(
        "The key files are hidden so they don't clutter the drive view.",
        'Your existing vaults are still accessible — they were never affected.',
        'Make sure to make 1 or more backup dongles so your files can always be recovered.',
      ),
    ].filter(Boolean),
    [finish],
  );
  finish.focus();
}

const SCREENS = { welcome, drive, confirm, setup, done };

// Opens the wizard on its welcome, or on the screen at, given what the screens before it
// hand on: the chosen drive (a drive of list_removable_drives) and the finalising reply.
export function runDongleWizard({ onDone, onCancel, at = 'welcome', chosen = null, outcome } = {}) {
  const w = openKeyDriveWizard({
    id: 'dongle-wizard-overlay',
    label: 'Set up your USB key',
    steps: STEPS,
    screens: SCREENS,
    fields: { chosen, outcome, provisioning: false },
    // Escape cancels, on every screen but while the setup runs (on the last one as well:
    // only "Start using my USB key" reports the wizard done).
    onEscape: (wizard) => wizard.provisioning || wizard.close(false),
    onDone,
    onCancel,
  });
  w.go(Object.hasOwn(SCREENS, at) ? at : 'welcome');
  return { close: () => w.close(false) };
}
