// Importing a vault onto a backup key drive, renaming and deleting vaults and locations,
// and names from the data shown as text in all of these dialogs.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  UID_A,
  alertsShown,
  boot,
  calls,
  emit,
  key,
  location,
  pageSuite,
  recordAlerts,
  setReplies,
  settle,
  text,
  vaultEntry,
} from './harness.mjs';

const env = pageSuite();

// the light theme's colours
const GREEN = 'rgb(17, 99, 41)';
const RED = 'rgb(192, 57, 43)';
const BLUE = 'rgb(0, 120, 212)';

function summary(idHex, name, extra = {}) {
  return {
    metadata_path: `/media/backup/${name}/orvune/vault-${idHex}/sys/metadata.dat`,
    vault_id_hex: idHex,
    directory_version: 4,
    name,
    requires_pin: false,
    requires_totp: false,
    updated_unix: 1767225600,
    locations: [{ target_id: 1, kind: 0, priority: 0, active: true, locator: '/media/backup', display_name: 'Local' }],
    ...extra,
  };
}

const TWO = {
  ok: true,
  message: null,
  scanned_candidates: 3,
  matches: [
    summary('00000000000000a1', 'Alpha', {
      requires_totp: true,
      requires_pin: true,
      locations: [
        { target_id: 1, kind: 3, priority: 0, active: true, locator: '/home/u/Dropbox', display_name: '' },
        { target_id: 2, kind: 4, priority: 1, active: false, locator: 'D:\\OneDrive', display_name: 'OneDrive' },
      ],
    }),
    summary('00000000000000b2', '  ', { updated_unix: 0 }),
  ],
};

async function status(page) {
  return page.locator('#iv-status').evaluate((s) => [s.textContent, s.style.color ? getComputedStyle(s).color : '']);
}

async function chooseFolder(page, path) {
  await page.click('#iv-select');
  await emit(page, 'vault-restore-folder-chosen', path);
  await settle(page, 10);
}

