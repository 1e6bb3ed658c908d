// An update in the real window: a copy of the program, started with the tests' release
// server on loopback (an automation start only), offers a newer release signed with the
// real minisign by the release tooling (scripts/sign-release) at start, installs it over
// itself and starts it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { By } from 'selenium-webdriver';
import { makeHome, startProgram, inPage, programEnv, program, removeHome, until } from './harness.mjs';

const signRelease = fileURLToPath(new URL('../../scripts/sign-release', import.meta.url));

let dirs;
let run;
let server;
let copy;
let release;
let serverSettings;
const requests = [];

const base64 = (text) => Buffer.from(text).toString('base64');

before(async () => {
  dirs = makeHome();
  mkdirSync(path.join(dirs.root, 'bin'));
  copy = path.join(dirs.root, 'bin/quillstave');
  copyFileSync(program, copy);
  // The new release: a program that writes down the arguments it was started with.
  const relaunched = path.join(dirs.root, 'relaunched.txt');
  release = Buffer.from(`#!/bin/sh\nprintf '%s\\n' "$@" > '${relaunched}'\n`);
  const releaseFile = path.join(dirs.root, 'release.bin');
  writeFileSync(releaseFile, release);
  const pub = path.join(dirs.root, 'release.pub');
  const sec = path.join(dirs.root, 'release.key');
  execFileSync('minisign', ['-G', '-W', '-p', pub, '-s', sec], { stdio: 'ignore' });

  let description;
  server = http.createServer((req, res) => {
    requests.push(req.url);
    if (req.url === '/latest.json') {
      res.setHeader('Content-Type', 'application/json');
      res.end(description);
    } else if (req.url === '/release.bin') {
      res.end(release);
    } else {
      res.statusCode = 404;
      res.end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  // Signed and described by the release tooling, as a real release is.
  const { port } = server.address();
  execFileSync(signRelease, ['--key', sec, '--version', '1.0.6', '--url', `http://127.0.0.1:${port}/release.bin`,
    '--notes', 'Faster start.\n<b>Not bold</b>', '--pub-date', '2026-12-01T00:00:00Z',
    '--output', path.join(dirs.root, 'latest.json'), releaseFile], { stdio: 'ignore' });
  description = readFileSync(path.join(dirs.root, 'latest.json'), 'utf8');
  serverSettings = {
    QUILLSTAVE_TEST_UPDATE_ENDPOINTS: `http://127.0.0.1:${server.address().port}/latest.json`,
    QUILLSTAVE_TEST_UPDATE_PUBKEY: base64(readFileSync(pub, 'utf8')),
  };
});

after(async () => {
  if (run) await run.stop();
  if (server) await new Promise((resolve) => server.close(resolve));
  if (dirs) removeHome(dirs);
});

test('the start-up prompt offers the release, installs it into the copy and starts the new program', async () => {
  run = await startProgram(dirs, { binary: copy, env: serverSettings });
  const { driver } = run;
  // A user who has seen the tour: nothing else is on screen when the prompt is due.
  await inPage(driver, `localStorage.setItem('uiSettings', JSON.stringify({ walkthroughCompleted: true }));`);
  const enabled = await inPage(driver, `return window.__QUILLSTAVE__.invoke('enable_demo_mode_cmd');`);
  assert.ok(enabled.value, enabled.error);
  const prompt = await until(async () => (await inPage(driver, `
    const p = document.getElementById('update-prompt-modal');
    return p && [p.querySelector('h2').textContent, p.querySelector('.update-prompt-notes').textContent];`)).value);
  assert.deepEqual(prompt, ['Update available: Quillstave 1.0.6', 'Faster start.\n<b>Not bold</b>']);
  assert.deepEqual(requests, ['/latest.json']);

  await driver.findElement(By.id('update-prompt-install')).click();
  const relaunched = path.join(dirs.root, 'relaunched.txt');
  assert.ok(await until(() => existsSync(relaunched)), 'the new program was started');
  assert.deepEqual(readFileSync(relaunched, 'utf8').split('\n').filter(Boolean), ['--automation']);
  assert.ok(readFileSync(copy).equals(release), 'the copy is the release, byte for byte');
  assert.equal(statSync(copy).mode & 0o777, 0o755);
  assert.deepEqual(requests, ['/latest.json', '/release.bin']);
});

test('the release server stands in only on this computer, and only for a window under automation', () => {
  const start = (args, settings) =>
    spawnSync(program, args, { env: { ...programEnv(dirs), ...settings }, encoding: 'utf8', timeout: 60000 });
  const refused = [
    ['https://updates.example.test/latest.json', "QUILLSTAVE_TEST_UPDATE_ENDPOINTS: 'https://updates.example.test/latest.json' is not an address on this computer"],
    ['http://10.0.0.1/latest.json', "QUILLSTAVE_TEST_UPDATE_ENDPOINTS: 'http://10.0.0.1/latest.json' is not an address on this computer"],
    ['\n', 'QUILLSTAVE_TEST_UPDATE_ENDPOINTS names no release address'],
  ];
  for (const [endpoints, text] of refused) {
    const { status, stderr } = start(['--automation'], { ...serverSettings, QUILLSTAVE_TEST_UPDATE_ENDPOINTS: endpoints });
    assert.equal(status, 101, endpoints);
    assert.match(stderr, new RegExp(`: ${text.replace(/[.?*+()[\]\\]/g, '\\$&')}\\n`), endpoints);
  }
  const badKey = start(['--automation'], { ...serverSettings, QUILLSTAVE_TEST_UPDATE_PUBKEY: 'bm90IGEga2V5' });
  assert.equal(badKey.status, 101);
  assert.match(badKey.stderr, /QUILLSTAVE_TEST_UPDATE_PUBKEY: /);
  // Without automation the settings are not read at all: the program starts.
  const plain = start(['--startup-probe'], { QUILLSTAVE_TEST_UPDATE_ENDPOINTS: 'https://updates.example.test/latest.json' });
  assert.equal(plain.status, 0, plain.stderr);
  assert.equal(plain.stdout, 'ready\n');
});
