// Quick encrypt and quick decrypt: the chosen files, the zip, the encryption and the
// archive's deletion on every road; the OCV3 check of quick decrypt.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { UID_A, boot, calls, emit, key, pageSuite, setReplies, settle, text } from './harness.mjs';

const env = pageSuite();
const SEEN = { uiSettings: JSON.stringify({ quickEncryptExplainerShown: true, quickDecryptExplainerShown: true }) };
const ARCHIVE = '/home/u/Out/Report.final.zip';
const ENCRYPTED = {
  ok: true,
  message: null,
  input_path: ARCHIVE,
  output_path: `${ARCHIVE}.orvx`,
  file_size: 900,
  start_offset: 0,
  end_offset: 0,
  key_uid_hex: UID_A,
  key_path: '/media/a1a1a1/.USBKEY01.dat',
  log_path: '/media/a1a1a1/.log.otpl',
};

async function invokedSince(page, mark) {
  return page.evaluate((m) => window.__mock.order.slice(m).filter((o) => o.startsWith('invoke ')), mark);
}

async function orderMark(page) {
  return page.evaluate(() => window.__mock.order.length);
}

async function view(page, prefix) {
  return page.evaluate((p) => {
    const status = document.getElementById(`${p}-status`);
    const bar = document.getElementById(`${p}-progress`);
    return {
      status: status.textContent,
      kind: ['status-progress', 'status-error', 'status-success'].find((c) => status.classList.contains(c)) ?? null,
      progress: bar.hidden ? null : Number(bar.getAttribute('aria-valuenow')),
      runEnabled: !document.getElementById(`${p}-run`).disabled,
    };
  }, prefix);
}

// The encrypt dialog with files chosen: Report.final.pdf first, then its folder.
async function encryptDialogWithFiles(replies = {}) {
  const opened = await boot(env.browser, env.server, {
    storage: SEEN,
    replies: {
      choose_quick_files: { reply: null },
      choose_quick_folder: { reply: null },
      expand_paths_to_files: {
        seq: [
          { reply: [{ path: '/home/u/Work/Report.final.pdf', size: 1536 }] },
          { reply: [{ path: '/home/u/Work/notes.txt', size: 10 }, { path: '/home/u/Work/Report.final.pdf', size: 1536 }] },
        ],
      },
      delete_temp_file: { reply: null },
      ...replies,
    },
  });
  const { page } = opened;
  await page.click('#btn-insp-encrypt');
  await settle(page, 10);
  await page.click('#quick-enc-add-files');
  await emit(page, 'quick-enc-files-added', ['/home/u/Work/Report.final.pdf']);
  await settle(page, 10);
  await page.click('#quick-enc-add-folder');
  await emit(page, 'quick-enc-folder-chosen', '/home/u/Work');
  await settle(page, 10);
  return opened;
}

