// Fixed texts where a look-alike character slips in easily: the ellipsis "…" against three
// dots, the em dash against a hyphen, the typographic apostrophe where the text has one and
// the straight one elsewhere, the bullet, the multiplication sign and the arrows. The
// escapes spell out which character each text holds.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { boot, pageDir, pageSuite, settle } from './harness.mjs';

const env = pageSuite();
const SEEN = { uiSettings: JSON.stringify({ walkthroughCompleted: true, quickEncryptExplainerShown: true, quickDecryptExplainerShown: true }) };

// [the text as it must stand, look-alikes that must not stand anywhere in the page's scripts]
const TRAPS = [
  ['Add files\u2026', ['Add files...']],
  ['Select .orvx file\u2026', ['Select .orvx file...']],
  ['Creating archive\u2026', ['Creating archive...']],
  ['Looking for USB drives\u2026', ['Looking for USB drives...']],
  ['Waiting for a master dongle\u2026', ['Waiting for a master dongle...']],
  ['Downloading update\u2026 the app will restart when finished.', ['Downloading update... the app']],
  ['All your existing vaults will continue to work \u2014 no re-encryption needed.', ['continue to work - no', 'continue to work \u2013 no']],
  ['Already has a Orvune key \u2014 will be replaced', ['Already has an Orvune key', 'key \u2014 will be replaced.']],
  ['Already has a Orvune key \u2014 will be overwritten.', []],
  ['Contains other files (left untouched)', []],
  ['No problem \u2014 you can install this update anytime from ', ['No problem - you', 'No problem \u2013 you']],
  ['Make sure the cloud provider\u2019s desktop sync client is installed on your machine.', ["cloud provider's desktop"]],
  ['When you\u2019re done click the Next button.', ["When you're done"]],
  ["You're now ready to move your encryption key onto a dedicated USB key drive.", ['You\u2019re now ready']],
  ["Don't see your drive? Unplug it, plug it back in, and wait a moment.", ['Don\u2019t see your drive']],
  ["You're on the latest version.", ['You\u2019re on the latest']],
  ["this computer's secure store", ['this computer\u2019s secure store']],
  ['Settings \u2192 Settings \u2192 App version', ['Settings -> Settings', 'Settings > Settings']],
  ['\u2713 Verified', []],
];

// Texts the program writes with three plain dots; every other text that trails off ends in "…".
const THREE_DOTS = ['Generating QR...', 'Scanning for vault metadata...', 'Renaming...'];
for (const dots of THREE_DOTS) TRAPS.push([dots, [dots.replace('...', '\u2026')]]);

describe('verbatim texts', () => {
  test('each fixed text stands with its own characters, and no look-alike of it', () => {
    const bundle = ['main.js', 'walkthrough.js'].map((f) => fs.readFileSync(path.join(pageDir(), f), 'utf8')).join('\n');
    for (const [want, lookalikes] of TRAPS) {
      assert.ok(bundle.includes(want), `missing: ${JSON.stringify(want)}`);
      for (const wrong of lookalikes) assert.ok(!bundle.includes(wrong), `look-alike present: ${JSON.stringify(wrong)}`);
    }
    let rest = bundle.replace(/\.\.\.[a-zA-Z_$(]/g, '');
    for (const dots of THREE_DOTS) rest = rest.split(dots).join('');
    const stray = rest.match(/[^\n"'`]{0,40}\w\.\.\.["'`]/);
    assert.equal(stray, null, `a text ending in three dots: ${stray?.[0]}`);
  });

  test('the quick dialogs as shown: labels, the close mark, the suffix, the size separator', async () => {
    const { page, context } = await boot(env.browser, env.server, {
      storage: SEEN,
      replies: { expand_paths_to_files: { reply: [{ path: '/a/x.txt', size: 2048 }, { path: '/a/y.txt', size: 1024 }] } },
    });
    await page.click('#btn-insp-encrypt');
    await settle(page, 10);
    const shown = await page.locator('#quick-enc-modal').evaluate((m) => ({
      title: m.querySelector('h2').textContent,
      buttons: [...m.querySelectorAll('button')].map((b) => [b.textContent.trim(), b.title || null]),
      headers: [...m.querySelectorAll('th')].map((th) => th.textContent),
      labels: [...m.querySelectorAll('.qs-dialog-label')].map((l) => l.textContent),
      placeholder: m.querySelector('#quick-enc-filename').placeholder,
      autocomplete: m.querySelector('#quick-enc-filename').getAttribute('autocomplete'),
      spellcheck: m.querySelector('#quick-enc-filename').spellcheck,
      suffix: m.querySelector('.quick-suffix').textContent,
    }));
    assert.deepEqual(shown, {
      title: ' Quick Encrypt',
      buttons: [
        ['\u00d7', 'Close'],
        ['Add files\u2026', null],
        ['Add folder\u2026', null],
        ['Select folder\u2026', null],
        ['Close', null],
        ['Encrypt', null],
      ],
      headers: ['Source path', 'Size'],
      labels: ['Encrypted filename', 'Destination'],
      placeholder: 'e.g. my-documents',
      autocomplete: 'off',
      spellcheck: false,
      // "bundle" becomes "bundle.zip.orvx": the name the file will get
      suffix: '.zip.orvx',
    });
    await page.evaluate(() => window.__mock.emit('quick-enc-files-added', ['/a/x.txt']));
    await settle(page, 10);
    assert.equal(await page.locator('#quick-enc-summary').textContent(), '2 files \u2014 3.0 KB');
    await page.click('#quick-enc-close-x');

    await page.click('#btn-insp-decrypt');
    await settle(page, 10);
    assert.deepEqual(await page.locator('#quick-dec-modal button').evaluateAll((bs) => bs.map((b) => b.textContent.trim())), [
      '\u00d7',
      'Select .orvx file\u2026',
      'Select folder\u2026',
      'Close',
      'Decrypt',
    ]);
    assert.equal(await page.locator('#quick-dec-modal .quick-close-x').getAttribute('title'), 'Close');
    await context.close();
  });
});
