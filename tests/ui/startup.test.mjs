// Start-up: what the page loads, the order of its first calls, the gate and the log-in.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  UID_A,
  boot,
  calls,
  emit,
  key,
  pageSuite,
  location,
  openPage,
  settle,
  startDevServer,
  text,
  treeNode,
  vaultReplies,
} from './harness.mjs';

const env = pageSuite();

async function gateView(page) {
  return page.evaluate(() => ({
    unlocked: document.getElementById('gatekeeper-overlay').classList.contains('unlocked'),
    scanning: !document.getElementById('gatekeeper-state-scanning').hidden,
    noKey: !document.getElementById('gatekeeper-state-no-key').hidden,
    flag: window.__appUnlocked === true,
  }));
}

describe('loading', () => {
  test('the page asks nothing outside its origin, holds under its security policy and logs no error', async () => {
    const nodes = [treeNode(3, 0x10, 'Docs', { folder: true }), treeNode(3, 0x11, 'a.txt', { parent: 0x10, size: 10 })];
    const { page, context, consoleErrors, foreignRequests } = await boot(env.browser, env.server, {
      replies: vaultReplies(3, nodes, [location(1, '/media/sync/one'), location(2, 'D:\\Sync', { kind_name: 'Dropbox' })]),
    });
    // open a folder, a context menu and a location card: every library and icon font is used
    await page.locator('li.jstree-node .jstree-ocl').first().click();
    await settle(page, 10);
    await page.locator('.location-card').first().click();
    await page.locator('#vault-tree .jstree-anchor').first().click({ button: 'right' });
    await settle(page, 10);
    assert.equal(await page.locator('.vakata-context').isVisible(), true);
    const fontsLoaded = await page.evaluate(() => document.fonts.check('900 14px "Font Awesome 6 Free"'));
    assert.equal(fontsLoaded, true, 'the solid icon font loads from the page itself');
    assert.equal(await page.title(), 'Orvune Quillstave 1.0.5', "the program's version, as Settings shows it");
    assert.deepEqual(foreignRequests, []);
    assert.deepEqual(consoleErrors, []);
    await context.close();
  });

  test('the first scan is asked once, after every key-list listener', async () => {
    const { page, context } = await openPage(env.browser, env.server);
    await settle(page, 50);
    const order = await page.evaluate(() => window.__mock.order);
    const scans = order.filter((o) => o === 'invoke dongle_scan_now');
    assert.equal(scans.length, 1);
    const scanAt = order.indexOf('invoke dongle_scan_now');
    const listeners = order.map((o, i) => (o === 'listen dongle:list' ? i : -1)).filter((i) => i >= 0);
    // the sidebar's and the key card's, and those of dialogs that follow the keys while open
    assert.ok(listeners.length >= 2, order.join(', '));
    assert.ok(listeners.every((i) => i < scanAt), order.join(', '));
    await context.close();
  });
});

