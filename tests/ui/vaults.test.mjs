// The vault list and the inspector: what the page sends on the main road, the second
// factor, the locations, and names from the data shown as text.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  UNLOCKED,
  anchorOf,
  answerConfirm,
  boot,
  calls,
  emit,
  key,
  pageSuite,
  location,
  setReplies,
  settle,
  text,
  treeNode,
  vaultEntry,
} from './harness.mjs';

const env = pageSuite();

const HEX16 = /^[0-9a-f]{16}$/;

// Every call: camelCase keys at the top level, integer vault ids, ids as 16 hex digits.
function checkShapes(recorded) {
  for (const { name, args } of recorded) {
    for (const [k, v] of Object.entries(args)) {
      assert.doesNotMatch(k, /_/, `${name}: top-level key ${k}`);
      if (k === 'vaultId') assert.ok(Number.isInteger(v), `${name}: vaultId ${JSON.stringify(v)}`);
      if (k === 'keyUidHex') assert.match(v, /^[0-9a-f]{32}$/, `${name}: ${k}`);
      else if (k === 'fileObjectIdsHex') for (const id of v) assert.match(id, HEX16, `${name}: ${k}`);
      else if (/Hex$/.test(k) && v !== null) assert.match(v, HEX16, `${name}: ${k}`);
    }
  }
}

const TREE = [
  treeNode(3, 0x10, 'Docs', { folder: true }),
  treeNode(3, 0x11, 'a.txt', { parent: 0x10, size: 1536, time: 1767225600 }),
  treeNode(3, 0x8000000000000012n, 'big-id.bin', { size: 12, time: 1767000000 }),
];

function mainRoad(extra = {}) {
  return {
    list_vaults_cmd: { reply: [vaultEntry(3, 'Photos', { storage_count: 2 }), vaultEntry(10, 'Work', { requires_totp: true })] },
    get_vault_tree: { reply: TREE },
    list_locations_cmd: { reply: [location(1, '/media/sync/one'), location(2, 'D:\\Sync\\', { kind_name: 'GoogleDrive' })] },
    import_into_vault: { reply: null },
    decrypt_vault_objects: {
      reply: [{ file_object_id_hex: '8000000000000012', display_name: 'big-id.bin', ok: true, message: null, output_path: '/tmp/out/big-id.bin' }],
    },
    open_in_explorer: { reply: null },
    ...extra,
  };
}

