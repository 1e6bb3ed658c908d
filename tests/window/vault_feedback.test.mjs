// What the real window tells while a user works in a vault, with the locale of a bare
// system (C.UTF-8): names in "Name A–Z" order with letters of either case together; the
// busy overlay's measure of an import and of a decryption (files and bytes done of the
// totals, from the program's reports); the selection card's counts after an addition and a
// deletion, the deletion asked in the page's own box under the program's title; "Open
// folder" with no file manager on the machine saying why.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { By, Key } from 'selenium-webdriver';
import { createVaultInWizard, invokeCommand, makeHome, makeKeyDrive, pageTools, removeHome, startProgram, until } from './harness.mjs';

let dirs;
let run;
let vaultId;
const tools = pageTools(() => run.driver);
const { read, textOf, shown, click, screenshot } = tools;
const folder = (name) => path.join(dirs.root, name);
const hex16 = (n) => n.toString(16).padStart(16, '0');

const BIG = 'big.bin';
const BIG_BYTES = 48 * 1024 * 1024 + 7;
const FILES = { 'Urlaub 2025.txt': Buffer.from('Strand\n'), 'photos.txt': Buffer.from('album\n'), [BIG]: randomBytes(BIG_BYTES) };

const topLevelNames = () =>
  read(`return [...document.querySelectorAll('#vault-tree > ul > li.jstree-node > .jstree-anchor .vault-tree-name-text')].map((e) => e.textContent);`);
const anchorNamed = (name) => By.xpath(`//*[@id='vault-tree']//a[contains(@class,'jstree-anchor')][.//span[contains(@class,'vault-tree-name-text') and text()='${name}']]`);

// Every text the busy overlay shows from now on, in order: [title, detail].
const recordBusy = () =>
  read(`window.__busySeen = [];
        const note = () => {
          const overlay = document.getElementById('vault-busy-overlay');
          if (overlay.hidden) return;
          const seen = [document.getElementById('vault-busy-title').textContent, document.getElementById('vault-busy-detail').textContent];
          const last = window.__busySeen.at(-1);
          if (!last || last[0] !== seen[0] || last[1] !== seen[1]) window.__busySeen.push(seen);
        };
        window.__busyObserver?.disconnect();
        window.__busyObserver = new MutationObserver(note);
        window.__busyObserver.observe(document.getElementById('vault-busy-overlay'), { subtree: true, childList: true, characterData: true, attributes: true });
        return true;`);
const busySeen = () => read(`return window.__busySeen;`);
const busyShown = () => shown('#vault-busy-overlay');

before(async () => {
  dirs = makeHome();
  for (const name of ['sync', 'out', 'in']) mkdirSync(folder(name));
  for (const [name, bytes] of Object.entries(FILES)) writeFileSync(path.join(folder('in'), name), bytes);
  writeFileSync(
    dirs.dialogs,
    JSON.stringify([
      [folder('sync')], // the create-vault wizard's location
      Object.keys(FILES).map((f) => path.join(folder('in'), f)), // "ADD FILES"
      [folder('out')], // "DECRYPT FILES": the destination
    ]),
  );
  // The locale of a bare system: the web view then takes POSIX English as its language.
  run = await startProgram(dirs, { env: { LANG: 'C.UTF-8', LC_ALL: 'C.UTF-8', LANGUAGE: '' } });
  await until(() => shown('#gatekeeper-state-no-key'));
  await makeKeyDrive(run.driver, dirs);
  assert.ok(await until(async () => (await textOf('#status-tag')) === 'MASTER KEY'), 'the gate opens on the key drive');
  vaultId = await createVaultInWizard(tools, 'Holiday', { count: 1 });
});

after(async () => {
  if (run) await run.stop();
  if (dirs) removeHome(dirs);
});

test('with the locale C.UTF-8 "Name A–Z" puts "photos" before "Urlaub 2025"; the import measures its files and bytes', async () => {
  assert.equal(await read(`return navigator.language;`), 'C', "the web view's language under this locale");
  assert.ok(await until(() => read(`return !document.getElementById('btn-add').disabled;`)), '"ADD FILES" is enabled');
  assert.equal(await textOf('#vault-meta-total-files'), '0');
  await recordBusy();
  await click('#btn-add');
  assert.ok(await until(async () => (await topLevelNames())?.length === 3, 30000), 'three files in the tree');
  assert.ok(await until(async () => !(await busyShown())), 'the overlay goes');
  assert.deepEqual(await topLevelNames(), [BIG, 'photos.txt', 'Urlaub 2025.txt']);
  assert.equal(await textOf('#vault-error'), '');

  const seen = await busySeen();
  assert.ok(seen.length >= 2, JSON.stringify(seen));
  assert.ok(seen.every(([title]) => title === 'Encrypting into the vault…'), JSON.stringify(seen));
  const measured = seen.filter(([, detail]) => detail !== '');
  assert.ok(measured.length >= 1, `the program's reports reach the overlay: ${JSON.stringify(seen)}`);
  for (const [, detail] of measured) assert.match(detail, /^[0-3] of 3 files · [0-9.]+ (B|KB|MB) of 48 MB$/);
  assert.equal(measured.at(-1)[1], '3 of 3 files · 48 MB of 48 MB');

  // The selection card counts the new files at once.
  assert.equal(await textOf('#vault-meta-total-files'), '3');
  assert.equal(await textOf('#vault-meta-size'), '48 MB');
});

