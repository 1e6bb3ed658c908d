// A vault of 10,000 entries (1,000 folders) opened in the real window, against
// the same page opening an empty vault, in one run of the program:
//
//   measured: from the click on the vault in the sidebar until its tree is
//     built (jsTree ready, its top level drawn, every entry counted in the
//     vault's details), a row can be selected (the selection's change event has
//     come), a folder opens with its entries drawn, and two frames have been drawn;
//   baseline: the same for a vault that holds its root folder alone.
//
// The two vaults are opened in turn, one discarded round first, the median of
// each kept. Targets: ratio <= 5, the large vault <= 1 s.
//   QS_PROGRAM=build/release/quillstave QS_TREE_FIXTURE=build/release/bench/tree_window_fixture \
//     node bench/tree_window_bench.mjs [ENTRIES] [ROUNDS]
// (inside a display and a session bus: bench/tree_window_bench runs it so).
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { makeHome, startProgram, inPage, removeHome, until } from '../tests/window/harness.mjs';

const entries = Number(process.argv[2] ?? 10000);
const rounds = Number(process.argv[3] ?? 7);
const fixture = process.env.QS_TREE_FIXTURE;
if (!fixture) throw new Error('QS_TREE_FIXTURE must name the tree_window_fixture program');

const dirs = makeHome();
const ids = JSON.parse(execFileSync(fixture, [dirs.drive, path.join(dirs.root, 'locations'), String(entries)], { encoding: 'utf8' }));
const run = await startProgram(dirs);

// In the page: opens the vault from the sidebar and answers the milliseconds
// until its tree is built and answers a selection, and how many entries it holds.
const OPEN_AND_WAIT = `
  const [vaultId, expected] = args;
  const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  const item = document.querySelector('#sidebar-vault-items .vault-item[data-vault-id="' + vaultId + '"]');
  const host = document.getElementById('vault-tree');
  if (!item || !host) throw new Error('no sidebar entry or tree');
  const before = window.jQuery.jstree.reference(host);
  const t0 = performance.now();
  item.click();
  let inst = null;
  for (;;) {
    await frame();
    const now = window.jQuery.jstree.reference(host);
    if (now && now !== before && now._data.core.ready) { inst = now; break; }
    if (performance.now() - t0 > 30000) throw new Error('the tree did not become ready');
  }
  const [files, folders] = expected;
  const counted = window.__vaultInspectorFileCounts[vaultId];
  if (counted !== files) throw new Error('the vault counts ' + counted + ' files, not ' + files);
  const rows = host.querySelectorAll(':scope > ul > li.jstree-node');
  const top = inst.get_node('#').children.length;
  if (rows.length !== top) throw new Error(rows.length + ' rows drawn for ' + top + ' top-level entries');
  if (files + folders > 0 && top === 0) throw new Error('nothing drawn');
  const first = rows[0];
  if (first) {
    const changed = new Promise((r) => window.jQuery(host).one('changed.jstree', r));
    inst.select_node(first.id);
    await changed;
  }
  const folder = host.querySelector(':scope > ul > li.jstree-closed');
  if (folder) {
    const opened = new Promise((r) => window.jQuery(host).one('after_open.jstree', r));
    inst.open_node(folder.id);
    await opened;
    // the library draws an opened folder's row anew
    if (!document.getElementById(folder.id)?.querySelector(':scope > ul > li.jstree-node')) throw new Error('an opened folder shows no entries');
  }
  await frame();
  await frame();
  return { ms: performance.now() - t0, top };
`;

const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
try {
  const ready = await until(async () => (await inPage(run.driver,
    `return document.querySelectorAll('#sidebar-vault-items .vault-item').length;`)).value === 2, 30000);
  if (!ready) throw new Error('the sidebar did not list both vaults');
  const large = [], empty = [];
  for (let r = 0; r <= rounds; r += 1) {
    const e = await inPage(run.driver, OPEN_AND_WAIT, ids.empty, [0, 0]);
    if (e.error) throw new Error(`empty vault: ${e.error}`);
    const l = await inPage(run.driver, OPEN_AND_WAIT, ids.large, [ids.files, ids.folders]);
    if (l.error) throw new Error(`large vault: ${l.error}`);
    if (r === 0) continue; // warm-up
    empty.push(e.value.ms);
    large.push(l.value.ms);
  }
  const m = median(large), b = median(empty);
  console.log(`tree_window_bench: a vault of ${ids.entries} entries against an empty vault, median of ${rounds} rounds`);
  console.log(`  large vault opened and interactive:  ${m.toFixed(1).padStart(8)} ms  (target <= 1000 ms)`);
  console.log(`  empty vault opened and interactive:  ${b.toFixed(1).padStart(8)} ms`);
  console.log(`  ratio large / empty:                 ${(m / b).toFixed(3).padStart(8)}     (target <= 5)`);
} finally {
  await run.stop();
  removeHome(dirs);
}
