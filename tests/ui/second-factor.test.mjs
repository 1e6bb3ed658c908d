// Setting the second factor up from the selection card and removing it: the location
// check, the QR code drawn in the page, the code entry, and the secret kept out of the
// console and the web storage.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  UNLOCKED,
  alertsShown,
  boot,
  calls,
  location,
  pageSuite,
  recordAlerts,
  settle,
  startDevServer,
  text,
  vaultEntry,
} from './harness.mjs';
import { readQr } from './qr-reader.mjs';

const env = pageSuite();

const SECRET = 'GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ';
const OTPAUTH = `otpauth://totp/Orvune%20Vault:Photos?secret=${SECRET}&issuer=Orvune%20Vault&algorithm=SHA1&digits=6&period=30`;

function replies(extra = {}) {
  return {
    list_vaults_cmd: { reply: [vaultEntry(3, 'Photos')] },
    get_vault_tree: { reply: [] },
    list_locations_cmd: { reply: [location(1, '/media/sync/one')] },
    setup_2fa_start: { reply: { otpauth_url: OTPAUTH, secret_base32: SECRET } },
    ...extra,
  };
}

async function digits(page, selector) {
  return page.locator(selector).evaluateAll((b) => b.map((x) => x.value).join(''));
}

describe('adding the second factor', () => {
  test('an active location that is offline blocks the set-up and is named; an inactive one does not', async () => {
    const { page, context } = await boot(env.browser, env.server, {
      replies: replies({
        list_locations_cmd: {
          seq: [
            { reply: [location(1, '/media/sync/one')] },
            {
              reply: [
                location(1, '/media/sync/one'),
                location(2, '/media/usb/vault/', { online: false, kind_name: 'ExternalDrive' }),
                location(3, 'D:\\Drive\\', { online: false, kind_name: '' }),
                location(4, '', { online: false }),
                location(5, '/media/old', { online: false, active: false }),
              ],
            },
            { error: 'list locations: bad tag' },
            { reply: [location(1, '/media/sync/one'), location(5, '/media/old', { online: false, active: false })] },
          ],
        },
      }),
    });
    await recordAlerts(page);
    assert.equal(await text(page, '#vault-meta-auth'), 'no');
    await page.click('#vault-meta-auth');
    await settle(page, 10);
    await page.click('#ui-alert-ok');
    await page.click('#vault-meta-auth');
    await settle(page, 10);
    await page.click('#ui-alert-ok');
    assert.deepEqual(await alertsShown(page), [
      '2FA authentication can not be set up. Some vault locations are offline or unreachable: ExternalDrive (/media/usb/vault), Local (D:\\Drive). Delete this location or continue without 2FA authentication.',
      '2FA authentication can not be set up right now. Failed to check vault locations.',
    ]);
    assert.equal(await page.locator('#vault-add-2fa-dialog').count(), 0);
    assert.deepEqual(await calls(page, 'setup_2fa_start'), []);
    await page.click('#vault-meta-auth');
    await settle(page, 10);
    assert.equal(await page.locator('#vault-add-2fa-dialog').count(), 1, 'an inactive offline location does not block');
    await context.close();
  });

  test('the QR code reads as the returned address; the code confirms; no secret in the console or the storage', async (t) => {
    const devServer = await startDevServer();
    if (!devServer) t.diagnostic('port 1430 stays taken: the page writes no debug lines in this run');
    try {
      const { page, context, consoleLines, consoleErrors } = await boot(env.browser, devServer ?? env.server, {
        replies: replies({ setup_2fa_confirm: { seq: [{ error: 'invalid TOTP code' }, { reply: { ok: true, written_paths: ['/media/sync/one/orvune/vault-0000000000000003/sys/auth.blob'] } }] } }),
      });
      await page.click('#vault-meta-auth');
      await settle(page, 10);
      assert.equal(await text(page, '#vault-add-2fa-dialog .qs-dialog-title'), 'Add 2FA Authentication');
      assert.deepEqual((await calls(page, 'setup_2fa_start')).map((c) => c.args), [{ vaultId: 3, issuer: 'Orvune Vault', label: 'Photos' }]);
      const img = page.locator('#va2fa-qr-wrap img');
      assert.deepEqual(await img.evaluate((i) => [i.width, i.height, i.naturalWidth, i.naturalHeight, i.alt]), [
        200,
        200,
        200,
        200,
        'Scan this QR with your authenticator app',
      ]);
      assert.equal(await readQr(page, '#va2fa-qr-wrap img'), OTPAUTH);
      // Under the code, the secret for typing by hand, in groups of four.
      const grouped = 'GEZD GNBV GY3T QOJQ GEZD GNBV GY3T QOJQ';
      assert.equal(await text(page, '#va2fa-secret'), grouped);
      assert.equal(await page.locator('#va2fa-secret').isVisible(), true);
      const secretBox = await page.locator('#va2fa-secret').boundingBox();
      const qrBox = await page.locator('#va2fa-qr-wrap').boundingBox();
      assert.ok(secretBox.y >= qrBox.y + qrBox.height, 'the secret stands under the QR code');

      const enable = page.locator('#va2fa-enable');
      assert.equal(await enable.isDisabled(), true);
      await page.keyboard.type('12x345');
      assert.equal(await digits(page, '.va2fa-code-input'), '12345');
      assert.equal(await enable.isDisabled(), true, 'a letter is dropped: five digits are not a code');
      await page.keyboard.type('6');
      await enable.click();
      await settle(page, 10);
      assert.equal(await text(page, '#va2fa-error'), '2FA setup failed: invalid TOTP code');
      assert.equal(await digits(page, '.va2fa-code-input'), '');
      assert.equal(await page.locator('#va2fa-cancel').isEnabled(), true);
      await page.keyboard.type('654321');
      await page.keyboard.press('Enter');
      await settle(page, 10);
      assert.deepEqual((await calls(page, 'setup_2fa_confirm')).map((c) => c.args), [
        { vaultId: 3, code: '123456', replicateAll: true },
        { vaultId: 3, code: '654321', replicateAll: true },
      ]);
      assert.equal(await page.locator('#vault-add-2fa-dialog').count(), 0);
      assert.equal(await text(page, '#ui-alert-message'), '2FA has been enabled for this vault.');
      assert.equal(await text(page, '#ui-alert-title'), 'Two-factor authentication', 'the box says what it is about');
      await page.click('#ui-alert-ok');
      await page.evaluate(() => window.alert('Another message'));
      assert.equal(await text(page, '#ui-alert-title'), 'Message', 'every other message is a "Message"');
      await page.click('#ui-alert-ok');
      assert.equal(await text(page, '#vault-meta-auth'), '2FA');
      assert.equal(await page.evaluate(() => window.__vaultSidebarSummaries[3].requires_totp), true);
      assert.equal(await page.locator('.vault-item[data-vault-id="3"] .vault-status-dot').getAttribute('class'), 'vault-status-dot status-green', 'the open vault stays open');

      // the page keeps nothing of the secret: not in the console, the storage or the document
      if (devServer) {
        assert.ok(consoleLines.some((l) => l.startsWith('debug: ') && l.includes('reply setup_2fa_start')), 'the debug lines were written');
      }
      for (const secret of [SECRET, OTPAUTH, 'otpauth://', 'GEZD GNBV']) {
        assert.equal(consoleLines.filter((l) => l.includes(secret)).length, 0, `console: ${secret}`);
        const stored = await page.evaluate(() => JSON.stringify([{ ...localStorage }, { ...sessionStorage }]));
        assert.equal(stored.includes(secret), false, `storage: ${secret}`);
        assert.equal((await page.content()).includes(secret), false, `document: ${secret}`);
      }
      assert.equal(await page.locator('img[src^="data:"]').count(), 0, 'the QR image is gone with its dialog');
      assert.deepEqual(consoleErrors, []);
      await context.close();
    } finally {
      await devServer?.close();
    }
  });

  test('a failed set-up start: "QR unavailable", no enabling; Cancel and Escape close and clear the code', async () => {
    const { page, context } = await boot(env.browser, env.server, {
      replies: replies({ setup_2fa_start: { seq: [{ error: 'pending_totp lock poisoned' }, { reply: { otpauth_url: OTPAUTH, secret_base32: SECRET } }, { reply: { secret_base32: SECRET } }] } }),
    });
    await page.click('#vault-meta-auth');
    await settle(page, 10);
    assert.equal(await text(page, '#va2fa-error'), 'Failed to start 2FA setup: pending_totp lock poisoned');
    assert.equal(await text(page, '#va2fa-qr-wrap'), 'QR unavailable');
    await page.keyboard.type('123456');
    assert.equal(await page.locator('#va2fa-enable').isDisabled(), true);
    await page.click('#va2fa-cancel');
    assert.equal(await page.locator('#vault-add-2fa-dialog').count(), 0);

    await page.click('#vault-meta-auth');
    await settle(page, 10);
    assert.equal(await page.locator('#va2fa-qr-wrap img').count(), 1);
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('#vault-add-2fa-dialog').count(), 0);
    assert.equal(await page.locator('img[src^="data:"]').count(), 0);

    await page.click('#vault-meta-auth');
    await settle(page, 10);
    assert.equal(await text(page, '#va2fa-error'), 'Failed to start 2FA setup: no otpauth_url in the reply');
    await page.mouse.click(5, 5); // the backdrop
    assert.equal(await page.locator('#vault-add-2fa-dialog').count(), 0);
    assert.deepEqual(await calls(page, 'setup_2fa_confirm'), []);
    await context.close();
  });
});

