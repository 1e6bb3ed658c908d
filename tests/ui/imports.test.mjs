// Adding files to the vault (pickers and drops from the system) and decrypting out of it.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  UID_A,
  alertsShown,
  anchorOf,
  boot,
  calls,
  emit,
  key,
  pageSuite,
  recordAlerts,
  row,
  setReplies,
  settle,
  text,
  treeNode,
  vaultReplies,
} from './harness.mjs';

const env = pageSuite();

const TREE = [
  treeNode(3, 0x10, 'Docs', { folder: true }),
  treeNode(3, 0x11, 'inside.txt', { parent: 0x10, size: 1 }),
  treeNode(3, 0x12, 'loose.txt', { size: 2 }),
];

async function openDocs(page) {
  await page.locator(`${row(3, 0x10)} > .jstree-ocl`).click();
  await settle(page, 10);
}

async function centre(page, selector) {
  const b = await page.locator(selector).boundingBox();
  return { x: b.x + b.width / 2, y: b.y + b.height / 2, right: b.x + b.width - 20 };
}

async function drop(page, position, paths = ['/home/u/dropped.txt'], type = 'drop') {
  await page.evaluate((p) => window.__mock.drop(p), { type, paths, position });
  await settle(page, 10);
}

async function importTargets(page) {
  return (await calls(page, 'import_into_vault')).map((c) => c.args.parentObjectIdHex);
}

