// The vault tree: moves (refused ones undone), folders created and renamed, deletion,
// sorting and search.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  anchorOf,
  answerConfirm,
  boot,
  calls,
  dragRow,
  pageSuite,
  row,
  settle,
  text,
  treeNode,
  vaultReplies,
} from './harness.mjs';

const env = pageSuite();

const TREE = [
  treeNode(3, 0x10, 'Docs', { folder: true }),
  treeNode(3, 0x13, 'Music', { folder: true }),
  treeNode(3, 0x11, 'inside.txt', { parent: 0x10, size: 1, time: 1767225600 }),
  treeNode(3, 0x12, 'loose.txt', { size: 2, time: 1767300000 }),
  treeNode(3, 0x14, 'older.txt', { size: 2, time: 1767000000 }),
];

async function parentOf(page, objectId) {
  return page.evaluate((id) => {
    const inst = window.jQuery.jstree.reference('#vault-tree');
    return inst.get_node(id).parent;
  }, `v0000000000000003-o${objectId.toString(16).padStart(16, '0')}`);
}

async function contextMenu(page, selector, label) {
  await page.locator(selector).click({ button: 'right' });
  await settle(page, 10);
  await page.locator('.vakata-context li > a', { hasText: label }).first().click();
  await settle(page, 10);
}

describe('moves', () => {
  test('a move the program refuses: "Move failed: …", one change sent, the entry back in place', async () => {
    const { page, context } = await boot(env.browser, env.server, {
      replies: { ...vaultReplies(3, TREE), apply_vault_layout_changes: { error: 'no MASTER key dongle available' } },
    });
    await dragRow(page, anchorOf(3, 0x12), anchorOf(3, 0x10));
    assert.equal(await text(page, '#vault-error'), 'Move failed: no MASTER key dongle available');
    assert.deepEqual((await calls(page, 'apply_vault_layout_changes')).map((c) => c.args), [
      { vaultId: 3, changes: [{ file_object_id_hex: '0000000000000012', parent_object_id_hex: '0000000000000010' }] },
    ]);
    assert.equal(await parentOf(page, 0x12), '#');
    assert.equal(await page.locator(`#vault-tree > ul > ${row(3, 0x12)}`).count(), 1);
    await context.close();
  });

  test('Ctrl held while dragging still moves; a move to the root sends null', async () => {
    const { page, context } = await boot(env.browser, env.server, {
      replies: { ...vaultReplies(3, TREE), apply_vault_layout_changes: { reply: null } },
    });
    await dragRow(page, anchorOf(3, 0x12), anchorOf(3, 0x10), { modifiers: ['Control'] });
    assert.equal(await parentOf(page, 0x12), 'v0000000000000003-o0000000000000010');
    const copies = await page.evaluate(() =>
      window.jQuery.jstree.reference('#vault-tree').get_json('#', { flat: true }).filter((n) => n.id.endsWith('-o0000000000000012')).length,
    );
    assert.equal(copies, 1, 'moved, not copied');
    assert.equal(await text(page, '#vault-error'), '');
    await page.locator(`${row(3, 0x10)} > .jstree-ocl`).click();
    await settle(page, 10);
    await dragRow(page, anchorOf(3, 0x11), anchorOf(3, 0x14)); // beside a top-level row: to the root
    const changes = (await calls(page, 'apply_vault_layout_changes')).map((c) => c.args.changes);
    assert.deepEqual(changes[0], [{ file_object_id_hex: '0000000000000012', parent_object_id_hex: '0000000000000010' }]);
    assert.deepEqual(changes.at(-1), [{ file_object_id_hex: '0000000000000011', parent_object_id_hex: null }]);
    await context.close();
  });

  test('a file dropped onto another file is refused by the tree: nothing is sent', async () => {
    const { page, context } = await boot(env.browser, env.server, {
      replies: { ...vaultReplies(3, TREE), apply_vault_layout_changes: { reply: null } },
    });
    const target = await page.locator(anchorOf(3, 0x14)).boundingBox();
    const from = await page.locator(anchorOf(3, 0x12)).boundingBox();
    await page.mouse.move(from.x + 20, from.y + 12);
    await page.mouse.down();
    await page.mouse.move(target.x + 40, target.y + 12, { steps: 8 }); // the middle of a row: inside it
    assert.match(await page.locator('#jstree-dnd .jstree-icon').getAttribute('class'), /jstree-er/);
    await page.mouse.up();
    await settle(page, 10);
    assert.deepEqual(await calls(page, 'apply_vault_layout_changes'), []);
    await context.close();
  });
});

