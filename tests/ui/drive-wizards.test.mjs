// The key-drive wizards: moving the local pad onto a USB drive, and cloning a MASTER onto
// a backup drive through a pad held in memory under a handle.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { UID_A, UID_B, boot, calls, emit, key, openPage, pageSuite, settle, text } from './harness.mjs';

const env = pageSuite();
const HANDLE = 'f0'.repeat(16);
const LOCAL_PAD = key(UID_A, 'MASTER', { is_demo: true, dongle_name: 'DEMO0001', mount_point: '/home/u/.local/share/quillstave/demo' });

function drive(mount, extra = {}) {
  return { mount_point: mount, label: 'KINGSTON', total_bytes: 15931539456, file_system: 'vfat', has_existing_key: false, has_other_files: false, ...extra };
}

async function outcome(page) {
  return page.evaluate(() => window.__wizardOutcome);
}

async function runWizard(page, name) {
  await page.evaluate((n) => {
    window.__wizardOutcome = [];
    window[n]({ onDone: () => window.__wizardOutcome.push('done'), onCancel: () => window.__wizardOutcome.push('cancel') });
  }, name);
  await settle(page, 10);
}

async function body(page, overlay) {
  return page.locator(`#${overlay} .dw-body`).evaluate((b) => [...b.querySelectorAll('h2, p, li, .dw-warning, .dw-card-row, .dw-amber-title')].map((e) => e.textContent));
}

async function footer(page, overlay) {
  return page.locator(`#${overlay} .dw-footer button`).evaluateAll((bs) => bs.map((b) => `${b.textContent}${b.disabled ? ' (disabled)' : ''}`));
}

async function stepMarks(page, overlay) {
  return page.locator(`#${overlay} .dw-step`).evaluateAll((ls) => ls.map((l) => (l.classList.contains('active') ? 'active' : l.classList.contains('done') ? 'done' : '')));
}

async function progressMarks(page, overlay) {
  return page.locator(`#${overlay} .dw-progress-item`).evaluateAll((ls) => ls.map((l) => `${l.textContent}:${['active', 'done', 'error'].find((c) => l.classList.contains(c)) ?? ''}`));
}

async function clickButton(page, overlay, label) {
  await page.locator(`#${overlay} .dw-footer button`, { hasText: label }).click();
  await settle(page, 10);
}

const MIGRATION = 'dongle-wizard-overlay';
const BACKUP = 'backup-dongle-wizard-overlay';

