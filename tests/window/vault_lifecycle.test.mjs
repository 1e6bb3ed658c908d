// A vault's life in the real window, on a key drive made from the local pad by the pad
// commands: created on two folders through the wizard, its second factor added through
// the selection card with a code computed here from the QR code the page draws, locked
// again by a fresh start of the program and opened through the unlock dialog, the
// factor removed, the vault renamed and deleted from both folders.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { base32Bytes, createVaultInWizard, invokeCommand, makeHome, makeKeyDrive, pageTools, readQr, removeHome, startProgram, totp, until } from './harness.mjs';

let dirs;
let run;
let vaultId;
let secret;
const tools = pageTools(() => run.driver);
const { read, textOf, shown, click, type, typeCode, screenshot } = tools;
const folder = (name) => path.join(dirs.root, name);
const vaultFolder = (location) => path.join(folder(location), 'orvune', `vault-${vaultId.toString(16).padStart(16, '0')}`);
const sysFiles = (location) => readdirSync(path.join(vaultFolder(location), 'sys')).sort();

const call = (name, args) => invokeCommand(run.driver, name, args);

// The message box's text once it shows; OK closes it.
async function acknowledge(text) {
  assert.ok(await until(async () => (await shown('#ui-alert-overlay')) && (await textOf('#ui-alert-message')) === text), await textOf('#ui-alert-message'));
  await click('#ui-alert-ok');
  assert.ok(await until(async () => !(await shown('#ui-alert-overlay'))));
}

const gateOpen = () => read(`return document.getElementById('gatekeeper-overlay').classList.contains('unlocked');`);
const sidebarItem = () => `#sidebar-vault-items .vault-item[data-vault-id="${vaultId}"]`;
const dot = () => read(`return document.querySelector(args[0] + ' .vault-status-dot')?.className ?? null;`, sidebarItem());

before(async () => {
  dirs = makeHome();
  for (const name of ['sync', 'backup']) mkdirSync(folder(name));
  // The create-vault wizard's two folder pickers.
  writeFileSync(dirs.dialogs, JSON.stringify([[folder('sync')], [`${folder('backup')}/`]]));
  run = await startProgram(dirs);
});

after(async () => {
  if (run) await run.stop();
  if (dirs) removeHome(dirs);
});

test('the code of the authenticator app, as RFC 6238 gives it for its SHA-1 secret', () => {
  const rfcSecret = Buffer.from('12345678901234567890');
  const table = [[59, '94287082'], [1111111109, '07081804'], [1111111111, '14050471'], [1234567890, '89005924'], [2000000000, '69279037'], [20000000000, '65353130']];
  for (const [time, code] of table) assert.equal(totp(rfcSecret, time, 8), code, `T = ${time}`);
  assert.equal(totp(rfcSecret, 59), '287082');
  assert.deepEqual(base32Bytes('MZXW6YTBOI======'), Buffer.from('foobar'));
});

test('a vault on two folders through the wizard, its second factor added with a code from the QR', async () => {
  // A user who has seen the tour, with a key drive made from the local pad.
  await makeKeyDrive(run.driver, dirs);
  assert.ok(await until(async () => (await gateOpen()) && (await textOf('#status-tag')) === 'MASTER KEY'), 'the gate opens on the key drive');

  vaultId = await createVaultInWizard(tools, 'Tax papers', {
    async atLocations(paths) {
      // The trailing separator of the second answer is gone.
      assert.deepEqual(paths, [folder('sync'), folder('backup')]);
      await screenshot('vault-wizard-locations');
    },
  });
  for (const location of ['sync', 'backup']) assert.deepEqual(sysFiles(location), ['metadata.dat'], location);
  assert.ok(await until(async () => (await textOf('#vault-meta-auth')) === 'no'));

  // The selection card's "no" leads to the add-2FA dialog.
  await click('#vault-meta-auth');
  assert.ok(await until(() => shown('#vault-add-2fa-dialog #va2fa-qr-wrap img.qr-image')), 'the QR code is drawn');
  const address = new URL(await readQr(run.driver, '#va2fa-qr-wrap img.qr-image'));
  assert.equal(`${address.protocol}//${address.host}`, 'otpauth://totp');
  assert.equal(address.searchParams.get('issuer'), 'Orvune Vault');
  assert.match(decodeURIComponent(address.pathname), /Tax papers$/);
  const secretText = address.searchParams.get('secret');
  secret = base32Bytes(secretText);
  assert.ok(secret.length >= 16, `a secret of ${secret.length} bytes`);
  await screenshot('add-2fa-dialog');
  await typeCode('.va2fa-code-input', totp(secret));
  assert.equal(await read(`return document.getElementById('va2fa-enable').disabled;`), false);
  await click('#va2fa-enable');
  await acknowledge('2FA has been enabled for this vault.');
  assert.equal(await shown('#vault-add-2fa-dialog'), false);
  assert.equal(await textOf('#vault-meta-auth'), '2FA');

  // The factor is in both folders, and its secret nowhere the page or the program writes.
  const withFactor = sysFiles('sync');
  assert.equal(withFactor.length, 2, withFactor.join(', '));
  assert.deepEqual(sysFiles('backup'), withFactor);
  const stored = await read(`return Object.keys(localStorage).map((k) => k + '=' + localStorage.getItem(k)).join('\\n');`);
  assert.ok(!stored.includes(secretText), 'the secret is not in web storage');
  assert.ok(!run.log().includes(secretText), "the secret is not in the program's output");
});

