// The page's modules as esbuild bundles them: no circle of imports, however far round. In a
// circle the order in which its modules start depends on which of them is imported first,
// and a module may run before a name it imports is set.
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, test } from 'node:test';
import * as esbuild from 'esbuild';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const ENTRIES = ['ui/src/main.js', 'ui/src/walkthrough/index.js'];

// The import graph of the bundles: each module with the modules it imports.
async function importGraph(entries) {
  const { metafile } = await esbuild.build({
    absWorkingDir: root,
    entryPoints: entries,
    bundle: true,
    write: false,
    metafile: true,
    outdir: 'out',
    logLevel: 'silent',
  });
  const graph = new Map();
  for (const [file, input] of Object.entries(metafile.inputs)) {
    graph.set(file, input.imports.filter((i) => !i.external).map((i) => i.path));
  }
  return graph;
}

// Every circle of the graph (a strongly connected part of more than one module, or a module
// that imports itself), each as its modules in a ring.
function circles(graph) {
  const index = new Map();
  const low = new Map();
  const stack = [];
  const onStack = new Set();
  const found = [];
  let next = 0;
  const visit = (v) => {
    index.set(v, next);
    low.set(v, next);
    next += 1;
    stack.push(v);
    onStack.add(v);
    for (const w of graph.get(v) ?? []) {
      if (!index.has(w)) {
        visit(w);
        low.set(v, Math.min(low.get(v), low.get(w)));
      } else if (onStack.has(w)) {
        low.set(v, Math.min(low.get(v), index.get(w)));
      }
    }
    if (low.get(v) !== index.get(v)) return;
    const part = [];
    let w;
    do {
      w = stack.pop();
      onStack.delete(w);
      part.push(w);
    } while (w !== v);
    if (part.length > 1 || (graph.get(v) ?? []).includes(v)) found.push(part.sort());
  };
  for (const v of graph.keys()) if (!index.has(v)) visit(v);
  return found;
}

describe('the page modules', () => {
  test('the circle finder finds a ring, a module importing itself, and nothing in a chain', () => {
    const ring = new Map([['a', ['b']], ['b', ['c']], ['c', ['a']], ['d', ['a']]]);
    assert.deepEqual(circles(ring), [['a', 'b', 'c']]);
    assert.deepEqual(circles(new Map([['a', ['a']]])), [['a']]);
    assert.deepEqual(circles(new Map([['a', ['b']], ['b', ['c']], ['c', []]])), []);
  });

  test('no module imports another that imports it back, however far round', async () => {
    const graph = await importGraph(ENTRIES);
    assert.ok(graph.size > 40, `the bundles hold ${graph.size} modules`);
    assert.deepEqual(circles(graph), []);
  });
});
