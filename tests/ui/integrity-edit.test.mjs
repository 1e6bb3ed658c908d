// The integrity check with its progress, the repairs list, and edit sessions.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  UID_A,
  anchorOf,
  boot,
  calls,
  emit,
  key,
  pageSuite,
  row,
  setReplies,
  settle,
  text,
  treeNode,
  vaultEntry,
  vaultReplies,
} from './harness.mjs';

const env = pageSuite();

const TREE = [treeNode(3, 0x11, 'notes.txt', { size: 5 }), treeNode(3, 0x12, 'plan.txt', { size: 5 })];
const DAMAGED = '1 or more files were damaged on Location 2 and were repaired.';
const MISSING = '1 or more files were missing on Location 1 and were restored.';

async function dialogState(page) {
  return page.evaluate(() => ({
    status: document.getElementById('vault-int-status-label')?.textContent,
    width: document.getElementById('vault-int-progress-fill')?.style.width,
    fill: document.getElementById('vault-int-progress-fill')?.className,
    result: document.getElementById('vault-int-result')?.innerText,
    closable: document.querySelector('#vault-integrity-check-modal button')?.disabled === false,
  }));
}

describe('the integrity check', () => {
  test('progress of this run only; the result lists the repair lines', async () => {
    const { page, context } = await boot(env.browser, env.server, {
      replies: { ...vaultReplies(3, TREE), vault_repair_integrity: { pending: true } },
    });
    await page.click('#btn-check-vault-integrity');
    await settle(page, 10);
    const [first] = await calls(page, 'vault_repair_integrity');
    assert.equal(first.args.vaultId, 3);
    assert.match(first.args.runId, /^run-\d+-\d{1,9}$/);
    assert.deepEqual(await dialogState(page), { status: 'Preparing integrity check…', width: '0%', fill: 'usage-bar-fill bar-blue', result: '', closable: false });

    await emit(page, 'vault_integrity_progress', { vault_id: 3, run_id: 'run-1-2', processed_objects: 9, total_objects: 10 });
    assert.equal((await dialogState(page)).status, 'Preparing integrity check…', 'another run moves nothing');
    await emit(page, 'vault_integrity_progress', { vault_id: 3, run_id: ` ${first.args.runId} `, processed_objects: 3, total_objects: 10 });
    assert.deepEqual(await dialogState(page), { status: 'Checking 3 of 10 files…', width: '30%', fill: 'usage-bar-fill bar-blue', result: '', closable: false });
    await emit(page, 'vault_integrity_progress', { runId: first.args.runId, processedObjects: 4 });
    assert.equal((await dialogState(page)).status, 'Checking files… (4 processed)');

    await page.evaluate(
      (s) => window.__mock.release('vault_repair_integrity', { reply: { ok: true, had_repairs: true, unrecoverable_objects: 0, internal_error: null, summaries: s } }),
      ['checked 10 objects', DAMAGED, MISSING],
    );
    await settle(page, 10);
    const done = await dialogState(page);
    assert.equal(done.status, 'Integrity check completed.');
    assert.equal(done.result, `${DAMAGED}\n${MISSING}`);
    assert.equal(done.closable, true);
    await emit(page, 'vault_integrity_progress', { run_id: first.args.runId, processed_objects: 1, total_objects: 10 });
    assert.equal((await dialogState(page)).status, 'Integrity check completed.', 'nothing moves after the end');

    // a second check: the first run's events no longer move its bar
    await page.click('#vault-integrity-check-modal button');
    await setReplies(page, { vault_repair_integrity: { pending: true } });
    await page.click('#btn-check-vault-integrity');
    await settle(page, 10);
    const second = (await calls(page, 'vault_repair_integrity'))[1];
    assert.notEqual(second.args.runId, first.args.runId);
    await emit(page, 'vault_integrity_progress', { run_id: first.args.runId, processed_objects: 5, total_objects: 10 });
    assert.equal((await dialogState(page)).width, '0%');
    await page.evaluate(() => window.__mock.release('vault_repair_integrity', { error: 'list locations: catalogue unreadable' }));
    await settle(page, 10);
    const failed = await dialogState(page);
    assert.equal(failed.status, 'Integrity check failed.');
    assert.equal(failed.result, 'Vault integrity check failed: list locations: catalogue unreadable');
    assert.match(failed.fill, /bar-red/);
    await context.close();
  });

  test('an empty vault: the bar ends full and green, "no repairs were required"', async () => {
    const { page, context } = await boot(env.browser, env.server, {
      replies: {
        ...vaultReplies(3, []),
        vault_repair_integrity: { reply: { ok: true, had_repairs: false, unrecoverable_objects: 0, internal_error: null, summaries: [] } },
      },
    });
    await page.click('#btn-check-vault-integrity');
    await settle(page, 10);
    const state = await dialogState(page);
    assert.equal(state.status, 'Integrity check completed.');
    assert.equal(state.result, 'Vault integrity OK – no repairs were required.');
    assert.deepEqual([state.width, state.fill], ['100%', 'usage-bar-fill bar-green']);
    await context.close();
  });

  test('opening a vault whose mirror lacked objects lists the repairs; unrelated lines alone show nothing', async () => {
    const { page, context } = await boot(env.browser, env.server, {
      replies: {
        ...vaultReplies(3, TREE),
        list_vaults_cmd: { reply: [vaultEntry(3, 'Photos'), vaultEntry(4, 'Other')] },
        vault_repair_missing: {
          seq: [
            { reply: { ok: true, had_repairs: true, unrecoverable_objects: 0, internal_error: null, summaries: ['scanned 2 locations', MISSING] } },
            { reply: { ok: true, had_repairs: false, unrecoverable_objects: 0, internal_error: null, summaries: ['scanned 2 locations'] } },
          ],
        },
      },
    });
    assert.equal(await text(page, '#vault-integrity-modal .qs-dialog-title'), 'Vault integrity repairs');
    assert.deepEqual(await page.locator('#vault-integrity-modal li').allTextContents(), [MISSING]);
    await page.click('#vault-integrity-modal button');
    await page.click('.vault-item[data-vault-id="4"]');
    await settle(page, 10);
    assert.equal(await page.locator('#vault-integrity-modal').count(), 0);
    await context.close();
  });
});

