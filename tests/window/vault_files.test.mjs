// A vault's files in the real window, on a key drive made from the local pad by the pad
// commands: the start-up screen without a key, then a vault on two folders through the
// wizard; files (one with a name beyond ASCII, one empty) and a folder added through the
// toolbar's pickers; the folder renamed through the tree's menu and a file dragged into
// it with the pointer; every entry's node in both folders; the whole selection decrypted
// into a chosen folder and compared byte for byte. The start-up screen and the open vault
// are kept as pictures in the light and the dark theme.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { By, Key, Origin } from 'selenium-webdriver';
import { createVaultInWizard, invokeCommand, makeHome, makeKeyDrive, pageTools, removeHome, startProgram, until } from './harness.mjs';

let dirs;
let run;
let vaultId;
const tools = pageTools(() => run.driver);
const { read, textOf, shown, click, screenshot } = tools;
const folder = (name) => path.join(dirs.root, name);
const hex16 = (n) => n.toString(16).padStart(16, '0');
const vaultFolder = (location) => path.join(folder(location), 'orvune', `vault-${hex16(vaultId)}`);

const UNICODE_NAME = 'Ærøskøbing – café ☕.txt';
// Beyond the 16-bit range (a surrogate pair in the page): in a folder that stays closed
// in the pictures, as the machine's fonts lack it.
const DEEP_NAME = '1999 𝄞.txt';
// The plaintexts, by their path below the folder "in"; Letters is added as a folder.
const PLAIN = {
  'notes.txt': Buffer.from('Notes for the vault.\n'),
  [UNICODE_NAME]: Buffer.from('Smørrebrød, 寿司, ☕\n'),
  'empty.dat': Buffer.alloc(0),
  'photo.bin': randomBytes(256 * 1024 + 5),
  'Letters/to-ann.txt': Buffer.from('Dear Ann,\n'),
  [`Letters/Old/${DEEP_NAME}`]: Buffer.from('An old letter.\n'),
};

const call = (name, args) => invokeCommand(run.driver, name, args);

// The vault's entries as the program lists them: name -> { id, parent, folder }, where
// parent is the parent's name (null at the root).
async function entries() {
  const nodes = await call('get_vault_tree', { vaultId });
  const byId = new Map(nodes.map((n) => [n.id, n]));
  const out = {};
  for (const n of nodes) {
    const parent = byId.get(n.parent);
    out[n.text] = { id: /-o([0-9a-f]{16})$/.exec(n.id)[1], parent: parent ? parent.text : null, folder: n.data.object_type === 1 };
  }
  return out;
}

// Every file below a folder, by its relative path.
function filesBelow(root) {
  const out = {};
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const full = path.join(dir, name);
      if (statSync(full).isDirectory()) walk(full);
      else out[path.relative(root, full)] = readFileSync(full);
    }
  };
  walk(root);
  return out;
}

const gateOpen = () => read(`return document.getElementById('gatekeeper-overlay').classList.contains('unlocked');`);
const theme = () => read(`return document.documentElement.getAttribute('data-theme');`);
const row = (id) => `#vault-tree li[id="v${hex16(vaultId)}-o${id}"]`;
const anchor = (id) => `${row(id)} > .jstree-anchor`;
const rowName = (id) => textOf(`${anchor(id)} .vault-tree-name-text`);
const topLevelNames = () =>
  read(`return [...document.querySelectorAll('#vault-tree > ul > li.jstree-node > .jstree-anchor .vault-tree-name-text')].map((e) => e.textContent);`);
// A point of an element in the window's pixels: half-way down, dx from its left edge
// (the centre when dx is 0 or beyond it).
const pointIn = (selector, dx = 0) =>
  read(`const r = document.querySelector(args[0]).getBoundingClientRect();
        return { x: Math.round(r.left + Math.min(r.width / 2, args[1] || r.width / 2)), y: Math.round(r.top + r.height / 2) };`, selector, dx);

// Keys through the driver's keyboard to the focused element: a text key by key, an array
// as keys held together. Shift is held for a capital, which the driver types into the
// tree's rename input as its small letter otherwise.
async function keyboard(...keys) {
  const actions = run.driver.actions({ async: true });
  for (const key of keys) {
    if (Array.isArray(key)) {
      for (const k of key) actions.keyDown(k);
      for (const k of [...key].reverse()) actions.keyUp(k);
    } else {
      for (const c of key) {
        if (c !== c.toLowerCase()) actions.keyDown(Key.SHIFT).sendKeys(c.toLowerCase()).keyUp(Key.SHIFT);
        else actions.sendKeys(c);
      }
    }
  }
  await actions.perform();
}

before(async () => {
  dirs = makeHome();
  for (const name of ['sync', 'backup', 'out', 'no-drive']) mkdirSync(folder(name));
  for (const [file, bytes] of Object.entries(PLAIN)) {
    mkdirSync(path.dirname(path.join(folder('in'), file)), { recursive: true });
    writeFileSync(path.join(folder('in'), file), bytes);
  }
  writeFileSync(
    dirs.dialogs,
    JSON.stringify([
      [folder('sync')], // the create-vault wizard's first location
      [folder('backup')], // and its second
      ['notes.txt', UNICODE_NAME, 'empty.dat', 'photo.bin'].map((f) => path.join(folder('in'), f)), // "ADD FILES"
      [path.join(folder('in'), 'Letters')], // "ADD FOLDER"
      [folder('out')], // "DECRYPT FILES": the destination
    ]),
  );
  run = await startProgram(dirs);
});