describe('removing the second factor', () => {
  test('a refused code empties the boxes; the right one turns the factor off', async () => {
    const { page, context } = await boot(env.browser, env.server, {
      replies: replies({
        list_vaults_cmd: { reply: [vaultEntry(3, 'Photos', { requires_totp: true })] },
        begin_unlock: { reply: UNLOCKED },
        remove_2fa: { seq: [{ error: 'invalid TOTP code' }, { reply: { ok: true, removed_paths: [] } }] },
      }),
    });
    await page.click('.vault-item[data-vault-id="3"]');
    await settle(page, 10);
    assert.equal(await text(page, '#vault-meta-auth'), '2FA');
    await page.click('#vault-meta-auth');
    assert.equal(await text(page, '#vault-remove-2fa-dialog .qs-dialog-title'), 'Remove 2FA Authentication');
    const ok = page.locator('#vault-remove-2fa-ok');
    await page.keyboard.type('123');
    await page.keyboard.press('Backspace');
    await page.keyboard.press('Backspace'); // the empty fourth box: back to the third, which empties
    assert.equal(await digits(page, '.vault-remove-2fa-code-input'), '1');
    await page.keyboard.type('23456');
    await ok.click();
    await settle(page, 10);
    assert.equal(await text(page, '#vault-remove-2fa-error'), 'invalid TOTP code');
    assert.equal(await digits(page, '.vault-remove-2fa-code-input'), '');
    await page.keyboard.type('111111');
    await ok.click();
    await settle(page, 10);
    assert.deepEqual((await calls(page, 'remove_2fa')).map((c) => c.args), [
      { vaultId: 3, code: '123456' },
      { vaultId: 3, code: '111111' },
    ]);
    assert.equal(await page.locator('#vault-remove-2fa-dialog').count(), 0);
    assert.equal(await text(page, '#ui-alert-message'), '2FA authentication has been removed from this vault.');
    assert.equal(await text(page, '#vault-meta-auth'), 'no');
    assert.equal(await page.locator('.vault-item[data-vault-id="3"] .vault-status-dot').getAttribute('class'), 'vault-status-dot');
    assert.equal(await page.evaluate(() => window.__vaultUnlockedVaults.has(3)), false);
    await context.close();
  });
});