test('a decryption of everything shows its own measure, and every byte comes back', async () => {
  // A click on the first row, a Ctrl-click on each other one, each step a round of its own
  // (the driver gives a pointer a key held down only in a later round).
  await run.driver.findElement(anchorNamed(BIG)).click();
  for (const name of ['photos.txt', 'Urlaub 2025.txt']) {
    await run.driver.actions({ async: true }).keyDown(Key.CONTROL).perform();
    await run.driver.actions({ async: true }).click(await run.driver.findElement(anchorNamed(name))).perform();
    await run.driver.actions({ async: true }).keyUp(Key.CONTROL).perform();
  }
  assert.equal((await read(`return window.vaultDecryptSelection.idsHex.length;`)), 3);
  await recordBusy();
  await click('#btn-decrypt');
  const summary = `Decrypted 3 files successfully to ${folder('out')}.`;
  assert.ok(await until(async () => (await textOf('#vault-success-popup')) === summary, 30000), (await textOf('#vault-error')) || 'no summary');
  const seen = await busySeen();
  assert.ok(seen.length >= 1 && seen.every(([title]) => title === 'Decrypting from the vault…'), JSON.stringify(seen));
  const measured = seen.filter(([, detail]) => detail !== '');
  assert.ok(measured.length >= 1, JSON.stringify(seen));
  assert.equal(measured.at(-1)[1], '3 of 3 files · 48 MB of 48 MB');
  for (const [name, bytes] of Object.entries(FILES)) assert.ok(readFileSync(path.join(folder('out'), name)).equals(bytes), `${name} byte for byte`);
});

test('a deletion asks in the page under the program\'s title; the selection card follows it', async () => {
  await run.driver.findElement(anchorNamed('photos.txt')).click(); // it alone is selected
  await run.driver.actions({ async: true }).contextClick(await run.driver.findElement(anchorNamed('photos.txt'))).perform();
  assert.ok(await until(() => shown('.vakata-context')), 'the menu opens');
  await run.driver.findElement(By.xpath(`//ul[contains(@class,'vakata-context')]//a[contains(., 'Delete')]`)).click();
  assert.ok(await until(() => shown('#ui-confirm-overlay')), "the page's own question");
  assert.equal(await textOf('#ui-confirm-title'), 'Orvune Quillstave');
  assert.equal(await textOf('#ui-confirm-message'), 'Delete "photos.txt"?');
  await screenshot('delete-question');
  await click('#ui-confirm-ok');
  assert.ok(await until(async () => (await topLevelNames())?.length === 2), 'the file is gone from the tree');
  const nodes = await invokeCommand(run.driver, 'get_vault_tree', { vaultId });
  assert.deepEqual(nodes.map((n) => n.text).sort(), [BIG, 'Urlaub 2025.txt'].sort());
  assert.equal(await textOf('#vault-meta-total-files'), '2');
});

test('"Open folder" with no file manager on the machine says why in the error line', async (t) => {
  let handler = '';
  try {
    handler = execFileSync('gio', ['mime', 'inode/directory'], { encoding: 'utf8' });
  } catch {
    /* no gio: no handler either */
  }
  if (/^Default application for/m.test(handler)) {
    t.skip(`this machine has a file manager: ${handler.trim()}`);
    return;
  }
  await click('#inspector-location-list .location-card');
  assert.ok(await until(() => shown('#inspector-location-list .location-card.expanded .btn-loc-open')));
  await click('#inspector-location-list .location-card.expanded .btn-loc-open');
  const where = path.join(folder('sync'), 'orvune', `vault-${hex16(vaultId)}`);
  assert.ok(await until(async () => (await textOf('#vault-error')) !== '', 30000), 'the error line says something');
  const line = await textOf('#vault-error');
  assert.ok(line.startsWith(`Failed to open encrypted folder: show folder '${where}': no file manager answered (`), line);
  assert.match(line, /xdg-open: exit status \d+\)$/);
  await screenshot('open-folder-failed');
  // The next action clears it.
  await click(`#vault-tree li[id="v${hex16(vaultId)}-o${(await invokeCommand(run.driver, 'get_vault_tree', { vaultId }))[0].id.slice(-16)}"] > .jstree-anchor`);
  assert.equal(await textOf('#vault-error'), '');
});