after(async () => {
  if (run) await run.stop();
  if (dirs) removeHome(dirs);
});

test('without a key the start-up screen waits; with one it opens, and a vault is made on two folders', async () => {
  assert.ok(await until(() => shown('#gatekeeper-state-no-key')), 'the start-up screen asks for a key drive or a log-in');
  assert.equal(await gateOpen(), false);
  assert.equal(await theme(), 'light');
  await screenshot('start-up');

  await makeKeyDrive(run.driver, dirs);
  assert.ok(await until(async () => (await gateOpen()) && (await textOf('#status-tag')) === 'MASTER KEY'), 'the gate opens on the key drive');

  vaultId = await createVaultInWizard(tools, 'Papers');
  assert.deepEqual(await entries(), {});
  for (const location of ['sync', 'backup']) assert.ok(existsSync(vaultFolder(location)), location);
});

test('files and a folder added through the pickers; the folder renamed from its menu; a file dragged into it', async () => {
  assert.ok(await until(() => read(`return !document.getElementById('btn-add').disabled;`)), '"ADD FILES" is enabled');
  await click('#btn-add');
  const topFiles = ['empty.dat', 'notes.txt', 'photo.bin', UNICODE_NAME];
  assert.ok(await until(async () => (await topLevelNames())?.length === 4), 'four files in the tree');
  await click('#btn-add-folder');
  assert.ok(await until(async () => (await topLevelNames())?.length === 5), 'and the folder');
  // Folders first, the names shown as they are.
  const shownNames = await topLevelNames();
  assert.equal(shownNames[0], 'Letters');
  assert.deepEqual(shownNames.slice(1).sort(), [...topFiles].sort());
  assert.equal(await textOf('#vault-error'), '');

  let listed = await entries();
  assert.deepEqual(
    Object.fromEntries(Object.entries(listed).map(([name, e]) => [name, [e.parent, e.folder]])),
    {
      'empty.dat': [null, false],
      'notes.txt': [null, false],
      'photo.bin': [null, false],
      [UNICODE_NAME]: [null, false],
      Letters: [null, true],
      'to-ann.txt': ['Letters', false],
      Old: ['Letters', true],
      [DEEP_NAME]: ['Old', false],
    },
  );
  // The size column: the empty file, and the one of 256 KiB and 5 bytes.
  assert.equal(await textOf(`${anchor(listed['empty.dat'].id)} .vault-tree-size`), '0 B');
  assert.equal(await textOf(`${anchor(listed['photo.bin'].id)} .vault-tree-size`), '256 KB');
  assert.equal(await rowName(listed[UNICODE_NAME].id), UNICODE_NAME);

  // Renamed through the tree's own menu, opened by the right button.
  const letters = listed.Letters.id;
  await run.driver.actions({ async: true }).contextClick(await run.driver.findElement(By.css(anchor(letters)))).perform();
  assert.ok(await until(() => shown('.vakata-context')), 'the menu opens');
  await run.driver.findElement(By.xpath(`//ul[contains(@class,'vakata-context')]//a[contains(., 'Rename folder')]`)).click();
  assert.ok(await until(() => shown('.jstree-rename-input')), 'the name is edited in place');
  assert.equal(await read(`return document.activeElement?.className;`), 'jstree-rename-input');
  await keyboard([Key.CONTROL, 'a'], 'Letters 2025', Key.ENTER);
  assert.ok(await until(async () => (await rowName(letters)) === 'Letters 2025'), await rowName(letters));
  assert.ok(await until(async () => (await entries())['Letters 2025']?.id === letters), 'the vault has the new name');
  assert.equal((await entries()).Letters, undefined);

  // A real drag of notes.txt onto the folder's row: the pointer goes down on its name,
  // moves past the library's threshold and in steps to the middle of the folder's row.
  const notes = listed['notes.txt'].id;
  const from = await pointIn(`${anchor(notes)} .vault-tree-name-text`, 20);
  const to = await pointIn(`${anchor(letters)} .vault-tree-name-text`, 30);
  const pointer = run.driver.actions({ async: true }).move({ origin: Origin.VIEWPORT, ...from }).press();
  const steps = 10;
  for (let i = 1; i <= steps; i += 1) {
    pointer.move({ origin: Origin.VIEWPORT, x: Math.round(from.x + ((to.x - from.x) * i) / steps), y: Math.round(from.y + 8 + ((to.y - from.y - 8) * i) / steps) });
  }
  await pointer.move({ origin: Origin.VIEWPORT, ...to }).pause(100).release().perform();
  assert.ok(await until(async () => (await entries())['notes.txt'].parent === 'Letters 2025'), 'the vault has the file in the folder');
  assert.equal(await read(`return window.jQuery.jstree.reference('#vault-tree').get_node(args[0]).parent;`, `v${hex16(vaultId)}-o${notes}`), `v${hex16(vaultId)}-o${letters}`);
  assert.equal(await read(`return document.querySelectorAll('#jstree-dnd').length;`), 0, 'the drag has ended');
  assert.equal(await textOf('#vault-error'), '');
  assert.deepEqual((await topLevelNames()).slice(1).sort(), topFiles.filter((f) => f !== 'notes.txt').sort());

  // Every entry's node, and every file's blobs, in both folders alike.
  listed = await entries();
  const stored = { sync: Object.keys(filesBelow(vaultFolder('sync'))), backup: Object.keys(filesBelow(vaultFolder('backup'))) };
  for (const [name, entry] of Object.entries(listed)) {
    const node = path.join('n', entry.id.slice(0, 2), `${entry.id}.node`);
    for (const location of ['sync', 'backup']) assert.ok(stored[location].includes(node), `${name}'s node in ${location}`);
    if (!entry.folder) {
      const blobs = path.join('o', entry.id.slice(0, 2), entry.id.slice(2, 4), entry.id) + path.sep;
      for (const location of ['sync', 'backup']) assert.ok(stored[location].some((f) => f.startsWith(blobs)), `${name}'s blob in ${location}`);
    }
  }
  // The vault's lock file lies at the primary alone.
  const storeFiles = (location) =>
    stored[location].filter((f) => !f.startsWith(`sys${path.sep}`) && f !== '.lock').sort();
  assert.deepEqual(storeFiles('backup'), storeFiles('sync'));
});

