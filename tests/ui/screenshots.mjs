// Pictures of the page for the README: the built page in headless Chromium with the page
// tests' mock of the program, at the window's size. Run by scripts/page-screenshots. The
// start-up screen and the open vault come from the real window instead (the window test
// vault_files.test.mjs keeps them).
import fs from 'node:fs';
import path from 'node:path';
import { UID_A, UNLOCKED, boot, emit, key, launchBrowser, location, settle, startServer, treeNode, vaultEntry } from './harness.mjs';

const out = path.resolve(process.argv[2] || 'docs/screenshots');
fs.mkdirSync(out, { recursive: true });

const LOCAL_PAD = key(UID_A, 'MASTER', { is_demo: true, dongle_name: 'DEMO0001', key_name: 'DEMO0001', pad_bytes: 20 * 1024 * 1024 });
const T = 1767225600;
const TREE = [
  treeNode(4, 0x10, 'Contracts', { folder: true }),
  treeNode(4, 0x11, 'lease-2026.pdf', { parent: 0x10, size: 482133, time: T }),
  treeNode(4, 0x12, 'insurance.pdf', { parent: 0x10, size: 1288490, time: T - 86400 }),
  treeNode(4, 0x13, 'Photos', { folder: true }),
  treeNode(4, 0x14, 'passport-scan.jpg', { size: 2402113, time: T - 3600 }),
  treeNode(4, 0x15, 'tax-return-2025.xlsx', { size: 91320, time: T - 7200 }),
];
const VAULT = {
  list_vaults_cmd: { reply: [vaultEntry(4, 'Demo Vault', { storage_count: 2 }), vaultEntry(5, 'Family')] },
  get_vault_tree: { reply: TREE },
  list_locations_cmd: {
    reply: [location(1, '/home/ann/Sync/Quillstave', { display_name: 'Sync folder' }), location(2, '/media/ann/BACKUP', { display_name: 'Backup disk', kind_name: 'ExternalDrive', kind: 1 })],
  },
  get_pad_usage: {
    reply: { ok: true, message: null, role: 'MASTER', key_len: 20 * 1024 * 1024 + 4096, header_size: 128, usable_pad_len: 20 * 1024 * 1024, used: 3 * 1024 * 1024, log_exists: true, key_path: '', log_path: '' },
  },
};

async function shoot(page, name) {
  await settle(page, 400);
  // Fades run on the browser's own clock: the picture waits for them to end.
  await page.evaluate(() => Promise.all(document.getAnimations().filter((a) => a.effect?.getTiming().iterations !== Infinity).map((a) => a.finished)));
  await page.screenshot({ path: path.join(out, `${name}.png`) });
  console.log(`${name}.png`);
}