describe('quick encrypt', () => {
  test('files then their folder: listed once, sorted, named after the first file; zip, encrypt, delete the archive', async () => {
    const { page, context, consoleErrors } = await encryptDialogWithFiles({
      create_quick_zip: { reply: { path: ARCHIVE, size: 900 } },
      encrypt_with_reservation: { reply: ENCRYPTED },
    });
    assert.deepEqual((await calls(page, 'expand_paths_to_files')).map((c) => c.args), [
      { paths: ['/home/u/Work/Report.final.pdf'] },
      { paths: ['/home/u/Work'] },
    ]);
    const rows = await page.locator('#quick-enc-tbody tr').evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
    assert.deepEqual(rows, [
      ['/home/u/Work/notes.txt', '10 B'],
      ['/home/u/Work/Report.final.pdf', '1.5 KB'],
    ]);
    assert.equal(await text(page, '#quick-enc-summary'), '2 files — 1.5 KB');
    assert.equal(await page.inputValue('#quick-enc-filename'), 'Report.final');
    assert.equal(await text(page, '#quick-enc-dest-label'), 'Same folder as source');

    await page.click('#quick-enc-dest-btn');
    await emit(page, 'destination-chosen', '/home/u/Out');
    await settle(page, 10);
    assert.equal(await text(page, '#quick-enc-dest-label'), 'Destination: /home/u/Out');
    assert.equal((await calls(page, 'choose_destination')).length, 1);

    const mark = await orderMark(page);
    await page.click('#quick-enc-run');
    await settle(page, 10);
    assert.deepEqual(await invokedSince(page, mark), ['invoke create_quick_zip', 'invoke encrypt_with_reservation', 'invoke delete_temp_file']);
    assert.deepEqual((await calls(page, 'create_quick_zip'))[0].args, {
      paths: ['/home/u/Work/notes.txt', '/home/u/Work/Report.final.pdf'],
      destDir: '/home/u/Out',
      zipName: 'Report.final',
    });
    assert.deepEqual((await calls(page, 'encrypt_with_reservation'))[0].args, { filePath: ARCHIVE, filenameMode: 'ocv3_plain_name', outPath: '/home/u/Out' });
    assert.deepEqual((await calls(page, 'delete_temp_file'))[0].args, { path: ARCHIVE });
    assert.deepEqual(await view(page, 'quick-enc'), { status: 'Encrypted successfully.', kind: 'status-success', progress: 100, runEnabled: false });
    assert.equal(await page.locator('#quick-enc-status i.fa-circle-check').count(), 1);
    assert.equal(await page.locator('#quick-enc-tbody tr').count(), 0);
    assert.equal(await text(page, '#quick-enc-summary'), 'No files selected yet.');
    assert.deepEqual(consoleErrors, []);
    await context.close();
  });

  test('each step shows while its command runs; "Encrypt" stays disabled until the run ends', async () => {
    const { page, context } = await encryptDialogWithFiles({
      create_quick_zip: { pending: true },
      encrypt_with_reservation: { pending: true },
      delete_temp_file: { pending: true },
    });
    await page.click('#quick-enc-run');
    await settle(page, 10);
    assert.deepEqual(await view(page, 'quick-enc'), { status: 'Creating archive…', kind: 'status-progress', progress: 20, runEnabled: false });
    await page.locator('#quick-enc-run').evaluate((b) => b.click()); // a second press while it runs
    await page.evaluate((a) => window.__mock.release('create_quick_zip', { reply: { path: a, size: 900 } }), ARCHIVE);
    await settle(page, 10);
    assert.deepEqual(await view(page, 'quick-enc'), { status: 'Encrypting…', kind: 'status-progress', progress: 50, runEnabled: false });
    await page.evaluate((r) => window.__mock.release('encrypt_with_reservation', { reply: r }), ENCRYPTED);
    await settle(page, 10);
    assert.equal((await view(page, 'quick-enc')).progress, 90);
    await page.evaluate(() => window.__mock.release('delete_temp_file', { error: "delete '/x': Permission denied" }));
    await settle(page, 10);
    assert.equal((await view(page, 'quick-enc')).status, 'Encrypted successfully.', 'an archive left after success is only logged');
    assert.equal((await calls(page, 'create_quick_zip')).length, 1);
    await context.close();
  });

  test('encryption failing: its text, and the archive deleted all the same (a failed deletion changes nothing)', async () => {
    const { page, context } = await encryptDialogWithFiles({
      create_quick_zip: { reply: { path: '/home/u/Work/Work.zip', size: 900 } },
      delete_temp_file: { error: 'must not matter' },
    });
    for (const [reply, line] of [
      [{ error: 'no MASTER key dongle available' }, 'Encryption failed: no MASTER key dongle available'],
      [{ reply: { ok: false, message: 'Disk full' } }, 'Disk full'],
      [{ reply: { ok: false } }, 'Encryption failed'],
    ]) {
      await setReplies(page, { encrypt_with_reservation: reply });
      const mark = await orderMark(page);
      await page.click('#quick-enc-run');
      await settle(page, 10);
      assert.deepEqual(await invokedSince(page, mark), ['invoke create_quick_zip', 'invoke encrypt_with_reservation', 'invoke delete_temp_file'], line);
      assert.deepEqual(await view(page, 'quick-enc'), { status: line, kind: 'status-error', progress: 50, runEnabled: true });
      assert.equal(await page.locator('#quick-enc-tbody tr').count(), 2, 'the files stay chosen');
    }
    assert.equal((await calls(page, 'create_quick_zip'))[0].args.destDir, null);
    assert.deepEqual((await calls(page, 'encrypt_with_reservation'))[0].args, { filePath: '/home/u/Work/Work.zip', filenameMode: 'ocv3_plain_name' });
    assert.deepEqual(
      (await calls(page, 'delete_temp_file')).map((c) => c.args),
      Array(3).fill({ path: '/home/u/Work/Work.zip' }),
    );
    await context.close();
  });

  test('the zip failing: its text, nothing encrypted; an empty archive is deleted', async () => {
    const { page, context } = await encryptDialogWithFiles();
    for (const [reply, line, deleted] of [
      [{ error: "stat source '/home/u/Work/notes.txt': No such file or directory" }, "Failed to create archive: stat source '/home/u/Work/notes.txt': No such file or directory", 0],
      [{ reply: { path: '/home/u/Work/Work.zip', size: 0 } }, 'Archive creation returned an invalid result.', 1],
      [{ reply: { size: 10 } }, 'Archive creation returned an invalid result.', 1],
    ]) {
      await setReplies(page, { create_quick_zip: reply });
      await page.click('#quick-enc-run');
      await settle(page, 10);
      assert.deepEqual(await view(page, 'quick-enc'), { status: line, kind: 'status-error', progress: 20, runEnabled: true });
      assert.equal((await calls(page, 'delete_temp_file')).length, deleted, line);
    }
    assert.deepEqual(await calls(page, 'encrypt_with_reservation'), []);
    await context.close();
  });

  test('the name: a typed ".ZIP" still names an archive that delete_temp_file removes; a leading dot is no extension', async () => {
    const { page, context } = await encryptDialogWithFiles({
      create_quick_zip: { reply: { path: '/home/u/Work/Report.zip', size: 900 } },
      encrypt_with_reservation: { reply: ENCRYPTED },
    });
    const sent = [];
    // The suffix after the name shows what the file will be called: the program adds ".zip"
    // to the archive's name unless it has it, and the encryption ".orvx".
    const suffixes = [];
    for (const [typed, zipName, suffix] of [
      ['  Report.ZIP ', 'Report.zip', '.orvx'],
      ['backup.Zip', 'backup.zip', '.orvx'],
      ['archive.zip', 'archive.zip', '.orvx'],
      ['Report', 'Report', '.zip.orvx'],
    ]) {
      await page.fill('#quick-enc-filename', typed);
      suffixes.push([await text(page, '#quick-enc-suffix'), suffix]);
      await page.click('#quick-enc-run');
      await settle(page, 10);
      const zips = await calls(page, 'create_quick_zip');
      sent.push([zips[zips.length - 1].args.zipName, zipName]);
      // the list empties on success: choose the files again
      await emit(page, 'quick-enc-folder-chosen', '/home/u/Work');
      await settle(page, 10);
    }
    for (const [got, want] of sent) assert.equal(got, want);
    for (const [got, want] of suffixes) assert.equal(got, want);
    assert.deepEqual(
      (await calls(page, 'delete_temp_file')).map((c) => c.args.path),
      Array(4).fill('/home/u/Work/Report.zip'),
      'every archive is deleted',
    );

    await page.fill('#quick-enc-filename', '   ');
    await page.locator('#quick-enc-run').evaluate((b) => {
      b.disabled = false;
      b.click();
    });
    await settle(page, 10);
    assert.equal((await view(page, 'quick-enc')).status, 'Please enter an encrypted filename.');
    await page.click('#quick-enc-close-x');

    await setReplies(page, { expand_paths_to_files: { reply: [{ path: '/home/u/.profile', size: 3 }] } });
    await page.click('#btn-insp-encrypt');
    await settle(page, 10);
    assert.equal(await text(page, '#quick-enc-summary'), 'No files selected yet.', 'closing reset the state');
    await emit(page, 'quick-enc-files-added', ['/home/u/.profile']);
    await settle(page, 10);
    assert.equal(await page.inputValue('#quick-enc-filename'), '.profile');
    assert.equal(await text(page, '#quick-enc-summary'), '1 file — 3 B');
    await context.close();
  });

  test('closing during a run: the commands finish and the archive goes; the tile waits for that run', async () => {
    const { page, context } = await encryptDialogWithFiles({
      create_quick_zip: { reply: { path: ARCHIVE, size: 900 } },
      encrypt_with_reservation: { pending: true },
    });
    await page.click('#quick-enc-run');
    await settle(page, 10);
    await page.click('#quick-enc-cancel');
    assert.equal(await page.locator('#quick-enc-modal').count(), 0);
    await page.click('#btn-insp-encrypt');
    await settle(page, 10);
    assert.equal(await page.locator('#quick-enc-modal').count(), 0, 'no second run while the first goes on');
    await page.evaluate(() => window.__mock.release('encrypt_with_reservation', { error: 'encrypt(v3_plain_name): No space left on device' }));
    await settle(page, 10);
    assert.deepEqual((await calls(page, 'delete_temp_file')).map((c) => c.args), [{ path: ARCHIVE }]);
    await page.click('#btn-insp-encrypt');
    await settle(page, 10);
    assert.equal(await page.locator('#quick-enc-modal').count(), 1);
    assert.equal(await page.locator('#quick-enc-status').textContent(), '', 'the old run writes nothing into the new dialog');
    await context.close();
  });

  test('the failure of a selection shows in the status line', async () => {
    const { page, context } = await boot(env.browser, env.server, {
      storage: SEEN,
      replies: { choose_quick_files: { reply: null }, expand_paths_to_files: { error: 'metadata: No such file or directory' } },
    });
    await page.click('#btn-insp-encrypt');
    await settle(page, 10);
    await emit(page, 'quick-enc-files-added', ['/gone']);
    await settle(page, 10);
    assert.deepEqual(await view(page, 'quick-enc'), { status: 'Failed to add selection: metadata: No such file or directory', kind: 'status-error', progress: null, runEnabled: false });
    await emit(page, 'quick-enc-files-added', []);
    await settle(page, 10);
    assert.equal((await calls(page, 'expand_paths_to_files')).length, 1, 'a cancelled picker asks nothing');
    await context.close();
  });
});