describe('importing a vault onto a backup key drive', () => {
  test('two matches: the list, the preview, a refused import empties it, the chosen one is imported', async () => {
    const { page, context, consoleErrors } = await boot(env.browser, env.server, {
      snapshot: [key(UID_A, 'SLAVE')],
      replies: {
        choose_vault_restore_folder: { reply: null },
        scan_vault_import_folder: { pending: true },
        import_vault_to_slave_cmd: {
          seq: [
            { reply: { ok: false, message: 'Selected vault metadata belongs to a different key UID. Please select a vault created with the paired MASTER key for this SLAVE dongle.', vault_id_hex: null, vault_name: null } },
            { reply: { ok: true, message: null, vault_id_hex: '00000000000000b2', vault_name: 'Beta' } },
          ],
        },
      },
    });
    assert.equal(await text(page, '#btn-create-vault .btn-label'), 'Import Vault');
    await page.click('#btn-create-vault');
    assert.equal(await text(page, '#import-vault-modal .qs-dialog-title'), 'Import Vault');
    assert.deepEqual(await status(page), ['', '']);
    assert.equal(await page.locator('#iv-import').isDisabled(), true);

    await chooseFolder(page, '/media/backup');
    assert.equal((await calls(page, 'choose_vault_restore_folder')).length, 1);
    assert.deepEqual(await status(page), ['Scanning for vault metadata...', BLUE]);
    assert.equal(await text(page, '#iv-folder'), '/media/backup');
    assert.equal(await page.locator('#iv-import').isDisabled(), true);
    await page.evaluate((r) => window.__mock.release('scan_vault_import_folder', { reply: r }), TWO);
    await settle(page, 10);
    assert.deepEqual((await calls(page, 'scan_vault_import_folder')).map((c) => c.args), [{ folderPath: '/media/backup' }]);
    assert.deepEqual(await status(page), ['Found 2 vault metadata files (scanned 3 candidates).', GREEN]);
    assert.equal(await page.locator('#iv-matches-wrap').isVisible(), true);
    assert.deepEqual(await page.locator('#iv-matches option').allTextContents(), [
      'Alpha (2 locations) — 00000000000000a1',
      'Vault (1 location) — 00000000000000b2',
    ]);
    assert.equal(await text(page, '#iv-preview-title'), 'Alpha');
    const updated = await page.evaluate(() => new Date(1767225600 * 1000).toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' }));
    assert.equal(await text(page, '#iv-preview-auth'), `Authentication: 2FA, PIN — updated ${updated}`);
    assert.deepEqual(await page.locator('#iv-locations tr').evaluateAll((r) => r.map((x) => [...x.cells].map((c) => c.textContent))), [
      ['type 3', '/home/u/Dropbox'],
      ['OneDrive', 'D:\\OneDrive'],
    ]);
    await page.selectOption('#iv-matches', '1');
    assert.equal(await text(page, '#iv-preview-title'), 'Vault');
    assert.equal(await text(page, '#iv-preview-auth'), 'Authentication: no 2FA');
    assert.equal(await page.evaluate(() => window.__importVaultModalState.selectedMatchIdx), 1);

    await page.click('#iv-import');
    await settle(page, 10);
    assert.deepEqual(await status(page), ['Selected vault metadata belongs to a different key UID. Please select a vault created with the paired MASTER key for this SLAVE dongle.', RED]);
    assert.equal(await page.locator('#iv-matches-wrap').isHidden(), true);
    assert.equal(await page.locator('#iv-import').isDisabled(), true, 'a new scan comes first');

    await setReplies(page, { scan_vault_import_folder: { reply: TWO }, list_vaults_cmd: { reply: [vaultEntry(12, 'Beta')] } });
    await chooseFolder(page, '/media/backup');
    await page.selectOption('#iv-matches', '1');
    await page.click('#iv-import');
    await settle(page, 10);
    assert.deepEqual((await calls(page, 'import_vault_to_slave_cmd')).map((c) => c.args.metadataPath), [
      '/media/backup/  /orvune/vault-00000000000000b2/sys/metadata.dat',
      '/media/backup/  /orvune/vault-00000000000000b2/sys/metadata.dat',
    ]);
    assert.equal(await page.locator('#import-vault-modal').count(), 0);
    assert.equal(await page.evaluate(() => window.__importVaultModalState), null);
    assert.equal(await text(page, '#vault-success-popup'), 'Imported vault "Beta" to SLAVE key.');
    assert.equal(await text(page, '.vault-item .vault-name'), 'Beta');

    // a folder choice after the dialog closed is ignored
    await emit(page, 'vault-restore-folder-chosen', '/media/late');
    await settle(page, 10);
    assert.equal((await calls(page, 'scan_vault_import_folder')).length, 2);
    assert.deepEqual(consoleErrors, []);
    await context.close();
  });

  test('status lines of one match, no match, a failed scan, no folder, and the SLAVE going away', async () => {
    const { page, context } = await boot(env.browser, env.server, {
      snapshot: [key(UID_A, 'SLAVE')],
      replies: {
        choose_vault_restore_folder: { reply: null },
        scan_vault_import_folder: {
          seq: [
            { reply: { ok: true, message: null, scanned_candidates: 1, matches: [summary('00000000000000c3', 'Gamma')] } },
            { reply: { ok: false, message: null, scanned_candidates: 2, matches: [] } },
            { reply: { ok: false, message: 'No matching vault metadata.dat was found under the selected folder for this SLAVE key.', scanned_candidates: 2, matches: [] } },
            { error: "stat selected folder '/gone': No such file or directory" },
            { reply: null },
            { reply: { ok: true, message: null, scanned_candidates: 1, matches: [summary('00000000000000c3', 'Gamma')] } },
          ],
        },
        import_vault_to_slave_cmd: { error: 'save VDIR to SLAVE .otpl: No space left on device' },
      },
    });
    await page.click('#btn-create-vault');
    const expected = [
      ['/a', 'Found 1 vault metadata file (scanned 1 candidate).', GREEN],
      ['/b', 'No decryptable metadata.dat found for this SLAVE key.', RED],
      ['/c', 'No matching vault metadata.dat was found under the selected folder for this SLAVE key.', RED],
      ['/gone', "Scan failed: stat selected folder '/gone': No such file or directory", RED],
      ['/e', 'Scan failed.', RED],
      ['', 'No folder selected.', RED],
    ];
    for (const [path, line, colour] of expected) {
      await chooseFolder(page, path);
      assert.deepEqual(await status(page), [line, colour], path);
    }
    assert.equal((await calls(page, 'scan_vault_import_folder')).length, 5, 'no scan without a folder');
    await chooseFolder(page, '/a');
    assert.equal(await page.locator('#iv-matches-wrap').isHidden(), true, 'one match: no list');
    assert.equal(await text(page, '#iv-preview-auth'), `Authentication: no 2FA — updated ${await page.evaluate(() => new Date(1767225600000).toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' }))}`);
    await page.click('#iv-import');
    await settle(page, 10);
    assert.deepEqual(await status(page), ['Import failed: save VDIR to SLAVE .otpl: No space left on device', RED]);

    await setReplies(page, { scan_vault_import_folder: { reply: { ok: true, message: null, scanned_candidates: 1, matches: [summary('00000000000000c3', 'Gamma')] } } });
    await chooseFolder(page, '/a');
    assert.equal(await page.locator('#iv-import').isEnabled(), true);
    await emit(page, 'dongle:list', []);
    await settle(page, 10);
    assert.deepEqual(await status(page), ['No SLAVE dongle detected.', RED]);
    assert.equal(await page.locator('#iv-import').isDisabled(), true);
    await page.click('#iv-cancel');
    assert.equal(await page.evaluate(() => window.__importVaultModalState), null);
    await context.close();
  });
});

describe('renaming a vault', () => {
  test('blanks keep Save off; a failure stays; mirror errors are listed, the toast and the new name show', async () => {
    const { page, context } = await boot(env.browser, env.server, {
      replies: {
        list_vaults_cmd: { reply: [vaultEntry(3, 'Photos')] },
        get_vault_tree: { reply: [] },
        list_locations_cmd: { reply: [location(1, '/media/sync/one')] },
        rename_vault_cmd: { seq: [{ error: 'rename vault: name too long' }, { pending: true }] },
      },
    });
    await recordAlerts(page);
    await page.click('#btn-rename-vault');
    assert.equal(await text(page, '#rename-vault-modal .qs-dialog-title'), 'Rename vault');
    assert.equal(await page.inputValue('#rename-vault-input'), 'Photos');
    assert.deepEqual(await page.evaluate(() => [document.activeElement.id, document.activeElement.selectionStart, document.activeElement.selectionEnd]), ['rename-vault-input', 0, 6]);
    const save = page.locator('#rename-vault-save');
    await page.fill('#rename-vault-input', '   ');
    assert.equal(await save.isDisabled(), true);
    await page.fill('#rename-vault-input', ' Holiday ');
    await save.click();
    await settle(page, 10);
    assert.equal(await text(page, '#rename-vault-error'), 'rename vault: name too long');
    assert.equal(await page.locator('#rename-vault-input').isEnabled(), true);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'rename-vault-input');
    await page.type('#rename-vault-input', 'x');
    assert.equal(await text(page, '#rename-vault-error'), '', 'typing clears the error');
    await page.fill('#rename-vault-input', ' Holiday ');
    await page.press('#rename-vault-input', 'Enter');
    await settle(page, 0);
    assert.equal(await text(page, '#rename-vault-error'), 'Renaming...');
    assert.equal(await page.locator('#rename-vault-input').isDisabled(), true);
    assert.equal(await page.locator('#rename-vault-cancel').isDisabled(), true);
    await setReplies(page, { list_vaults_cmd: { reply: [vaultEntry(3, 'Holiday')] } });
    await page.evaluate(() =>
      window.__mock.release('rename_vault_cmd', {
        reply: {
          ok: true,
          vault: { vault_id: 3, name: 'Holiday', storage_count: 2, requires_pin: false, requires_totp: false, updated_unix: 1767225700 },
          metadata_sync: {
            ok: false,
            errors: [
              { locator: '/media/sync/two', display_name: 'Dropbox', error: "write metadata.dat '/media/sync/two/orvune/vault-0000000000000003/sys/metadata.dat': No space left on device" },
              { locator: 'D:\\Sync', display_name: '', error: '' },
              { locator: '', display_name: '', error: 'offline' },
            ],
          },
        },
      }),
    );
    await settle(page, 10);
    assert.deepEqual((await calls(page, 'rename_vault_cmd')).map((c) => c.args), [
      { vaultId: 3, newName: 'Holiday' },
      { vaultId: 3, newName: 'Holiday' },
    ]);
    assert.deepEqual(await alertsShown(page), [
      [
        'Vault renamed, but some mirror locations could not be updated.',
        '',
        "- Dropbox (/media/sync/two): write metadata.dat '/media/sync/two/orvune/vault-0000000000000003/sys/metadata.dat': No space left on device",
        '- D:\\Sync: update failed',
        '- location: offline',
      ].join('\n'),
    ]);
    assert.equal(await text(page, '#vault-success-popup'), 'Renamed vault to "Holiday".');
    assert.equal(await page.locator('#rename-vault-modal').count(), 0);
    assert.equal(await text(page, '.vault-item .vault-name'), 'Holiday');
    assert.equal(await text(page, '#inspector-selection-title'), 'Holiday');
    await context.close();
  });
});

