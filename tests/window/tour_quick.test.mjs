// The page in the real window on the local pad: two files quick-encrypted into one
// .orvx file and quick-decrypted back into an archive whose entries are the files, byte
// for byte; then the onboarding tour, restarted from the settings, run to its end
// through the create-vault wizard. Every picker answers from the dialog script, in the
// order the pickers open.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { By } from 'selenium-webdriver';
import { makeHome, startProgram, inPage, pageTools, removeHome, until } from './harness.mjs';

let dirs;
let run;
let files;
const folder = (name) => path.join(dirs.root, name);

before(async () => {
  dirs = makeHome();
  for (const name of ['in', 'enc', 'dec', 'vault-location']) mkdirSync(folder(name));
  files = [
    [folder('in/notes.txt'), Buffer.from('Quick encrypt, quick decrypt.\nÆble – ok\n')],
    [folder('in/photo.bin'), randomBytes(300 * 1024 + 17)],
  ];
  for (const [file, bytes] of files) writeFileSync(file, bytes);
  writeFileSync(
    dirs.dialogs,
    JSON.stringify([
      files.map(([file]) => file), // Quick Encrypt: "Add files…"
      [folder('enc')], // its "Select folder…"
      [path.join(folder('enc'), 'bundle.zip.orvx')], // Quick Decrypt: "Select .orvx file…"
      [folder('dec')], // its "Select folder…"
      [folder('vault-location')], // the create-vault wizard's first location
      [files[0][0]], // the tour's "add files" step: the toolbar's "Add files"
    ]),
  );
  run = await startProgram(dirs);
});

after(async () => {
  if (run) await run.stop();
  if (dirs) removeHome(dirs);
});

const { read, textOf, shown, click, screenshot } = pageTools(() => run.driver);
// The popover's counter (null in a wizard phase) and title.
const popover = () =>
  read(`const p = document.getElementById('wt-popover');
        return p && [p.querySelector('.wt-counter')?.textContent ?? null, p.querySelector('.wt-title')?.textContent];`);
const popoverIs = async (counter, title) => {
  const ok = await until(async () => JSON.stringify(await popover()) === JSON.stringify([counter, title]));
  assert.ok(ok, `the popover shows ${counter} "${title}", not ${JSON.stringify(await popover())}`);
};

test('two files quick-encrypted into one file and quick-decrypted back, byte for byte', async () => {
  const enabled = await inPage(run.driver, `return window.__QUILLSTAVE__.invoke('enable_demo_mode_cmd');`);
  assert.ok(enabled.value, enabled.error);
  // The tour greets the first start on the local pad; skipped here, it is run later.
  assert.ok(await until(() => shown('#wt-modal.wt-visible')), 'the welcome fades in once the gate opens');
  assert.equal(await textOf('#wt-modal .wt-title'), 'Welcome to Orvune Quillstave');
  await screenshot('tour-welcome');
  await click('#wt-skip-btn');
  assert.ok(await until(async () => !(await shown('#wt-modal'))));

  await click('#btn-insp-encrypt');
  assert.ok(await until(() => shown('#wt-explainer-modal')), 'the first-use explainer');
  await click('#wt-explainer-ok');
  assert.ok(await until(() => shown('#quick-enc-modal')));
  await click('#quick-enc-add-files');
  assert.ok(await until(async () => (await textOf('#quick-enc-summary'))?.startsWith('2 files — ')));
  const name = await run.driver.findElement(By.id('quick-enc-filename'));
  await name.clear();
  await name.sendKeys('bundle');
  await click('#quick-enc-dest-btn');
  assert.ok(await until(async () => (await textOf('#quick-enc-dest-label')) === `Destination: ${folder('enc')}`));
  await screenshot('quick-encrypt');
  await click('#quick-enc-run');
  assert.ok(await until(async () => (await textOf('#quick-enc-status')) === 'Encrypted successfully.'), await textOf('#quick-enc-status'));
  assert.deepEqual(readdirSync(folder('enc')), ['bundle.zip.orvx'], 'the archive is gone, the encrypted file stays');
  assert.deepEqual(readdirSync(folder('in')).sort(), ['notes.txt', 'photo.bin']);
  await click('#quick-enc-close-x');

  await click('#btn-insp-decrypt');
  assert.ok(await until(() => shown('#wt-explainer-modal')));
  await click('#wt-explainer-ok');
  assert.ok(await until(() => shown('#quick-dec-modal')));
  await click('#quick-dec-select-file');
  assert.ok(await until(async () => (await textOf('#quick-dec-file-path')) === path.join(folder('enc'), 'bundle.zip.orvx')));
  await click('#quick-dec-dest-btn');
  assert.ok(await until(async () => (await textOf('#quick-dec-dest-label')) === `Destination: ${folder('dec')}`));
  await click('#quick-dec-run');
  assert.ok(await until(async () => (await textOf('#quick-dec-status')) === 'Decrypted successfully.'), await textOf('#quick-dec-status'));

  const archive = path.join(folder('dec'), 'bundle.zip');
  assert.ok(existsSync(archive), readdirSync(folder('dec')).join(', '));
  const listed = execFileSync('unzip', ['-Z1', archive], { encoding: 'utf8' }).split('\n').filter(Boolean).sort();
  assert.deepEqual(listed, ['notes.txt', 'photo.bin']);
  for (const [file, bytes] of files) {
    const back = execFileSync('unzip', ['-p', archive, path.basename(file)], { maxBuffer: 1 << 24 });
    assert.ok(back.equals(bytes), `${path.basename(file)} comes back byte for byte`);
  }
  await click('#quick-dec-close-x');
});

