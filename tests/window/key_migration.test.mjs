// A new user's first steps in the real window: no key drive, a log-in to the development
// account service (on loopback) gives the local pad, and with a USB drive plugged in (a
// folder standing for one) the migration wizard offers itself. Put off, a vault is made
// in the local pad's folder and a file added; then the wizard, opened from the settings,
// moves the key and that vault onto the drive, and the vault opens from the drive.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { Key } from 'selenium-webdriver';
import { createVaultInWizard, inPage, makeHome, pageTools, removeHome, startAccountService, startProgram, until } from './harness.mjs';

let dirs;
let run;
let service;
let imports;
const tools = pageTools(() => run.driver);
const { read, textOf, shown, click, clickButton, type, screenshot } = tools;
const folder = (name) => path.join(dirs.root, name);
const localPad = () => dirs.demo;
const wizardTitle = () => textOf('#dongle-wizard-overlay .dw-title');
const titleIs = async (title, ms) =>
  assert.ok(await until(async () => (await wizardTitle()) === title, ms), `the wizard shows "${title}", not "${await wizardTitle()}"`);
// The log-in makes the local pad and the wizard copies it: a minute at most, sanitizers and a busy machine included.
const SLOW_MS = 60000;
const treeHas = (name) => until(async () => (await textOf('#vault-tree'))?.includes(name));

before(async () => {
  dirs = makeHome();
  mkdirSync(folder('in'));
  writeFileSync(folder('in/letter.txt'), 'Dear drive,\nplease keep this.\n');
  writeFileSync(
    dirs.dialogs,
    JSON.stringify([
      [localPad()], // the create-vault wizard's folder: the local pad's own
      [folder('in/letter.txt')], // "ADD FILES"
    ]),
  );
  service = await startAccountService(dirs);
  run = await startProgram(dirs, { env: { ORVUNE_API_URL: service.url } });
});

after(async () => {
  if (run) await run.stop();
  if (service) await service.stop();
  if (dirs) removeHome(dirs);
});

test('a log-in gives the local pad, and the migration wizard offers itself', async () => {
  assert.ok(await until(() => shown('#gatekeeper-state-no-key')), 'no key drive: the log-in');
  await type('#gatekeeper-username', service.email);
  await type('#gatekeeper-password', `${service.password}${Key.ENTER}`);
  assert.ok(await until(() => read(`return document.getElementById('gatekeeper-overlay').classList.contains('unlocked');`), SLOW_MS), 'the gate opens');
  // The focus left the form: another Enter sends no second log-in.
  assert.equal(await read(`return document.getElementById('gatekeeper-overlay').contains(document.activeElement);`), false);
  assert.ok(await until(async () => (await textOf('#status-tag')) === 'DEMO KEY'), await textOf('#status-tag'));

  // The drive is offered; the tour of the first start waits under the wizard.
  await titleIs('Set up your USB key drive');
  assert.ok(await until(() => read(`const m = document.getElementById('wt-modal'); return !!m && m.classList.contains('wt-paused') && m.inert;`)), 'the tour waits');
  await screenshot('migration-offered');
  await clickButton('dongle-wizard-overlay', 'Do this later');
  assert.ok(await until(async () => !(await shown('#dongle-wizard-overlay'))));
  assert.ok(await until(() => shown('#wt-modal.wt-visible:not(.wt-paused)')), 'the tour greets the new user');
  await click('#wt-skip-btn');
  assert.ok(await until(async () => !(await shown('#wt-modal'))));
});

test('a vault in the local pad\'s folder, with a file', async () => {
  await createVaultInWizard(tools, 'Letters', { count: 1, atLocations: async (paths) => assert.deepEqual(paths, [localPad()]) });
  // Where the program imports into vaults, a file goes in through "ADD FILES".
  imports = !(await inPage(run.driver, `return window.__QUILLSTAVE__.invoke('import_into_vault', {});`)).error?.startsWith('Command import_into_vault not found');
  if (imports) {
    await click('#btn-add');
    assert.ok(await treeHas('letter.txt'), 'the file is in the vault');
  }
  assert.equal(readdirSync(path.join(localPad(), 'orvune')).length, 1, 'the vault lies in the local pad\'s folder');
});

