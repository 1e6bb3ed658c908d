// The vault tree's data, without a browser: the reply's entries by parent (each listed
// once, none lost), a folder's entries as the tree's nodes, the folders a search must load,
// the order of the entries and where a move may land.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { checkCallback, childrenFor, compareNodes, foldersAboveMatches, sortLocale, treeIndex } from '../../ui/src/tree/data.js';
import { treeNode } from './harness.mjs';

const V = 7;
const ids = (list) => list.map((n) => n.id);
const idOf = (objectId) => treeNode(V, objectId, '').id;

describe('the tree index', () => {
  const photos = treeNode(V, 2, 'Photos', { folder: true });
  const trip = treeNode(V, 3, 'Trip', { parent: 2, folder: true });
  const beach = treeNode(V, 4, 'Beach.JPG', { parent: 3, size: 10, time: 100 });
  const notes = treeNode(V, 5, 'notes.txt', { size: 3, time: 200 });
  const lost = { ...treeNode(V, 6, 'lost.txt'), parent: idOf(99) };
  const own = { ...treeNode(V, 8, 'own parent'), parent: idOf(8) };

  test('each entry under its parent, once; one whose parent is not listed, or is itself, at the top', () => {
    const byParent = treeIndex([photos, trip, beach, notes, { ...notes, text: 'again' }, lost, own, null, 'x', { id: '#' }, { id: '' }]);
    assert.deepEqual([...byParent.keys()], ['#', photos.id, trip.id]);
    assert.deepEqual(ids(byParent.get('#')), [photos.id, notes.id, lost.id, own.id]);
    assert.deepEqual(ids(byParent.get(photos.id)), [trip.id]);
    assert.deepEqual(ids(byParent.get(trip.id)), [beach.id]);
    assert.equal(byParent.get('#')[1].text, 'notes.txt', 'the first of two entries with one id stands');
  });

  test("a folder's entries as nodes: closed folders hold theirs until opened, an opened one comes with them", () => {
    const byParent = treeIndex([photos, trip, beach, notes, treeNode(V, 9, 'Empty', { folder: true })]);
    const top = childrenFor(byParent, '#', new Set());
    assert.deepEqual(
      top.map((n) => [n.text, n.type, n.icon, n.children ?? null, n.state.opened]),
      [
        ['Photos', 'folder', 'fa-solid fa-folder fa-fw', true, false],
        ['notes.txt', 'default', 'fa-solid fa-file fa-fw', null, false],
        ['Empty', 'folder', 'fa-solid fa-folder fa-fw', null, false],
      ],
    );
    assert.equal(top[1].data.data_len, 3);
    const opened = childrenFor(byParent, '#', new Set([photos.id, trip.id]));
    assert.equal(opened[0].state.opened, true);
    assert.deepEqual(opened[0].children.map((n) => [n.text, n.state.opened, ids(n.children)]), [['Trip', true, [beach.id]]]);
    assert.deepEqual(childrenFor(byParent, idOf(42), new Set()), [], 'an unknown folder holds nothing');
  });

  test('a search loads every folder above a match, case ignored', () => {
    const byParent = treeIndex([photos, trip, beach, notes]);
    assert.deepEqual(foldersAboveMatches(byParent, 'beach').sort(), [photos.id, trip.id].sort());
    assert.deepEqual(foldersAboveMatches(byParent, 'TRIP'), [photos.id]);
    assert.deepEqual(foldersAboveMatches(byParent, 'notes'), []);
    assert.deepEqual(foldersAboveMatches(byParent, 'nothing'), []);
  });
});

describe('the order of the entries', () => {
  const node = (text, type, time = 0) => ({ text, type, data: { last_encrypted_unix: time } });
  const entries = [node('b.txt', 'default', 300), node('Zeta', 'folder'), node('A.txt', 'default', 100), node('alpha', 'folder'), node('c.txt', 'default')];
  for (const [mode, order] of [
    ['name-asc', ['alpha', 'Zeta', 'A.txt', 'b.txt', 'c.txt']],
    ['name-desc', ['Zeta', 'alpha', 'c.txt', 'b.txt', 'A.txt']],
    ['date-desc', ['alpha', 'Zeta', 'b.txt', 'A.txt', 'c.txt']],
    ['date-asc', ['alpha', 'Zeta', 'c.txt', 'A.txt', 'b.txt']],
  ]) {
    test(`${mode}: folders first, then ${order.slice(2).join(', ')}`, () => {
      assert.deepEqual([...entries].sort((a, b) => compareNodes(a, b, mode)).map((n) => n.text), order);
    });
  }
});

describe('where a move may land', () => {
  const root = { id: '#' };
  const folder = { id: 'f', type: 'folder', parent: '#' };
  const file = { id: 'x', type: 'default', parent: '#' };
  const inner = { id: 'y', type: 'default', parent: 'f' };
  const CASES = [
    ['a copy, anywhere', 'copy_node', file, folder, undefined, false],
    ['anything but a move or a copy', 'rename_node', file, folder, undefined, true],
    ['the root itself', 'move_node', root, folder, undefined, false],
    ['into a folder (not dragging)', 'move_node', file, folder, undefined, true],
    ['into a file (not dragging)', 'move_node', file, inner, undefined, false],
    ['dragged into a folder', 'move_node', file, folder, { dnd: true, pos: 'i' }, true],
    ['dragged into a file', 'move_node', inner, file, { dnd: true, pos: 'i' }, false],
    ['dragged where it already is', 'move_node', inner, folder, { dnd: true, pos: 'i' }, false],
    ['dragged beside a top-level row', 'move_node', inner, root, { dnd: true, pos: 'a' }, true],
    ['dragged beside a row inside a folder', 'move_node', file, folder, { dnd: true, pos: 'b' }, false],
  ];
  for (const [what, operation, moved, parent, more, allowed] of CASES) {
    test(`${what}: ${allowed ? 'allowed' : 'refused'}`, () => {
      assert.equal(checkCallback(operation, moved, parent, 0, more), allowed);
    });
  }
});

describe("the sort's language", () => {
  test('the language of the locale; English where it names none (C, POSIX) or is no language at all', () => {
    for (const [given, wanted] of [
      ['C', 'en'],
      ['c', 'en'],
      ['POSIX', 'en'],
      ['C.UTF-8', 'en'],
      ['C-UTF-8', 'en'],
      ['en-US-u-va-posix', 'en'],
      ['', 'en'],
      [undefined, 'en'],
      ['not a language!', 'en'],
      ['de-DE', 'de-DE'],
      ['en-US', 'en-US'],
    ]) {
      assert.equal(sortLocale(given), wanted, String(given));
    }
  });
});
