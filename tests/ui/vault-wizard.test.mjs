// Creating a vault and adding locations: the locator helpers, the wizard's steps and its
// one creation, the location rows with their connectors, the add-locations dialog.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  alertsShown,
  boot,
  calls,
  emit,
  location,
  pageSuite,
  recordAlerts,
  setReplies,
  settle,
  text,
  vaultEntry,
} from './harness.mjs';
import { readQr } from './qr-reader.mjs';

const env = pageSuite();

const SECRET = 'JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP';
// A raw non-Latin-1 character as well: the code must carry the address byte for byte.
const OTPAUTH = `otpauth://totp/Orvune%20Vault:Fotos%20%E2%80%93?secret=${SECRET}&issuer=Orvune Vault – ü&algorithm=SHA1&digits=6&period=30`;

async function pick(page, kind, path) {
  await page.click(`#vault-wizard .vw-pick[data-kind="${kind}"], #add-locations-modal .vw-pick[data-kind="${kind}"]`);
  await settle(page, 0);
  await emit(page, 'vault-folder-chosen', path);
  await settle(page, 20);
}

async function rows(page, listId) {
  return page.locator(`#${listId} .vw-location-row`).evaluateAll((list) =>
    list.map((r) => (r.classList.contains('filled') ? `${r.querySelector('.vw-location-label').textContent} ${r.querySelector('.vw-location-path').textContent}` : 'placeholder')),
  );
}

async function visibleStep(page) {
  return page.evaluate(() => ['vw-step1', 'vw-step2', 'vw-step3'].filter((id) => !document.getElementById(id).hidden));
}

describe('locators', () => {
  test('normalising and refusing folders inside a vault store, POSIX and Windows forms', async () => {
    const { page, context } = await boot(env.browser, env.server);
    const norm = [
      ['  /media/usb/vault/  ', '/media/usb/vault'],
      ['/media/usb/vault', '/media/usb/vault'],
      ['/media/usb//', '/media/usb'],
      ['/', '/'],
      ['///', '/'],
      [' / ', '/'],
      ['D:\\Sync\\', 'D:\\Sync'],
      ['D:\\Sync\\/', 'D:\\Sync'],
      ['C:\\', 'C:\\'],
      ['C:/', 'C:/'],
      ['C:', 'C:'],
      ['\\\\srv\\share\\', '\\\\srv\\share'],
      ['', ''],
      ['   ', ''],
    ];
    const inside = [
      ['/media/usb/vault', false],
      ['/media/usb/vault/', false],
      ['/', false],
      ['', false],
      ['/media/usb/orvune', true],
      ['/media/usb/ORVUNE/x', true],
      ['D:\\Store\\ORVUNE\\x', true],
      ['E:/backup/.SYS', true],
      ['D:\\a\\ orvune \\b', true],
      ['D:\\orvune-old', false],
      ['D:\\sys', false],
      ['D:\\vault-123', false],
      ['/m/copies/vault-00000000000000a1', true],
      ['D:\\copies\\Vault-00000000000000A1\\d', true],
      ['/m/copies/vault-00000000000000a1/d/x', true],
      ['/m/vault-00000000000000a', false],
      ['/m/vault-00000000000000a12', false],
      ['/m/vault-00000000000000g1', false],
      ['/m/d', false],
    ];
    const got = await page.evaluate(
      ([n, i]) => ({ norm: n.map(([p]) => window.__normVaultLocator(p)), inside: i.map(([p]) => window.__isVaultInternalLocator(p)) }),
      [norm, inside],
    );
    assert.deepEqual(got.norm, norm.map(([, want]) => want));
    assert.deepEqual(got.inside, inside.map(([, want]) => want));
    await context.close();
  });
});

// The tour's object is frozen once the page makes it: the events it is told of are recorded
// as it is handed over, and still reach it.
function recordTourEvents() {
  window.__tourEvents = [];
  let tour;
  Object.defineProperty(window, '__walkthrough', {
    configurable: true,
    get: () => tour,
    set: (made) => {
      tour = Object.freeze({
        ...made,
        _onEvent: (name, result) => {
          window.__tourEvents.push([name, result?.vault_id]);
          return made._onEvent(name, result);
        },
      });
    },
  });
}