describe('the main road', () => {
  test('open, add, decrypt and open a folder: ids from node ids, camelCase keys, integer vault ids', async () => {
    const { page, context, consoleErrors } = await boot(env.browser, env.server, { replies: mainRoad() });
    assert.equal(await page.evaluate(() => window.vaultBrowserOpenFor), 3);
    assert.deepEqual((await calls(page, 'begin_unlock')).map((c) => c.args), [{ vaultId: 3 }]);
    assert.equal(await text(page, '.vault-item.active .vault-name'), 'Photos');
    assert.equal(await text(page, '.vault-item.active .vault-sub'), '2 locations');
    assert.equal(await text(page, '#inspector-selection-title'), 'Photos');

    // files from the picker land in the root when nothing is selected…
    await emit(page, 'files-added', ['/home/u/one.txt', '/home/u/two.txt']);
    await settle(page, 10);
    // …and in the selected folder, with the 64-bit id exactly as the node id has it
    await page.locator(anchorOf(3, 0x10)).click();
    await emit(page, 'files-added', ['/home/u/three.txt']);
    await settle(page, 300);
    const imports = (await calls(page, 'import_into_vault')).map((c) => c.args).slice(0, 2);
    assert.deepEqual(imports, [
      { vaultId: 3, parentObjectIdHex: null, paths: ['/home/u/one.txt', '/home/u/two.txt'] },
      { vaultId: 3, parentObjectIdHex: '0000000000000010', paths: ['/home/u/three.txt'] },
    ]);
    assert.ok((await calls(page, 'get_vault_tree')).length >= 3, 'the tree reloads after each import');
    // the two pickers; folders from the folder picker always land in the root
    await page.click('#btn-add');
    await page.click('#btn-add-folder');
    await settle(page, 10);
    assert.equal((await calls(page, 'choose_more_files')).length, 1);
    assert.equal((await calls(page, 'choose_vault_import_folder')).length, 1);
    await page.locator(anchorOf(3, 0x10)).click();
    await emit(page, 'vault-folders-added', ['/home/u/album']);
    await settle(page, 300);
    assert.deepEqual((await calls(page, 'import_into_vault')).at(-1).args, { vaultId: 3, parentObjectIdHex: null, paths: ['/home/u/album'] });
    assert.ok((await calls(page, 'get_pad_usage')).length >= 3, 'the pad usage refreshes after the imports');

    await page.locator(anchorOf(3, 0x8000000000000012n)).click();
    assert.equal(await page.locator('#btn-decrypt').isEnabled(), true);
    await page.click('#btn-decrypt');
    await settle(page, 10);
    assert.equal((await calls(page, 'choose_destination')).length, 1);
    await emit(page, 'destination-chosen', '/tmp/out');
    await settle(page, 10);
    assert.deepEqual((await calls(page, 'decrypt_vault_objects')).map((c) => c.args), [
      { vaultId: 3, fileObjectIdsHex: ['8000000000000012'], destPath: '/tmp/out' },
    ]);
    assert.equal(await text(page, '#vault-success-popup'), 'Decrypted 1 file successfully to /tmp/out.');
    await settle(page, 5000);
    assert.equal(await page.locator('#vault-success-popup').isVisible(), false, 'the toast goes after 5 s');

    // the vault's own folder inside each location, with the locator's own separator
    const cards = page.locator('.location-card');
    await cards.nth(0).click();
    await cards.nth(0).locator('.btn-loc-open').click();
    await cards.nth(1).click();
    assert.equal(await cards.nth(0).getAttribute('class'), 'location-card status-online', 'one card open at a time');
    await cards.nth(1).locator('.btn-loc-open').click();
    await settle(page, 10);
    assert.deepEqual((await calls(page, 'open_in_explorer')).map((c) => c.args.target), [
      '/media/sync/one/orvune/vault-0000000000000003',
      'D:\\Sync\\orvune\\vault-0000000000000003',
    ]);

    checkShapes(await page.evaluate(() => window.__mock.calls));
    assert.deepEqual(consoleErrors, []);
    await context.close();
  });

  test('vault 10 in D:\\Sync\\ opens D:\\Sync\\orvune\\vault-000000000000000a', async () => {
    const { page, context } = await boot(env.browser, env.server, {
      replies: {
        list_vaults_cmd: { reply: [vaultEntry(10, 'Ten')] },
        get_vault_tree: { reply: [] },
        list_locations_cmd: { reply: [location(1, 'D:\\Sync\\'), location(2, '/', { online: false })] },
        open_in_explorer: { seq: [{ reply: null }, { reply: { ok: false, message: 'no file manager' } }] },
      },
    });
    await page.locator('.location-card').first().click();
    await page.locator('.btn-loc-open').first().click();
    await settle(page, 10);
    assert.deepEqual((await calls(page, 'open_in_explorer')).map((c) => c.args.target), ['D:\\Sync\\orvune\\vault-000000000000000a']);
    await page.locator('.btn-loc-open').first().click();
    await settle(page, 10);
    assert.equal(await text(page, '#vault-error'), 'Failed to open encrypted folder: no file manager', 'a reply with ok false is a failure');
    const offline = page.locator('.location-card').nth(1);
    assert.equal(await offline.getAttribute('class'), 'location-card status-offline');
    assert.equal(await offline.locator('.btn-loc-open').isDisabled(), true);
    assert.equal(await offline.locator('.btn-loc-open').getAttribute('title'), 'Location is offline');
    assert.match(await page.locator('#vault-tree').getAttribute('class'), /\bvault-tree-empty\b/);
    await context.close();
  });

  test('a vault whose locations are all offline: no adding, no decrypting', async () => {
    const { page, context } = await boot(env.browser, env.server, {
      replies: { ...mainRoad(), list_locations_cmd: { reply: [location(1, '/media/x', { online: false })] } },
    });
    await page.locator(anchorOf(3, 0x8000000000000012n)).click();
    for (const id of ['#btn-add', '#btn-add-folder', '#btn-decrypt']) {
      assert.equal(await page.locator(id).isDisabled(), true, id);
      assert.equal(await page.locator(id).getAttribute('title'), 'No online locations available for this vault.', id);
    }
    await context.close();
  });
});

