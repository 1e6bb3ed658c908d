// The settings dialog, the updater wrapper, the version card's update states and the
// start-up update prompt.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { UID_A, boot, calls, key, pageSuite, settle, text } from './harness.mjs';

const env = pageSuite();
const NO_TOUR = { uiSettings: JSON.stringify({ walkthroughCompleted: true }) };

async function setUpdate(page, update) {
  await page.evaluate((u) => {
    window.__mock.update = u;
  }, update);
}

async function checks(page) {
  return (await calls(page, 'updater.check')).length;
}

async function installed(page) {
  return (await calls(page, 'updater.downloadAndInstall')).map((c) => c.args.version);
}

// The version card: its line, its button, whether the button is enabled and primary.
async function card(page) {
  return page.evaluate(() => {
    const b = document.getElementById('settings-update-btn');
    return [document.getElementById('settings-version-desc').textContent, b.textContent, !b.disabled, b.classList.contains('btn-primary')];
  });
}

async function openSettingsPane(page) {
  await page.click('#btn-insp-settings');
  await page.click('.settings-nav-btn[data-pane="appearance"]');
  await settle(page, 10);
}

describe('the updater wrapper', () => {
  test('safeVersion shows three numbers with an optional suffix and nothing else; install needs the checked update', async () => {
    const { page, context } = await boot(env.browser, env.server, { storage: NO_TOUR });
    const cases = [
      ['1.0.5', '1.0.5'],
      ['  2.10.0 \n', '2.10.0'],
      ['1.2.3-beta.1', '1.2.3-beta.1'],
      ['1.2.3+build-7', '1.2.3+build-7'],
      ['1.2', '(unknown)'],
      ['v1.2.3', '(unknown)'],
      ['1.2.3.4', '(unknown)'],
      ['1.2.3-', '(unknown)'],
      ['1.2.3 beta', '(unknown)'],
      ['1.2.3-<b>x</b>', '(unknown)'],
      ['1.2.3-rc_1', '(unknown)'],
      ['', '(unknown)'],
      [null, '(unknown)'],
      [123, '(unknown)'],
    ];
    const got = await page.evaluate((c) => c.map(([v]) => window.__updater.safeVersion(v)), cases);
    assert.deepEqual(got, cases.map(([, want]) => want));

    assert.equal(await page.evaluate(() => window.__updater.getCurrentVersion()), '1.0.5');
    assert.equal(await page.evaluate(() => window.__updater.check()), null, 'no update offered');
    const failures = await page.evaluate(async () => {
      const out = [];
      for (const info of [null, { version: '1.1.0' }, { handle: {} }]) {
        try {
          await window.__updater.install(info);
          out.push('installed');
        } catch (e) {
          out.push(e.message);
        }
      }
      return out;
    });
    assert.deepEqual(failures, Array(3).fill('install() requires the info object returned by check()'));
    assert.equal(await page.evaluate(() => Object.isFrozen(window.__updater)), true);
    await context.close();
  });
});