test('a fresh start locks the vault again, and the unlock dialog opens it with a fresh code', async () => {
  await run.stop();
  run = await startProgram(dirs);
  assert.ok(await until(async () => (await gateOpen()) && (await shown(sidebarItem()))), 'the gate opens and the vault is listed');
  // At rest, the page animates nothing (the open gate's pulse would repaint for ever).
  assert.ok(await until(async () => (await read(`return document.getAnimations().length;`)) === 0), 'no animation runs');
  assert.match(await dot(), /status-red/);
  assert.equal(await read(`return window.vaultBrowserOpenFor;`), null, 'a protected vault does not open by itself');

  await click(sidebarItem());
  assert.ok(await until(() => shown('#vault-auth-dialog')), 'the unlock dialog');
  await screenshot('unlock-dialog');
  const now = Date.now() / 1000;
  // A code no step near now gives, also should the check fall into the next step.
  const accepted = new Set([-60, -30, 0, 30, 60].map((step) => totp(secret, now + step)));
  let wrong = 0;
  while (accepted.has(String(wrong).padStart(6, '0'))) wrong += 1;
  await typeCode('.vault-code-input', String(wrong).padStart(6, '0'));
  await click('#vault-auth-ok');
  assert.ok(await until(async () => (await textOf('#vault-auth-error')) === 'Invalid code. Please try again.'), await textOf('#vault-auth-error'));
  assert.deepEqual(await read(`return [...document.querySelectorAll('.vault-code-input')].map((b) => b.value);`), ['', '', '', '', '', '']);
  assert.equal(await read(`return window.vaultBrowserOpenFor;`), null, 'the vault stays closed');

  await typeCode('.vault-code-input', totp(secret));
  await click('#vault-auth-ok');
  assert.ok(await until(async () => !(await shown('#vault-auth-dialog'))), 'the dialog closes');
  assert.ok(await until(async () => (await read(`return window.vaultBrowserOpenFor;`)) === vaultId), 'the vault is open');
  assert.ok(await until(() => shown('#vault-browser')));
  assert.match(await dot(), /status-green/);
});

test('the factor removed with a code, the vault renamed, then deleted from both folders', async () => {
  assert.equal(await textOf('#vault-meta-auth'), '2FA');
  await click('#vault-meta-auth');
  assert.ok(await until(() => shown('#vault-remove-2fa-dialog')));
  await typeCode('.vault-remove-2fa-code-input', totp(secret));
  await click('#vault-remove-2fa-ok');
  await acknowledge('2FA authentication has been removed from this vault.');
  assert.equal(await textOf('#vault-meta-auth'), 'no');
  for (const location of ['sync', 'backup']) assert.deepEqual(sysFiles(location), ['metadata.dat'], location);
  const listed = await call('list_vaults_cmd');
  assert.deepEqual(listed.map((v) => [v.vault_id, v.name, v.requires_totp]), [[vaultId, 'Tax papers', false]]);

  await click('#btn-rename-vault');
  assert.ok(await until(() => shown('#rename-vault-modal')));
  assert.equal(await read(`return document.getElementById('rename-vault-input').value;`), 'Tax papers');
  await type('#rename-vault-input', '  Tax papers 2025 ');
  await click('#rename-vault-save');
  assert.ok(await until(async () => (await textOf('#vault-success-popup')) === 'Renamed vault to "Tax papers 2025".'), await textOf('#vault-success-popup'));
  assert.equal(await shown('#rename-vault-modal'), false);
  assert.ok(await until(async () => (await textOf(`${sidebarItem()} .vault-name`)) === 'Tax papers 2025'));
  assert.ok(await until(async () => (await textOf('#inspector-selection-title')) === 'Tax papers 2025'));

  await click('#btn-delete-vault');
  assert.ok(await until(() => shown('#delete-vault-modal')));
  assert.equal(await textOf('#delete-vault-modal .vault-delete-context'), 'Tax papers 2025');
  await click('#delete-vault-yes');
  assert.ok(await until(async () => !(await shown('#delete-vault-modal'))), 'the dialog closes');
  assert.ok(await until(async () => (await read(`return document.querySelectorAll('#sidebar-vault-items .vault-item').length;`)) === 0));
  assert.equal(await read(`return window.vaultBrowserOpenFor;`), null);
  assert.equal(await textOf('#inspector-selection-title'), 'Selection');
  assert.equal(await shown('#vault-browser'), false);
  assert.deepEqual(await call('list_vaults_cmd'), []);
  for (const location of ['sync', 'backup']) assert.equal(existsSync(vaultFolder(location)), false, `the vault's folder in ${location}`);
});
