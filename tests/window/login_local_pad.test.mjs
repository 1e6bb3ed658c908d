// A log-in whose local pad cannot be turned on, in the real window: the secret store of the
// run (its folder taken by a file) cannot keep the pad's key. The gate says so, with the
// program's cause, and keeps the form; once the store can keep keys, the same log-in opens
// the gate on the local pad.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { Key } from 'selenium-webdriver';
import { makeHome, pageTools, removeHome, startAccountService, startProgram, until } from './harness.mjs';

let dirs;
let run;
let service;
const tools = pageTools(() => run.driver);
const { read, textOf, shown, type, click, screenshot } = tools;
const secrets = () => path.join(dirs.data, 'quillstave', 'secrets');
const gateOpen = () => read(`return document.getElementById('gatekeeper-overlay').classList.contains('unlocked');`);

before(async () => {
  dirs = makeHome();
  mkdirSync(path.dirname(secrets()), { recursive: true });
  writeFileSync(secrets(), 'a file where the store keeps its folder\n');
  service = await startAccountService(dirs);
  run = await startProgram(dirs, { env: { ORVUNE_API_URL: service.url } });
});

after(async () => {
  if (run) await run.stop();
  if (service) await service.stop();
  if (dirs) removeHome(dirs);
});

test('the gate says why the key on this computer could not be made, and the log-in works once it can', async () => {
  assert.ok(await until(() => shown('#gatekeeper-state-no-key')), 'no key drive: the log-in');
  await type('#gatekeeper-username', service.email);
  await type('#gatekeeper-password', `${service.password}${Key.ENTER}`);
  const error = '#gatekeeper-login-error';
  assert.ok(await until(async () => ((await textOf(error)) ?? '') !== '', 60000), 'the gate says something');
  const line = await textOf(error);
  assert.ok(line.startsWith('Your account is fine, but the key on this computer could not be stored: '), line);
  assert.match(line, /Make sure your keyring \(the system's password store\) is unlocked, then log in again\.$/);
  assert.equal(await gateOpen(), false);
  assert.equal(await shown('#gatekeeper-state-no-key'), true, 'the form stays');
  assert.equal(await read(`return document.getElementById('gatekeeper-login-btn').disabled;`), false);
  await screenshot('log-in-no-local-pad');

  rmSync(secrets());
  await click('#gatekeeper-login-btn');
  assert.ok(await until(gateOpen, 60000), `the gate opens: ${await textOf(error)}`);
  assert.ok(await until(async () => (await textOf('#status-tag')) === 'DEMO KEY'), await textOf('#status-tag'));
});
