// Starts the real program under WebKitWebDriver for the window tests, in a
// home of its own: private XDG folders, a folder standing for a key drive, a
// script of dialog answers, and a fake browser registered as the desktop's
// handler of http and https addresses (it writes each address it gets to a file).
//
// QS_PROGRAM names the program; the tests run inside a display (Xvfb) and a
// private session bus (scripts/test, or tests/window/run).
//
// WebKit draws the page without its compositor here: this machine has no GPU,
// and the compositor's software GL holds back the page's animation frames for
// seconds at a time (at start, and again whenever the machine is busy), so
// that anything the page does in a requestAnimationFrame (the tour's fade-in,
// its spotlight layout) would happen late or not within a test's wait.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, chmodSync, readFileSync, existsSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { Builder, Capabilities } from 'selenium-webdriver';

export const program = process.env.QS_PROGRAM;
if (!program) throw new Error('QS_PROGRAM must name the quillstave executable');

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function waitForPort(port, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const open = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1', () => { s.end(); resolve(true); });
      s.once('error', () => resolve(false));
    });
    if (open) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`WebKitWebDriver did not listen on ${port}`);
}

// The folders and files of one test home; `dialogs` is the script of answers.
export function makeHome({ dialogs = [], realDialogs = false } = {}) {
  const root = mkdtempSync(path.join(os.tmpdir(), 'qs-window-'));
  const dirs = {
    root,
    home: path.join(root, 'home'),
    data: path.join(root, 'home/.local/share'),
    config: path.join(root, 'home/.config'),
    cache: path.join(root, 'home/.cache'),
    drive: path.join(root, 'KEYDRIVE'),
    opened: path.join(root, 'opened.txt'),
    dialogs: path.join(root, 'dialogs.json'),
    log: path.join(root, 'program.log'),
    realDialogs,
  };
  for (const d of [dirs.data, dirs.config, dirs.cache, dirs.drive, path.join(dirs.data, 'applications')])
    mkdirSync(d, { recursive: true });
  const browser = path.join(root, 'fake-browser');
  writeFileSync(browser, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${dirs.opened}'\n`);
  chmodSync(browser, 0o755);
  writeFileSync(path.join(dirs.data, 'applications/fake-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=Fake browser\nExec=${browser} %u\n` +
    'MimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n');
  writeFileSync(path.join(dirs.config, 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/http=fake-browser.desktop\nx-scheme-handler/https=fake-browser.desktop\n');
  writeFileSync(dirs.dialogs, JSON.stringify(dialogs));
  return dirs;
}

export function openedAddresses(dirs) {
  return existsSync(dirs.opened) ? readFileSync(dirs.opened, 'utf8').split('\n').filter(Boolean) : [];
}

// The program's environment in this home: private XDG folders, the key-drive folder,
// the dialog script, the file secret store and a local pad of its own.
export function programEnv(dirs) {
  return {
    ...process.env,
    HOME: dirs.home,
    XDG_DATA_HOME: dirs.data,
    XDG_CONFIG_HOME: dirs.config,
    XDG_CACHE_HOME: dirs.cache,
    NO_AT_BRIDGE: '1',
    MESA_SHADER_CACHE_DISABLE: 'true',
    WEBKIT_DISABLE_COMPOSITING_MODE: '1',
    QUILLSTAVE_TEST_VOLUMES: dirs.drive,
    ...(dirs.realDialogs ? {} : { QUILLSTAVE_TEST_DIALOGS: dirs.dialogs }),
    QUILLSTAVE_SECRET_STORE: 'file',
    QUILLSTAVE_DEMO_ROOT: path.join(dirs.root, 'demo'),
  };
}

// One run of the program driven through WebKitWebDriver: QS_PROGRAM, or
// `binary` (a copy of it); `env` is added to the program's environment.
export async function startProgram(dirs, { binary = program, env: extra = {} } = {}) {
  const port = await freePort();
  const env = { ...programEnv(dirs), ...extra };
  const driverProcess = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  driverProcess.stdout.on('data', (d) => { log += d; });
  driverProcess.stderr.on('data', (d) => { log += d; });
  await waitForPort(port, 10000);
  const caps = new Capabilities({
    browserName: 'quillstave',
    'webkitgtk:browserOptions': { binary, args: ['--automation'] },
  });
  const driver = await new Builder().usingServer(`http://127.0.0.1:${port}`).withCapabilities(caps).build();
  await driver.manage().setTimeouts({ script: 30000, pageLoad: 30000 });
  return {
    driver,
    log: () => log,
    async stop() {
      try { await driver.quit(); } catch { /* the program may be gone already */ }
      if (driverProcess.exitCode === null && driverProcess.signalCode === null) {
        const exited = new Promise((resolve) => driverProcess.once('exit', resolve));
        driverProcess.kill();
        await exited;
      }
      writeFileSync(dirs.log, log);
    },
  };
}

// Runs `body` in the page as an async function and returns its value; a
// rejection comes back as {error: message, isError}.
export async function inPage(driver, body, ...args) {
  return driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const args = Array.from(arguments).slice(0, -1);
    (async (...args) => { ${body} })(...args).then(
      (value) => done({ value: value === undefined ? null : value }),
      (e) => done({ error: e && e.message, isError: e instanceof Error }));`, ...args);
}

// Polls `what` until it gives a true value or `ms` have passed; its last value.
export async function until(what, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await what();
    if (value || Date.now() > end) return value;
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The processes of a closed window can still be finishing writes under the
// home for a while (longer under the sanitizers), so the removal starts over
// while a folder fills again behind it.
export function removeHome(dirs) {
  const end = Date.now() + 60000;
  for (;;) {
    try {
      rmSync(dirs.root, { recursive: true, force: true });
      return;
    } catch (e) {
      if (e.code !== 'ENOTEMPTY' || Date.now() > end) throw e;
      Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 200);
    }
  }
}
