// The real window, driven through WebKitWebDriver: the served page, the
// bridge's commands and events, the dialog answers as events, refused
// navigation, links handed to the desktop, and web storage across runs.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readdirSync, readFileSync, statSync, writeFileSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import { By } from 'selenium-webdriver';
import { execFileSync } from 'node:child_process';
import { makeHome, program, startProgram, inPage, openedAddresses, removeHome, until } from './harness.mjs';

const pageTree = process.env.QS_PAGE_TREE;
const artifacts = process.env.QS_TEST_ARTIFACTS;

const chosen = ['/tmp/one file.txt', '/tmp/two.txt', '/tmp/three.orvx'];
// The page's title names the program's version once the page has asked the program for it.
const title = execFileSync(program, ['--version'], { encoding: 'utf8' }).trim();
async function titled(driver) {
  await until(async () => (await driver.getTitle()) === title);
  return driver.getTitle();
}
let dirs;
let run;

before(async () => {
  dirs = makeHome({ dialogs: [chosen, null, ['/media/backup']] });
  run = await startProgram(dirs);
});

after(async () => {
  if (run) await run.stop();
  if (dirs) removeHome(dirs);
});

test('the window opens at 1200 x 800 with its title and shows the served page', async () => {
  const { driver } = run;
  assert.equal(await titled(driver), title);
  assert.match(await driver.getCurrentUrl(), /^quillstave:\/\/app\//);
  const rect = await driver.manage().window().getRect();
  assert.deepEqual([rect.width, rect.height], [1200, 800]);
  const png = Buffer.from(await driver.takeScreenshot(), 'base64');
  assert.equal(png.subarray(1, 4).toString(), 'PNG');
  assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [1200, 800]);
  if (artifacts) {
    mkdirSync(artifacts, { recursive: true });
    writeFileSync(path.join(artifacts, 'window.png'), png);
  }
});

test('every file of the page reaches the view unchanged', { skip: !pageTree }, async () => {
  const files = [];
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const full = path.join(dir, name);
      if (statSync(full).isDirectory()) walk(full);
      else files.push(path.relative(pageTree, full).split(path.sep).join('/'));
    }
  };
  walk(pageTree);
  const served = await inPage(run.driver, `
    const out = {};
    for (const file of args[0]) {
      const response = await fetch('/' + file);
      const digest = await crypto.subtle.digest('SHA-256', await response.arrayBuffer());
      out[file] = { type: response.headers.get('content-type'),
                    sha256: Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, '0')).join('') };
    }
    return out;`, files);
  assert.ok(served.value, served.error);
  for (const file of files) {
    const expected = createHash('sha256').update(readFileSync(path.join(pageTree, file))).digest('hex');
    assert.equal(served.value[file].sha256, expected, file);
  }
  assert.equal(served.value['index.html'].type, 'text/html; charset=utf-8');
});

test('a page script calls a real command through the bridge and gets its reply', async () => {
  const { driver } = run;
  const usage = await inPage(driver, `return window.__QUILLSTAVE__.invoke('get_pad_usage');`);
  assert.equal(usage.value.ok, false);
  assert.equal(usage.value.message, 'no valid key dongle available');

  const unknown = await inPage(driver, `return window.__QUILLSTAVE__.invoke('Get_pad_usage', {});`);
  assert.deepEqual(unknown, { error: 'Command Get_pad_usage not found', isError: true });

  const badKey = await inPage(driver, `return window.__QUILLSTAVE__.invoke('list_locations_cmd', { vaultId: '7' });`);
  assert.equal(badKey.isError, true);
  assert.match(badKey.error, /^invalid args `vaultId` for command `list_locations_cmd`: /);

  const version = await inPage(driver, `return window.__QUILLSTAVE__.app.getVersion();`);
  assert.equal(version.value, '1.0.5');
  const update = await inPage(driver, `return window.__QUILLSTAVE__.updater.check();`);
  assert.deepEqual(update, { value: null });
});

test('the bridge object cannot be replaced by the page', async () => {
  const result = await inPage(run.driver, `
    const before = window.__QUILLSTAVE__;
    try { window.__QUILLSTAVE__ = null; } catch (e) { /* strict code throws */ }
    try { before.invoke = null; } catch (e) { /* frozen */ }
    return [window.__QUILLSTAVE__ === before, Object.isFrozen(before), typeof before.invoke,
            Object.isFrozen(before.updater), typeof window.__QUILLSTAVE_HOST__.event];`);
  assert.deepEqual(result.value, [true, true, 'function', true, 'function']);
});