describe('the migration wizard', () => {
  test('welcome, drive list with sizes and warnings, confirmation, setup and the incomplete-erase banner', async () => {
    const { page, context, consoleErrors } = await boot(env.browser, env.server, {
      snapshot: [LOCAL_PAD],
      storage: { uiSettings: JSON.stringify({ walkthroughCompleted: true }) },
      replies: {
        list_removable_drives: { pending: true },
        provision_dongle_to_usb: { pending: true },
        finalize_dongle_migration: {
          reply: {
            dongle_id: '0011223344556677',
            message: 'Warning: secure deletion of the demo key did not complete. Please contact support if this persists. (SECURE_DELETE_FEK_ERASE_FAILED: no secret store)\n\nYour USB key is ready.',
          },
        },
      },
    });
    await runWizard(page, '__runDongleWizard');
    assert.deepEqual(await stepMarks(page, MIGRATION), ['active', '', '', '', '']);
    assert.deepEqual(await page.locator(`#${MIGRATION} .dw-step`).allTextContents(), ['1Welcome', '2USB drive', '3Confirm', '4Setup', '5Done']);
    assert.deepEqual((await body(page, MIGRATION)).slice(1), [
      "You're now ready to move your encryption key onto a dedicated USB key drive.",
      'Your encryption key will be copied from this computer onto a USB drive of your choice.',
      'The USB must be at least 128 MB.',
      'All your existing vaults will continue to work — no re-encryption needed.',
      'Once the USB is ready, you will use it to sign in on this or any other computer.',
      'Please plug in a USB drive now (ideally a blank one). Any other files on it will be left untouched.',
    ]);
    assert.deepEqual(await footer(page, MIGRATION), ['Do this later', 'Continue']);

    await clickButton(page, MIGRATION, 'Continue');
    assert.equal(await text(page, `#${MIGRATION} .dw-drive-list`), 'Scanning…');
    assert.deepEqual(await footer(page, MIGRATION), ['Back', 'Refresh list', 'Continue (disabled)']);
    await page.evaluate(
      (drives) => window.__mock.release('list_removable_drives', { reply: drives }),
      [
        drive('/media/u/KEY', { has_existing_key: true, has_other_files: true }),
        drive('/media/u/<b>x</b>', { label: '', file_system: 'exfat', total_bytes: 0 }),
        drive('/media/u/T1', { total_bytes: 16777216 }),
        drive('/media/u/T2', { total_bytes: 134217728 }),
        drive('/media/u/T3', { total_bytes: 500 }),
        drive('/media/u/T4', { total_bytes: 2 * 1024 ** 4 }),
        // a file system the program could not tell: no empty fact between two separators
        drive('/media/u/T5', { label: 'qs-key', file_system: '', total_bytes: 252 * 1024 ** 3 }),
        drive('/media/u/T6', { label: 'qs-key', file_system: null, total_bytes: 252 * 1024 ** 3 }),
      ],
    );
    await settle(page, 10);
    const drives = await page.locator(`#${MIGRATION} .dw-drive`).evaluateAll((bs) => bs.map((b) => [...b.children].map((c) => c.textContent)));
    assert.deepEqual(drives, [
      ['/media/u/KEY', 'KINGSTON • vfat • 14.8 GB', 'Already has a Orvune key — will be replaced', 'Contains other files (left untouched)'],
      ['/media/u/<b>x</b>', 'Unnamed drive • exfat • —'],
      ['/media/u/T1', 'KINGSTON • vfat • 16.0 MB'],
      ['/media/u/T2', 'KINGSTON • vfat • 128 MB'],
      ['/media/u/T3', 'KINGSTON • vfat • 500 B'],
      ['/media/u/T4', 'KINGSTON • vfat • 2.0 TB'],
      ['/media/u/T5', 'qs-key • 252 GB'],
      ['/media/u/T6', 'qs-key • 252 GB'],
    ]);
    assert.equal(await page.locator(`#${MIGRATION} .dw-drive b`).count(), 0, 'a drive\'s texts stay text');
    assert.equal(await page.locator(`#${MIGRATION} .dw-drive strong`).first().textContent(), '/media/u/KEY');
    assert.equal(await text(page, `#${MIGRATION} .dw-hint`), "Don't see your drive? Unplug it, plug it back in, and wait a moment.");

    await page.locator(`#${MIGRATION} .dw-drive`).first().click();
    assert.match(await page.locator(`#${MIGRATION} .dw-drive`).first().getAttribute('class'), /\bselected\b/);
    await clickButton(page, MIGRATION, 'Continue');
    assert.deepEqual(await stepMarks(page, MIGRATION), ['done', 'done', 'active', '', '']);
    assert.deepEqual(await body(page, MIGRATION), [
      'Confirm setup',
      'About to prepare the following drive as your Orvune key:',
      'Drive/media/u/KEY',
      'LabelKINGSTON',
      'Filesystemvfat',
      'Capacity14.8 GB',
      'Your key will be copied to this drive (about 20 MB of encrypted data).',
      "The key files will be hidden on the drive so they don't show up in Explorer.",
      'All your existing vaults will keep working with zero changes.',
      'After setup completes, the temporary key on this computer will be removed.',
      'This drive already has a Orvune key on it. It will be replaced.',
      'This drive contains other files. They will NOT be deleted, but we recommend using a blank drive.',
    ]);
    assert.equal(await page.locator(`#${MIGRATION} .dw-warning i.fa-triangle-exclamation`).count(), 2);

    await clickButton(page, MIGRATION, 'Prepare USB');
    assert.deepEqual((await calls(page, 'provision_dongle_to_usb')).map((c) => c.args), [{ mountPoint: '/media/u/KEY' }]);
    assert.deepEqual((await body(page, MIGRATION)).slice(0, 2), ['Preparing your USB key…', 'Please keep the drive plugged in until this finishes.']);
    assert.deepEqual(await footer(page, MIGRATION), []);
    assert.deepEqual(await progressMarks(page, MIGRATION), [
      'Writing the key header:active',
      'Copying 20 MB of key data:',
      'Writing the log file:',
      'Hiding the files:',
      'Cleaning up temporary key:',
    ]);
    await page.keyboard.press('Escape');
    assert.equal(await page.locator(`#${MIGRATION}`).count(), 1, 'no Escape while the setup runs');

    const provision = { key_path: '/media/u/KEY/.USBKEY01.dat', log_path: `/media/u/KEY/.${UID_A.toUpperCase()}.otpl`, key_uid_hex: UID_A, dongle_name_hex: '0011223344556677' };
    await page.evaluate((r) => window.__mock.release('provision_dongle_to_usb', { reply: r }), provision);
    await settle(page, 10);
    assert.deepEqual((await calls(page, 'finalize_dongle_migration')).map((c) => c.args), [{ dongleNameHex: '0011223344556677' }]);
    assert.deepEqual(await stepMarks(page, MIGRATION), ['done', 'done', 'done', 'done', 'active']);
    assert.deepEqual(await body(page, MIGRATION), [
      'Secure deletion incomplete',
      "Your USB key is ready and the upgrade succeeded, but we could not fully erase the demo key from this computer's secure store. The data itself was overwritten — only the encryption key reference was left behind. Please contact support if you want this cleaned up manually.",
      'Your USB key is ready',
      'From now on, use this USB drive to sign in to Orvune. Keep it in a safe place.',
      "The key files are hidden so they don't clutter the drive view.",
      'Your existing vaults are still accessible — they were never affected.',
      'Make sure to make 1 or more backup dongles so your files can always be recovered.',
    ]);
    const amber = await page.locator(`#${MIGRATION} .dw-amber`).evaluate((e) => {
      const s = getComputedStyle(e);
      return [s.backgroundColor, s.borderTopColor, s.color];
    });
    assert.deepEqual(amber, ['rgb(254, 243, 199)', 'rgb(245, 158, 11)', 'rgb(120, 53, 15)']);
    await page.locator(`#${MIGRATION} .dw-footer button`).click();
    assert.deepEqual(await outcome(page), ['done']);
    assert.equal(await page.locator(`#${MIGRATION}`).count(), 0);
    assert.deepEqual(consoleErrors, []);
    await context.close();
  });

  test('failures: the list, the preparation and the finalising each offer a way on; Cancel reports once', async () => {
    const { page, context } = await boot(env.browser, env.server, {
      snapshot: [LOCAL_PAD],
      storage: { uiSettings: JSON.stringify({ walkthroughCompleted: true }) },
      replies: {
        list_removable_drives: { seq: [{ error: 'no volumes' }, { reply: [] }, { reply: [drive('/media/u/KEY')] }] },
        provision_dongle_to_usb: { seq: [{ error: 'Write pad: No space left on device' }, { reply: { dongle_name_hex: 'a0a1a2a3a4a5a6a7' } }] },
        finalize_dongle_migration: { error: 'Could not detect the new USB key drive. Please make sure it is still plugged in and try again.' },
      },
    });
    await runWizard(page, '__runDongleWizard');
    await clickButton(page, MIGRATION, 'Continue');
    assert.equal(await text(page, `#${MIGRATION} .dw-drive-list`), 'Could not list drives: no volumes');
    await clickButton(page, MIGRATION, 'Refresh list');
    assert.equal(await text(page, `#${MIGRATION} .dw-drive-list`), 'No removable USB drives detected. Plug one in and click Refresh.');
    await clickButton(page, MIGRATION, 'Refresh list');
    await page.locator(`#${MIGRATION} .dw-drive`).click();
    await clickButton(page, MIGRATION, 'Continue');
    assert.equal(await page.locator(`#${MIGRATION} .dw-warning`).count(), 0, 'a blank drive needs no warning');
    await clickButton(page, MIGRATION, 'Prepare USB');
    assert.equal((await progressMarks(page, MIGRATION))[0], 'Writing the key header:error');
    assert.equal(await text(page, `#${MIGRATION} .dw-error`), 'Could not prepare the USB drive: Write pad: No space left on device');
    assert.deepEqual(await footer(page, MIGRATION), ['Cancel', 'Try again']);

    await clickButton(page, MIGRATION, 'Try again');
    assert.deepEqual(await progressMarks(page, MIGRATION), [
      'Writing the key header:done',
      'Copying 20 MB of key data:done',
      'Writing the log file:done',
      'Hiding the files:done',
      'Cleaning up temporary key:error',
    ]);
    assert.equal(
      await text(page, `#${MIGRATION} .dw-error`),
      'Could not finish the setup: Could not detect the new USB key drive. Please make sure it is still plugged in and try again.',
    );
    assert.deepEqual((await calls(page, 'finalize_dongle_migration')).map((c) => c.args), [{ dongleNameHex: 'a0a1a2a3a4a5a6a7' }]);
    await page.keyboard.press('Escape');
    await page.keyboard.press('Escape');
    assert.deepEqual(await outcome(page), ['cancel']);
    assert.equal(await page.locator(`#${MIGRATION}`).count(), 0);
    await context.close();
  });

  test('offered after a log-in that brings the local pad while a USB drive is plugged in; the tour waits under it', async () => {
    const { page, context } = await openPage(env.browser, env.server, {
      replies: {
        free_tier_login_cmd: { reply: { name: 'Ann', email: 'ann@example.com', email_verified: true, key_uid_hex: UID_A }, emit: [['dongle:list', [LOCAL_PAD]]] },
        list_removable_drives: { reply: [drive('/media/u/BLANK')] },
      },
    });
    await emit(page, 'dongle:list', []);
    await settle(page, 1600);
    await page.fill('#gatekeeper-username', 'ann@example.com');
    await page.fill('#gatekeeper-password', 'pw');
    await page.click('#gatekeeper-login-btn');
    await settle(page, 10);
    await settle(page, 600);
    assert.equal(await page.locator(`#${MIGRATION}`).isVisible(), true);
    assert.equal(await page.evaluate(() => window.__walkthrough.isActive()), true);
    assert.equal(await page.locator('#wt-modal').isVisible(), false, 'the welcome steps aside');
    await clickButton(page, MIGRATION, 'Do this later');
    assert.equal(await page.locator('#wt-modal').isVisible(), true);
    await context.close();
  });
});