describe('the start-up gate', () => {
  test('a key at 200 ms: "SCANNING" until 1500 ms, then open', async () => {
    const { page, context } = await openPage(env.browser, env.server);
    await settle(page, 200);
    await emit(page, 'dongle:list', [key(UID_A)]);
    await settle(page, 1099);
    assert.deepEqual(await gateView(page), { unlocked: false, scanning: true, noKey: false, flag: false });
    assert.equal((await text(page, '#gatekeeper-state-scanning')).trim(), 'SCANNING...');
    await settle(page, 301);
    assert.deepEqual(await gateView(page), { unlocked: true, scanning: true, noKey: false, flag: true });
    await context.close();
  });

  test('an empty list at 200 ms and nothing else: the no-key screen at 1500 ms', async () => {
    const { page, context } = await openPage(env.browser, env.server);
    await settle(page, 200);
    await emit(page, 'dongle:list', []);
    await settle(page, 1290);
    assert.equal((await gateView(page)).noKey, false);
    await settle(page, 20);
    assert.deepEqual(await gateView(page), { unlocked: false, scanning: false, noKey: true, flag: false });
    assert.equal(await text(page, '#gatekeeper-state-no-key .gatekeeper-title'), 'NO KEY DRIVE DETECTED');
    await context.close();
  });

  test('no snapshot at all: "SCANNING" stays', async () => {
    const { page, context } = await openPage(env.browser, env.server);
    await settle(page, 60000);
    assert.deepEqual(await gateView(page), { unlocked: false, scanning: true, noKey: false, flag: false });
    await context.close();
  });

  test('a key while the no-key screen shows opens at once, and the gate never locks again', async () => {
    const { page, context } = await openPage(env.browser, env.server);
    await emit(page, 'dongle:list', []);
    await settle(page, 1600);
    assert.equal((await gateView(page)).noKey, true);
    await emit(page, 'dongle:list', [key(UID_A)]);
    assert.equal((await gateView(page)).unlocked, true, 'without any further wait');
    await emit(page, 'dongle:list', []);
    await settle(page, 5000);
    const view = await gateView(page);
    assert.equal(view.unlocked, true);
    assert.equal(view.flag, true);
    await context.close();
  });

  test('the open gate stops its pulse, lets go of the focus and, faded out, takes none', async () => {
    const pulses = (page) => page.evaluate(() => document.getAnimations().filter((a) => a.animationName === 'gatekeeper-pulse').length);
    // Opened from the scanning state: its three dots would go on pulsing under the faded
    // gate, and the window would repaint for as long as it is open.
    {
      const { page, context } = await openPage(env.browser, env.server);
      assert.equal(await pulses(page), 3, 'the dots pulse while the gate scans');
      await emit(page, 'dongle:list', [key(UID_A)]);
      await settle(page, 1500);
      assert.equal((await gateView(page)).unlocked, true);
      assert.equal(await pulses(page), 0);
      await context.close();
    }
    // Opened by a log-in sent with Enter in the password box: the focus leaves the gate, so
    // the next Enter sends no second log-in and typing lands in no hidden box.
    {
      const { page, context } = await openPage(env.browser, env.server);
      await emit(page, 'dongle:list', []);
      await settle(page, 1600);
      assert.equal((await gateView(page)).noKey, true);
      await page.focus('#gatekeeper-password');
      await emit(page, 'dongle:list', [key(UID_A)]);
      assert.equal((await gateView(page)).unlocked, true);
      const after = await page.evaluate(async () => {
        const gate = document.getElementById('gatekeeper-overlay');
        const focusInGate = gate.contains(document.activeElement);
        await Promise.all(gate.getAnimations().map((a) => a.finished));
        const input = document.getElementById('gatekeeper-username');
        input.focus();
        return { focusInGate, visibility: getComputedStyle(gate).visibility, focusTaken: document.activeElement === input };
      });
      assert.deepEqual(after, { focusInGate: false, visibility: 'hidden', focusTaken: false });
      await context.close();
    }
  });

  test('the message box shows above the gate', async () => {
    const { page, context } = await openPage(env.browser, env.server);
    await page.evaluate(() => window.alert('Line one\nline two'));
    const top = await page.evaluate(() => {
      const hit = document.elementFromPoint(600, 400);
      return hit.closest('#ui-alert-overlay') !== null;
    });
    assert.equal(top, true);
    assert.equal(await text(page, '#ui-alert-message'), 'Line one\nline two');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'ui-alert-ok');
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('#ui-alert-overlay').isVisible(), false);
    await context.close();
  });
});

describe('log-in on the no-key screen', () => {
  async function noKeyScreen(replies = {}) {
    const opened = await openPage(env.browser, env.server, { replies });
    await emit(opened.page, 'dongle:list', []);
    await settle(opened.page, 1600);
    return opened;
  }

  test('a blank password sends nothing and offers "Sign up" (a link built in the page)', async () => {
    const { page, context } = await noKeyScreen();
    await page.fill('#gatekeeper-username', 'user@example.com');
    await page.fill('#gatekeeper-password', '   ');
    await page.click('#gatekeeper-login-btn');
    await settle(page, 10);
    assert.deepEqual(await calls(page, 'free_tier_login_cmd'), []);
    assert.equal(await text(page, '#gatekeeper-login-error'), "Don't have an account? Sign up");
    await page.click('#gatekeeper-login-error a');
    await settle(page, 10);
    assert.deepEqual((await calls(page, 'open_external_url_cmd')).map((c) => c.args), [{ url: 'https://orvune.com/signup' }]);
    await context.close();
  });

  test('two quick submits send one log-in; the gate opens with the snapshot the log-in publishes', async () => {
    const { page, context } = await noKeyScreen({ free_tier_login_cmd: { pending: true } });
    await page.fill('#gatekeeper-username', '  user@example.com ');
    await page.fill('#gatekeeper-password', ' secret ');
    await page.click('#gatekeeper-login-btn');
    await page.locator('#gatekeeper-login-form').evaluate((f) => f.requestSubmit());
    await settle(page, 10);
    assert.equal(await text(page, '#gatekeeper-login-btn'), 'Logging in…');
    const sent = await calls(page, 'free_tier_login_cmd');
    assert.deepEqual(sent.map((c) => c.args), [{ email: 'user@example.com', password: ' secret ' }]);

    const profile = { name: 'Ann', email: 'user@example.com', email_verified: true, key_uid_hex: UID_A };
    await page.evaluate((p) => window.__mock.release('free_tier_login_cmd', { reply: p }), profile);
    await settle(page, 10);
    assert.equal((await gateView(page)).unlocked, false, 'a profile alone does not open the gate');
    assert.equal(await text(page, '#gatekeeper-login-btn'), 'Log In');
    assert.deepEqual(await page.evaluate(() => window.__userProfile), profile);

    await emit(page, 'dongle:list', [key(UID_A, 'MASTER', { is_demo: true, dongle_name: 'DEMO0001' })]);
    assert.equal((await gateView(page)).unlocked, true);
    await context.close();
  });

  for (const [failure, line] of [
    ['INVALID_CREDENTIALS', "Invalid email or password. Don't have an account? Sign up"],
    ['API error (HTTP 401)', "Invalid email or password. Don't have an account? Sign up"],
    ['ACCOUNT_NOT_VERIFIED', 'Please verify your email before logging in.'],
    ['Network error: could not connect', 'Login failed: Network error: could not connect'],
    // the account answered; the key on this computer could not be kept (the program's cause after its marker)
    [
      'LOCAL_PAD_UNAVAILABLE: store the key of the local pad: there is no default keyring',
      "Your account is fine, but the key on this computer could not be stored: store the key of the local pad: there is no default keyring. Make sure your keyring (the system's password store) is unlocked, then log in again.",
    ],
  ]) {
    test(`a refused log-in (${failure}) shows its line and re-enables the button`, async () => {
      const { page, context } = await noKeyScreen({ free_tier_login_cmd: { error: failure } });
      await page.fill('#gatekeeper-username', 'user@example.com');
      await page.fill('#gatekeeper-password', 'wrong');
      await page.click('#gatekeeper-login-btn');
      await settle(page, 10);
      assert.equal(await text(page, '#gatekeeper-login-error'), line);
      assert.equal(await page.locator('#gatekeeper-signup-prompt').isVisible(), false);
      assert.equal(await page.locator('#gatekeeper-login-btn').isEnabled(), true);
      assert.equal(await page.inputValue('#gatekeeper-password'), 'wrong', 'the password is kept');
      assert.equal((await gateView(page)).noKey, true);
      await context.close();
    });
  }
});