describe('the create-vault wizard', () => {
  test('name, folders refused and kept, one vault however often "Yes" is pressed, then the code', async () => {
    const { page, context, consoleErrors } = await boot(env.browser, env.server, {
      replies: {
        choose_vault_folder: { reply: null },
        create_vault_cmd: { pending: true },
        setup_2fa_start: { seq: [{ error: 'pending_totp lock poisoned' }, { reply: { otpauth_url: OTPAUTH, secret_base32: SECRET } }] },
        setup_2fa_confirm: { seq: [{ error: 'invalid TOTP code' }, { reply: { ok: true, written_paths: [] } }] },
        get_vault_tree: { reply: [] },
        list_locations_cmd: { reply: [] },
      },
      init: recordTourEvents,
    });
    await recordAlerts(page);
    await page.click('#btn-create-vault');
    assert.equal(await text(page, '#vault-wizard .qs-dialog-title'), 'Create Vault');
    assert.deepEqual(await visibleStep(page), ['vw-step1']);
    await page.fill('#vw-name', '   ');
    await page.click('#vw-next');
    assert.deepEqual(await visibleStep(page), ['vw-step1'], 'a blank name stays on step 1');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'vw-name');
    await page.fill('#vw-name', ' Fotos ');
    await page.press('#vw-name', 'Enter');
    assert.deepEqual(await visibleStep(page), ['vw-step2']);
    assert.equal(await text(page, '#vw-vault-name-preview'), 'Fotos');
    assert.deepEqual(await page.locator('#vw-step2 .vw-pick').evaluateAll((b) => b.map((x) => `${x.dataset.kind}:${x.textContent}`)), [
      'Local:Local',
      'Dropbox:Dropbox',
      'GoogleDrive:Google Drive',
      'OneDrive:OneDrive',
    ]);
    assert.equal(await page.locator('#vw-create').isDisabled(), true);
    assert.deepEqual(await rows(page, 'vw-locations-list'), ['placeholder', 'placeholder', 'placeholder', 'placeholder']);

    await pick(page, 'Local', '/media/usb/vault/');
    await pick(page, 'Dropbox', '/home/u/Dropbox/orvune');
    await page.click('#ui-alert-ok');
    await pick(page, 'Dropbox', '/home/u/Dropbox/copies/vault-00000000000000a1/d');
    await page.click('#ui-alert-ok');
    await pick(page, 'GoogleDrive', '');
    await pick(page, 'GoogleDrive', '/media/usb/vault');
    assert.deepEqual(await alertsShown(page), ['Vaults cannot be created inside existing vaults.', 'Vaults cannot be created inside existing vaults.']);
    assert.deepEqual(await rows(page, 'vw-locations-list'), ['Local /media/usb/vault', 'Google Drive /media/usb/vault', 'placeholder', 'placeholder']);
    assert.equal((await calls(page, 'choose_vault_folder')).length, 5);
    // a folder event that no one asked for changes nothing
    await emit(page, 'vault-folder-chosen', '/elsewhere');
    await settle(page, 20);
    assert.equal(await page.locator('#vw-locations-list .vw-location-row.filled').count(), 2);

    await page.click('#vw-back');
    assert.equal(await page.inputValue('#vw-name'), ' Fotos ');
    await page.click('#vw-next');
    assert.equal(await page.locator('#vw-locations-list .vw-location-row.filled').count(), 2, '"Back" keeps the locations');
    await page.click('#vw-create');
    assert.deepEqual(await visibleStep(page), ['vw-step3']);
    assert.equal(await text(page, '#vw-2fa-no'), 'No, create without 2FA');
    assert.equal(await page.locator('#vw-2fa-setup').isHidden(), true);

    // "Yes" twice while the creation runs, and again after a failed set-up start
    await page.click('#vw-2fa-yes');
    await page.locator('#vw-2fa-yes').click({ force: true });
    await settle(page, 0);
    assert.equal(await page.evaluate(() => window.__mock.pendingCount('create_vault_cmd')), 1);
    await setReplies(page, { list_vaults_cmd: { reply: [vaultEntry(9, 'Fotos', { storage_count: 2 })] } });
    await page.evaluate(() => window.__mock.release('create_vault_cmd', { reply: { vault_id: 9, name: 'Fotos', storage_count: 2, requires_pin: false, requires_totp: false, updated_unix: 1767225600 } }));
    await settle(page, 20);
    assert.equal(await text(page, '#vw-2fa-error'), 'Failed to start 2FA setup. The vault was created without 2FA.');
    assert.equal(await page.evaluate(() => window.vaultBrowserOpenFor), 9, 'the new vault opens before any factor exists');
    assert.equal(await text(page, '.vault-item.active .vault-name'), 'Fotos');
    assert.equal(await text(page, '#inspector-selection-title'), 'Fotos');
    await page.click('#vw-2fa-back');
    assert.equal(await page.locator('#vw-2fa-choice').isVisible(), true);
    assert.equal(await page.locator('#vw-back3').isHidden(), true, 'no way back once the vault exists');
    await page.click('#vw-2fa-yes');
    await settle(page, 20);

    const creates = await calls(page, 'create_vault_cmd');
    assert.deepEqual(
      creates.map((c) => c.args),
      [
        {
          req: {
            name: 'Fotos',
            locations: [
              { kind: 0, locator: '/media/usb/vault', display_name: 'Local', active: true },
              { kind: 2, locator: '/media/usb/vault', display_name: 'Google Drive', active: true },
            ],
          },
        },
      ],
    );
    assert.deepEqual(await page.evaluate(() => window.__tourEvents), [['vault-created', 9]]);
    assert.deepEqual((await calls(page, 'begin_unlock')).map((c) => c.args), [{ vaultId: 9 }]);
    assert.deepEqual((await calls(page, 'setup_2fa_start')).map((c) => c.args), [
      { vaultId: 9, issuer: 'Orvune Vault', label: 'Fotos' },
      { vaultId: 9, issuer: 'Orvune Vault', label: 'Fotos' },
    ]);
    assert.equal(await readQr(page, '#vw-qr-wrap img'), OTPAUTH);
    assert.equal(await page.locator('#vw-qr-wrap img').getAttribute('alt'), 'Scan this QR with your authenticator app');

    const finish = page.locator('#vw-2fa-finish');
    await page.keyboard.type('12345');
    assert.equal(await finish.isDisabled(), true);
    await page.keyboard.type('6');
    await finish.click();
    await settle(page, 10);
    assert.equal(await text(page, '#vw-2fa-error'), '2FA setup failed. Please check the code and try again.');
    assert.deepEqual(await page.locator('.vw-code-digit').evaluateAll((b) => b.map((x) => x.value).join('')), '');
    await page.keyboard.type('654321');
    await page.keyboard.press('Enter');
    await settle(page, 10);
    assert.deepEqual((await calls(page, 'setup_2fa_confirm')).map((c) => c.args), [
      { vaultId: 9, code: '123456', replicateAll: true },
      { vaultId: 9, code: '654321', replicateAll: true },
    ]);
    assert.equal(await page.locator('#vault-wizard').count(), 0);
    assert.equal(await text(page, '#ui-alert-message'), '2FA has been enabled for this vault.');
    assert.equal(await text(page, '#vault-meta-auth'), '2FA');
    assert.equal(await page.evaluate(() => window.__vaultSidebarSummaries[9].requires_totp), true);
    assert.equal((await calls(page, 'create_vault_cmd')).length, 1);
    assert.deepEqual(consoleErrors, []);
    await context.close();
  });

  test('"No": a failed creation keeps the wizard open; a creation without an id says so and closes', async () => {
    const { page, context } = await boot(env.browser, env.server, {
      replies: {
        choose_vault_folder: { reply: null },
        create_vault_cmd: { seq: [{ error: 'invalid location kind 7' }, { reply: { name: 'x' } }] },
      },
    });
    await recordAlerts(page);
    await page.click('#btn-create-vault');
    await page.fill('#vw-name', 'x');
    await page.click('#vw-next');
    assert.equal(await page.locator('#vw-create').isDisabled(), true, 'Next needs a location');
    await pick(page, 'OneDrive', 'D:\\OneDrive\\');
    await page.click('#vw-create');
    await page.click('#vw-2fa-no');
    await settle(page, 10);
    assert.equal(await page.locator('#vault-wizard').count(), 1, 'a failed creation keeps the wizard');
    await page.click('#ui-alert-ok');
    await page.click('#vw-2fa-no');
    await settle(page, 10);
    assert.deepEqual(await alertsShown(page), ['Failed to create vault: invalid location kind 7', 'Vault creation did not return a valid id.']);
    assert.deepEqual((await calls(page, 'create_vault_cmd')).map((c) => c.args.req.locations), [
      [{ kind: 4, locator: 'D:\\OneDrive', display_name: 'OneDrive', active: true }],
      [{ kind: 4, locator: 'D:\\OneDrive', display_name: 'OneDrive', active: true }],
    ]);
    assert.equal(await page.locator('#vault-wizard').count(), 0, 'a vault exists: "No" closes');
    assert.deepEqual(await calls(page, 'begin_unlock'), []);
    await context.close();
  });

  test('five locations: five filled rows and one empty, the connectors link every icon; Cancel closes', async () => {
    const { page, context } = await boot(env.browser, env.server, { replies: { choose_vault_folder: { reply: null } } });
    await page.click('#btn-create-vault');
    await page.fill('#vw-name', 'Five');
    await page.click('#vw-next');
    for (const [kind, path] of [
      ['Local', '/media/a'],
      ['Dropbox', '/home/u/Dropbox'],
      ['GoogleDrive', '/home/u/Google'],
      ['OneDrive', '/home/u/OneDrive'],
      ['Local', '/media/a'],
    ]) {
      await pick(page, kind, path);
    }
    await settle(page, 50);
    const filled = await page.locator('#vw-locations-list .vw-location-row.filled').count();
    const empty = await page.locator('#vw-locations-list .vw-location-row.placeholder').count();
    assert.deepEqual([filled, empty], [5, 1]);
    const geometry = await page.evaluate(() => {
      const area = document.getElementById('vw-locations-area').getBoundingClientRect();
      const box = (e) => {
        const r = e.getBoundingClientRect();
        return { left: r.left - area.left, right: r.right - area.left, top: r.top - area.top, bottom: r.bottom - area.top, cx: r.left - area.left + r.width / 2, cy: r.top - area.top + r.height / 2 };
      };
      return {
        lines: [...document.querySelectorAll('#vw-locations-area .vw-connector')].map((l) => ['x1', 'y1', 'x2', 'y2'].map((k) => Number(l.getAttribute(k)))),
        vault: box(document.querySelector('#vw-locations-area .vw-vault-icon')),
        list: box(document.getElementById('vw-locations-list')),
        icons: [...document.querySelectorAll('#vw-locations-list .vw-location-row.filled .vw-location-icon')].map(box),
      };
    });
    const near = (a, b) => Math.abs(a - b) < 1;
    assert.equal(geometry.lines.length, 5, 'one line from the vault and four between the rows');
    const [first, ...links] = geometry.lines;
    assert.ok(near(first[0], geometry.vault.right) && near(first[1], geometry.vault.cy) && near(first[2], geometry.list.left) && near(first[3], geometry.vault.cy), JSON.stringify(first));
    links.forEach((l, i) => {
      const a = geometry.icons[i];
      const b = geometry.icons[i + 1];
      assert.ok(near(l[0], a.cx) && near(l[1], a.bottom) && near(l[2], b.cx) && near(l[3], b.top), `link ${i}: ${JSON.stringify(l)}`);
    });
    // a scroll of the list moves the lines with the rows
    await page.locator('#vw-locations-list').evaluate((l) => {
      l.style.height = '120px';
      l.scrollTop = 40;
      l.dispatchEvent(new Event('scroll'));
    });
    await settle(page, 50);
    const moved = await page.evaluate(() => {
      const area = document.getElementById('vw-locations-area').getBoundingClientRect();
      const icon = document.querySelector('#vw-locations-list .vw-location-row.filled .vw-location-icon').getBoundingClientRect();
      return [Number(document.querySelectorAll('#vw-locations-area .vw-connector')[1].getAttribute('y1')), icon.bottom - area.top];
    });
    assert.ok(Math.abs(moved[0] - moved[1]) < 1, JSON.stringify(moved));
    await page.click('#vw-cancel2');
    assert.equal(await page.locator('#vault-wizard').count(), 0);
    await context.close();
  });
});

