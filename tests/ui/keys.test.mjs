// Key drives in the page: read-only mode, the reset on a key change, the key card's facts,
// sizes, and the one-time capacity alerts.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  UID_A,
  UID_B,
  alertsShown,
  anchorOf,
  boot,
  emit,
  key,
  pageSuite,
  location,
  padUsage,
  recordAlerts,
  setReplies,
  settle,
  text,
  treeNode,
  vaultEntry,
  vaultReplies,
} from './harness.mjs';

const env = pageSuite();

const GiB = 1024 ** 3;

describe('read-only mode', () => {
  test('a SLAVE-only snapshot allows browsing and decrypting, and no write', async () => {
    const { page, context } = await boot(env.browser, env.server, {
      snapshot: [key(UID_A, 'SLAVE', { key_name: 'BACKUP01' })],
      replies: vaultReplies(3, [treeNode(3, 0x11, 'a.txt', { size: 5 })], [location(1, '/media/sync/one'), location(2, '/media/sync/two')]),
    });
    assert.equal(await text(page, '#status-tag'), 'READ-ONLY');
    assert.equal(await page.locator('#status-tag').getAttribute('class'), 'dongle-status-tag status-readonly');
    assert.equal(await text(page, '#dongle-key-name'), 'BACKUP01');
    assert.equal((await text(page, '#btn-create-vault')).trim(), 'Import Vault');
    assert.equal(await page.locator('#btn-create-vault').isEnabled(), true);

    for (const id of ['#btn-add', '#btn-add-folder', '#btn-check-vault-integrity', '#btn-delete-vault']) {
      assert.equal(await page.locator(id).isDisabled(), true, id);
      assert.equal(await page.locator(id).getAttribute('title'), 'Requires MASTER key.', id);
    }
    const rename = page.locator('#btn-rename-vault');
    assert.match(await rename.getAttribute('class'), /is-disabled/);
    assert.equal(await rename.getAttribute('tabindex'), '-1');
    assert.equal(await rename.getAttribute('title'), 'Requires MASTER key.');
    const auth = page.locator('#vault-meta-auth');
    assert.equal(await auth.textContent(), 'no');
    assert.equal(await auth.getAttribute('role'), null, 'plain text, not a link');
    assert.equal(await auth.getAttribute('title'), 'Requires MASTER key.');

    assert.equal(await page.locator('.btn-loc-delete').count(), 2);
    for (const del of await page.locator('.btn-loc-delete').all()) assert.equal(await del.isDisabled(), true);
    assert.equal(await page.locator('.btn-add-mirror').count(), 0, 'no "Add Mirror Location"');

    await page.locator(anchorOf(3, 0x11)).click({ button: 'right' });
    await settle(page, 10);
    for (const label of ['Open for edit', 'Stop editing']) {
      const item = page.locator('.vakata-context li', { hasText: label });
      assert.match(await item.getAttribute('class'), /vakata-contextmenu-disabled/, label);
    }
    await page.keyboard.press('Escape');
    await page.locator(anchorOf(3, 0x11)).dblclick();
    await settle(page, 10);
    assert.equal(await text(page, '#vault-error'), 'Open for edit requires MASTER key.');
    await context.close();
  });

  test('a MASTER with a SLAVE writes: the card shows the MASTER', async () => {
    const { page, context } = await boot(env.browser, env.server, {
      snapshot: [key(UID_A, 'SLAVE', { key_name: 'BACKUP01' }), key(UID_A, 'MASTER', { key_name: 'MAIN0001' })],
      replies: vaultReplies(3, []),
    });
    assert.equal(await text(page, '#status-tag'), 'MASTER KEY');
    assert.equal(await text(page, '#dongle-key-name'), 'MAIN0001');
    assert.equal(await page.locator('#btn-add').isEnabled(), true);
    assert.equal((await text(page, '#btn-create-vault')).trim(), 'Create / Import Vault');
    assert.equal(await page.locator('.btn-add-mirror').count(), 1);
    await context.close();
  });
});

describe('a key change', () => {
  test('the first snapshot resets nothing; swapping the MASTER forgets the open vault', async () => {
    const nodes = [treeNode(3, 0x11, 'a.txt', { size: 5 })];
    const { page, context, consoleLines } = await boot(env.browser, env.server, { replies: vaultReplies(3, nodes) });
    assert.equal(await page.evaluate(() => window.vaultBrowserOpenFor), 3);
    assert.equal(await page.locator('#vault-tree li').count(), 1);
    assert.equal(consoleLines.some((l) => l.includes('VAULT_UI_SESSION_RESET')), false);

    // the other key's only vault has a second factor, so nothing opens by itself
    await setReplies(page, { list_vaults_cmd: { reply: [vaultEntry(9, 'Other', { requires_totp: true })] } });
    await page.evaluate(() => document.getElementById('vault-error').append('stale'));
    await emit(page, 'dongle:list', [key(UID_B)]);
    await settle(page, 10);
    assert.equal(await page.evaluate(() => window.vaultBrowserOpenFor), null);
    assert.equal(await page.locator('#vault-tree li').count(), 0);
    assert.equal(await page.locator('#inspector-location-list > *').count(), 0);
    assert.equal(await page.locator('#vault-browser').isVisible(), false);
    assert.equal(await text(page, '#vault-error'), '');
    assert.equal(await text(page, '#inspector-selection-title'), 'Selection');
    assert.deepEqual(
      await page.evaluate(() => [...document.querySelectorAll('.vault-name')].map((n) => n.textContent)),
      ['Other'],
    );
    assert.ok(consoleLines.some((l) => l.includes('VAULT_UI_SESSION_RESET dongle_changed')));

    await emit(page, 'dongle:list', []);
    await settle(page, 10);
    assert.ok(consoleLines.some((l) => l.includes('VAULT_UI_SESSION_RESET dongle_removed')));
    assert.equal(await text(page, '#status-tag'), 'DISCONNECTED');
    assert.equal(await text(page, '#dongle-key-name'), 'Orvune Key');
    assert.equal(await page.locator('#btn-create-vault').isDisabled(), true);
    assert.equal(await page.locator('#btn-create-vault').getAttribute('title'), 'Insert a key dongle to create or import a vault.');
    await context.close();
  });
});