describe('deleting', () => {
  const oneLocation = {
    list_vaults_cmd: { reply: [vaultEntry(3, 'Photos')] },
    get_vault_tree: { reply: [] },
    list_locations_cmd: { reply: [location(1, '/media/sync/one')] },
  };
  const deleted = (extra = {}) => ({
    ok: true,
    message: null,
    vault_id: 3,
    vault_name: 'Photos',
    deleted_location_count: 1,
    removed_dirs: ['/media/sync/one/orvune/vault-0000000000000003'],
    fs_errors: [],
    ...extra,
  });

  test('the only location of the open vault: the vault is deleted and closed', async () => {
    const { page, context } = await boot(env.browser, env.server, { replies: { ...oneLocation, delete_vault_cmd: { pending: true } } });
    assert.equal(await page.locator('#vault-browser').isVisible(), true);
    await page.locator('.location-card').click();
    await page.click('.btn-loc-delete');
    assert.equal(await text(page, '#delete-location-modal .qs-dialog-title'), 'Warning!');
    assert.equal(await text(page, '#delete-location-modal .qs-dialog-text'), 'This is the only remote mirror folder for this vault. Removing this will delete the entire vault. Are you sure?');
    assert.equal(await text(page, '#delete-location-modal .vault-delete-context'), 'Local — /media/sync/one');
    await page.click('#delete-location-yes');
    await settle(page, 0);
    assert.equal(await page.locator('#delete-location-yes').isDisabled(), true);
    assert.equal(await page.locator('#delete-location-no').isDisabled(), true);
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('#delete-location-modal').count(), 1, 'a deletion in flight cannot be cancelled');
    await setReplies(page, { list_vaults_cmd: { reply: [] } });
    await page.evaluate((r) => window.__mock.release('delete_vault_cmd', { reply: r }), deleted());
    await settle(page, 10);
    assert.deepEqual((await calls(page, 'delete_vault_cmd')).map((c) => c.args), [{ vaultId: 3 }]);
    assert.deepEqual(await calls(page, 'delete_vault_location_cmd'), []);
    assert.equal(await page.locator('#delete-location-modal').count(), 0);
    assert.equal(await page.evaluate(() => window.vaultBrowserOpenFor), null);
    assert.equal(await page.locator('#vault-browser').isHidden(), true);
    assert.equal(await page.locator('#vault-tree .jstree-anchor').count(), 0);
    assert.equal(await text(page, '#inspector-selection-title'), 'Selection');
    assert.equal(await page.locator('#inspector-location-list > *').count(), 0);
    assert.equal(await page.locator('.vault-item').count(), 0);
    assert.equal(await page.locator('#btn-add').isDisabled(), true);
    assert.equal(await text(page, '#vault-error'), '');
    await context.close();
  });

  test('one of two locations: by target id and locator; failures keep the dialog; folder errors are reported', async () => {
    const { page, context } = await boot(env.browser, env.server, {
      replies: {
        ...oneLocation,
        list_locations_cmd: { reply: [location(1, '/media/sync/one'), location(2, 'D:\\Sync\\', { kind_name: 'GoogleDrive', display_name: 'Google Drive' })] },
        delete_vault_location_cmd: {
          seq: [
            { error: 'delete location from VDIR (by locator): location not found' },
            { reply: { ok: false, message: null } },
            {
              reply: {
                ok: true,
                message: 'Filesystem errors while deleting encrypted mirror: busy',
                locator: 'D:\\Sync\\',
                display_name: 'Google Drive',
                kind: 2,
                was_active: true,
                removed_dirs: [],
                fs_errors: ["remove_dir_all 'D:\\Sync\\orvune\\vault-0000000000000003': busy", 'offline'],
              },
            },
          ],
        },
      },
    });
    const card = page.locator('.location-card').nth(1);
    await card.click();
    await card.locator('.btn-loc-delete').click();
    assert.equal(await text(page, '#delete-location-modal .qs-dialog-text'), 'This will delete the GoogleDrive remote mirror folder and all encrypted files. Are you sure?');
    assert.equal(await text(page, '#delete-location-modal .vault-delete-context'), 'GoogleDrive — D:\\Sync\\');
    for (const line of ['Delete location failed: delete location from VDIR (by locator): location not found', 'Delete location failed.']) {
      await page.click('#delete-location-yes');
      await settle(page, 10);
      assert.equal(await text(page, '#vault-error'), line);
      assert.equal(await page.locator('#delete-location-yes').isEnabled(), true);
    }
    const listed = (await calls(page, 'list_locations_cmd')).length;
    await page.click('#delete-location-yes');
    await settle(page, 10);
    assert.deepEqual((await calls(page, 'delete_vault_location_cmd')).at(-1).args, { vaultId: 3, targetId: 2, locator: 'D:\\Sync\\' });
    assert.equal(await page.locator('#delete-location-modal').count(), 0);
    assert.equal(
      await text(page, '#vault-error'),
      "Filesystem errors while deleting encrypted mirror: busy Some encrypted folders could not be deleted automatically: remove_dir_all 'D:\\Sync\\orvune\\vault-0000000000000003': busy | offline",
    );
    assert.ok((await calls(page, 'list_locations_cmd')).length > listed, 'the locations are drawn again');
    assert.equal(await page.evaluate(() => window.vaultBrowserOpenFor), 3);
    await context.close();
  });

  test('the vault: a rejection and a refusal keep the dialog; folder errors after the deletion are shown', async () => {
    const { page, context } = await boot(env.browser, env.server, {
      replies: {
        ...oneLocation,
        delete_vault_cmd: {
          seq: [
            { error: 'no MASTER key dongle available' },
            { reply: { ok: false, message: null, fs_errors: [] } },
            { reply: deleted({ fs_errors: ['location offline or unreachable: /media/sync/one', "remove_dir_all '/x': busy"] }) },
          ],
        },
      },
    });
    await page.click('#btn-delete-vault');
    assert.equal(await text(page, '#delete-vault-modal .qs-dialog-text'), 'This will delete the entire vault, all mirror locations and all encrypted files. Are you sure?');
    assert.equal(await text(page, '#delete-vault-modal .vault-delete-context'), 'Photos');
    for (const line of ['Delete vault failed: no MASTER key dongle available', 'Delete vault failed.']) {
      await page.click('#delete-vault-yes');
      await settle(page, 10);
      assert.equal(await text(page, '#vault-error'), line);
      assert.equal(await page.locator('#delete-vault-no').isEnabled(), true);
    }
    await setReplies(page, { list_vaults_cmd: { reply: [] } });
    await page.click('#delete-vault-yes');
    await settle(page, 10);
    assert.equal(await page.locator('#delete-vault-modal').count(), 0);
    assert.equal(await text(page, '#vault-error'), "Some encrypted folders could not be deleted automatically: location offline or unreachable: /media/sync/one | remove_dir_all '/x': busy");
    assert.equal(await page.evaluate(() => window.vaultBrowserOpenFor), null);
    assert.equal(await text(page, '#inspector-selection-title'), 'Selection');

    // "NO" leaves everything as it was
    await setReplies(page, { list_vaults_cmd: { reply: [vaultEntry(4, 'Other')] } });
    await emit(page, 'dongle:list', [key(UID_A)]);
    await settle(page, 10);
    await page.click('#btn-delete-vault');
    await page.click('#delete-vault-no');
    assert.equal(await page.locator('#delete-vault-modal').count(), 0);
    assert.equal((await calls(page, 'delete_vault_cmd')).length, 3);
    await context.close();
  });
});