describe('drops from the system', () => {
  test('where a drop lands, in CSS or physical pixels', async () => {
    const { page, context } = await boot(env.browser, env.server, {
      deviceScaleFactor: 1.5,
      replies: { ...vaultReplies(3, TREE), import_into_vault: { reply: null } },
    });
    await openDocs(page);
    const file = await centre(page, anchorOf(3, 0x11));
    const header = await centre(page, '.vault-tree-header');
    const sidebar = await centre(page, '#sidebar');
    assert.ok(file.right > 1202 / 1.5, 'the row reaches far enough right to be told apart in physical pixels');
    const cases = [
      ['a file row in a subfolder, CSS pixels', { x: file.x, y: file.y }, '0000000000000010'],
      ['the same row in physical pixels beyond the window', { x: file.right * 1.5, y: file.y * 1.5 }, '0000000000000010'],
      ['the folder row', await centre(page, anchorOf(3, 0x10)), '0000000000000010'],
      ['a top-level file', await centre(page, anchorOf(3, 0x12)), null],
      ['the column header', header, null],
      ['the empty space of the tree', { x: header.x, y: 700 }, null],
      ['the sidebar', sidebar, 'ignored'],
    ];
    const expected = [];
    for (const [, position, target] of cases) {
      await drop(page, position);
      if (target !== 'ignored') expected.push(target);
      if (!(await page.locator(`${row(3, 0x10)}.jstree-open`).count())) await openDocs(page);
    }
    // a physical position within the window's size is taken as CSS pixels: physical (300, y)
    // stands for the sidebar at CSS (200, y / 1.5), but is read as the tree's header
    await drop(page, { x: 300, y: header.y });
    expected.push(null);
    assert.deepEqual(await importTargets(page), expected);
    await context.close();
  });

  test('drops that are not the vault\'s: other kinds, no paths, no position, over a dialog, no vault', async () => {
    const { page, context } = await boot(env.browser, env.server, {
      replies: { ...vaultReplies(3, TREE), import_into_vault: { reply: null } },
    });
    const file = await centre(page, anchorOf(3, 0x12));
    await drop(page, file, ['/a'], 'over');
    await drop(page, file, ['/a'], 'enter');
    await drop(page, file, []);
    await drop(page, null);
    await page.evaluate(() => window.alert('a message over the vault'));
    await drop(page, file);
    await page.click('#ui-alert-ok');
    await page.evaluate(() => {
      const overlay = document.createElement('div');
      overlay.id = 'some-modal';
      overlay.className = 'qs-dialog-overlay';
      overlay.setAttribute('role', 'dialog');
      document.body.append(overlay);
    });
    await drop(page, file);
    assert.deepEqual(await calls(page, 'import_into_vault'), []);
    await page.evaluate(() => document.getElementById('some-modal').remove());
    await drop(page, file);
    assert.equal((await calls(page, 'import_into_vault')).length, 1, 'the same drop counts once the dialog is gone');

    await setReplies(page, { list_vaults_cmd: { reply: [] } });
    await emit(page, 'dongle:list', [key('c3'.repeat(16))]); // another key, without vaults: none open
    await settle(page, 10);
    await drop(page, file);
    assert.equal((await calls(page, 'import_into_vault')).length, 1);
    await context.close();
  });

  test('the busy overlay shows while an import runs and hides when it ends', async () => {
    const { page, context } = await boot(env.browser, env.server, {
      replies: { ...vaultReplies(3, TREE), import_into_vault: { pending: true } },
    });
    await drop(page, await centre(page, anchorOf(3, 0x12)));
    assert.equal(await page.locator('#vault-busy-overlay').isVisible(), true);
    assert.equal(await page.locator('#vault-busy-overlay').getAttribute('aria-busy'), 'true');
    await page.evaluate(() => window.__mock.release('import_into_vault', { reply: null }));
    await settle(page, 10);
    assert.equal(await page.locator('#vault-busy-overlay').isVisible(), false);
    await context.close();
  });

  // What the overlay says: what runs, then files and bytes done of the totals as the
  // program reports them; reports of another vault or operation change nothing.
  const busyView = (page) =>
    page.evaluate(() => ({
      shown: !document.getElementById('vault-busy-overlay').hidden,
      title: document.getElementById('vault-busy-title').textContent,
      detail: document.getElementById('vault-busy-detail').textContent,
      bar: document.getElementById('vault-busy-bar').hidden ? null : document.getElementById('vault-busy-bar-fill').style.width,
    }));
  const report = (operation, vaultId, [filesDone, filesTotal], [bytesDone, bytesTotal]) => ({
    operation,
    vault_id: vaultId,
    files_done: filesDone,
    files_total: filesTotal,
    bytes_done: bytesDone,
    bytes_total: bytesTotal,
  });
  const GiB = 1024 ** 3;

  test("an import's overlay shows files and bytes done of the totals as the program reports them", async () => {
    const { page, context } = await boot(env.browser, env.server, {
      replies: { ...vaultReplies(3, TREE), import_into_vault: { pending: true } },
    });
    await drop(page, await centre(page, anchorOf(3, 0x12)));
    assert.deepEqual(await busyView(page), { shown: true, title: 'Encrypting into the vault…', detail: '', bar: null });
    await emit(page, 'vault-transfer-progress', report('import', 3, [0, 2], [0, GiB + 5]));
    assert.deepEqual(await busyView(page), { shown: true, title: 'Encrypting into the vault…', detail: '0 of 2 files · 0 B of 1.0 GB', bar: '0%' });
    await emit(page, 'vault-transfer-progress', report('import', 3, [0, 2], [GiB / 4, GiB + 5]));
    assert.deepEqual((await busyView(page)).detail, '0 of 2 files · 256 MB of 1.0 GB');
    assert.deepEqual((await busyView(page)).bar, '25%');
    // another vault's and a decryption's reports are not this import's
    await emit(page, 'vault-transfer-progress', report('import', 9, [2, 2], [9, 9]));
    await emit(page, 'vault-transfer-progress', report('decrypt', 3, [2, 2], [9, 9]));
    assert.deepEqual((await busyView(page)).detail, '0 of 2 files · 256 MB of 1.0 GB');
    await emit(page, 'vault-transfer-progress', report('import', 3, [2, 2], [GiB + 5, GiB + 5]));
    assert.deepEqual(await busyView(page), { shown: true, title: 'Encrypting into the vault…', detail: '2 of 2 files · 1.0 GB of 1.0 GB', bar: '100%' });
    await page.evaluate(() => window.__mock.release('import_into_vault', { reply: null }));
    await settle(page, 10);
    assert.deepEqual(await busyView(page), { shown: false, title: '', detail: '', bar: null });
    // a late report after the end shows nothing
    await emit(page, 'vault-transfer-progress', report('import', 3, [2, 2], [GiB + 5, GiB + 5]));
    assert.equal((await busyView(page)).shown, false);
    await context.close();
  });

  test('a decryption out of the vault shows the overlay with its own measure; empty files count by files', async () => {
    const { page, context } = await boot(env.browser, env.server, {
      replies: { ...vaultReplies(3, TREE), decrypt_vault_objects: { pending: true } },
    });
    await page.locator(anchorOf(3, 0x12)).click();
    await page.click('#btn-decrypt');
    await emit(page, 'destination-chosen', '/out');
    await settle(page, 10);
    assert.deepEqual(await busyView(page), { shown: true, title: 'Decrypting from the vault…', detail: '', bar: null });
    await emit(page, 'vault-transfer-progress', report('decrypt', 3, [1, 3], [0, 0]));
    assert.deepEqual(await busyView(page), { shown: true, title: 'Decrypting from the vault…', detail: '1 of 3 files', bar: '33.3%' });
    await emit(page, 'vault-transfer-progress', report('decrypt', 3, [1, 1], [1536, 2048]));
    assert.deepEqual((await busyView(page)).detail, '1 of 1 file · 1.5 KB of 2.0 KB');
    await page.evaluate(() =>
      window.__mock.release('decrypt_vault_objects', {
        reply: [{ file_object_id_hex: '0000000000000012', display_name: 'loose.txt', ok: true, message: null, output_path: '/out/loose.txt' }],
      }),
    );
    await settle(page, 10);
    assert.equal((await busyView(page)).shown, false);
    assert.equal(await text(page, '#vault-success-popup'), 'Decrypted 1 file successfully to /out.');
    await context.close();
  });
});

