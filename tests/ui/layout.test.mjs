// The page's layout under hostile lengths and at the window's smallest sizes, in both
// themes: a long name in the tree, a long message, the key card's name, the inspector's
// handle, the toast, an unavailable primary button and the contrast of status texts.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { UID_A, boot, emit, key, location, pageSuite, settle, text, treeNode, vaultEntry } from './harness.mjs';

const env = pageSuite();

const SIZES = [
  { width: 1000, height: 700 },
  { width: 1200, height: 800 },
];
const LONG = 'Quarterly report of the regional office for the financial year 2025 with every appendix — final version.pdf'.padEnd(120, 'x');
const T = 1767225600;
// The long name at three depths, with short names beside it, and enough rows for a scroll bar.
const TREE = [
  treeNode(4, 0x10, 'Contracts', { folder: true }),
  treeNode(4, 0x11, LONG, { parent: 0x10, size: 482133, time: T }),
  treeNode(4, 0x12, 'insurance.pdf', { parent: 0x10, size: 1288490, time: T - 86400 }),
  treeNode(4, 0x20, 'Deep', { parent: 0x10, folder: true }),
  treeNode(4, 0x21, LONG, { parent: 0x20, size: 3, time: T }),
  treeNode(4, 0x14, LONG, { size: 2402113, time: T - 3600 }),
  ...Array.from({ length: 30 }, (_, i) => treeNode(4, 0x100 + i, `scan-${String(i).padStart(2, '0')}.jpg`, { size: 1000 + i, time: T - i })),
];
const REPLIES = {
  list_vaults_cmd: { reply: [vaultEntry(4, 'Demo Vault', { storage_count: 1 })] },
  get_vault_tree: { reply: TREE },
  list_locations_cmd: { reply: [location(1, '/home/ann/Sync/Quillstave', { display_name: 'Sync folder' })] },
};
const settings = (dark, extra = {}) => ({ uiSettings: JSON.stringify({ walkthroughCompleted: true, darkMode: dark, ...extra }) });

async function openTree(viewport, dark) {
  const opened = await boot(env.browser, env.server, { replies: REPLIES, viewport, storage: settings(dark) });
  const { page } = opened;
  await page.locator('.jstree-anchor', { hasText: 'Contracts' }).dblclick();
  await settle(page, 20);
  await page.locator('.jstree-anchor', { hasText: 'Deep' }).dblclick();
  await settle(page, 20);
  return opened;
}

// Where every row's columns and name end, against the header's columns and the tree.
function rowGeometry() {
  const tree = document.getElementById('vault-tree');
  const box = (e) => e.getBoundingClientRect();
  const headerDate = box(document.querySelector('.vault-tree-header-date'));
  const headerSize = box(document.querySelector('.vault-tree-header-size'));
  const treeBox = box(tree);
  const rows = [...tree.querySelectorAll('li.jstree-node > .jstree-anchor')].map((a) => {
    const name = a.querySelector('.vault-tree-name-text');
    const date = a.querySelector('.vault-tree-date');
    const size = a.querySelector('.vault-tree-size');
    return {
      text: name.textContent,
      cut: name.scrollWidth > name.clientWidth,
      ellipsis: getComputedStyle(name).textOverflow,
      dateRight: date ? box(date).right : null,
      sizeRight: size ? box(size).right : null,
    };
  });
  return {
    rows,
    headerDateRight: headerDate.right,
    headerSizeRight: headerSize.right,
    treeRight: treeBox.left + tree.clientWidth,
    sideways: tree.scrollWidth - tree.clientWidth,
    scrollLeft: tree.scrollLeft,
    scrollbar: tree.offsetWidth - tree.clientWidth,
    headerScrollbar: getComputedStyle(document.getElementById('vault-browser')).getPropertyValue('--vault-tree-scrollbar').trim(),
  };
}