describe('folders', () => {
  test('"New folder", then "New folder (2)", named after a unique stored name; a freed name comes back', async () => {
    let next = 0x30;
    const { page, context } = await boot(env.browser, env.server, {
      replies: {
        ...vaultReplies(3, []),
        create_vault_folder: { seq: [{ reply: '0000000000000030' }, { reply: '0000000000000031' }, { reply: '0000000000000032' }] },
        rename_vault_object: { reply: null },
        delete_vault_objects: { reply: null },
      },
    });
    const names = [];
    for (let i = 0; i < 2; i += 1) {
      await page.locator('#vault-tree').click({ button: 'right', position: { x: 200, y: 300 } });
      await settle(page, 10);
      await page.locator('.vakata-context li > a', { hasText: 'Create folder' }).click();
      await settle(page, 10);
      assert.equal(await page.locator('.jstree-rename-input').count(), 1, 'the new folder is being renamed');
      await page.keyboard.press('Enter');
      await settle(page, 10);
      names.push(await text(page, `${anchorOf(3, next++)} .vault-tree-name-text`));
    }
    assert.deepEqual(names, ['New folder', 'New folder (2)']);
    const created = (await calls(page, 'create_vault_folder')).map((c) => c.args);
    for (const args of created) {
      assert.match(args.name, /^__auto_folder_[0-9a-f]+_[0-9a-f]+$/);
      assert.deepEqual({ ...args, name: '' }, { vaultId: 3, name: '', parentFileObjectId: 0 });
    }
    assert.notEqual(created[0].name, created[1].name);
    assert.deepEqual((await calls(page, 'rename_vault_object')).map((c) => c.args), [
      { vaultId: 3, fileObjectIdHex: '0000000000000030', newName: 'New folder' },
      { vaultId: 3, fileObjectIdHex: '0000000000000031', newName: 'New folder (2)' },
    ]);

    await contextMenu(page, anchorOf(3, 0x30), 'Delete');
    await answerConfirm(page, true);
    await contextMenu(page, anchorOf(3, 0x31), 'Create folder');
    await page.keyboard.press('Enter');
    await settle(page, 10);
    assert.equal(await text(page, `${anchorOf(3, 0x32)} .vault-tree-name-text`), 'New folder');
    assert.deepEqual((await calls(page, 'create_vault_folder')).at(-1).args.parentObjectIdHex, '0000000000000031');
    await context.close();
  });

  test('renaming a folder sends the trimmed name; blanks send nothing; a refusal puts the name back', async () => {
    const { page, context } = await boot(env.browser, env.server, {
      replies: { ...vaultReplies(3, TREE), rename_vault_object: { seq: [{ reply: null }, { error: 'name taken' }] } },
    });
    const rename = async (value) => {
      await contextMenu(page, anchorOf(3, 0x10), 'Rename folder');
      await page.locator('.jstree-rename-input').fill(value);
      await page.keyboard.press('Enter');
      await settle(page, 10);
      return text(page, `${anchorOf(3, 0x10)} .vault-tree-name-text`);
    };
    assert.equal(await rename('  Papers  '), 'Papers');
    assert.equal(await rename('   '), 'Papers');
    assert.equal(await rename('Taken'), 'Papers');
    assert.equal(await text(page, '#vault-error'), 'Rename failed: name taken');
    assert.deepEqual((await calls(page, 'rename_vault_object')).map((c) => c.args.newName), ['Papers', 'Taken']);
    await context.close();
  });
});

