// The window on the desktop: one version in every place that shows it, WebKit's own
// context menu never shown over the page, a minimum size the page's columns fit in, and
// one running program per user: a second start brings the first window to the front and
// ends, while a start with another data folder runs beside it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { makeHome, pageTools, program, programEnv, removeHome, startProgram, until } from './harness.mjs';

let dirs;
let run;
const tools = pageTools(() => run.driver);
const { read, textOf } = tools;

before(async () => {
  dirs = makeHome();
  run = await startProgram(dirs);
});

after(async () => {
  if (run) await run.stop();
  if (dirs) removeHome(dirs);
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' }).trim();
const visible = (...pattern) => {
  try {
    return xdotool('search', '--onlyvisible', ...pattern).split('\n').filter(Boolean);
  } catch {
    return []; // none
  }
};

// The program's own version line: the product's name and the build's version.
const versionLine = execFileSync(program, ['--version'], { encoding: 'utf8' }).trim();
const version = versionLine.split(' ').at(-1);

async function mainWindow() {
  return until(() => visible('--name', '^Orvune Quillstave').at(0));
}

// Runs a start of the program to its end: its exit status and its standard error.
function runToEnd(args, env) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let err = '';
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error(`still running: ${err}`)); }, 60000);
    child.once('exit', (code) => { clearTimeout(timer); resolve({ code, out, err }); });
  });
}

test('one version: --version, the window title, the page title, the bridge and the settings', async () => {
  assert.match(versionLine, /^Orvune Quillstave [0-9]+\.[0-9]+\.[0-9]+$/);
  const id = await mainWindow();
  assert.ok(id, 'no window');
  assert.equal(xdotool('getwindowname', id), versionLine);
  assert.ok(await until(async () => (await run.driver.getTitle()) === versionLine), `page title ${await run.driver.getTitle()}`);
  assert.equal(await read('return window.__QUILLSTAVE__.app.getVersion();'), version);
  await read(`document.getElementById('btn-insp-settings').click();`);
  // The settings lie under the start-up screen here (no key): read, not looked at.
  assert.ok(await until(() => read(`return !!document.getElementById('settings-modal');`)));
  assert.ok(await until(async () => (await textOf('#settings-version-current')) === `v${version}`), await textOf('#settings-version-current'));
  await read(`document.getElementById('settings-modal-close').click();`);
});

test('the window keeps a minimum size in which the page fits', async () => {
  const id = await mainWindow();
  try {
    xdotool('windowsize', '--sync', id, '600', '400');
    await sleep(300);
    const [w, h] = xdotool('getwindowgeometry', id).match(/Geometry: (\d+)x(\d+)/).slice(1).map(Number);
    assert.ok(w >= 1000 && h >= 640, `${w} x ${h}`);
  } finally {
    xdotool('windowsize', '--sync', id, '1200', '800');
  }
});

test('a right click never opens WebKit\'s own menu; the page still sees it', async () => {
  const id = await mainWindow();
  await read(`window.__qsContext = 0; document.addEventListener('contextmenu', () => { window.__qsContext += 1; });`);
  const before = visible('--name', '.*').length;
  xdotool('mousemove', '--window', id, '300', '200');
  xdotool('click', '3');
  await sleep(800);
  assert.equal(await read('return window.__qsContext;'), 1, 'the page got the right click');
  assert.equal(visible('--name', '.*').length, before, 'a window opened over the page');
  xdotool('key', 'Escape');
});

test('a second start of the same user brings the window to the front and ends', async () => {
  const id = await mainWindow();
  // Put away, as a minimised window is.
  xdotool('windowunmap', '--sync', id);
  assert.deepEqual(visible('--name', '^Orvune Quillstave'), []);
  const second = await runToEnd([], programEnv(dirs));
  assert.equal(second.code, 0, second.err);
  assert.match(second.err, /already running: its window was brought to the front/);
  assert.ok(await until(() => visible('--name', '^Orvune Quillstave').includes(id)), 'the window did not come back');
  assert.equal(await read('return 1 + 1;'), 2, 'the first program goes on');

  // A start with a data folder of its own is a program of its own.
  const other = makeHome();
  try {
    const beside = await runToEnd(['--startup-probe'], programEnv(other));
    assert.equal(beside.code, 0, beside.err);
    assert.match(beside.out, /^ready/m);
  } finally {
    removeHome(other);
  }
});