describe('the version card', () => {
  test('available, installing, failing, retrying: each state with its line and button; it installs exactly what it showed', async () => {
    const { page, context } = await boot(env.browser, env.server, { storage: NO_TOUR, update: { version: '1.1.0', hold: true } });
    await openSettingsPane(page);
    assert.equal(await text(page, '#settings-version-current'), 'v1.0.5');
    assert.equal(await text(page, '#settings-pane-title'), 'Settings');
    assert.deepEqual(await card(page), ['Checking for updates…', 'Checking…', false, false]);
    await page.evaluate(() => window.__mock.releaseCheck());
    await settle(page, 10);
    assert.deepEqual(await card(page), ['Version 1.1.0 is available.', 'Update to 1.1.0', true, true]);

    await setUpdate(page, { version: '9.9.9', installError: 'signature mismatch' });
    await page.click('#settings-update-btn');
    await settle(page, 10);
    assert.deepEqual(await installed(page), ['1.1.0'], 'the update of its own check, not a newer offer');
    assert.deepEqual(await card(page), ['Update installed. Restart the app to use it.', 'Up to date', false, false]);
    assert.equal((await calls(page, 'process.relaunch')).length, 1);

    await page.click('#settings-modal-close');
    await openSettingsPane(page);
    assert.deepEqual(await card(page), ['Version 9.9.9 is available.', 'Update to 9.9.9', true, true]);
    await page.click('#settings-update-btn');
    await settle(page, 10);
    assert.deepEqual(await card(page), ['Update failed: signature mismatch. Try again.', 'Retry', true, true]);

    // Retry checks again; what was captured before is gone.
    await setUpdate(page, { version: '2.0.0-rc.1' });
    const before = await checks(page);
    await page.click('#settings-update-btn');
    await settle(page, 10);
    assert.equal(await checks(page), before + 1);
    assert.deepEqual(await card(page), ['Version 2.0.0-rc.1 is available.', 'Update to 2.0.0-rc.1', true, true]);
    await page.click('#settings-update-btn');
    await settle(page, 10);
    assert.deepEqual(await installed(page), ['1.1.0', '9.9.9', '2.0.0-rc.1']);
    await context.close();
  });

  test('no update, a failed check, an unsafe version, an install that never returns', async () => {
    const { page, context } = await boot(env.browser, env.server, { storage: NO_TOUR, update: { checkError: 'offline' } });
    await openSettingsPane(page);
    assert.deepEqual(await card(page), ['Could not check for updates. Try again.', 'Retry', true, true]);
    await setUpdate(page, null);
    await page.click('#settings-update-btn');
    await settle(page, 10);
    assert.deepEqual(await card(page), ["You're on the latest version.", 'Up to date', false, false]);
    await page.click('#settings-update-btn', { force: true });
    await settle(page, 10);
    assert.equal(await checks(page), 2, 'a disabled button checks nothing');

    await page.click('#settings-modal-close');
    await setUpdate(page, { version: 'v1.2' });
    await openSettingsPane(page);
    assert.deepEqual(await card(page), ['Version (unknown) is available.', 'Update to (unknown)', true, true]);
    // The download goes on: the card says so and takes no second press.
    await page.evaluate(() => {
      window.__updater = { ...window.__updater, install: () => new Promise(() => {}) };
    });
    await page.click('#settings-update-btn');
    await settle(page, 10);
    assert.deepEqual(await card(page), ['Downloading update… the app will restart when finished.', 'Updating…', false, false]);
    await context.close();
  });
});

