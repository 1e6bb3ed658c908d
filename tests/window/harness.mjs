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
import { createHmac } from 'node:crypto';
import { mkdtempSync, mkdirSync, writeFileSync, chmodSync, readFileSync, existsSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { Builder, By, Capabilities } from 'selenium-webdriver';
import { decodeQr, imagePixels } from '../ui/qr-reader.mjs';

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
    demo: path.join(root, 'demo'), // the local pad's folder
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
// the dialog script, the file secret store, a local pad of its own and no web browser
// for xdg-open.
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
    QUILLSTAVE_DEMO_ROOT: dirs.demo,
    // xdg-open, the opener's last resort, never starts a web browser on a folder
    BROWSER: 'false',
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

// A command called through the page's bridge: its reply; a refusal throws, naming the command.
export async function invokeCommand(driver, name, args = {}) {
  const reply = await inPage(driver, `return window.__QUILLSTAVE__.invoke(args[0], args[1]);`, name, args);
  if (reply.error) throw new Error(`${name}: ${reply.error}`);
  return reply.value;
}

// A key drive in the home's drive folder, made from the local pad by the pad commands, for
// a user who has seen the tour; the gate opens on it.
export async function makeKeyDrive(driver, dirs) {
  await inPage(driver, `localStorage.setItem('uiSettings', JSON.stringify({ walkthroughCompleted: true }));`);
  await invokeCommand(driver, 'enable_demo_mode_cmd');
  const provisioned = await invokeCommand(driver, 'provision_dongle_to_usb', { mountPoint: dirs.drive });
  await invokeCommand(driver, 'finalize_dongle_migration', { dongleNameHex: provisioned.dongle_name_hex });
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

// What a test does in the page of the program that `driver()` drives (a function, as a
// test may start the program again): its values, clicks and typing, and screenshots
// kept in QS_TEST_ARTIFACTS.
export function pageTools(driver) {
  const read = (body, ...args) => inPage(driver(), body, ...args).then((r) => r.value);
  return {
    read,
    textOf: (selector) => read(`return document.querySelector(args[0])?.textContent ?? null;`, selector),
    shown: (selector) =>
      read(`const e = document.querySelector(args[0]); return !!e && e.getClientRects().length > 0 && !e.closest('[hidden]');`, selector),
    click: (selector) => driver().findElement(By.css(selector)).click(),
    // The button of that label inside the element of that id.
    clickButton: (scope, label) => driver().findElement(By.xpath(`//*[@id='${scope}']//button[normalize-space()='${label}']`)).click(),
    // Clears the input and types text into it.
    async type(selector, text) {
      const input = await driver().findElement(By.css(selector));
      await input.clear();
      await input.sendKeys(text);
    },
    // One digit into each of the code boxes, in order.
    async typeCode(boxes, code) {
      const found = await driver().findElements(By.css(boxes));
      if (found.length !== code.length) throw new Error(`${found.length} boxes for a code of ${code.length} digits`);
      for (let i = 0; i < code.length; i++) await found[i].sendKeys(code[i]);
    },
    // WebKit hands a screenshot over with the page's next paint, and a page at rest paints
    // nothing: while the screenshot is due, an invisible outline changes so that it paints.
    async screenshot(name) {
      const artifacts = process.env.QS_TEST_ARTIFACTS;
      if (!artifacts) return;
      let taken = null;
      const shot = driver().takeScreenshot().then((png) => { taken = png; });
      const outline = (value) => driver().executeScript('document.body.style.outline = arguments[0];', value);
      for (let i = 0; taken === null && i < 200; i++) {
        await Promise.race([shot, new Promise((r) => setTimeout(r, 50))]);
        if (taken === null) await outline(`${1 + (i % 2)}px solid transparent`);
      }
      if (taken === null) throw new Error(`no screenshot ${name}`);
      await outline('');
      mkdirSync(artifacts, { recursive: true });
      writeFileSync(path.join(artifacts, `${name}.png`), Buffer.from(taken, 'base64'));
    },
  };
}

// Makes a vault through the create-vault wizard on `count` folders, each chosen with its
// "Local" picker (the dialog script answers them), with no second factor. `atLocations`
// runs once the rows are filled, with the paths they show. Answers the new vault's id.
export async function createVaultInWizard(tools, name, { count = 2, atLocations = async () => {} } = {}) {
  const { click, type, shown, read } = tools;
  const expect = async (what, message) => {
    if (!(await until(what))) throw new Error(message);
  };
  await click('#btn-create-vault');
  await expect(() => shown('#vault-wizard #vw-step1'), 'the wizard did not open');
  await type('#vw-name', name);
  await click('#vw-next');
  await expect(() => shown('#vw-step2'), 'no step of locations');
  const rows = () =>
    read(`return [...document.querySelectorAll('#vw-locations-list .vw-location-row.filled .vw-location-path')].map((e) => e.textContent);`);
  for (let n = 1; n <= count; n++) {
    await click('#vw-step2 .vw-pick[data-kind="Local"]');
    await expect(async () => (await rows())?.length === n, `not ${n} location rows`);
  }
  await atLocations(await rows());
  await click('#vw-create');
  await expect(() => shown('#vw-step3'), 'no step of the second factor');
  await click('#vw-2fa-no');
  await expect(async () => !(await shown('#vault-wizard')), 'the wizard did not close');
  const vaultId = await until(() => read(`return window.vaultBrowserOpenFor;`));
  if (typeof vaultId !== 'number') throw new Error('the new vault is not open');
  return vaultId;
}

// The text of the QR code that an <img> of the page shows, as WebKit draws it.
export async function readQr(driver, selector) {
  const image = await inPage(driver, `return (${imagePixels})(document.querySelector(args[0]));`, selector);
  if (!image.value) throw new Error(`no QR image at ${selector}: ${image.error}`);
  return decodeQr(image.value);
}

// RFC 4648 base32, as authenticator apps read the secret of an otpauth address.
export function base32Bytes(text) {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  let bits = 0;
  let value = 0;
  const out = [];
  for (const c of text.toUpperCase().replace(/=+$/, '')) {
    const digit = alphabet.indexOf(c);
    if (digit < 0) throw new Error(`not base32: ${c}`);
    value = (value << 5) | digit;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push((value >>> bits) & 0xff);
    }
  }
  return Buffer.from(out);
}

// The RFC 6238 code of an authenticator app (HMAC-SHA1, 30 s steps) at that time, in
// `digits` digits.
export function totp(secret, unixSeconds = Date.now() / 1000, digits = 6) {
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(unixSeconds / 30)));
  const mac = createHmac('sha1', secret).update(counter).digest();
  const offset = mac[mac.length - 1] & 0x0f;
  const number = (mac.readUInt32BE(offset) & 0x7fffffff) % 10 ** digits;
  return String(number).padStart(digits, '0');
}

// The development account service of tools/account-service on a free loopback port,
// with an accounts file in the test's home: its address, the ready account and its
// password for this run; stop() closes its input, which ends it.
export async function startAccountService(dirs) {
  const script = new URL('../../tools/account-service/account_service.py', import.meta.url).pathname;
  const child = spawn('python3', [script, '--accounts', path.join(dirs.root, 'accounts.json')], {
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  let log = '';
  child.stderr.on('data', (d) => { log += d; });
  const found = {};
  const lines = createInterface({ input: child.stdout });
  for await (const line of lines) {
    const listening = line.match(/^account-service: listening on (\S+)$/);
    const ready = line.match(/^account-service: ready account (\S+) password (\S+)$/);
    if (listening) found.url = listening[1];
    if (ready) [, found.email, found.password] = ready;
    if (found.url && found.password) break;
  }
  child.stdout.resume();
  if (!found.password) throw new Error(`the account service did not start: ${log}`);
  return {
    ...found,
    log: () => log,
    async stop() {
      child.stdin.end();
      await exited;
    },
  };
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