const browser = await launchBrowser();
const server = await startServer();
try {
  // The tour's welcome on the first start with the local pad.
  {
    const { page, context } = await boot(browser, server, { snapshot: [LOCAL_PAD], replies: { ...VAULT, list_vaults_cmd: { reply: [] } } });
    await settle(page, 600);
    await shoot(page, 'tour-welcome');
    await page.click('#wt-primary-btn');
    await shoot(page, 'tour-first-vault');
    await context.close();
  }
  const done = { uiSettings: JSON.stringify({ walkthroughCompleted: true, quickEncryptExplainerShown: true }) };
  // Over a vault open, its folder open and a location chosen: quick encrypt with two files chosen.
  {
    const { page, context } = await boot(browser, server, { snapshot: [LOCAL_PAD], replies: VAULT, storage: done });
    await page.locator('.jstree-anchor', { hasText: 'Contracts' }).dblclick();
    await page.locator('.location-card').first().click();
    await page.evaluate((r) => Object.assign(window.__mock.replies, r), {
      choose_quick_files: { reply: null },
      expand_paths_to_files: { reply: [{ path: '/home/ann/Documents/notes.txt', size: 5120 }, { path: '/home/ann/Documents/budget.ods', size: 48213 }] },
    });
    await page.click('#btn-insp-encrypt');
    await settle(page, 10);
    await emit(page, 'quick-enc-files-added', ['/home/ann/Documents/notes.txt', '/home/ann/Documents/budget.ods']);
    await shoot(page, 'quick-encrypt');
    await page.click('#quick-enc-close-x');
    // Moving the local pad onto a USB drive.
    await page.evaluate((r) => Object.assign(window.__mock.replies, r), {
      list_removable_drives: {
        reply: [{ mount_point: '/media/ann/KINGSTON', label: 'KINGSTON', total_bytes: 15931539456, file_system: 'vfat', has_existing_key: false, has_other_files: true }],
      },
    });
    await page.evaluate(() => window.__runDongleWizard({}));
    await page.locator('#dongle-wizard-overlay .dw-footer button', { hasText: 'Continue' }).click();
    await settle(page, 10);
    await page.locator('.dw-drive').click();
    await shoot(page, 'usb-key-wizard');
    await page.keyboard.press('Escape');
    await context.close();
  }
  // A vault on a key drive: made on two folders, its second factor added, and asked for
  // when it opens after a restart.
  {
    const otpauth = 'otpauth://totp/Orvune%20Vault:Demo%20Vault?secret=JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP&issuer=Orvune%20Vault';
    const { page, context } = await boot(browser, server, {
      snapshot: [key(UID_A)],
      replies: { ...VAULT, choose_vault_folder: { reply: null }, setup_2fa_start: { reply: { otpauth_url: otpauth } } },
      storage: done,
    });
    await page.click('#btn-create-vault');
    await page.fill('#vw-name', 'Photos');
    await page.click('#vw-next');
    for (const [kind, folder] of [['Local', '/media/ann/BACKUP/Quillstave'], ['Dropbox', '/home/ann/Dropbox/Quillstave']]) {
      await page.click(`#vw-step2 .vw-pick[data-kind="${kind}"]`);
      await settle(page, 0);
      await emit(page, 'vault-folder-chosen', folder);
      await settle(page, 20);
    }
    await shoot(page, 'create-vault');
    await page.click('#vw-cancel2');
    await page.click('#vault-meta-auth');
    await settle(page, 10);
    await page.locator('#va2fa-qr-wrap img').evaluate((img) => img.decode());
    await shoot(page, 'add-2fa');
    await context.close();
  }
  {
    const { page, context } = await boot(browser, server, {
      snapshot: [key(UID_A)],
      replies: { ...VAULT, list_vaults_cmd: { reply: [vaultEntry(5, 'Family', { storage_count: 2, requires_totp: true })] }, begin_unlock: { reply: { ...UNLOCKED, requires_totp: true } } },
      storage: done,
    });
    await page.click('#sidebar-vault-items .vault-item');
    await settle(page, 10);
    await page.locator('.vault-code-input').first().type('40');
    await shoot(page, 'unlock');
    await context.close();
  }
  // The settings dialog in the dark theme, with an update on offer.
  {
    const { page, context } = await boot(browser, server, {
      snapshot: [key(UID_A)],
      replies: VAULT,
      storage: { uiSettings: JSON.stringify({ walkthroughCompleted: true, darkMode: true }) },
      update: { version: '1.1.0', hold: true },
    });
    await page.click('#btn-insp-settings');
    await page.click('.settings-nav-btn[data-pane="appearance"]');
    await page.evaluate(() => window.__mock.releaseCheck());
    await shoot(page, 'settings');
    await context.close();
  }
  // Hostile lengths at the window's two usual sizes: a name of 120 characters at three
  // depths of the tree (both themes), a message of 60 lines, the key card.
  const LONG = 'Quarterly report of the regional office for the financial year 2025 with every appendix — final version.pdf'.padEnd(120, '.');
  const LONG_TREE = [
    treeNode(4, 0x10, 'Contracts', { folder: true }),
    treeNode(4, 0x11, LONG, { parent: 0x10, size: 482133, time: T }),
    treeNode(4, 0x12, 'insurance.pdf', { parent: 0x10, size: 1288490, time: T - 86400 }),
    treeNode(4, 0x20, 'Reports', { parent: 0x10, folder: true }),
    treeNode(4, 0x21, LONG, { parent: 0x20, size: 3, time: T }),
    treeNode(4, 0x13, 'Photos', { folder: true }),
    treeNode(4, 0x14, LONG, { size: 2402113, time: T - 3600 }),
    treeNode(4, 0x15, 'tax-return-2025.xlsx', { size: 91320, time: T - 7200 }),
  ];
  const drive = key(UID_A, 'MASTER', { key_name: 'USBKEY01', drive_label: 'KINGSTON', drive_filesystem: 'vfat' });
  for (const viewport of [
    { width: 1000, height: 700 },
    { width: 1200, height: 800 },
  ]) {
    const size = `${viewport.width}x${viewport.height}`;
    for (const dark of [false, true]) {
      const { page, context } = await boot(browser, server, {
        snapshot: [drive],
        replies: { ...VAULT, get_vault_tree: { reply: LONG_TREE } },
        viewport,
        storage: { uiSettings: JSON.stringify({ walkthroughCompleted: true, darkMode: dark }) },
      });
      await page.locator('.jstree-anchor', { hasText: 'Contracts' }).dblclick();
      await page.locator('.jstree-anchor', { hasText: 'Reports' }).dblclick();
      await page.locator('.jstree-anchor', { hasText: LONG }).last().click();
      await shoot(page, `long-name-${size}${dark ? '-dark' : ''}`);
      if (!dark) {
        await page.locator('#dongle-status-card').screenshot({ path: path.join(out, `key-card-${size}.png`) });
        console.log(`key-card-${size}.png`);
        await page.evaluate(() => window.alert(Array.from({ length: 60 }, (_, i) => `Line ${i + 1} of a long message`).join('\n')));
        await shoot(page, `message-60-lines-${size}`);
      }
      await context.close();
    }
  }
} finally {
  await browser.close();
  await server.close();
}