describe('edit sessions', () => {
  test('a session turning to "error" shows the red mark within 2 s; leading zeros still match', async () => {
    const session = (status) => ({
      session_id: 'sess-1-abcdef01',
      vault_id: 3,
      vault_id_hex: '0000000000000003',
      file_id: 0x11,
      file_id_hex: '0000000000000011',
      original_name: 'notes.txt',
      working_path: '/tmp/x/notes.txt',
      created_unix: 1,
      last_sync_unix: null,
      status,
      last_error: null,
    });
    const { page, context } = await boot(env.browser, env.server, {
      replies: { ...vaultReplies(3, TREE), list_edit_sessions: { reply: [] }, start_edit_session: { reply: null } },
    });
    const classes = () => page.locator(row(3, 0x11)).getAttribute('class');
    assert.doesNotMatch(await classes(), /vault-editing/);

    // a rescan rebuilds the tree: its handlers are bound afresh, once
    await emit(page, 'dongle:list', [key(UID_A)]);
    await settle(page, 10);
    assert.ok((await calls(page, 'get_vault_tree')).length >= 2);
    await setReplies(page, { list_edit_sessions: { reply: [{ ...session('opened'), file_id_hex: '11' }] } });
    await page.locator(anchorOf(3, 0x11)).dblclick();
    await settle(page, 10);
    assert.deepEqual((await calls(page, 'start_edit_session')).map((c) => c.args), [{ vaultId: 3, fileObjectIdHex: '0000000000000011' }]);
    assert.match(await classes(), /\bvault-editing\b/);
    assert.equal(await page.locator(anchorOf(3, 0x11)).getAttribute('title'), 'notes.txt (editing: opened)');

    await page.locator(anchorOf(3, 0x11)).click({ button: 'right' });
    await settle(page, 10);
    assert.match(await page.locator('.vakata-context li', { hasText: 'Open for edit' }).getAttribute('class'), /disabled/);
    assert.doesNotMatch((await page.locator('.vakata-context li', { hasText: 'Stop editing' }).getAttribute('class')) ?? '', /disabled/);
    await page.keyboard.press('Escape');

    await setReplies(page, { list_edit_sessions: { reply: [session('ERROR')] } });
    await settle(page, 2000);
    assert.match(await classes(), /\bvault-editing\b.*\bvault-editing-error\b/);
    assert.equal(await page.locator(anchorOf(3, 0x11)).getAttribute('title'), 'notes.txt (editing: ERROR)');

    await setReplies(page, { list_edit_sessions: { error: 'edit_sessions lock poisoned' } });
    await settle(page, 2000);
    assert.doesNotMatch(await classes(), /vault-editing/, 'a failed list counts as none');
    await context.close();
  });

  test('the poller of a vault stops once another vault is open', async () => {
    const { page, context } = await boot(env.browser, env.server, {
      replies: { ...vaultReplies(3, TREE), list_vaults_cmd: { reply: [vaultEntry(3, 'Photos'), vaultEntry(4, 'Other')] } },
    });
    await settle(page, 4000);
    const before = (await calls(page, 'list_edit_sessions')).length;
    assert.ok(before >= 3);
    await page.click('.vault-item[data-vault-id="4"]');
    await settle(page, 10);
    assert.equal(await page.evaluate(() => window.__editSessionsPoller.vaultId), 4);
    await settle(page, 6000);
    const after = (await calls(page, 'list_edit_sessions')).length - before;
    assert.ok(after >= 3 && after <= 5, `one poller left: ${after} calls in 6 s`);
    await context.close();
  });
});