describe('a vault without a name', () => {
  test('its id stands in for the name; deleting it and a location without a type adds no empty line', async () => {
    const { page, context } = await boot(env.browser, env.server, {
      replies: {
        list_vaults_cmd: { reply: [vaultEntry(3, '')] },
        get_vault_tree: { reply: [] },
        list_locations_cmd: { reply: [location(1, '/media/sync/one'), location(2, '/media/sync/two', { kind_name: '', display_name: '' })] },
        setup_2fa_start: { error: 'pending_totp lock poisoned' },
      },
    });
    await page.click('.btn-add-mirror');
    await settle(page, 10);
    assert.equal(await text(page, '#al-vault-name'), 'vault-0000000000000003');
    await page.click('#al-cancel');
    await page.click('#vault-meta-auth');
    await settle(page, 10);
    assert.deepEqual((await calls(page, 'setup_2fa_start')).map((c) => c.args), [{ vaultId: 3, issuer: 'Orvune Vault', label: 'vault-0000000000000003' }]);
    await page.click('#va2fa-cancel');

    await page.click('#btn-delete-vault');
    assert.equal(await page.locator('#delete-vault-modal .vault-delete-context').count(), 0);
    assert.equal(
      await text(page, '#delete-vault-modal .qs-dialog'),
      'Warning!This will delete the entire vault, all mirror locations and all encrypted files. Are you sure?NOYES, Delete',
    );
    await page.click('#delete-vault-no');
    const card = page.locator('.location-card').nth(1);
    await card.click();
    await card.locator('.btn-loc-delete').click();
    assert.equal(await text(page, '#delete-location-modal .qs-dialog-text'), 'This will delete the remote mirror folder and all encrypted files. Are you sure?');
    assert.equal(await text(page, '#delete-location-modal .vault-delete-context'), '/media/sync/two');
    await context.close();
  });
});