describe('the tree', () => {
  for (const viewport of SIZES) {
    for (const dark of [false, true]) {
      test(`a name of 120 characters at ${viewport.width} × ${viewport.height}, ${dark ? 'dark' : 'light'}: cut with an ellipsis, every row's columns under the header, no sideways scroll`, async () => {
        const { page, context, consoleErrors } = await openTree(viewport, dark);
        const check = async (when) => {
          const g = await page.evaluate(rowGeometry);
          assert.equal(g.sideways, 0, `${when}: nothing to scroll sideways`);
          assert.equal(g.scrollLeft, 0, `${when}: not scrolled sideways`);
          assert.equal(g.headerScrollbar, `${g.scrollbar}px`, `${when}: the header makes room for the scroll bar`);
          const files = g.rows.filter((r) => r.dateRight !== null);
          assert.ok(files.length >= 33, `${when}: the rows are drawn`);
          for (const r of files) {
            assert.ok(Math.abs(r.dateRight - g.headerDateRight) <= 1, `${when}: "${r.text.slice(0, 20)}" date at ${r.dateRight}, header at ${g.headerDateRight}`);
            assert.ok(Math.abs(r.sizeRight - g.headerSizeRight) <= 1, `${when}: "${r.text.slice(0, 20)}" size at ${r.sizeRight}, header at ${g.headerSizeRight}`);
            assert.ok(r.sizeRight <= g.treeRight, `${when}: the size column is inside the tree`);
          }
          const long = files.filter((r) => r.text === LONG);
          assert.equal(long.length, 3, 'the long name at three depths');
          for (const r of long) assert.deepEqual([r.cut, r.ellipsis], [true, 'ellipsis'], `${when}: the long name is cut with an ellipsis`);
        };
        await check('as drawn');
        // A click on the long row (far right, at its size) selects it and scrolls nothing.
        await page.locator('.jstree-anchor', { hasText: LONG }).last().click();
        await settle(page, 20);
        await check('after a click on the long row');
        assert.deepEqual(consoleErrors, []);
        await context.close();
      });
    }
  }
});

describe('the message box', () => {
  for (const viewport of SIZES) {
    test(`60 lines at ${viewport.width} × ${viewport.height}: the box stays inside the window, its text scrolls, "OK" in reach`, async () => {
      const { page, context } = await boot(env.browser, env.server, { viewport, storage: settings(false) });
      await page.evaluate(() => window.alert(Array.from({ length: 60 }, (_, i) => `Line ${i + 1} of the message`).join('\n')));
      await settle(page, 10);
      const g = await page.evaluate(() => {
        const box = (id) => document.getElementById(id).getBoundingClientRect();
        const message = document.getElementById('ui-alert-message');
        return {
          panel: document.querySelector('#ui-alert-overlay .ui-alert-panel').getBoundingClientRect().toJSON(),
          title: box('ui-alert-title').toJSON(),
          ok: box('ui-alert-ok').toJSON(),
          scrolls: message.scrollHeight > message.clientHeight,
          overflowY: getComputedStyle(message).overflowY,
        };
      });
      assert.ok(g.panel.top >= 0 && g.panel.bottom <= viewport.height, `the panel from ${g.panel.top} to ${g.panel.bottom}`);
      assert.ok(g.title.top >= g.panel.top, 'the title in view');
      assert.ok(g.ok.bottom <= g.panel.bottom && g.ok.bottom <= viewport.height, 'the button in view');
      assert.deepEqual([g.scrolls, g.overflowY], [true, 'auto']);
      await page.locator('#ui-alert-message').evaluate((m) => m.scrollTo(0, m.scrollHeight));
      assert.equal(await page.locator('#ui-alert-message').evaluate((m) => m.scrollTop > 0), true, 'the text scrolls to its last line');
      await page.click('#ui-alert-ok');
      await settle(page, 10);
      assert.equal(await page.locator('#ui-alert-overlay').isVisible(), false);
      await context.close();
    });
  }
});