describe('deletion', () => {
  test("the page asks under the program's title, never in a browser box; a refusal changes nothing", async () => {
    const { page, context } = await boot(env.browser, env.server, {
      replies: { ...vaultReplies(3, TREE), delete_vault_objects: { seq: [{ error: 'disk full' }, { reply: null }] } },
    });
    const browserBoxes = [];
    page.on('dialog', async (d) => {
      browserBoxes.push(d.message());
      await d.dismiss();
    });
    const asked = [];
    await contextMenu(page, anchorOf(3, 0x10), 'Delete');
    asked.push(await answerConfirm(page, false));
    await contextMenu(page, anchorOf(3, 0x12), 'Delete');
    // Escape is "Cancel"; the focus was on "OK".
    assert.equal(await text(page, '#ui-confirm-message'), 'Delete "loose.txt"?');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'ui-confirm-ok');
    await page.keyboard.press('Escape');
    await settle(page, 10);
    assert.equal(await page.locator('#ui-confirm-overlay').count(), 0);
    await page.locator(anchorOf(3, 0x12)).click();
    await page.locator(anchorOf(3, 0x14)).click({ modifiers: ['Control'] });
    await page.locator(anchorOf(3, 0x13)).click({ modifiers: ['Control'] });
    await contextMenu(page, anchorOf(3, 0x14), 'Delete');
    asked.push(await answerConfirm(page, true));
    assert.equal(await page.locator(row(3, 0x14)).count(), 1, 'a failed deletion leaves the tree as it was');
    assert.equal(await text(page, '#vault-error'), '');
    await contextMenu(page, anchorOf(3, 0x14), 'Delete');
    asked.push(await answerConfirm(page, true));
    const title = 'Orvune Quillstave';
    assert.deepEqual(asked, [
      { title, question: 'Delete folder "Docs" and all of its contents?' },
      { title, question: 'Delete 2 files and 1 folder? This will also delete any contents inside the selected folder(s).' },
      { title, question: 'Delete 2 files and 1 folder? This will also delete any contents inside the selected folder(s).' },
    ]);
    assert.deepEqual(browserBoxes, []);
    const sent = (await calls(page, 'delete_vault_objects')).map((c) => c.args);
    assert.equal(sent.length, 2);
    assert.deepEqual(
      { ...sent[1], fileObjectIdsHex: [...sent[1].fileObjectIdsHex].sort() },
      { vaultId: 3, fileObjectIdsHex: ['0000000000000012', '0000000000000013', '0000000000000014'] },
    );
    for (const id of [0x12, 0x13, 0x14]) assert.equal(await page.locator(row(3, id)).count(), 0);
    await context.close();
  });
});

// The tree takes a folder's entries only when it first opens: what lies in folders never
// opened is still found, named around and moved into.
describe('folders never opened', () => {
  const DEEP = [
    ...TREE,
    treeNode(3, 0x20, 'Archive', { folder: true }),
    treeNode(3, 0x21, '2024', { folder: true, parent: 0x20 }),
    treeNode(3, 0x22, 'Tax return.pdf', { parent: 0x21, size: 3, time: 5 }),
    treeNode(3, 0x23, 'New folder', { folder: true, parent: 0x20 }),
  ];

  test('a search finds an entry two closed folders down and opens them; clearing it shows the top again', async () => {
    const { page, context } = await boot(env.browser, env.server, { replies: vaultReplies(3, DEEP) });
    assert.equal(await page.locator(row(3, 0x22)).count(), 0, 'not drawn before its folders open');
    await page.fill('#vault-tree-search', 'TAX');
    await settle(page, 300);
    const shown = await page.evaluate(() =>
      [...document.querySelectorAll('#vault-tree li.jstree-node:not(.jstree-hidden) > .jstree-anchor .vault-tree-name-text')].map(
        (n) => n.textContent,
      ),
    );
    assert.deepEqual(shown, ['Archive', '2024', 'Tax return.pdf']);
    assert.equal(await page.locator(`${row(3, 0x20)}.jstree-open ${row(3, 0x21)}.jstree-open`).count(), 1);
    await page.fill('#vault-tree-search', '');
    await settle(page, 300);
    assert.equal(await page.locator('#vault-tree li.jstree-hidden').count(), 0);
    assert.equal(await page.locator('#vault-tree > ul > li.jstree-node').count(), 5);
    await context.close();
  });

  test('"Create folder" on a closed folder names around its entries; a drop onto one moves inside', async () => {
    const { page, context } = await boot(env.browser, env.server, {
      replies: {
        ...vaultReplies(3, DEEP),
        create_vault_folder: { reply: '0000000000000030' },
        rename_vault_object: { reply: null },
        apply_vault_layout_changes: { reply: null },
      },
    });
    await contextMenu(page, anchorOf(3, 0x20), 'Create folder');
    assert.equal(await page.locator('.jstree-rename-input').count(), 1, 'the new folder is being renamed');
    await page.keyboard.press('Enter');
    await settle(page, 10);
    assert.equal(await text(page, `${anchorOf(3, 0x30)} .vault-tree-name-text`), 'New folder (2)');
    assert.equal((await calls(page, 'create_vault_folder'))[0].args.parentObjectIdHex, '0000000000000020');
    assert.equal(await parentOf(page, 0x30), 'v0000000000000003-o0000000000000020');

    await dragRow(page, anchorOf(3, 0x12), anchorOf(3, 0x13)); // Music: never opened
    assert.deepEqual((await calls(page, 'apply_vault_layout_changes')).map((c) => c.args.changes), [
      [{ file_object_id_hex: '0000000000000012', parent_object_id_hex: '0000000000000013' }],
    ]);
    assert.equal(await parentOf(page, 0x12), 'v0000000000000003-o0000000000000013');
    assert.equal(await text(page, '#vault-error'), '');
    await context.close();
  });
});