describe('the backup wizard', () => {
  async function openFromSettings(options = {}) {
    const opened = await boot(env.browser, env.server, {
      ...options,
      replies: {
        read_master_pad_to_ram: { reply: { handle: HANDLE, key_uid_hex: UID_A, source_dongle_name_hex: '4b45594452563031', vdir_captured: true } },
        clear_pad_handle: { reply: true },
        list_removable_drives: { reply: [drive('/media/u/BLANK', { has_existing_key: true, has_other_files: true })] },
        provision_backup_to_usb: { reply: { key_path: '/media/u/BLANK/.USBKEY01.dat', log_path: '/media/u/BLANK/.x.otpl', key_uid_hex: UID_A, dongle_name_hex: '0102030405060708' } },
        ...options.replies,
      },
    });
    const { page } = opened;
    await page.evaluate(() => {
      window.__wizardOutcome = [];
    });
    // the page's own key-list listeners, however many its dialogs keep, before the wizard adds one
    const pageListeners = await page.evaluate(() => window.__mock.listenerCount('dongle:list'));
    await page.click('#btn-insp-settings');
    await page.click('#settings-create-backup-btn');
    await settle(page, 10);
    return { ...opened, pageListeners };
  }

  test('read with the MASTER already in; unplug (an unrelated drive leaving changes nothing), write, finish releases the handle', async () => {
    const { page, context, consoleLines, pageListeners } = await openFromSettings({ snapshot: [key(UID_A), key(UID_A.replace('a1', 'c3'), 'SLAVE', { mount_point: '/media/other' })] });
    assert.equal(await page.locator('#settings-modal').count(), 0, 'the settings dialog gave way');
    assert.equal(await page.evaluate(() => window.__mock.listenerCount('dongle:list')), pageListeners + 1, 'the wizard follows the key drives');
    assert.equal((await calls(page, 'dongle_scan_now')).length, 2, 'a scan at opening');
    assert.deepEqual(await stepMarks(page, BACKUP), ['active', '', '', '']);
    assert.deepEqual(await body(page, BACKUP), [
      'Create a backup dongle',
      'A backup dongle is an exact copy of your master dongle with its own unique identifier. If your master is ever lost or damaged, you can keep working with your files from the backup.',
      "You'll need just one USB port. We'll prompt you to plug your master, then swap it for a blank target.",
      'Your master will not be modified.',
      'The backup will work for any vault that already works with your master.',
    ]);
    assert.equal(await page.locator('#bdw-copy-vdir').isChecked(), true);
    assert.equal(await text(page, `#${BACKUP} .dw-check-row`), 'Copy current vault directory snapshot (recommended)');
    await clickButton(page, BACKUP, 'Continue');
    assert.equal(await text(page, '#bdw-master-status'), 'Master detected at /media/a1a1a1.');
    assert.equal(await page.locator('#bdw-read').isEnabled(), true);
    await page.click('#bdw-read');
    await settle(page, 10);
    assert.deepEqual((await calls(page, 'read_master_pad_to_ram')).map((c) => c.args), [{ mountPoint: '/media/a1a1a1', copyVdir: true }]);
    assert.deepEqual((await body(page, BACKUP)).slice(0, 3), [
      'Now unplug your master',
      "Your master's contents have been cached in memory. (Vault directory snapshot included.)",
      'Please remove the master dongle now. The next step will detect when you plug in the target USB.',
    ]);
    await emit(page, 'dongle:list', [key(UID_A)]);
    await settle(page, 500);
    assert.equal(await text(page, `#${BACKUP} .dw-status`), 'Waiting for the master to be removed…');
    await emit(page, 'dongle:list', { dongles: [] });
    assert.equal(await text(page, `#${BACKUP} .dw-status`), 'Master removed. Plug in the target USB drive now.');
    await settle(page, 199);
    assert.equal((await body(page, BACKUP))[0], 'Now unplug your master');
    await settle(page, 1);
    assert.deepEqual(await stepMarks(page, BACKUP), ['done', 'done', 'active', '']);
    assert.equal((await body(page, BACKUP))[0], 'Plug in the target USB drive');
    const targets = await page.locator(`#${BACKUP} .dw-drive`).evaluateAll((bs) => bs.map((b) => [...b.children].map((c) => c.textContent)));
    assert.deepEqual(targets, [['/media/u/BLANK', 'KINGSTON • vfat', 'Already has a Orvune key — will be overwritten.', 'Contains other files (left untouched).']]);
    assert.equal(await page.locator('#bdw-write').isEnabled(), false);
    await page.locator(`#${BACKUP} .dw-drive`).click();
    await page.click('#bdw-write');
    await settle(page, 10);
    assert.deepEqual((await calls(page, 'provision_backup_to_usb')).map((c) => c.args), [{ handle: HANDLE, targetMount: '/media/u/BLANK' }]);
    assert.deepEqual(await body(page, BACKUP), [
      'Backup dongle ready',
      'Your backup dongle has been written. It opens the same vaults as your master.',
      'Keep this dongle in a safe place.',
    ]);
    assert.deepEqual(await calls(page, 'clear_pad_handle'), []);
    await clickButton(page, BACKUP, 'Finish');
    assert.deepEqual((await calls(page, 'clear_pad_handle')).map((c) => c.args), [{ handle: HANDLE }]);
    assert.deepEqual(await page.evaluate(() => window.__mock.listenerCount('dongle:list')), pageListeners, 'the wizard stopped listening');
    assert.equal(consoleLines.some((l) => l.includes(HANDLE)), false, 'the handle never reaches a log line');
    await context.close();
  });

  test('Cancel while the read runs: the handle that arrives afterwards is released at once', async () => {
    const { page, context } = await openFromSettings({ replies: { read_master_pad_to_ram: { pending: true } } });
    await page.evaluate(() => {
      window.__wizardOutcome = [];
      document.getElementById('backup-dongle-wizard-overlay').remove();
      window.__runBackupDongleWizard({ onDone: () => window.__wizardOutcome.push('done'), onCancel: () => window.__wizardOutcome.push('cancel') });
    });
    await settle(page, 10);
    await page.uncheck('#bdw-copy-vdir');
    await clickButton(page, BACKUP, 'Continue');
    await page.click('#bdw-read');
    await settle(page, 10);
    assert.equal(await text(page, '#bdw-master-status'), 'Reading pad into memory…');
    await emit(page, 'dongle:list', [key(UID_A)]);
    assert.equal(await text(page, '#bdw-master-status'), 'Reading pad into memory…', 'a snapshot during the read changes nothing');
    await clickButton(page, BACKUP, 'Cancel');
    assert.deepEqual(await outcome(page), ['cancel']);
    assert.equal(await page.locator(`#${BACKUP}`).count(), 0);
    assert.deepEqual(await calls(page, 'clear_pad_handle'), []);
    await page.evaluate((h) => window.__mock.release('read_master_pad_to_ram', { reply: { handle: h, key_uid_hex: 'x', vdir_captured: false } }), HANDLE);
    await settle(page, 10);
    assert.deepEqual((await calls(page, 'read_master_pad_to_ram')).at(-1).args, { mountPoint: '/media/a1a1a1', copyVdir: false });
    assert.deepEqual((await calls(page, 'clear_pad_handle')).map((c) => c.args), [{ handle: HANDLE }]);
    assert.deepEqual(await outcome(page), ['cancel'], 'one callback only');
    await context.close();
  });

  test('a failed write offers "Try again" with the same handle; Cancel and leaving the page release it', async () => {
    const { page, context } = await openFromSettings({
      replies: {
        read_master_pad_to_ram: { reply: { handle: HANDLE, key_uid_hex: UID_A, source_dongle_name_hex: '4b45594452563031', vdir_captured: false } },
        provision_backup_to_usb: { error: 'The target drive already holds another key.' },
        list_removable_drives: { reply: [drive('/media/u/BLANK')] },
      },
    });
    await clickButton(page, BACKUP, 'Continue');
    await page.click('#bdw-read');
    await settle(page, 10);
    assert.equal((await body(page, BACKUP))[1], "Your master's contents have been cached in memory. (No vault snapshot was copied — backup will start with an empty directory.)");
    await emit(page, 'dongle:list', []);
    await settle(page, 200);
    await page.locator(`#${BACKUP} .dw-drive`).click();
    await page.click('#bdw-write');
    await settle(page, 10);
    assert.deepEqual(await progressMarks(page, BACKUP), ['Writing key header and pad bytes:error', 'Writing log/VDIR file:']);
    assert.equal(await text(page, `#${BACKUP} .dw-error`), 'Could not write the backup dongle: The target drive already holds another key.');
    await clickButton(page, BACKUP, 'Try again');
    assert.equal((await body(page, BACKUP))[0], 'Plug in the target USB drive');
    await page.locator(`#${BACKUP} .dw-drive`).click();
    await page.click('#bdw-write');
    await settle(page, 10);
    assert.deepEqual((await calls(page, 'provision_backup_to_usb')).map((c) => c.args.handle), [HANDLE, HANDLE]);
    assert.equal((await calls(page, 'read_master_pad_to_ram')).length, 1, 'the master is read once');

    await page.evaluate(() => window.dispatchEvent(new Event('pagehide')));
    await settle(page, 10);
    assert.deepEqual((await calls(page, 'clear_pad_handle')).map((c) => c.args), [{ handle: HANDLE }]);
    await clickButton(page, BACKUP, 'Cancel');
    assert.equal((await calls(page, 'clear_pad_handle')).length, 1, 'a released handle is not released twice');
    await context.close();
  });

  test('the local pad is never a source; without the bridge the wizard says so', async () => {
    const { page, context } = await openFromSettings({ snapshot: [LOCAL_PAD], storage: { uiSettings: JSON.stringify({ walkthroughCompleted: true }) } });
    await clickButton(page, BACKUP, 'Continue');
    assert.equal(await text(page, '#bdw-master-status'), 'Waiting for a master dongle…');
    assert.equal(await page.locator('#bdw-read').isEnabled(), false);
    await emit(page, 'dongle:list', [LOCAL_PAD, key(UID_A)]);
    assert.equal(await text(page, '#bdw-master-status'), 'Master detected at /media/a1a1a1.');
    await clickButton(page, BACKUP, 'Cancel');
    assert.deepEqual(await calls(page, 'clear_pad_handle'), [], 'nothing held, nothing released');
    await page.evaluate(() => {
      delete window.__QUILLSTAVE__;
      window.__runBackupDongleWizard({ onCancel: () => window.__wizardOutcome.push('cancel') });
    });
    assert.equal(await text(page, '#ui-alert-message'), 'Backend unavailable.');
    assert.equal(await page.locator(`#${BACKUP}`).count(), 0);
    assert.deepEqual(await outcome(page), ['cancel']);
    await context.close();
  });
});