describe('the key card', () => {
  for (const viewport of SIZES) {
    test(`at ${viewport.width} × ${viewport.height} the key's 8-character name shows whole beside its role`, async () => {
      for (const [role, name] of [
        ['MASTER', 'USBKEY01'],
        ['SLAVE', 'BACKUP01'],
        ['MASTER', 'WWWWWWWW'],
      ]) {
        const { page, context } = await boot(env.browser, env.server, { viewport, snapshot: [key(UID_A, role, { key_name: name })], storage: settings(false) });
        const shown = await page.evaluate(() => {
          const n = document.getElementById('dongle-key-name');
          const tag = document.getElementById('status-tag').getBoundingClientRect();
          const card = document.getElementById('dongle-status-card').getBoundingClientRect();
          return { text: n.textContent, cut: n.scrollWidth > n.clientWidth, tagInside: tag.right <= card.right && tag.left >= card.left };
        });
        assert.deepEqual(shown, { text: name, cut: false, tagInside: true }, `${role} ${name}`);
        await context.close();
      }
    });
  }
});

describe('the inspector and the toolbar', () => {
  test('at 1000 px the handle covers no action, open or collapsed, and stays whole inside the window', async () => {
    const viewport = { width: 1000, height: 700 };
    for (const collapsed of [false, true]) {
      const { page, context } = await boot(env.browser, env.server, { replies: REPLIES, viewport, storage: settings(false, { inspectorCollapsed: collapsed }) });
      const g = await page.evaluate(() => {
        const box = (id) => document.getElementById(id).getBoundingClientRect().toJSON();
        return { handle: box('inspector-toggle'), buttons: ['btn-add', 'btn-add-folder', 'btn-decrypt'].map(box), tree: box('vault-browser') };
      });
      const overlaps = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
      assert.ok(g.handle.left >= 0 && g.handle.right <= viewport.width, `collapsed ${collapsed}: the handle from ${g.handle.left} to ${g.handle.right}`);
      for (const b of g.buttons) assert.equal(overlaps(g.handle, b), false, `collapsed ${collapsed}: the handle over a button at ${b.left}–${b.right}`);
      assert.equal(overlaps(g.handle, g.tree), false, `collapsed ${collapsed}: the handle over the tree`);
      for (const b of g.buttons) assert.ok(b.right <= g.tree.right, `collapsed ${collapsed}: a button past the tree's edge`);
      await context.close();
    }
  });

  test('"ADD FILES" unavailable is drawn like any unavailable button, not in the primary blue', async () => {
    const { page, context } = await boot(env.browser, env.server, { snapshot: [key(UID_A, 'SLAVE')], replies: REPLIES, storage: settings(false) });
    const look = await page.evaluate(() => {
      const style = (id) => getComputedStyle(document.getElementById(id));
      return { disabled: document.getElementById('btn-add').disabled, add: style('btn-add').backgroundColor, folder: style('btn-add-folder').backgroundColor };
    });
    assert.equal(look.disabled, true);
    assert.notEqual(look.add, 'rgb(0, 120, 212)');
    assert.equal(look.add, look.folder);
    await context.close();
  });

  test('the toast after a decryption covers none of the toolbar', async () => {
    const { page, context } = await boot(env.browser, env.server, {
      replies: {
        ...REPLIES,
        decrypt_vault_objects: { reply: [{ file_object_id_hex: '0000000000000014', display_name: LONG, ok: true, message: null, output_path: '/tmp/out/x' }] },
      },
      viewport: { width: 1000, height: 700 },
      storage: settings(false),
    });
    await page.locator('.jstree-anchor', { hasText: LONG }).first().click();
    await page.click('#btn-decrypt');
    await emit(page, 'destination-chosen', '/home/ann/Documents/Restored files from the vault');
    await settle(page, 20);
    assert.equal(await text(page, '#vault-success-popup'), 'Decrypted 1 file successfully to /home/ann/Documents/Restored files from the vault.');
    const g = await page.evaluate(() => {
      const box = (id) => document.getElementById(id).getBoundingClientRect().toJSON();
      return { toast: box('vault-success-popup'), toolbar: box('toolbar'), tree: box('vault-browser') };
    });
    assert.ok(g.toast.top >= g.toolbar.bottom, `the toast at ${g.toast.top}, the toolbar ends at ${g.toolbar.bottom}`);
    assert.ok(g.toast.bottom <= 700);
    // a later failure's line is never under an older success's toast
    await page.evaluate(() => Object.assign(window.__mock.replies, { open_in_explorer: { error: 'no file manager answered' } }));
    await page.locator('.location-card').first().click();
    await page.click('.btn-loc-open');
    await settle(page, 10);
    assert.equal(await text(page, '#vault-error'), 'Failed to open encrypted folder: no file manager answered');
    assert.equal(await page.locator('#vault-success-popup').isVisible(), false);
    await context.close();
  });
});