describe('the start-up prompt', () => {
  const NOTES = 'Faster vault opening.\n<b>Fixes</b> for drives';

  test('2000 ms after the gate opens: heading, notes as text, "Later" twice; "Install and restart" fails, then installs', async () => {
    const { page, context } = await boot(env.browser, env.server, { storage: NO_TOUR, update: { version: '1.1.0', notes: NOTES, installError: 'disk full' } });
    await settle(page, 1800);
    assert.equal(await page.locator('#update-prompt-modal').count(), 0);
    await settle(page, 300);
    assert.equal(await page.locator('#update-prompt-modal').isVisible(), true);
    assert.equal(await page.locator('#update-prompt-modal').getAttribute('aria-label'), 'Update available');
    assert.equal(await text(page, '#update-prompt-modal h2'), 'Update available: Quillstave 1.1.0');
    assert.equal(await text(page, '.update-prompt-notes'), NOTES);
    assert.equal(await page.locator('.update-prompt-notes b').count(), 0);
    assert.equal(await page.locator('.update-prompt-notes').evaluate((e) => getComputedStyle(e).whiteSpace), 'pre-wrap');
    assert.equal(await text(page, '#update-prompt-modal .qs-dialog-text'), 'The download is about 30 MB. The app will close, install the update, and reopen automatically.');
    assert.equal(await page.locator('#update-prompt-later-note').isVisible(), false);

    await page.click('#update-prompt-later');
    assert.equal(
      await text(page, '#update-prompt-later-note'),
      'No problem — you can install this update anytime from Settings → Settings → App version. The same prompt will appear again the next time you start the app.',
    );
    assert.equal(await text(page, '#update-prompt-later-note strong'), 'Settings → Settings → App version');
    assert.deepEqual(await page.locator('#update-prompt-modal button').allTextContents(), ['Got it', 'Install now']);

    await page.click('#update-prompt-install');
    await settle(page, 10);
    assert.deepEqual(await page.locator('#update-prompt-modal button').allTextContents(), ['Got it', 'Retry']);
    assert.equal(await page.locator('#update-prompt-install').isEnabled(), true);
    assert.equal(
      await text(page, '#update-prompt-later-note'),
      'Update failed: disk full. You can try again from Settings → Settings → App version.',
    );

    await setUpdate(page, { version: '1.1.0' });
    await page.evaluate(() => {
      window.__mock.calls = window.__mock.calls.filter((c) => c.name !== 'updater.downloadAndInstall');
    });
    await page.click('#update-prompt-install');
    await settle(page, 10);
    // the prompt's own update, whose install still fails: the offer changed, the handle did not
    assert.deepEqual(await installed(page), ['1.1.0']);
    assert.equal(await page.locator('#update-prompt-modal').count(), 1);
    await page.click('#update-prompt-later');
    assert.equal(await page.locator('#update-prompt-modal').count(), 0, 'the second "Later" closes');
    assert.equal(await checks(page), 1, 'offered once per start');
    await context.close();
  });

  test('a successful install closes it; no update, no prompt', async () => {
    const { page, context } = await boot(env.browser, env.server, { storage: NO_TOUR, update: { version: '1.1.0' } });
    await settle(page, 2000);
    await page.click('#update-prompt-install');
    await settle(page, 10);
    assert.deepEqual(await installed(page), ['1.1.0']);
    assert.equal(await page.locator('#update-prompt-modal').count(), 0);
    await context.close();

    const quiet = await boot(env.browser, env.server, { storage: NO_TOUR });
    await settle(quiet.page, 2500);
    assert.equal(await checks(quiet.page), 1);
    assert.equal(await quiet.page.locator('#update-prompt-modal').count(), 0);
    await quiet.context.close();
  });

  test('no prompt while a dialog is open, nor when one opened during the check, nor during the tour', async () => {
    const opened = await boot(env.browser, env.server, { storage: NO_TOUR, update: { version: '1.1.0' } });
    await opened.page.click('#btn-insp-settings');
    await settle(opened.page, 2100);
    assert.equal(await opened.page.locator('#update-prompt-modal').count(), 0);
    assert.equal(await checks(opened.page), 1, 'only the settings card checked');
    await opened.page.click('#settings-modal-close');
    await settle(opened.page, 5000);
    assert.equal(await opened.page.locator('#update-prompt-modal').count(), 0, 'not offered again this start');
    await opened.context.close();

    const during = await boot(env.browser, env.server, { storage: NO_TOUR, update: { version: '1.1.0', hold: true } });
    await settle(during.page, 2000);
    assert.equal(await checks(during.page), 1);
    await during.page.evaluate(() => window.alert('Something else'));
    await during.page.evaluate(() => window.__mock.releaseCheck());
    await settle(during.page, 10);
    assert.equal(await during.page.locator('#update-prompt-modal').count(), 0);
    await during.context.close();

    const tour = await boot(env.browser, env.server, {
      snapshot: [key(UID_A, 'MASTER', { is_demo: true })],
      update: { version: '1.1.0' },
    });
    await settle(tour.page, 2100);
    assert.equal(await tour.page.locator('#wt-modal').isVisible(), true);
    assert.equal(await tour.page.locator('#update-prompt-modal').count(), 0);
    assert.equal(await checks(tour.page), 0);
    await tour.context.close();
  });
});

