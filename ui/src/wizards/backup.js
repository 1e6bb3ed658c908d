// The backup wizard: a MASTER key drive's pad read into memory under a handle, the MASTER
// swapped for a blank drive through one USB port, the backup written from the handle.
// The handle is released on Finish, on Cancel (a read still running releases its handle
// as soon as it arrives) and when the page goes away. Its screens are functions of the
// wizard: each draws one step and leads on to the next.
import { el } from '../base/dom.js';
import { errorText, hasBridge, invoke, listen } from '../base/bridge.js';
import { warn } from '../base/log.js';
import { showMessage } from '../base/messages.js';
import { isMasterEntry } from '../drives/keys.js';
import {
  bullets,
  checkMark,
  driveChoice,
  errorBlock,
  openKeyDriveWizard,
  para,
  progressList,
  title,
  wizardButton,
} from './key-drive-frame.js';

const STEPS = ['Start', 'Read master', 'Write backup', 'Done'];
const UNPLUG_DELAY_MS = 200;

function keyList(payload) {
  const list = Array.isArray(payload) ? payload : Array.isArray(payload?.dongles) ? payload.dongles : [];
  return list.filter((d) => d && typeof d === 'object');
}

function clearHandle(handle) {
  invoke('clear_pad_handle', { handle }).catch((e) => warn('clear_pad_handle failed:', errorText(e)));
}

// "Cancel" does nothing while a write runs; after the last screen it closes as done.
function cancel(w) {
  if (!w.busy) w.close(w.finished);
}

function cancelButton(w) {
  const b = wizardButton('Cancel');
  b.addEventListener('click', () => cancel(w));
  return b;
}

function start(w) {
  w.onList = null;
  const box = el('input', { type: 'checkbox', id: 'bdw-copy-vdir', checked: w.copyVdir });
  box.addEventListener('change', () => {
    w.copyVdir = box.checked;
  });
  const next = wizardButton('Continue', { primary: true });
  next.addEventListener('click', () => w.go('read'));
  w.show(
    0,
    [
      title('Create a backup dongle'),
      para(
        'A backup dongle is an exact copy of your master dongle with its own unique identifier. If your master is ever lost or damaged, you can keep working with your files from the backup.',
      ),
      bullets(
        "You'll need just one USB port. We'll prompt you to plug your master, then swap it for a blank target.",
        'Your master will not be modified.',
        'The backup will work for any vault that already works with your master.',
      ),
      el('label', { class: 'dw-check-row' }, box, el('span', { text: 'Copy current vault directory snapshot (recommended)' })),
    ],
    [cancelButton(w), next],
  );
}

// The source is the first MASTER of the key list that is not the local pad; the pad is read
// into memory from its mount point.
function read(w) {
  const status = el('div', { id: 'bdw-master-status', class: 'dw-status', role: 'status' });
  const readButton = wizardButton('Read into memory', { id: 'bdw-read', primary: true, disabled: true });
  let source = null;
  const update = (list) => {
    if (w.reading) return;
    source = list.find((d) => isMasterEntry(d) && d.is_demo !== true && typeof d.mount_point === 'string') ?? null;
    status.textContent = source ? `Master detected at ${source.mount_point}.` : 'Waiting for a master dongle…';
    readButton.disabled = !source;
  };
  readButton.addEventListener('click', async () => {
    if (!source || w.reading) return;
    const mountPoint = source.mount_point;
    w.reading = true;
    readButton.disabled = true;
    status.textContent = 'Reading pad into memory…';
    let result = null;
    let failure = null;
    try {
      result = await invoke('read_master_pad_to_ram', { mountPoint, copyVdir: w.copyVdir });
      if (!result || typeof result.handle !== 'string' || result.handle === '') failure = 'no pad handle in the reply';
    } catch (e) {
      failure = errorText(e);
    }
    w.reading = false;
    if (w.closed) {
      // cancelled while the read ran: the pad it holds goes at once
      if (!failure) clearHandle(result.handle);
      return;
    }
    if (failure) {
      status.textContent = `Could not read master: ${failure}`;
      readButton.disabled = !source;
      return;
    }
    w.releaseHandle(); // an earlier read's pad, if any
    w.handle = result.handle;
    w.vdirCaptured = result.vdir_captured === true;
    w.sourceMount = mountPoint;
    w.go('unplug');
  });
  w.show(
    1,
    [
      title('Plug in your master dongle'),
      para("Insert the USB key drive you currently use to sign in. We'll read its contents into memory so you can swap it for a blank drive."),
      status,
    ],
    [cancelButton(w), readButton],
  );
  w.onList = update;
  update(w.latest ?? []);
}

// Waits until a key list holds no key drive at the source's mount point.
function unplug(w) {
  const status = el('div', { class: 'dw-status', role: 'status', text: 'Waiting for the master to be removed…' });
  const snapshot = w.vdirCaptured
    ? '(Vault directory snapshot included.)'
    : '(No vault snapshot was copied — backup will start with an empty directory.)';
  const update = (list) => {
    if (list.some((d) => d.mount_point === w.sourceMount)) return;
    w.onList = null;
    status.textContent = 'Master removed. Plug in the target USB drive now.';
    setTimeout(() => {
      if (!w.closed) w.go('target');
    }, UNPLUG_DELAY_MS);
  };
  w.show(
    1,
    [
      title('Now unplug your master'),
      para(`Your master's contents have been cached in memory. ${snapshot}`),
      para('Please remove the master dongle now. The next step will detect when you plug in the target USB.'),
      status,
    ],
    [cancelButton(w)],
  );
  w.onList = update;
  if (w.latest) update(w.latest); // before the first list, nothing is known to have left
}