describe('opening by itself', () => {
  test("the local pad's demo vault opens by itself, once per key set", async () => {
    const demo = key('d4'.repeat(16), 'MASTER', { is_demo: true, dongle_name: 'DEMO0001' });
    const { page, context } = await boot(env.browser, env.server, {
      snapshot: [demo],
      replies: {
        list_vaults_cmd: { reply: [vaultEntry(2, 'Work'), vaultEntry(5, '  Demo Vault ')] },
        get_vault_tree: { reply: [] },
        list_locations_cmd: { reply: [] },
      },
    });
    assert.equal(await page.evaluate(() => window.vaultBrowserOpenFor), 5);
    assert.equal(await page.evaluate(() => window.__demoVaultAutoOpenedForSig), 'd4'.repeat(16));
    await page.click('.vault-item[data-vault-id="2"]');
    await settle(page, 10);
    await emit(page, 'dongle:list', [demo]);
    await settle(page, 10);
    assert.equal(await page.evaluate(() => window.vaultBrowserOpenFor), 2, 'the user\'s choice stays');
    assert.deepEqual((await calls(page, 'begin_unlock')).map((c) => c.args.vaultId), [5, 2]);
    await context.close();
  });
});

describe('the second factor', () => {
  test('a vault with a second factor never opens by itself, nor does the one after it', async () => {
    const { page, context } = await boot(env.browser, env.server, {
      replies: { list_vaults_cmd: { reply: [vaultEntry(7, 'Locked', { requires_totp: true }), vaultEntry(8, 'Open')] } },
    });
    await settle(page, 3000);
    assert.deepEqual(await calls(page, 'begin_unlock'), []);
    assert.equal(await page.locator('#vault-auth-dialog').count(), 0);
    assert.equal(await page.evaluate(() => window.vaultBrowserOpenFor), null);
    assert.equal(await page.locator('.vault-item .vault-status-dot.status-red').count(), 1);
    await context.close();
  });

  test('the code dialog: digits only, Backspace steps back, a wrong code empties the boxes, the right one opens', async () => {
    const { page, context } = await boot(env.browser, env.server, {
      replies: {
        list_vaults_cmd: { reply: [vaultEntry(7, 'Locked', { requires_totp: true }), vaultEntry(8, 'Plain')] },
        begin_unlock: { seq: [{ reply: UNLOCKED }, { reply: { ...UNLOCKED, requires_totp: true } }] },
        complete_unlock: { seq: [{ reply: { ...UNLOCKED, ok: false } }, { error: 'invalid TOTP code' }, { reply: { ...UNLOCKED, ok: true } }] },
        get_vault_tree: { reply: [] },
        list_locations_cmd: { reply: [] },
      },
    });
    assert.equal(await page.evaluate(() => window.vaultBrowserOpenFor), null, 'the first vault has the factor');
    await page.click('.vault-item[data-vault-id="8"]');
    await settle(page, 10);
    assert.equal(await page.evaluate(() => window.vaultBrowserOpenFor), 8);

    await page.click('.vault-item[data-vault-id="7"]');
    await settle(page, 10);
    const boxes = page.locator('#vault-auth-dialog .vault-code-input');
    assert.equal(await boxes.count(), 6);
    assert.equal(await text(page, '#vault-auth-dialog .qs-dialog-title'), 'Unlock Vault');
    const ok = page.locator('#vault-auth-ok');
    await page.keyboard.type('12a3');
    assert.deepEqual(await boxes.evaluateAll((b) => b.map((x) => x.value)), ['1', '2', '3', '', '', '']);
    assert.equal(await ok.isDisabled(), true);
    await page.keyboard.press('Backspace'); // the empty fourth box: back to the third, which empties
    assert.deepEqual(await boxes.evaluateAll((b) => b.map((x) => x.value)), ['1', '2', '', '', '', '']);
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Digit 3');
    await page.keyboard.type('3456');
    await settle(page, 10);
    assert.equal(await ok.isEnabled(), true);

    for (let attempt = 0; attempt < 2; attempt += 1) {
      await page.keyboard.press('Enter');
      await settle(page, 10);
      assert.equal(await text(page, '#vault-auth-error'), 'Invalid code. Please try again.');
      assert.deepEqual(await boxes.evaluateAll((b) => b.map((x) => x.value)), ['', '', '', '', '', '']);
      assert.equal(await page.evaluate(() => window.vaultBrowserOpenFor), 8, 'the vault stays closed');
      await page.keyboard.type('654321');
    }
    await ok.click();
    await settle(page, 10);
    assert.equal(await page.locator('#vault-auth-dialog').count(), 0);
    assert.deepEqual((await calls(page, 'complete_unlock')).map((c) => c.args), [
      { vaultId: 7, code: '123456' },
      { vaultId: 7, code: '654321' },
      { vaultId: 7, code: '654321' },
    ]);
    assert.equal(await page.evaluate(() => window.vaultBrowserOpenFor), 7);
    assert.equal(await page.evaluate(() => window.__vaultUnlockedVaults.has(7)), true);
    assert.equal(await page.locator('.vault-item[data-vault-id="7"] .vault-status-dot').getAttribute('class'), 'vault-status-dot status-green');

    // another vault opened: the unlocked one keeps its green dot
    await setReplies(page, { begin_unlock: { reply: UNLOCKED } });
    await page.click('.vault-item[data-vault-id="8"]');
    await settle(page, 10);
    assert.equal(await page.locator('.vault-item[data-vault-id="7"] .vault-status-dot').getAttribute('class'), 'vault-status-dot status-green');
    await context.close();
  });

  test('cancelling the code dialog keeps the vault closed; a failed unlock says so', async () => {
    const { page, context } = await boot(env.browser, env.server, {
      replies: {
        list_vaults_cmd: { reply: [vaultEntry(7, 'Locked', { requires_totp: true })] },
        begin_unlock: { seq: [{ reply: { ...UNLOCKED, requires_totp: true } }, { error: 'vault id not found' }] },
      },
    });
    await page.click('.vault-item[data-vault-id="7"]');
    await settle(page, 10);
    await page.click('#vault-auth-dialog button:has-text("Cancel")');
    await settle(page, 10);
    assert.equal(await page.locator('#vault-auth-dialog').count(), 0);
    assert.equal(await page.evaluate(() => window.vaultBrowserOpenFor), null);
    await page.click('.vault-item[data-vault-id="7"]');
    await settle(page, 10);
    assert.equal(await text(page, '#vault-error'), 'Unlock failed: vault id not found');
    await context.close();
  });
});