test('the tour, restarted from the settings, through the create-vault wizard to its end', async () => {
  await click('#btn-insp-settings');
  await click('#settings-modal .settings-nav-btn[data-pane="appearance"]');
  await click('#settings-restart-walkthrough');
  assert.ok(await until(() => shown('#wt-modal.wt-visible')), 'the welcome again');
  await click('#wt-primary-btn');

  await popoverIs('Step 1 of 6', 'Create your first vault');
  // WebKit's own layout: the ring 8 px around the button, the popover below it inside
  // the window, and only the popover takes the pointer.
  const geometry = await until(async () => {
    const g = await read(`
      const b = document.getElementById('btn-create-vault').getBoundingClientRect();
      const ring = document.getElementById('wt-cutout').style;
      const pop = document.getElementById('wt-popover');
      const p = pop.getBoundingClientRect();
      return { dx: parseFloat(ring.left) - (b.left - 8), dy: parseFloat(ring.top) - (b.top - 8), side: pop.dataset.side,
               inside: p.left >= 8 && p.top >= 8 && p.right <= innerWidth - 8 && p.bottom <= innerHeight - 8,
               pointer: ['wt-overlay', 'wt-popover'].map((id) => getComputedStyle(document.getElementById(id)).pointerEvents) };`);
    return Math.abs(g.dx) < 1 && Math.abs(g.dy) < 1 && g;
  });
  assert.ok(geometry, 'the ring follows the button');
  assert.deepEqual({ side: geometry.side, inside: geometry.inside, pointer: geometry.pointer }, { side: 'below', inside: true, pointer: ['none', 'auto'] });
  await screenshot('tour-first-step');

  // The wizard, used through the spotlight; the popover follows its steps.
  await click('#btn-create-vault');
  await popoverIs(null, 'Name your vault');
  await run.driver.findElement(By.id('vw-name')).sendKeys('Travel');
  await click('#vw-next');
  await popoverIs(null, 'Pick cloud locations');
  await click('#vw-step2 .vw-pick');
  await popoverIs(null, 'Mirror & self-heal');
  await click('#vw-create');
  await popoverIs(null, 'Two-factor authentication');
  await click('#vw-2fa-no');

  // The wizard opens the new vault; the step on its locations shows once it is open, and
  // the "add files" step waits for an import through the toolbar's button.
  assert.ok(await until(async () => !(await shown('#vault-wizard'))), 'the wizard closes');
  assert.ok(readdirSync(folder('vault-location')).length > 0, 'the vault is on its location');
  await popoverIs('Step 2 of 6', "Your vault's locations");
  await click('#wt-next-btn');
  await popoverIs('Step 3 of 6', 'Add files');
  assert.equal(typeof (await read(`return window.vaultBrowserOpenFor;`)), 'number');
  assert.equal(await read(`return document.getElementById('wt-next-btn');`), null, 'the step waits for an import');
  await click('#btn-add');
  assert.ok(await until(async () => (await textOf('#vault-tree'))?.includes('notes.txt')), 'the imported file is listed');
  await popoverIs('Step 4 of 6', 'Your encrypted folder');
  await click('#wt-next-btn');
  await popoverIs('Step 5 of 6', 'Get your files back');
  await click('#wt-next-btn');
  await popoverIs('Step 6 of 6', 'Settings');
  assert.equal((await textOf('#wt-next-btn')).trim(), 'FINISH');
  await click('#wt-next-btn');
  assert.ok(await until(async () => !(await shown('#wt-overlay'))), 'the tour is gone');
  const stored = await read(`return JSON.parse(localStorage.getItem('uiSettings'));`);
  assert.deepEqual([stored.walkthroughStep, stored.walkthroughCompleted], [7, true]);
});