describe('sizes', () => {
  test('drive facts give the nominal size', async () => {
    const cases = [
      [15931539456, 'USBSTICK · ext4 · 16GB'],
      [3e9, 'USBSTICK · ext4 · 3GB'],
      [7.9e9, 'USBSTICK · ext4 · 8GB'],
      [1.1e12, 'USBSTICK · ext4 · 1TB'],
      [2.5e12, 'USBSTICK · ext4 · 2.5TB'],
      [500e6, 'USBSTICK · ext4 · 500MB'],
      [123456, 'USBSTICK · ext4 · 123456B'],
      [0, 'USBSTICK · ext4'],
    ];
    const { page, context } = await boot(env.browser, env.server);
    for (const [capacity, facts] of cases) {
      await emit(page, 'dongle:list', [key(UID_A, 'MASTER', { drive_capacity: capacity })]);
      await settle(page, 10);
      assert.equal(await text(page, '#capacity-text'), facts, String(capacity));
    }
    await emit(page, 'dongle:list', [key(UID_A, 'MASTER', { drive_capacity: 0, drive_label: null, drive_filesystem: null })]);
    await settle(page, 10);
    assert.equal(await text(page, '#capacity-text'), '');
    assert.equal(await page.locator('#capacity-bar-container').isVisible(), false);
    await context.close();
  });

  test('file sizes in the tree and the vault total read 0 B, 1.5 KB, 12 MB…', async () => {
    const sizes = [
      [0, '0 B'],
      [1023, '1023 B'],
      [1536, '1.5 KB'],
      [10 * 1024, '10 KB'],
      [12 * 1024 * 1024, '12 MB'],
      [3 * 1024 ** 4, '3.0 TB'],
      [2 * 1024 ** 5, '2048 TB'],
    ];
    const nodes = sizes.map(([size], i) => treeNode(3, 0x20 + i, `f${i}`, { size }));
    const { page, context } = await boot(env.browser, env.server, { replies: vaultReplies(3, nodes) });
    for (const [i, [, shown]] of sizes.entries()) {
      assert.equal(await text(page, `${anchorOf(3, 0x20 + i)} .vault-tree-size`), shown);
    }
    assert.equal(await text(page, '#vault-meta-total-files'), String(sizes.length));
    assert.equal(await text(page, '#vault-meta-size'), '2051 TB');
    await context.close();
  });
});

describe('capacity alerts', () => {
  test('a key drive alerts once at exactly 20 % left and once at exactly 5 % left, however many snapshots come', async () => {
    const { page, context } = await boot(env.browser, env.server, { replies: { get_pad_usage: padUsage(1e9, 0.5e9) } });
    await recordAlerts(page);
    await setReplies(page, { get_pad_usage: padUsage(1e9, 0.8e9) });
    for (let i = 0; i < 3; i += 1) {
      await emit(page, 'dongle:list', [key(UID_A)]);
      await settle(page, 10);
    }
    await setReplies(page, { get_pad_usage: padUsage(1e9, 0.95e9) });
    for (let i = 0; i < 3; i += 1) {
      await emit(page, 'dongle:list', [key(UID_A)]);
      await settle(page, 10);
    }
    assert.deepEqual(await alertsShown(page), [
      'Your dongle key capacity is running low. You only have 191 MB left. Consider purchasing a spare key at https://orvune.com',
      'Your dongle key capacity is almost empty. You only have 48 MB left. Consider purchasing a spare key at https://orvune.com',
    ]);
    await context.close();
  });

  test('a local pad that starts at 5 % left alerts "almost depleted" only', async () => {
    const demo = key(UID_A, 'MASTER', { is_demo: true, dongle_name: 'DEMO0001', key_name: 'LOCALPAD' });
    const { page, context } = await boot(env.browser, env.server, { snapshot: [demo], replies: { get_pad_usage: padUsage(GiB, 0.95 * GiB) } });
    await emit(page, 'dongle:list', [demo]);
    await settle(page, 10);
    await recordAlerts(page);
    await emit(page, 'dongle:list', [demo]);
    await settle(page, 10);
    assert.deepEqual(await alertsShown(page), []);
    assert.equal(
      await text(page, '#ui-alert-message'),
      'Your demo key capacity is almost depleted. You can purchase a 120GB key dongle at https://orvune.com',
    );
    assert.equal(await text(page, '#dongle-key-name'), 'DEMO0001');
    assert.equal(await page.locator('#status-tag').getAttribute('class'), 'dongle-status-tag status-readonly');
    assert.equal(await page.locator('#capacity-bar-container').isVisible(), true);
    await context.close();
  });

  test('another key starts its own alert memory', async () => {
    const { page, context } = await boot(env.browser, env.server, { replies: { get_pad_usage: padUsage(GiB, 0.8 * GiB) } });
    await recordAlerts(page);
    await emit(page, 'dongle:list', [key(UID_B)]);
    await settle(page, 10);
    await emit(page, 'dongle:list', [key(UID_B)]);
    await settle(page, 10);
    assert.equal((await alertsShown(page)).length, 1);
    await context.close();
  });
});