test('a picker answers through the dialog service as its event', async () => {
  const result = await inPage(run.driver, `
    const bridge = window.__QUILLSTAVE__;
    const seen = [];
    const stops = await Promise.all(['files-added', 'enc-file-chosen', 'vault-folders-added'].map(
      (name) => bridge.listen(name, (e) => seen.push([e.event, e.payload]))));
    const replies = [];
    replies.push(await bridge.invoke('choose_more_files'));
    replies.push(await bridge.invoke('choose_encrypted_file'));
    replies.push(await bridge.invoke('choose_vault_import_folder'));
    for (let i = 0; i < 50 && seen.length < 3; i++) await new Promise((r) => setTimeout(r, 20));
    stops.forEach((stop) => stop());
    return { replies, seen };`);
  assert.ok(result.value, result.error);
  assert.deepEqual(result.value.replies, [null, null, null]);
  assert.deepEqual(result.value.seen, [
    ['files-added', chosen],
    ['enc-file-chosen', null],
    ['vault-folders-added', ['/media/backup']],
  ]);
});

test('an event emitted by a rescan reaches a listener, and stops after unlisten', async () => {
  const result = await inPage(run.driver, `
    const bridge = window.__QUILLSTAVE__;
    const lists = [];
    const stop = await bridge.listen('dongle:list', (e) => lists.push(e.payload));
    await bridge.invoke('dongle_scan_now');
    for (let i = 0; i < 50 && lists.length < 1; i++) await new Promise((r) => setTimeout(r, 20));
    stop();
    await bridge.invoke('dongle_scan_now');
    await new Promise((r) => setTimeout(r, 200));
    return lists;`);
  // The folder standing for a key drive holds no key yet.
  assert.deepEqual(result.value, [[]]);
});

test('a file:// page is never shown in the view', async () => {
  const { driver } = run;
  const outside = path.join(dirs.root, 'outside.html');
  writeFileSync(outside, '<!doctype html><title>outside</title><p>outside</p>');
  // The refused load never finishes: wait for it only briefly.
  await driver.manage().setTimeouts({ pageLoad: 500 });
  await driver.get(`file://${outside}`).catch(() => { /* the load is refused */ });
  await driver.manage().setTimeouts({ pageLoad: 30000 });
  await inPage(driver, `location.href = args[0]; await new Promise((r) => setTimeout(r, 300));`, `file://${outside}`);
  assert.match(await driver.getCurrentUrl(), /^quillstave:\/\/app\//);
  assert.equal(await titled(driver), title);
  assert.match(run.log(), /refused to show 'file:\/\//);
});

test('a _blank https link goes to the desktop handler and the page stays', async () => {
  const { driver } = run;
  const address = 'https://example.test/docs?a=1&b=two';
  await driver.executeScript(`
    const a = document.createElement('a');
    a.id = 'qs-test-link'; a.href = arguments[0]; a.target = '_blank'; a.textContent = 'docs';
    a.style = 'position:fixed;left:10px;top:10px;font-size:24px;z-index:2147483647';
    document.body.appendChild(a);`, address);
  await driver.findElement(By.id('qs-test-link')).click();
  const opened = await until(() => openedAddresses(dirs).length > 0 && openedAddresses(dirs));
  assert.deepEqual(opened, [address]);
  assert.match(await driver.getCurrentUrl(), /^quillstave:\/\/app\//);
});

test('open_external_url_cmd hands an https address whole to the desktop', async () => {
  const address = 'https://example.test/sign-up?x=1&y=2&z=3';
  const reply = await inPage(run.driver, `return window.__QUILLSTAVE__.invoke('open_external_url_cmd', { url: '  ' + args[0] + ' ' });`, address);
  assert.deepEqual(reply, { value: null });
  const opened = await until(() => openedAddresses(dirs).includes(address) && openedAddresses(dirs));
  assert.ok(opened && opened.includes(address));
});

test('web storage persists across runs', async () => {
  const stored = await inPage(run.driver, `localStorage.setItem('uiSettings', JSON.stringify({ darkMode: true })); return 1;`);
  assert.deepEqual(stored, { value: 1 });
  await run.stop();
  run = await startProgram(dirs);
  const read = await inPage(run.driver, `return localStorage.getItem('uiSettings');`);
  assert.equal(read.value, '{"darkMode":true}');
});