// Each screen of both wizards opened on its own, with what the screens before it hand on:
// what it shows, what it sends, and where the user's press leads.
describe('each wizard screen on its own', () => {
  const COMMANDS = ['dongle_scan_now', 'list_removable_drives', 'provision_dongle_to_usb', 'finalize_dongle_migration', 'read_master_pad_to_ram', 'provision_backup_to_usb', 'clear_pad_handle'];
  const ERASE_MESSAGE = 'Warning: secure deletion of the demo key did not complete. (SECURE_DELETE_FEK_ERASE_FAILED: no secret store)';
  const KEY = drive('/media/u/KEY', { has_existing_key: true });
  const scan = ['dongle_scan_now', {}];
  const listing = ['list_removable_drives', {}];
  const CASES = [
    {
      name: 'migration, welcome: Continue lists the drives',
      overlay: MIGRATION,
      options: {},
      opens: { heading: 'Set up your USB key drive', marks: ['active', '', '', '', ''], sent: [] },
      act: (page) => clickButton(page, MIGRATION, 'Continue'),
      then: { heading: 'Select your USB drive', marks: ['done', 'active', '', '', ''], sent: [listing] },
    },
    {
      name: 'migration, drive: the drive chosen goes on to its confirmation',
      overlay: MIGRATION,
      options: { at: 'drive' },
      replies: { list_removable_drives: { reply: [KEY] } },
      opens: { heading: 'Select your USB drive', marks: ['done', 'active', '', '', ''], sent: [listing], footer: ['Back', 'Refresh list', 'Continue (disabled)'] },
      act: async (page) => {
        await page.locator(`#${MIGRATION} .dw-drive`).click();
        await clickButton(page, MIGRATION, 'Continue');
      },
      then: { heading: 'Confirm setup', marks: ['done', 'done', 'active', '', ''], sent: [listing], warnings: ['This drive already has a Orvune key on it. It will be replaced.'] },
    },
    {
      name: 'migration, confirm without a chosen drive: back to the drive list',
      overlay: MIGRATION,
      options: { at: 'confirm' },
      replies: { list_removable_drives: { reply: [] } },
      opens: { heading: 'Select your USB drive', marks: ['done', 'active', '', '', ''], sent: [listing] },
    },
    {
      name: 'migration, confirm: "Prepare USB" sends the chosen mount point',
      overlay: MIGRATION,
      options: { at: 'confirm', chosen: drive('/media/u/BLANK', { has_other_files: true }) },
      replies: { provision_dongle_to_usb: { pending: true } },
      opens: {
        heading: 'Confirm setup',
        marks: ['done', 'done', 'active', '', ''],
        sent: [],
        warnings: ['This drive contains other files. They will NOT be deleted, but we recommend using a blank drive.'],
      },
      act: (page) => clickButton(page, MIGRATION, 'Prepare USB'),
      then: { heading: 'Preparing your USB key…', marks: ['done', 'done', 'done', 'active', ''], sent: [['provision_dongle_to_usb', { mountPoint: '/media/u/BLANK' }]], footer: [] },
    },
    {
      name: 'migration, setup: the key written, the local pad removed, done with the finalising reply',
      overlay: MIGRATION,
      options: { at: 'setup', chosen: KEY },
      replies: {
        provision_dongle_to_usb: { reply: { dongle_name_hex: 'a0a1a2a3a4a5a6a7' } },
        finalize_dongle_migration: { reply: { message: 'Your USB key is ready.' } },
      },
      opens: {
        heading: 'Your USB key is ready',
        marks: ['done', 'done', 'done', 'done', 'active'],
        sent: [['provision_dongle_to_usb', { mountPoint: '/media/u/KEY' }], ['finalize_dongle_migration', { dongleNameHex: 'a0a1a2a3a4a5a6a7' }]],
        banner: false,
      },
      act: (page) => clickButton(page, MIGRATION, 'Start using my USB key'),
      then: { closed: true, outcome: [['done', { message: 'Your USB key is ready.' }]] },
    },
    {
      name: 'migration, done after an incomplete erase: the banner; Escape cancels there too',
      overlay: MIGRATION,
      options: { at: 'done', outcome: { message: ERASE_MESSAGE } },
      opens: { heading: 'Your USB key is ready', marks: ['done', 'done', 'done', 'done', 'active'], sent: [], banner: true },
      act: (page) => page.keyboard.press('Escape'),
      then: { closed: true, outcome: [['cancel']] },
    },
    {
      name: 'backup, start: the snapshot choice goes with the read',
      overlay: BACKUP,
      options: {},
      replies: { read_master_pad_to_ram: { pending: true } },
      opens: { heading: 'Create a backup dongle', marks: ['active', '', '', ''], sent: [scan] },
      act: async (page) => {
        await page.uncheck('#bdw-copy-vdir');
        await clickButton(page, BACKUP, 'Continue');
        await page.click('#bdw-read');
        await settle(page, 10);
      },
      then: { heading: 'Plug in your master dongle', marks: ['done', 'active', '', ''], sent: [scan, ['read_master_pad_to_ram', { mountPoint: '/media/a1a1a1', copyVdir: false }]], status: 'Reading pad into memory…' },
    },
    {
      name: 'backup, read: the MASTER of the key list is read, then the unplug screen',
      overlay: BACKUP,
      options: { at: 'read' },
      replies: { read_master_pad_to_ram: { reply: { handle: HANDLE, key_uid_hex: UID_A, vdir_captured: false } } },
      opens: { heading: 'Plug in your master dongle', marks: ['done', 'active', '', ''], sent: [scan], status: 'Master detected at /media/a1a1a1.' },
      act: async (page) => {
        await page.click('#bdw-read');
        await settle(page, 10);
      },
      then: {
        heading: 'Now unplug your master',
        marks: ['done', 'active', '', ''],
        sent: [scan, ['read_master_pad_to_ram', { mountPoint: '/media/a1a1a1', copyVdir: true }]],
        status: 'Waiting for the master to be removed…',
        lines: ["Your master's contents have been cached in memory. (No vault snapshot was copied — backup will start with an empty directory.)"],
      },
    },
    {
      name: 'backup, unplug: the source mount point gone, the target list 200 ms later',
      overlay: BACKUP,
      options: { at: 'unplug', handle: HANDLE, sourceMount: '/media/a1a1a1', vdirCaptured: true },
      replies: { list_removable_drives: { reply: [] } },
      opens: {
        heading: 'Now unplug your master',
        marks: ['done', 'active', '', ''],
        sent: [scan],
        status: 'Waiting for the master to be removed…',
        lines: ["Your master's contents have been cached in memory. (Vault directory snapshot included.)"],
      },
      act: async (page) => {
        await emit(page, 'dongle:list', [key(UID_B, 'SLAVE', { mount_point: '/media/other' })]);
        await settle(page, 200);
      },
      then: { heading: 'Plug in the target USB drive', marks: ['done', 'done', 'active', ''], sent: [scan, listing] },
    },
    {
      name: 'backup, target: the chosen drive written from the handle handed on',
      overlay: BACKUP,
      options: { at: 'target', handle: HANDLE },
      replies: { list_removable_drives: { reply: [drive('/media/u/BLANK')] }, provision_backup_to_usb: { reply: {} } },
      opens: { heading: 'Plug in the target USB drive', marks: ['done', 'done', 'active', ''], sent: [scan, listing], footer: ['Cancel', 'Refresh list', 'Write backup (disabled)'] },
      act: async (page) => {
        await page.locator(`#${BACKUP} .dw-drive`).click();
        await page.click('#bdw-write');
        await settle(page, 10);
      },
      then: { heading: 'Backup dongle ready', marks: ['done', 'done', 'done', 'active'], sent: [scan, listing, ['provision_backup_to_usb', { handle: HANDLE, targetMount: '/media/u/BLANK' }]] },
    },
    {
      name: 'backup, write refused: "Try again" keeps the handle, Cancel releases it',
      overlay: BACKUP,
      options: { at: 'write', handle: HANDLE, target: '/media/u/BLANK' },
      replies: { provision_backup_to_usb: { error: 'Write pad: No space left on device' }, list_removable_drives: { reply: [] } },
      opens: {
        heading: 'Writing backup dongle…',
        marks: ['done', 'done', 'active', ''],
        sent: [scan, ['provision_backup_to_usb', { handle: HANDLE, targetMount: '/media/u/BLANK' }]],
        error: 'Could not write the backup dongle: Write pad: No space left on device',
        footer: ['Cancel', 'Try again'],
      },
      act: async (page) => {
        await clickButton(page, BACKUP, 'Try again');
        await clickButton(page, BACKUP, 'Cancel');
      },
      then: {
        closed: true,
        sent: [scan, ['provision_backup_to_usb', { handle: HANDLE, targetMount: '/media/u/BLANK' }], listing, ['clear_pad_handle', { handle: HANDLE }]],
        outcome: [['cancel']],
      },
    },
    {
      name: 'backup, done: Finish releases the handle and closes as done',
      overlay: BACKUP,
      options: { at: 'done', handle: HANDLE },
      opens: { heading: 'Backup dongle ready', marks: ['done', 'done', 'done', 'active'], sent: [scan], footer: ['Finish'] },
      act: (page) => clickButton(page, BACKUP, 'Finish'),
      then: { closed: true, sent: [scan, ['clear_pad_handle', { handle: HANDLE }]], outcome: [['done', null]] },
    },
  ];

  async function screen(page, overlay, since) {
    const sent = await page.evaluate(
      ([from, names]) => window.__mock.calls.slice(from).filter((c) => names.includes(c.name)).map((c) => [c.name, c.args]),
      [since, COMMANDS],
    );
    const outcome = await outcomeOf(page);
    if ((await page.locator(`#${overlay}`).count()) === 0) return { closed: true, sent, outcome };
    return {
      heading: await text(page, `#${overlay} .dw-body h2`),
      marks: await stepMarks(page, overlay),
      sent,
      footer: await footer(page, overlay),
      warnings: await page.locator(`#${overlay} .dw-warning`).allTextContents(),
      banner: (await page.locator(`#${overlay} .dw-amber`).count()) === 1,
      status: (await page.locator(`#${overlay} .dw-status`).count()) ? await text(page, `#${overlay} .dw-status`) : null,
      error: (await page.locator(`#${overlay} .dw-error`).count()) ? await text(page, `#${overlay} .dw-error`) : null,
      lines: await page.locator(`#${overlay} .dw-body p`).allTextContents(),
      outcome,
    };
  }

  async function outcomeOf(page) {
    return page.evaluate(() => window.__wizardOutcome);
  }

  // The expected fields only: a screen shows more than a case names.
  function seen(actual, expected) {
    const picked = {};
    for (const key of Object.keys(expected)) {
      picked[key] = key === 'lines' ? actual.lines?.filter((l) => expected.lines.includes(l)) : actual[key];
    }
    return picked;
  }

  for (const c of CASES) {
    test(c.name, async () => {
      const { page, context, consoleErrors } = await boot(env.browser, env.server, {
        storage: { uiSettings: JSON.stringify({ walkthroughCompleted: true }) },
        replies: c.replies ?? {},
      });
      const since = await page.evaluate(() => window.__mock.calls.length);
      await page.evaluate(
        ([runner, options]) => {
          window.__wizardOutcome = [];
          window[runner]({
            ...options,
            onDone: (result) => window.__wizardOutcome.push(['done', result ?? null]),
            onCancel: () => window.__wizardOutcome.push(['cancel']),
          });
        },
        [c.overlay === MIGRATION ? '__runDongleWizard' : '__runBackupDongleWizard', c.options],
      );
      await settle(page, 10);
      assert.deepEqual(seen(await screen(page, c.overlay, since), c.opens), c.opens, 'as it opens');
      if (c.act) {
        await c.act(page);
        await settle(page, 10);
        assert.deepEqual(seen(await screen(page, c.overlay, since), c.then), c.then, 'after the press');
      }
      assert.deepEqual(consoleErrors, []);
      await context.close();
    });
  }
});