describe('the settings dialog', () => {
  test('the profile with fallbacks, the account page, panes, Escape and the backdrop', async () => {
    const { page, context, consoleErrors } = await boot(env.browser, env.server, { storage: NO_TOUR });
    const rows = async () =>
      page.locator('#settings-pane-account .settings-row').evaluateAll((rs) => rs.map((r) => [...r.children].map((c) => c.textContent)));
    await page.evaluate(() => {
      window.__userProfile = { name: '<i>Ann</i>', email: 'ann@example.com', email_verified: true, key_uid_hex: null };
    });
    await page.click('#btn-insp-settings');
    assert.equal(await page.locator('#settings-modal').getAttribute('aria-label'), 'Settings');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'settings-modal-close');
    assert.equal(await text(page, '#settings-pane-title'), 'Account');
    assert.deepEqual(await rows(), [
      ['Display name', '<i>Ann</i>'],
      ['Email', 'ann@example.com ✓ Verified'],
      ['Key ID', `${UID_A.slice(0, 16)}…`],
    ]);
    assert.equal(await page.locator('.settings-verified').evaluate((e) => getComputedStyle(e).color), 'rgb(17, 99, 41)');
    await page.click('#settings-website-login-btn');
    await settle(page, 10);
    assert.deepEqual((await calls(page, 'open_external_url_cmd')).map((c) => c.args), [{ url: 'https://orvune.com/account' }]);
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('#settings-modal').count(), 0);

    await page.evaluate(() => {
      window.__userProfile = { email: 'bo@example.com', email_verified: false, key_uid_hex: 'c3'.repeat(16) };
    });
    await page.click('#btn-insp-settings');
    assert.deepEqual(await rows(), [
      ['Display name', '—'],
      ['Email', 'bo@example.com Unverified'],
      ['Key ID', 'c3'.repeat(16)],
    ]);
    await page.click('.settings-nav-btn[data-pane="appearance"]');
    assert.equal(await page.locator('#settings-pane-account').isVisible(), false);
    await page.click('.settings-nav-btn[data-pane="account"]');
    assert.equal(await text(page, '#settings-pane-title'), 'Account');
    await page.mouse.click(5, 5);
    assert.equal(await page.locator('#settings-modal').count(), 0, 'a click on the backdrop closes');
    assert.deepEqual(consoleErrors, []);
    await context.close();
  });

  test('the theme switch stores darkMode beside the other fields and applies at once; "Restart tour" starts over', async () => {
    const stored = { walkthroughCompleted: true, walkthroughStep: 7, quickEncryptExplainerShown: true, inspectorCollapsed: false };
    const { page, context } = await boot(env.browser, env.server, { storage: { uiSettings: JSON.stringify(stored) } });
    await openSettingsPane(page);
    assert.equal(await text(page, '.settings-switch-state'), 'OFF');
    await page.locator('#settings-darkmode-toggle').check({ force: true });
    assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), 'dark');
    assert.equal(await text(page, '.settings-switch-state'), 'ON');
    assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('uiSettings'))), { ...stored, darkMode: true });
    await page.locator('#settings-darkmode-toggle').uncheck({ force: true });
    assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), 'light');

    await page.click('#settings-restart-walkthrough');
    assert.equal(await page.locator('#settings-modal').count(), 0);
    await settle(page, 149);
    assert.equal(await page.locator('#wt-modal').count(), 0);
    await settle(page, 1);
    assert.equal(await page.locator('#wt-modal').isVisible(), true, 'a completed tour starts again at its welcome');
    assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('uiSettings'))), {
      ...stored,
      darkMode: false,
      walkthroughStep: 0,
      walkthroughCompleted: false,
    });
    await context.close();
  });
});