describe('quick decrypt', () => {
  async function decryptDialog(replies, snapshot = [key(UID_A)]) {
    const opened = await boot(env.browser, env.server, {
      storage: SEEN,
      snapshot,
      replies: {
        choose_quick_enc_files: { reply: null },
        expand_enc_paths_to_files: { reply: [{ path: '/home/u/in/Work.zip.orvx', size: 2048 }] },
        ...replies,
      },
    });
    await opened.page.click('#btn-insp-decrypt');
    await settle(opened.page, 10);
    return opened;
  }

  test('one OCV3 file decrypts next to itself, or into the chosen folder; the file stays chosen', async () => {
    const { page, context } = await decryptDialog({
      parse_encrypted_header: { reply: { ok: true, message: null, kind: 'ocv3', key_uid_hex: UID_A } },
      decrypt_encrypted_file: { reply: { ok: true, message: null, kind: 'OCV3' } },
    });
    assert.equal(await text(page, '#quick-dec-file-path'), 'No file selected');
    assert.equal(await page.locator('#quick-dec-run').isEnabled(), false);
    await page.click('#quick-dec-select-file');
    await emit(page, 'quick-dec-files-added', ['/home/u/in/Work.zip.orvx', '/home/u/in/other.orvx']);
    await settle(page, 10);
    assert.deepEqual((await calls(page, 'expand_enc_paths_to_files')).map((c) => c.args), [{ paths: ['/home/u/in/Work.zip.orvx'] }]);
    assert.equal(await text(page, '#quick-dec-file-path'), '/home/u/in/Work.zip.orvx');
    assert.equal(await text(page, '#quick-dec-file-size'), '2.0 KB');
    assert.equal(await text(page, '#quick-dec-dest-label'), 'Same folder as encrypted file');

    await page.click('#quick-dec-run');
    await settle(page, 10);
    assert.deepEqual((await calls(page, 'parse_encrypted_header'))[0].args, { path: '/home/u/in/Work.zip.orvx' });
    assert.deepEqual((await calls(page, 'decrypt_encrypted_file'))[0].args, { filePath: '/home/u/in/Work.zip.orvx' });
    assert.deepEqual(await view(page, 'quick-dec'), { status: 'Decrypted successfully.', kind: 'status-success', progress: 100, runEnabled: true });

    await page.click('#quick-dec-dest-btn');
    await emit(page, 'destination-chosen', '/home/u/out');
    await settle(page, 10);
    assert.equal(await text(page, '#quick-dec-dest-label'), 'Destination: /home/u/out');
    await page.click('#quick-dec-run');
    await settle(page, 10);
    assert.deepEqual((await calls(page, 'decrypt_encrypted_file'))[1].args, { filePath: '/home/u/in/Work.zip.orvx', outPath: '/home/u/out' });
    await context.close();
  });

  test('anything but OCV3 is refused with its kind; nothing is decrypted', async () => {
    const { page, context } = await decryptDialog({ decrypt_encrypted_file: { reply: { ok: true } } });
    await emit(page, 'quick-dec-files-added', ['/home/u/in/Work.zip.orvx']);
    await settle(page, 10);
    for (const [header, line] of [
      [{ reply: { ok: true, message: null, kind: 'OCV2' } }, 'Unsupported format (OCV2). Only OCV3 .orvx files are supported.'],
      [{ reply: { ok: true, message: null, kind: 'otp1' } }, 'Unsupported format (OTP1). Only OCV3 .orvx files are supported.'],
      [{ reply: { ok: true, message: null } }, 'Unsupported format (unknown). Only OCV3 .orvx files are supported.'],
      [{ error: 'unknown encrypted file format' }, 'Failed to read file header: unknown encrypted file format'],
    ]) {
      await setReplies(page, { parse_encrypted_header: header });
      await page.click('#quick-dec-run');
      await settle(page, 10);
      assert.deepEqual(await view(page, 'quick-dec'), { status: line, kind: 'status-error', progress: 20, runEnabled: true });
    }
    assert.deepEqual(await calls(page, 'decrypt_encrypted_file'), []);
    await context.close();
  });

  test('decryption failing: its text', async () => {
    const { page, context } = await decryptDialog({ parse_encrypted_header: { reply: { ok: true, kind: 'OCV3' } } });
    await emit(page, 'quick-dec-files-added', ['/home/u/in/Work.zip.orvx']);
    await settle(page, 10);
    for (const [reply, line] of [
      [{ reply: { ok: false, message: 'Please insert a valid key dongle.', kind: 'OCV3' } }, 'Please insert a valid key dongle.'],
      [{ error: 'decrypt(v3): authentication failed' }, 'Decryption failed: decrypt(v3): authentication failed'],
      [{ reply: { ok: false } }, 'Decryption failed'],
    ]) {
      await setReplies(page, { decrypt_encrypted_file: reply });
      await page.click('#quick-dec-run');
      await settle(page, 10);
      assert.deepEqual(await view(page, 'quick-dec'), { status: line, kind: 'status-error', progress: 50, runEnabled: true });
    }
    await context.close();
  });

  test('a SLAVE-only key: "Encrypt" opens nothing, "Decrypt" opens its dialog', async () => {
    const { page, context } = await decryptDialog({}, [key(UID_A, 'SLAVE')]);
    assert.equal(await page.locator('#quick-dec-modal').isVisible(), true);
    await page.click('#quick-dec-close-x');
    await page.click('#btn-insp-encrypt');
    await settle(page, 10);
    assert.equal(await page.locator('#quick-enc-modal').count(), 0);
    await context.close();
  });
});