describe('names from the data', () => {
  test('markup in a vault name, a file name, a path and an error stays text everywhere', async () => {
    const evil = '<img src=x onerror="window.__pwned=1">';
    const { page, context } = await boot(env.browser, env.server, {
      replies: {
        list_vaults_cmd: { reply: [vaultEntry(3, evil)] },
        get_vault_tree: { reply: [treeNode(3, 0x11, evil, { size: 3 }), treeNode(3, 0x12, `${evil}2`, { size: 3 })] },
        list_locations_cmd: { reply: [location(1, evil, { display_name: evil })] },
        decrypt_vault_objects: {
          seq: [
            { reply: [{ file_object_id_hex: '0000000000000011', display_name: evil, ok: true, message: null, output_path: evil }] },
            { reply: [{ file_object_id_hex: '0000000000000011', display_name: evil, ok: false, message: evil, output_path: null }] },
          ],
        },
        import_into_vault: { error: evil },
      },
    });
    assert.equal(await text(page, '.vault-name'), evil);
    assert.equal(await text(page, '#inspector-selection-title'), evil);
    assert.equal(await text(page, '.location-name'), evil);
    assert.equal(await text(page, `${anchorOf(3, 0x11)} .vault-tree-name-text`), evil);

    await page.locator(anchorOf(3, 0x11)).click();
    await page.click('#btn-decrypt');
    await emit(page, 'destination-chosen', evil);
    await settle(page, 10);
    assert.equal(await text(page, '#vault-success-popup'), `Decrypted 1 file successfully to ${evil}.`);
    await page.click('#btn-decrypt');
    await emit(page, 'destination-chosen', '/tmp/out');
    await settle(page, 10);
    assert.equal(await text(page, '#vault-error'), `All 1 file failed to decrypt: ${evil}: ${evil}`);
    await emit(page, 'files-added', ['/x']);
    await settle(page, 10);
    assert.equal(await text(page, '#vault-error'), `Import failed: ${evil}`);
    await page.evaluate((t) => window.alert(t), evil);
    assert.equal(await text(page, '#ui-alert-message'), evil);
    await page.click('#ui-alert-ok');

    // a drag shows the name in the library's helper, and a search highlights it
    await page.fill('#vault-tree-search', 'img');
    await settle(page, 300);
    await page.mouse.move(0, 0);
    const box = await page.locator(anchorOf(3, 0x12)).boundingBox();
    await page.mouse.move(box.x + 20, box.y + 8);
    await page.mouse.down();
    await page.mouse.move(box.x + 60, box.y + 40, { steps: 5 });
    assert.equal(await page.locator('#jstree-dnd').textContent(), `${evil}2+`);
    await page.mouse.up();
    await settle(page, 10);

    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.locator('img[src="x"]').count(), 0);
    await context.close();
  });
});