// The contrast of an element's text against what lies under it (its own background, else
// its ancestors', composed), by the formula of the web's accessibility guidelines.
function contrastOf(selector) {
  const element = document.querySelector(selector);
  if (!element) return null;
  const parse = (c) => {
    const m = /rgba?\(([^)]+)\)/.exec(c);
    const [r, g, b, a = 1] = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
    return { r, g, b, a };
  };
  const over = (top, under) => ({
    r: top.r * top.a + under.r * (1 - top.a),
    g: top.g * top.a + under.g * (1 - top.a),
    b: top.b * top.a + under.b * (1 - top.a),
    a: 1,
  });
  const layers = [];
  for (let e = element; e; e = e.parentElement) {
    const bg = parse(getComputedStyle(e).backgroundColor);
    if (bg.a > 0) layers.push(bg);
    if (bg.a === 1) break;
  }
  let under = { r: 255, g: 255, b: 255, a: 1 };
  for (const layer of layers.reverse()) under = over(layer, under);
  const fg = over(parse(getComputedStyle(element).color), under);
  const lum = ({ r, g, b }) => {
    const f = (v) => {
      const c = v / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    };
    return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
  };
  const [hi, lo] = [lum(fg), lum(under)].sort((x, y) => y - x);
  return { text: element.textContent.trim(), ratio: (hi + 0.05) / (lo + 0.05) };
}

describe('contrast', () => {
  for (const dark of [false, true]) {
    test(`status texts read at 4.5:1 or more in the ${dark ? 'dark' : 'light'} theme: the key's role, warnings, the error lines`, async () => {
      const seen = [];
      const measure = async (page, selector) => {
        const c = await page.evaluate(contrastOf, selector);
        assert.ok(c, `${selector} is on screen`);
        seen.push([selector, c.text.slice(0, 30), Math.round(c.ratio * 100) / 100]);
        assert.ok(c.ratio >= 4.5, `${selector} "${c.text}": ${c.ratio.toFixed(2)}:1`);
      };
      for (const role of ['MASTER', 'SLAVE']) {
        const { page, context } = await boot(env.browser, env.server, { snapshot: [key(UID_A, role)], replies: REPLIES, storage: settings(dark) });
        await measure(page, '#status-tag');
        if (role === 'MASTER') {
          await page.locator('.location-card').first().click();
          await measure(page, '.location-status');
          await page.evaluate(() => window.__mock && Object.assign(window.__mock.replies, { open_in_explorer: { error: 'no file manager answered' } }));
          await page.click('.btn-loc-open');
          await settle(page, 10);
          await measure(page, '#vault-error');
          // a drive that holds other files: the wizard's amber warning
          await page.evaluate(() =>
            window.__runDongleWizard({
              at: 'confirm',
              chosen: { mount_point: '/media/u/KEY', label: 'KEY', file_system: 'vfat', total_bytes: 8e9, has_existing_key: true, has_other_files: true },
            }),
          );
          await settle(page, 10);
          await measure(page, '#dongle-wizard-overlay .dw-warning span');
        }
        await context.close();
      }
      const none = await boot(env.browser, env.server, { snapshot: [], storage: settings(dark) });
      await measure(none.page, '#status-tag');
      await none.context.close();
      assert.equal(seen.length, 6, JSON.stringify(seen));
    });
  }
});