describe('names from the data', () => {
  test('markup in names, folders, matches and error texts stays text in every dialog', async () => {
    const evil = '<img src=x onerror="window.__pwned=1">';
    const { page, context } = await boot(env.browser, env.server, {
      replies: {
        list_vaults_cmd: { reply: [vaultEntry(3, evil)] },
        get_vault_tree: { reply: [] },
        list_locations_cmd: { reply: [location(1, `/m/${evil}`, { display_name: evil, kind_name: evil })] },
        choose_vault_folder: { reply: null },
        rename_vault_cmd: { reply: { ok: true, vault: vaultEntry(3, evil), metadata_sync: { ok: false, errors: [{ locator: evil, display_name: evil, error: evil }] } } },
        delete_vault_cmd: { error: evil },
        add_vault_locations_cmd: { error: evil },
        setup_2fa_start: { error: evil },
      },
    });
    await recordAlerts(page);
    await page.click('#btn-create-vault');
    await page.fill('#vw-name', evil);
    await page.click('#vw-next');
    await page.click('#vw-step2 .vw-pick[data-kind="Local"]');
    await emit(page, 'vault-folder-chosen', `/m/${evil}`);
    await settle(page, 10);
    assert.equal(await text(page, '#vw-vault-name-preview'), evil);
    assert.equal(await text(page, '#vw-locations-list .vw-location-path'), `/m/${evil}`);
    await page.click('#vw-cancel2');

    await page.click('.btn-add-mirror');
    await settle(page, 10);
    assert.equal(await text(page, '#al-locations-area .vw-vault-name'), evil);
    await page.click('#add-locations-modal .vw-pick[data-kind="Dropbox"]');
    await emit(page, 'vault-folder-chosen', `/n/${evil}`);
    await settle(page, 10);
    await page.click('#al-save');
    await settle(page, 10);
    assert.equal(await text(page, '#al-error'), `Failed to add locations: ${evil}`);
    await page.click('#al-cancel');

    await page.click('#vault-meta-auth');
    await settle(page, 10);
    assert.equal(await text(page, '#va2fa-error'), `Failed to start 2FA setup: ${evil}`);
    await page.click('#va2fa-cancel');

    await page.click('#btn-rename-vault');
    await page.fill('#rename-vault-input', evil);
    await page.click('#rename-vault-save');
    await settle(page, 10);
    assert.equal(await text(page, '#vault-success-popup'), `Renamed vault to "${evil}".`);
    assert.deepEqual(await alertsShown(page), [`Vault renamed, but some mirror locations could not be updated.\n\n- ${evil} (${evil}): ${evil}`]);
    await page.click('#ui-alert-ok');

    await page.click('#btn-delete-vault');
    assert.equal(await text(page, '#delete-vault-modal .vault-delete-context'), evil);
    await page.click('#delete-vault-yes');
    await settle(page, 10);
    assert.equal(await text(page, '#vault-error'), `Delete vault failed: ${evil}`);
    await page.click('#delete-vault-no');
    await page.locator('.location-card').click();
    await page.click('.btn-loc-delete');
    assert.equal(await text(page, '#delete-location-modal .vault-delete-context'), `${evil} — /m/${evil}`);
    await page.click('#delete-location-no');

    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.locator('img[src="x"]').count(), 0);
    await context.close();
  });

  test('markup in a scanned vault and its locations stays text', async () => {
    const evil = '<img src=x onerror="window.__pwned=1">';
    const { page, context } = await boot(env.browser, env.server, {
      snapshot: [key(UID_A, 'SLAVE')],
      replies: {
        choose_vault_restore_folder: { reply: null },
        scan_vault_import_folder: {
          reply: {
            ok: true,
            message: null,
            scanned_candidates: 2,
            matches: [
              summary('00000000000000a1', evil, { locations: [{ target_id: 1, kind: 0, priority: 0, active: true, locator: evil, display_name: evil }] }),
              summary('00000000000000a2', evil),
            ],
          },
        },
        import_vault_to_slave_cmd: { reply: { ok: false, message: evil } },
      },
    });
    await page.click('#btn-create-vault');
    await chooseFolder(page, evil);
    assert.equal(await text(page, '#iv-folder'), evil);
    assert.equal(await text(page, '#iv-preview-title'), evil);
    assert.equal(await text(page, '#iv-matches option'), `${evil} (1 location) — 00000000000000a1`);
    assert.deepEqual(await page.locator('#iv-locations td').allTextContents(), [evil, evil]);
    await page.click('#iv-import');
    await settle(page, 10);
    assert.equal(await text(page, '#iv-status'), evil);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.locator('img[src="x"]').count(), 0);
    await context.close();
  });
});