describe('sort and search', () => {
  test('newest first keeps folders on top; a lower-case search finds names in capitals with a folder\'s children', async () => {
    const nodes = [
      ...TREE,
      treeNode(3, 0x15, 'REPORT.pdf', { size: 1, time: 1 }),
      treeNode(3, 0x16, 'Reports', { folder: true }),
      treeNode(3, 0x17, 'q1.xls', { parent: 0x16, size: 1, time: 2 }),
    ];
    const { page, context } = await boot(env.browser, env.server, { replies: vaultReplies(3, nodes) });
    const topLevel = () =>
      page.evaluate(() => [...document.querySelectorAll('#vault-tree > ul > li > .jstree-anchor .vault-tree-name-text')].map((n) => n.textContent));
    assert.deepEqual(await topLevel(), ['Docs', 'Music', 'Reports', 'loose.txt', 'older.txt', 'REPORT.pdf']);
    await page.selectOption('#vault-tree-sort', 'date-desc');
    await settle(page, 10);
    assert.deepEqual(await topLevel(), ['Docs', 'Music', 'Reports', 'loose.txt', 'older.txt', 'REPORT.pdf']);
    await page.selectOption('#vault-tree-sort', 'date-asc');
    await settle(page, 10);
    assert.deepEqual(await topLevel(), ['Docs', 'Music', 'Reports', 'REPORT.pdf', 'older.txt', 'loose.txt']);
    await page.selectOption('#vault-tree-sort', 'name-desc');
    await settle(page, 10);
    assert.deepEqual(await topLevel(), ['Reports', 'Music', 'Docs', 'REPORT.pdf', 'older.txt', 'loose.txt']);

    const shown = () =>
      page.evaluate(() =>
        [...document.querySelectorAll('#vault-tree li.jstree-node:not(.jstree-hidden) > .jstree-anchor .vault-tree-name-text')]
          .map((n) => n.textContent)
          .sort(),
      );
    await page.fill('#vault-tree-search', 'report');
    await settle(page, 200);
    assert.equal((await shown()).length, 6, 'not yet: the search waits 250 ms');
    await settle(page, 60);
    assert.deepEqual(await shown(), ['REPORT.pdf', 'Reports']);
    await page.locator(`${row(3, 0x16)} > .jstree-ocl`).click();
    await settle(page, 10);
    assert.deepEqual(await shown(), ['REPORT.pdf', 'Reports', 'q1.xls'], "the matching folder's children show");
    await page.fill('#vault-tree-search', '');
    await settle(page, 300);
    assert.equal(await page.locator('#vault-tree li.jstree-hidden').count(), 0);
    await context.close();
  });
});