test('the wizard moves the key and the vault onto the drive, and the vault opens from it', async () => {
  const vaultId = await read(`return window.vaultBrowserOpenFor;`);
  const vaultFolder = `vault-${vaultId.toString(16).padStart(16, '0')}`;
  await click('#btn-insp-settings');
  await click('#settings-migrate-dongle-btn');
  await titleIs('Set up your USB key drive');
  await clickButton('dongle-wizard-overlay', 'Continue');
  await titleIs('Select your USB drive');
  assert.ok(await until(async () => (await textOf('#dongle-wizard-overlay .dw-drive-mount')) === dirs.drive), 'the drive is listed');
  assert.equal(await read(`return document.querySelectorAll('#dongle-wizard-overlay .dw-drive').length;`), 1);
  // Its label and its size: its file system, none known for a folder, is left out with its separator.
  assert.match(await textOf('#dongle-wizard-overlay .dw-drive-facts'), /^KEYDRIVE • \d+(\.\d)? [KMGT]B$/);
  await click('#dongle-wizard-overlay .dw-drive');
  await clickButton('dongle-wizard-overlay', 'Continue');
  await titleIs('Confirm setup');
  const card = await read(`return [...document.querySelectorAll('#dongle-wizard-overlay .dw-card-row')].map((r) => r.textContent);`);
  assert.deepEqual(card.slice(0, 3), [`Drive${dirs.drive}`, 'LabelKEYDRIVE', 'Filesystem—']);
  assert.equal(await read(`return document.querySelectorAll('#dongle-wizard-overlay .dw-warning').length;`), 0, 'a blank drive: no warning');
  await screenshot('migration-confirm');
  await clickButton('dongle-wizard-overlay', 'Prepare USB');
  await titleIs('Your USB key is ready', SLOW_MS);
  assert.equal(await read(`return document.querySelector('#dongle-wizard-overlay .dw-step.active .dw-step-name').textContent;`), 'Done');
  assert.equal(await read(`return document.querySelector('#dongle-wizard-overlay .dw-amber');`), null, 'the local pad was erased');
  await screenshot('migration-done');
  await clickButton('dongle-wizard-overlay', 'Start using my USB key');
  assert.ok(await until(async () => !(await shown('#dongle-wizard-overlay'))));

  // The drive is the key now; the local pad is gone from the computer.
  assert.ok(await until(async () => (await textOf('#status-tag')) === 'MASTER KEY'), await textOf('#status-tag'));
  assert.equal(await read(`return window.__isDemoSession;`), false);
  const onDrive = readdirSync(dirs.drive).sort();
  assert.ok(onDrive.includes('.USBKEY01.dat') && onDrive.includes('orvune') && onDrive.some((n) => n.endsWith('.otpl')), onDrive.join(', '));
  assert.deepEqual(readdirSync(path.join(dirs.drive, 'orvune')), [vaultFolder]);
  assert.equal(existsSync(path.join(localPad(), 'orvune')), false, 'the vault left the local pad\'s folder');
  assert.deepEqual(existsSync(localPad()) ? readdirSync(localPad()) : [], [], 'the local pad is deleted');

  // Opened again from the sidebar, the vault reads from the drive, its only location.
  await click(`#sidebar-vault-items .vault-item[data-vault-id="${vaultId}"]`);
  if (imports) assert.ok(await treeHas('letter.txt'), 'the file is listed from the drive');
  const tree = await inPage(run.driver, `return window.__QUILLSTAVE__.invoke('get_vault_tree', { vaultId: args[0] });`, vaultId);
  assert.ok(Array.isArray(tree.value), tree.error);
  assert.ok(await until(() => shown('#vault-browser')));
  assert.equal(await read(`return window.vaultBrowserOpenFor;`), vaultId);
  assert.equal(await textOf('#vault-error'), '');
  assert.ok(await until(async () => (await textOf('#inspector-location-list .location-locator')) === dirs.drive), await textOf('#inspector-location-list .location-locator'));
  assert.equal(await read(`return document.querySelectorAll('#inspector-location-list .location-card.status-online').length;`), 1);
});