describe('adding locations', () => {
  test('present folders first, doubles and vault folders refused, only the new ones sent, then the copies', async () => {
    const { page, context } = await boot(env.browser, env.server, {
      replies: {
        list_vaults_cmd: { reply: [vaultEntry(3, 'Photos', { storage_count: 2 })] },
        get_vault_tree: { reply: [] },
        list_locations_cmd: { reply: [location(1, '/media/sync/one/'), location(2, 'D:\\Sync\\', { kind_name: 'GoogleDrive' })] },
        choose_vault_folder: { reply: null },
        add_vault_locations_cmd: { seq: [{ error: 'add locations: catalogue is full' }, { reply: [] }] },
        vault_repair_missing: { seq: [{ reply: { ok: true, summaries: [] } }, { reply: { ok: true, had_repairs: true, summaries: ['1 or more files were missing on Local (/mnt/new)'] } }] },
      },
    });
    await page.click('.btn-add-mirror');
    await settle(page, 10);
    assert.equal(await text(page, '#add-locations-modal .qs-dialog-title'), 'Add Locations');
    assert.equal(await text(page, '#al-locations-area .vw-vault-name'), 'Photos');
    assert.deepEqual(await rows(page, 'al-locations-list'), ['Local /media/sync/one', 'Google Drive D:\\Sync', 'placeholder', 'placeholder']);
    assert.equal(await page.locator('#al-save').isDisabled(), true);

    await pick(page, 'Local', 'D:\\Sync');
    assert.equal(await text(page, '#al-error'), 'This folder is already configured for the vault.');
    await pick(page, 'Local', '/media/sync/one//');
    assert.equal(await text(page, '#al-error'), 'This folder is already configured for the vault.');
    await pick(page, 'Dropbox', '/mnt/orvune');
    assert.equal(await text(page, '#al-error'), 'Vaults cannot be created inside existing vaults.');
    await pick(page, 'Local', '/mnt/new/');
    assert.equal(await text(page, '#al-error'), '');
    await pick(page, 'Dropbox', '/mnt/new');
    assert.equal(await text(page, '#al-error'), 'This folder is already configured for the vault.');
    assert.deepEqual(await rows(page, 'al-locations-list'), ['Local /media/sync/one', 'Google Drive D:\\Sync', 'Local /mnt/new', 'placeholder']);

    await page.click('#al-save');
    await settle(page, 10);
    assert.equal(await text(page, '#al-error'), 'Failed to add locations: add locations: catalogue is full');
    assert.equal(await page.locator('#al-save').isEnabled(), true);
    assert.equal(await page.locator('#al-cancel').isEnabled(), true);
    const listed = (await calls(page, 'list_locations_cmd')).length;
    await page.click('#al-save');
    await settle(page, 10);
    assert.deepEqual((await calls(page, 'add_vault_locations_cmd')).map((c) => c.args), [
      { vaultId: 3, locations: [{ kind: 0, locator: '/mnt/new', display_name: 'Local', active: true }] },
      { vaultId: 3, locations: [{ kind: 0, locator: '/mnt/new', display_name: 'Local', active: true }] },
    ]);
    assert.ok((await calls(page, 'list_locations_cmd')).length > listed, 'the inspector draws the locations again');
    assert.deepEqual((await calls(page, 'vault_repair_missing')).at(-1).args, { vaultId: 3 });
    assert.equal(await page.locator('#add-locations-modal').count(), 0);
    assert.equal(await text(page, '#vault-integrity-modal .vault-integrity-list'), '1 or more files were missing on Local (/mnt/new)');
    await context.close();
  });

  test('a failed load of the present folders says so and shows none', async () => {
    const { page, context } = await boot(env.browser, env.server, {
      replies: {
        list_vaults_cmd: { reply: [vaultEntry(3, 'Photos')] },
        get_vault_tree: { reply: [] },
        list_locations_cmd: { seq: [{ reply: [location(1, '/media/sync/one')] }, { error: 'list locations: bad tag' }] },
      },
    });
    await page.click('.btn-add-mirror');
    await settle(page, 10);
    assert.equal(await text(page, '#al-error'), 'Failed to load existing locations.');
    assert.equal(await page.locator('#al-locations-list .vw-location-row.filled').count(), 0);
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('#add-locations-modal').count(), 0);
    await context.close();
  });
});
