// One picker answered through the desktop's real file dialog (GTK's, as no
// portal runs here), typed into with xdotool.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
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