test('the whole selection decrypted into a chosen folder, byte for byte', async () => {
  const listed = await entries();
  const top = Object.values(listed).filter((e) => e.parent === null);
  assert.equal(top.length, 4);
  // A click on the first row, a Ctrl-click on each other one. The driver gives a pointer
  // a key held down only in a later round of actions, so each step is one round.
  await click(anchor(top[0].id));
  for (const entry of top.slice(1)) {
    await run.driver.actions({ async: true }).keyDown(Key.CONTROL).perform();
    await run.driver.actions({ async: true }).click(await run.driver.findElement(By.css(anchor(entry.id)))).perform();
    await run.driver.actions({ async: true }).keyUp(Key.CONTROL).perform();
  }
  const selection = await read(`return window.vaultDecryptSelection;`);
  assert.equal(selection.vaultId, vaultId);
  assert.deepEqual([...selection.idsHex].sort(), top.map((e) => e.id).sort());
  assert.equal(await read(`return document.getElementById('btn-decrypt').disabled;`), false);

  await click('#btn-decrypt');
  const summary = `Decrypted 6 files successfully to ${folder('out')}.`;
  assert.ok(await until(async () => (await textOf('#vault-success-popup')) === summary, 20000), (await textOf('#vault-success-popup')) || (await textOf('#vault-error')));
  assert.equal(await textOf('#vault-error'), '');

  const expected = {};
  for (const [file, bytes] of Object.entries(PLAIN)) {
    const placed = file === 'notes.txt' ? 'Letters 2025/notes.txt' : file.replace(/^Letters\//, 'Letters 2025/');
    expected[placed.split('/').join(path.sep)] = bytes;
  }
  const back = filesBelow(folder('out'));
  assert.deepEqual(Object.keys(back).sort(), Object.keys(expected).sort());
  for (const [file, bytes] of Object.entries(expected)) assert.ok(back[file].equals(bytes), `${file} comes back byte for byte`);

  // The open vault, its folder open, in the light theme and then in the dark one.
  await click(`${row(listed['Letters 2025'].id)} > .jstree-ocl`);
  assert.ok(await until(async () => (await rowName(listed['to-ann.txt'].id)) === 'to-ann.txt'), 'the folder is open');
  assert.equal(await theme(), 'light');
  assert.ok(await until(async () => !(await shown('#vault-success-popup'))), 'the summary goes away');
  await screenshot('vault');
  await click('#btn-insp-settings');
  await click('#settings-modal .settings-nav-btn[data-pane="appearance"]');
  assert.equal(await read(`return document.getElementById('settings-darkmode-toggle').checked;`), false);
  await click('#settings-pane-appearance .settings-switch-track');
  assert.ok(await until(async () => (await theme()) === 'dark'), 'the dark theme');
  await click('#settings-modal-close');
  assert.ok(await until(async () => !(await shown('#settings-modal'))));
  assert.equal(await read(`return JSON.parse(localStorage.getItem('uiSettings')).darkMode;`), true);
  await screenshot('vault-dark');
});

test('the dark theme stays across a fresh start, already on the start-up screen', async () => {
  await run.stop();
  // The key drive is not plugged in this time.
  run = await startProgram(dirs, { env: { QUILLSTAVE_TEST_VOLUMES: folder('no-drive') } });
  assert.ok(await until(() => shown('#gatekeeper-state-no-key')), 'the start-up screen waits for a key');
  assert.equal(await theme(), 'dark');
  assert.equal(await gateOpen(), false);
  await screenshot('start-up-dark');
});
