// Pickers answered through the desktop's real file dialog (GTK's, as no portal
// runs here), typed into with xdotool: each says what it picks, starts at home
// and then where it was last answered, takes a typed path as that path, and
// leaves no GTK warning behind.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { makeHome, startProgram, inPage, removeHome } from './harness.mjs';

let dirs;
let run;

before(async () => {
  dirs = makeHome({ realDialogs: true });
  run = await startProgram(dirs);
});

after(async () => {
  if (run) await run.stop();
  if (dirs) removeHome(dirs);
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' });

// The program's visible window that is not the main one.
async function dialogWindow() {
  for (let i = 0; i < 60; i++) {
    let ids = [];
    try { ids = xdotool('search', '--onlyvisible', '--class', 'quillstave').split('\n').filter(Boolean); } catch { /* none yet */ }
    for (const id of ids) {
      let name = '';
      try { name = xdotool('getwindowname', id).trim(); } catch { /* gone */ }
      if (!name.startsWith('Orvune Quillstave')) return id;
    }
    await sleep(100);
  }
  return null;
}

test('choose_encrypted_file opens the real dialog and its answer arrives as the event', async () => {
  const file = path.join(dirs.root, 'Report.ORVX');
  writeFileSync(file, 'x');
  const started = await inPage(run.driver, `
    window.__qsChosen = [];
    await window.__QUILLSTAVE__.listen('enc-file-chosen', (e) => window.__qsChosen.push(e.payload));
    return window.__QUILLSTAVE__.invoke('choose_encrypted_file');`);
  assert.deepEqual(started, { value: null });
  const id = await dialogWindow();
  assert.ok(id, 'the file dialog did not open');
  // No window manager: the dialog gets the focus by hand.
  xdotool('windowfocus', '--sync', id);
  xdotool('key', 'ctrl+l');
  await sleep(600);
  xdotool('type', '--delay', '5', file);
  await sleep(600);
  xdotool('key', 'Return');
  let chosen = [];
  for (let i = 0; i < 100 && chosen.length === 0; i++) {
    await sleep(50);
    chosen = (await inPage(run.driver, 'return window.__qsChosen;')).value;
  }
  assert.deepEqual(chosen, [file]);
});

// Opens a picker through the page's bridge and returns its dialog's window, focused; the
// answers of its event collect in window.__qsAnswers[event].
async function openPicker(command, event) {
  const started = await inPage(run.driver, `
    window.__qsAnswers = window.__qsAnswers || {};
    if (!window.__qsAnswers[args[1]]) {
      window.__qsAnswers[args[1]] = [];
      await window.__QUILLSTAVE__.listen(args[1], (e) => window.__qsAnswers[args[1]].push(e.payload));
    }
    return window.__QUILLSTAVE__.invoke(args[0]);`, command, event);
  assert.deepEqual(started, { value: null });
  const id = await dialogWindow();
  assert.ok(id, `the dialog of ${command} did not open`);
  xdotool('windowfocus', '--sync', id);
  await sleep(400);
  return id;
}

async function answers(event, count) {
  let got = [];
  for (let i = 0; i < 100 && got.length < count; i++) {
    await sleep(50);
    got = (await inPage(run.driver, 'return window.__qsAnswers[args[0]];', event)).value;
  }
  return got;
}

async function typeInto(text) {
  xdotool('key', 'ctrl+l');
  await sleep(500);
  xdotool('type', '--delay', '5', text);
  await sleep(500);
  xdotool('key', 'Return');
}

test('a folder picker says what it picks, takes a typed folder itself, and starts where it was answered', async () => {
  const home = path.join(dirs.root, 'home');
  mkdirSync(path.join(home, 'Documents', 'A first'), { recursive: true });
  const album = path.join(dirs.root, 'pictures', 'Album');
  for (const sub of ['A first', 'B second']) mkdirSync(path.join(album, sub), { recursive: true });

  // At home: a name typed there is the home's folder of that name.
  let id = await openPicker('choose_vault_import_folder', 'vault-folders-added');
  assert.equal(xdotool('getwindowname', id).trim(), 'Add a folder to the vault');
  await typeInto('Documents');
  assert.deepEqual(await answers('vault-folders-added', 1), [[path.join(home, 'Documents')]]);

  // A typed folder is that folder, never its first sub-folder.
  await openPicker('choose_vault_import_folder', 'vault-folders-added');
  await typeInto(album);
  assert.deepEqual((await answers('vault-folders-added', 2))[1], [album]);

  // The next one starts in the folder last chosen: "Select" with nothing typed takes it.
  await openPicker('choose_vault_import_folder', 'vault-folders-added');
  xdotool('key', 'alt+s');
  assert.deepEqual((await answers('vault-folders-added', 3))[2], [album]);

  // Another purpose keeps its own start (home) and its own title.
  id = await openPicker('choose_destination', 'destination-chosen');
  assert.equal(xdotool('getwindowname', id).trim(), 'Choose the destination folder');
  xdotool('key', 'alt+s');
  assert.deepEqual(await answers('destination-chosen', 1), [home]);

  await sleep(300);
  assert.doesNotMatch(run.log(), /Gtk-CRITICAL|Gtk-WARNING/);
});