describe('the selection card and the error line follow the work', () => {
  const local = (unix) => new Date(unix * 1000).toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
  const facts = (page) =>
    page.evaluate(() => ['vault-meta-total-files', 'vault-meta-size', 'vault-meta-modified'].map((id) => document.getElementById(id).textContent));
  const NOW = Date.parse('2026-03-02T09:00:00Z') / 1000; // the page's clock in these tests

  test('"total files", "size" and "last modified" after files are added and deleted, without a restart', async () => {
    const added = treeNode(3, 0x20, 'c.txt', { size: 2048, time: NOW - 60 });
    const { page, context } = await boot(env.browser, env.server, {
      replies: {
        ...mainRoad(),
        get_vault_tree: { seq: [{ reply: TREE }, { reply: [...TREE, added] }] },
        delete_vault_objects: { reply: null },
      },
    });
    // the catalogue's time (1767225600) is also the newest file's
    assert.deepEqual(await facts(page), ['2', '1.5 KB', local(1767225600)]);
    await emit(page, 'files-added', ['/home/u/c.txt']);
    await settle(page, 300);
    assert.deepEqual(await facts(page), ['3', '3.5 KB', local(NOW - 60)], 'the added file counts, and its time');

    // the folder Docs goes with the file in it: one file and 1.5 KB fewer, changed now
    await page.clock.runFor(5 * 60 * 1000);
    await page.locator(anchorOf(3, 0x10)).click({ button: 'right' });
    await settle(page, 10);
    await page.locator('.vakata-context li > a', { hasText: 'Delete' }).first().click();
    await settle(page, 10);
    await answerConfirm(page, true);
    assert.equal(await page.locator(anchorOf(3, 0x10)).count(), 0);
    assert.deepEqual(await facts(page), ['2', '2.0 KB', local(NOW + 5 * 60)]);
    await context.close();
  });

  test('an error line stays only until the next action: a click on another button or a row clears it', async () => {
    const { page, context } = await boot(env.browser, env.server, {
      replies: { ...mainRoad(), open_in_explorer: { error: "show folder '/media/sync/one/orvune/vault-0000000000000003': no file manager answered" } },
    });
    const card = page.locator('.location-card').first();
    await card.click();
    await card.locator('.btn-loc-open').click();
    await settle(page, 10);
    assert.equal(
      await text(page, '#vault-error'),
      "Failed to open encrypted folder: show folder '/media/sync/one/orvune/vault-0000000000000003': no file manager answered",
    );
    // an alert's "OK" is not an action of its own: the line stays
    await page.evaluate(() => window.alert('Something else'));
    await page.click('#ui-alert-ok');
    assert.notEqual(await text(page, '#vault-error'), '');
    // a row of the tree is
    await page.locator(anchorOf(3, 0x8000000000000012n)).click();
    assert.equal(await text(page, '#vault-error'), '');
    // as is a button: the sort of the tree is not, typing in the search is not
    await card.locator('.btn-loc-open').click();
    await settle(page, 10);
    assert.notEqual(await text(page, '#vault-error'), '');
    await page.selectOption('#vault-tree-sort', 'name-desc');
    await page.fill('#vault-tree-search', 'a');
    assert.notEqual(await text(page, '#vault-error'), '');
    await page.click('#btn-insp-settings');
    await settle(page, 10);
    assert.equal(await text(page, '#vault-error'), '');
    await context.close();
  });
});

describe('the order of names', () => {
  // A locale of C or POSIX names no language; the web view then takes its own POSIX English,
  // which sorts every capital before every small letter.
  for (const language of ['C', 'POSIX', 'C.UTF-8', 'en-US-u-va-posix', 'en-US', 'de-DE']) {
    test(`"Name A–Z" with the language "${language}": letters of either case together`, async () => {
      const nodes = ['Urlaub 2025', 'photos', 'Zeugnis.pdf', 'apfel.txt', 'Ärger.txt'].map((name, i) => treeNode(3, 0x30 + i, name, { size: 1, time: 1767225600 }));
      const { page, context } = await boot(env.browser, env.server, {
        replies: { ...mainRoad(), get_vault_tree: { reply: nodes } },
        init: `Object.defineProperty(Navigator.prototype, 'language', { get: () => ${JSON.stringify(language)} });`,
      });
      assert.equal(await page.evaluate(() => navigator.language), language);
      const names = () =>
        page.evaluate(() => [...document.querySelectorAll('#vault-tree > ul > li > .jstree-anchor .vault-tree-name-text')].map((e) => e.textContent));
      assert.deepEqual(await names(), ['apfel.txt', 'Ärger.txt', 'photos', 'Urlaub 2025', 'Zeugnis.pdf']);
      await page.selectOption('#vault-tree-sort', 'name-desc');
      await settle(page, 10);
      assert.deepEqual(await names(), ['Zeugnis.pdf', 'Urlaub 2025', 'photos', 'Ärger.txt', 'apfel.txt']);
      await context.close();
    });
  }
});