// The target drive, chosen from list_removable_drives (key-list changes no longer count).
function target(w) {
  w.onList = null;
  const refresh = wizardButton('Refresh list');
  const write = wizardButton('Write backup', { id: 'bdw-write', primary: true, disabled: true });
  const { list, load } = driveChoice({
    looking: 'Looking for a target drive…',
    emptyText: 'No removable drives detected. Plug one in and click Refresh.',
    replaced: 'Already has a Orvune key — will be overwritten.',
    otherFiles: 'Contains other files (left untouched).',
    onChoice: (d) => {
      w.target = d ? d.mount_point : null;
      write.disabled = !d;
    },
  });
  refresh.addEventListener('click', load);
  write.addEventListener('click', () => w.go('write'));
  w.show(
    2,
    [
      title('Plug in the target USB drive'),
      para('Insert the blank USB drive that will become your backup dongle.'),
      list,
      para("Don't see your drive? Unplug it, plug it back in, then click Refresh.", 'dw-hint'),
    ],
    [cancelButton(w), refresh, write],
  );
  load();
}

// The backup written from the pad handle; after a failure "Try again" chooses the target
// again with the same handle, so the master is not read twice.
async function write(w) {
  if (!w.handle || !w.target || w.busy) return;
  w.busy = true;
  const progress = progressList(['Writing key header and pad bytes', 'Writing log/VDIR file']);
  const errorHost = el('div', { class: 'dw-error-host' });
  w.show(2, [title('Writing backup dongle…'), para('Please keep the drive plugged in until this finishes.'), progress.element, errorHost], []);
  progress.mark(0, 'active');
  try {
    await invoke('provision_backup_to_usb', { handle: w.handle, targetMount: w.target });
  } catch (e) {
    w.busy = false;
    progress.mark(0, 'error');
    errorHost.replaceChildren(errorBlock(`Could not write the backup dongle: ${errorText(e)}`));
    const again = wizardButton('Try again', { primary: true });
    again.addEventListener('click', () => w.go('target'));
    w.setFooter([cancelButton(w), again]);
    return;
  }
  w.busy = false;
  progress.mark(0, 'done');
  progress.mark(1, 'done');
  w.go('done');
}

function done(w) {
  w.finished = true;
  const finish = wizardButton('Finish', { primary: true });
  finish.addEventListener('click', () => w.close(true));
  w.show(
    3,
    [
      checkMark(),
      title('Backup dongle ready'),
      para('Your backup dongle has been written. It opens the same vaults as your master.'),
      para('Keep this dongle in a safe place.'),
    ],
    [finish],
  );
  finish.focus();
}

const SCREENS = { start, read, unplug, target, write, done };

// Follows the key drives while open: the latest list (null before the first), and the
// screen that waits on it.
function followKeyDrives(w) {
  listen('dongle:list', (payload) => {
    w.latest = keyList(payload);
    if (w.onList) w.onList(w.latest);
  })
    .then((unlisten) => {
      if (typeof unlisten !== 'function') return;
      if (w.closed) unlisten();
      else w.unlisten = unlisten;
    })
    .catch((e) => warn('the backup wizard cannot follow the key drives:', errorText(e)));
  // a MASTER already plugged in is seen at once
  invoke('dongle_scan_now').catch((e) => warn('dongle_scan_now failed:', errorText(e)));
}

// Opens the wizard on its start, or on the screen at, given what the screens before it hand
// on: copyVdir, the pad handle with its source's mount point and vdirCaptured, the target.
export function runBackupDongleWizard({ onDone, onCancel, at = 'start', copyVdir = true, handle = null, sourceMount = null, vdirCaptured = false, target = null } = {}) {
  if (!hasBridge()) {
    showMessage('Backend unavailable.');
    if (typeof onCancel === 'function') onCancel();
    return null;
  }
  const releaseHandle = () => {
    const held = w.handle;
    w.handle = null;
    if (held) clearHandle(held);
  };
  const w = openKeyDriveWizard({
    id: 'backup-dongle-wizard-overlay',
    label: 'Create a backup dongle',
    steps: STEPS,
    screens: SCREENS,
    fields: { copyVdir, handle, sourceMount, vdirCaptured, target, reading: false, busy: false, finished: false, latest: null, onList: null, unlisten: null, releaseHandle },
    onEscape: cancel,
    beforeClose: (wizard) => {
      releaseHandle();
      window.removeEventListener('pagehide', releaseHandle);
      wizard.onList = null;
      if (wizard.unlisten) wizard.unlisten();
    },
    onDone,
    onCancel,
  });
  window.addEventListener('pagehide', releaseHandle);
  followKeyDrives(w);
  w.go(Object.hasOwn(SCREENS, at) ? at : 'start');
  return { cancel: () => cancel(w) };
}