describe('failed imports', () => {
  const cases = [
    ['a key drive out of pad', [key(UID_A)], 'OTP usage exceeds capacity: need 10, have 2', 'alert',
      'Import failed. The file size exceeds your remaining key capacity. You can continue using your secured vaults but In order  to encrypt more files, purchase a new Orvune key dongle at https://orvune.com'],
    ['the local pad out of pad', [key(UID_A, 'MASTER', { is_demo: true })], 'OTP usage exceeds capacity', 'alert',
      /^Import failed\. Your demo key is now completely used up\. .*https:\/\/orvune\.com/],
    ['a backup key', [key(UID_A, 'SLAVE')], 'no MASTER key dongle available', 'alert',
      'A backup key dongle can only be used to decrypt files (read-only). Use a master key dongle instead to encrypt files or add files to a vault.'],
    ['anything else', [key(UID_A)], 'read input file: permission denied', 'line', 'Import failed: read input file: permission denied'],
  ];
  for (const [what, snapshot, error, where, shown] of cases) {
    test(`${what}: ${where === 'alert' ? 'an alert, an empty error line' : 'the error line'}`, async () => {
      const { page, context } = await boot(env.browser, env.server, {
        snapshot,
        replies: { ...vaultReplies(3, TREE), import_into_vault: { error } },
      });
      await recordAlerts(page);
      await page.evaluate(() => document.getElementById('vault-error').append('stale'));
      await drop(page, await centre(page, anchorOf(3, 0x12)));
      const alerts = await alertsShown(page);
      if (where === 'alert') {
        assert.equal(alerts.length, 1);
        if (shown instanceof RegExp) assert.match(alerts[0], shown);
        else assert.equal(alerts[0], shown);
        assert.equal(await text(page, '#vault-error'), '');
      } else {
        assert.deepEqual(alerts, []);
        assert.equal(await text(page, '#vault-error'), shown);
      }
      assert.equal(await page.locator('#vault-busy-overlay').isVisible(), false);
      await context.close();
    });
  }
});

describe('decrypting out of the vault', () => {
  const ok = (id, name) => ({ file_object_id_hex: id, display_name: name, ok: true, message: null, output_path: `/out/${name}` });
  const bad = (id, name, message) => ({ file_object_id_hex: id, display_name: name, ok: false, message, output_path: null });
  const cases = [
    ['all succeed', [ok('a', 'one.txt'), ok('b', 'two.txt')], { toast: 'Decrypted 2 files successfully to /out.' }],
    ['all fail', [bad('a', 'one.txt', 'blob decrypt failed'), bad('b', '', null)],
      { line: 'All 2 files failed to decrypt: one.txt: blob decrypt failed | b: Decrypt failed' }],
    ['one of three fails', [ok('a', 'one.txt'), bad('b', 'two.txt', 'not found'), ok('c', 'three.txt')],
      { line: 'Decrypted 2 files, 1 failed: two.txt: not found' }],
    ['no entry at all', [], { line: 'Decrypted 0 files, 0 failed: ' }],
  ];
  for (const [what, reply, expected] of cases) {
    test(`the summary when ${what}`, async () => {
      const { page, context } = await boot(env.browser, env.server, {
        replies: { ...vaultReplies(3, TREE), decrypt_vault_objects: { reply } },
      });
      await page.locator(anchorOf(3, 0x12)).click();
      await page.click('#btn-decrypt');
      await emit(page, 'destination-chosen', '/out');
      await settle(page, 10);
      assert.equal(await text(page, '#vault-error'), expected.line ?? '');
      if (expected.toast) assert.equal(await text(page, '#vault-success-popup'), expected.toast);
      else assert.equal(await page.locator('#vault-success-popup').isVisible(), false);
      await context.close();
    });
  }

  test('a cancelled picker decrypts nothing; a folder decrypts by its own id; a rejection says so', async () => {
    const { page, context } = await boot(env.browser, env.server, {
      replies: { ...vaultReplies(3, TREE), decrypt_vault_objects: { error: 'no key dongle available' } },
    });
    assert.equal(await page.locator('#btn-decrypt').isDisabled(), true, 'nothing selected');
    await page.locator(anchorOf(3, 0x12)).click();
    await page.click('#btn-decrypt');
    await emit(page, 'destination-chosen', null);
    await settle(page, 10);
    assert.equal(await text(page, '#vault-error'), 'No destination selected.');
    assert.deepEqual(await calls(page, 'decrypt_vault_objects'), []);
    // a destination nobody asked for is not taken
    await emit(page, 'destination-chosen', '/out');
    await settle(page, 10);
    assert.deepEqual(await calls(page, 'decrypt_vault_objects'), []);

    await page.locator(anchorOf(3, 0x10)).click({ button: 'right' });
    await settle(page, 10);
    await page.locator('.vakata-context li > a', { hasText: 'Decrypt folder' }).click();
    await emit(page, 'destination-chosen', '/out');
    await settle(page, 10);
    assert.deepEqual((await calls(page, 'decrypt_vault_objects')).map((c) => c.args), [
      { vaultId: 3, fileObjectIdsHex: ['0000000000000010'], destPath: '/out' },
    ]);
    assert.equal(await text(page, '#vault-error'), 'Decrypt failed: no key dongle available');
    await setReplies(page, {});
    await context.close();
  });
});