describe('debug lines', () => {
  test('the development server\'s page logs its calls with every secret redacted', async (t) => {
    const devServer = await startDevServer();
    if (!devServer) {
      t.skip('port 1430 is taken here');
      return;
    }
    try {
      const { page, context, consoleLines } = await openPage(env.browser, devServer, {
        replies: { free_tier_login_cmd: { error: 'INVALID_CREDENTIALS' }, complete_unlock: { reply: { ok: true, handle: 'f'.repeat(32) } } },
      });
      await emit(page, 'dongle:list', []);
      await settle(page, 1600);
      await page.fill('#gatekeeper-username', 'user@example.com');
      await page.fill('#gatekeeper-password', 'hunter2-secret');
      await page.click('#gatekeeper-login-btn');
      await settle(page, 10);
      const debugLines = consoleLines.filter((l) => l.startsWith('debug: '));
      assert.ok(debugLines.some((l) => l.includes('invoke free_tier_login_cmd')), debugLines.join('\n'));
      assert.ok(debugLines.some((l) => l.includes('<redacted>')));
      assert.equal(consoleLines.some((l) => l.includes('hunter2')), false);
      await context.close();
    } finally {
      await devServer.close();
    }
  });
});

describe('stored settings', () => {
  for (const [stored, theme] of [
    ['{"darkMode":true}', 'dark'],
    ['{"darkMode":"true"}', 'light'],
    ['{"darkMode":false}', 'light'],
    ['not json', 'light'],
  ]) {
    test(`uiSettings ${stored}: the ${theme} theme`, async () => {
      const { page, context } = await openPage(env.browser, env.server, { storage: { uiSettings: stored } });
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), theme);
      const shown = await page.evaluate(() =>
        ['gatekeeper-dongles-dark', 'gatekeeper-dongles-light'].filter((id) => getComputedStyle(document.getElementById(id)).display !== 'none'),
      );
      assert.deepEqual(shown, [`gatekeeper-dongles-${theme}`]);
      await context.close();
    });
  }

  test('the inspector\'s stored collapse applies at start; a toggle stores it and keeps the other fields', async () => {
    const stored = JSON.stringify({ darkMode: 'yes', inspectorCollapsed: true, walkthroughStep: 3, walkthroughCompleted: false });
    const { page, context } = await boot(env.browser, env.server, { storage: { uiSettings: stored } });
    assert.match(await page.locator('#inspector').getAttribute('class'), /\bcollapsed\b/);
    assert.equal(await page.locator('#inspector-toggle').getAttribute('title'), 'Open Inspector');
    await page.click('#inspector-toggle');
    assert.equal(await page.locator('#inspector-toggle').getAttribute('title'), 'Collapse Inspector');
    assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('uiSettings'))), {
      darkMode: false,
      inspectorCollapsed: false,
      walkthroughStep: 3,
      walkthroughCompleted: false,
    });
    await context.close();
  });
});
