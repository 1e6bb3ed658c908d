// Page tests: the built page served from a loopback server to Debian's Chromium, with a
// mock of the program's bridge (window.__QUILLSTAVE__) injected before the page loads.
// The mock records every call with its arguments, answers from the test's tables and
// emits events on demand.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

export const CSP =
  "default-src 'self'; script-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'";

const CHROMIUM_FLAGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.gif': 'image/gif',
  '.svg': 'image/svg+xml',
  '.ico': 'image/x-icon',
  '.woff2': 'font/woff2',
  '.ttf': 'font/ttf',
};

// The served tree: QS_UI_DIST when given (the test command builds it once), else a build
// of this process's own.
let builtDir = null;
export function pageDir() {
  if (builtDir) return builtDir;
  if (process.env.QS_UI_DIST) {
    builtDir = process.env.QS_UI_DIST;
  } else {
    builtDir = fs.mkdtempSync(path.join(os.tmpdir(), 'qs-ui-'));
    execFileSync(path.join(root, 'scripts/build-ui'), [builtDir], { stdio: ['ignore', 'ignore', 'inherit'] });
    process.on('exit', () => fs.rmSync(builtDir, { recursive: true, force: true }));
  }
  if (!fs.existsSync(path.join(builtDir, 'index.html'))) throw new Error(`no built page in ${builtDir}`);
  return builtDir;
}

// A static server on 127.0.0.1 that answers like the program's scheme: the file, else
// index.html, with the program's content security policy.
export async function startServer(dir = pageDir(), port = 0) {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    let rel = decodeURIComponent(url.pathname).replace(/^\/+/, '') || 'index.html';
    let file = path.resolve(dir, rel);
    if (!file.startsWith(path.resolve(dir) + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      file = path.join(dir, 'index.html');
    }
    res.writeHead(200, {
      'Content-Type': TYPES[path.extname(file)] ?? 'application/octet-stream',
      'Content-Security-Policy': CSP,
      'Cache-Control': 'no-store',
    });
    fs.createReadStream(file).pipe(res);
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// The development server's port, on which the page writes its debug lines. Test files run
// side by side, so one waits while another holds the port; null when it stays taken.
export const DEV_PORT = 1430;
export async function startDevServer(waitMs = 30000) {
  const end = Date.now() + waitMs;
  for (;;) {
    try {
      return await startServer(pageDir(), DEV_PORT);
    } catch (e) {
      if (e.code !== 'EADDRINUSE') throw e;
      if (Date.now() > end) return null;
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  }
}

export async function launchBrowser() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_FLAGS });
}

// One browser and one server for a test file: env.browser and env.server once it runs.
export function pageSuite() {
  const env = {};
  before(async () => {
    env.browser = await launchBrowser();
    env.server = await startServer();
  });
  after(async () => {
    await env.browser?.close();
    await env.server?.close();
  });
  return env;
}

// Runs in the page before any of its scripts.
function installMockBridge(config) {
  const listeners = new Map();
  const dropHandlers = new Set();
  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  const mock = {
    calls: [],
    order: [],
    replies: config.replies || {},
    pending: {},
  };
  window.__mock = mock;

  function emit(event, payload) {
    for (const handler of [...(listeners.get(event) || [])]) handler({ event, payload: clone(payload) });
  }
  function answerFor(name) {
    let entry = mock.replies[name];
    if (entry === undefined) return { error: `Command ${name} not found` };
    if (entry && Array.isArray(entry.seq)) entry = entry.seq.length > 1 ? entry.seq.shift() : entry.seq[0];
    return entry;
  }
  function settle(entry, resolve, reject) {
    for (const [event, payload] of entry.emit || []) emit(event, payload);
    if (entry.error !== undefined) reject(new Error(entry.error));
    else resolve(clone(entry.reply === undefined ? null : entry.reply));
  }

  mock.emit = emit;
  mock.drop = (payload) => {
    for (const handler of [...dropHandlers]) handler({ payload: clone(payload) });
  };
  mock.listenerCount = (event) => (listeners.get(event) || new Set()).size;
  mock.callsOf = (name) => mock.calls.filter((c) => c.name === name);
  // Answers the oldest call of name that waits (entries with pending: true).
  mock.release = (name, entry) => {
    const waiting = mock.pending[name] || [];
    const next = waiting.shift();
    if (!next) throw new Error(`no pending call of ${name}`);
    settle(entry, next.resolve, next.reject);
  };
  mock.pendingCount = (name) => (mock.pending[name] || []).length;

  const invoke = (name, args = {}) => {
    mock.calls.push({ name, args: clone(args) });
    mock.order.push(`invoke ${name}`);
    const entry = answerFor(name);
    return new Promise((resolve, reject) => {
      if (entry.pending) {
        (mock.pending[name] = mock.pending[name] || []).push({ resolve, reject });
        return;
      }
      queueMicrotask(() => settle(entry, resolve, reject));
    });
  };
  const listen = (event, handler) => {
    mock.order.push(`listen ${event}`);
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(handler);
    return Promise.resolve(() => listeners.get(event).delete(handler));
  };
  const onDragDrop = (handler) => {
    mock.order.push('onDragDrop');
    dropHandlers.add(handler);
    return Promise.resolve(() => dropHandlers.delete(handler));
  };
  // The updater offers mock.update ({ version, notes, checkError, installError, hold }, or
  // null for none); a test may replace it at any time. Calls are recorded under the names
  // updater.check, updater.downloadAndInstall (with the update's version) and
  // process.relaunch.
  mock.update = config.update || null;
  const record = (name, args = {}) => {
    mock.calls.push({ name, args });
    mock.order.push(name);
  };
  const check = () => {
    record('updater.check');
    const u = mock.update;
    if (!u) return Promise.resolve(null);
    // hold: the check waits until the test calls mock.releaseCheck()
    if (u.hold) return new Promise((resolve) => (mock.releaseCheck = () => resolve(offer(u))));
    return offer(u);
  };
  const offer = (u) => {
    if (u.checkError) return Promise.reject(new Error(u.checkError));
    return Promise.resolve({
      version: u.version,
      notes: u.notes ?? '',
      pub_date: u.pub_date ?? '2026-03-01T00:00:00Z',
      downloadAndInstall(onEvent) {
        record('updater.downloadAndInstall', { version: u.version });
        if (u.installError) return Promise.reject(new Error(u.installError));
        onEvent?.({ event: 'Started', data: { contentLength: 4 } });
        onEvent?.({ event: 'Progress', data: { chunkLength: 4 } });
        onEvent?.({ event: 'Finished' });
        return Promise.resolve();
      },
    });
  };
  window.__QUILLSTAVE__ = Object.freeze({
    invoke,
    listen,
    onDragDrop,
    app: Object.freeze({ getVersion: () => Promise.resolve('1.0.5') }),
    updater: Object.freeze({ check }),
    process: Object.freeze({
      relaunch: () => {
        record('process.relaunch');
        return Promise.resolve();
      },
    }),
  });
}

// Answers that every test needs unless it says otherwise.
export const DEFAULT_REPLIES = {
  dongle_scan_now: { reply: null },
  list_vaults_cmd: { reply: [] },
  get_pad_usage: { error: 'no valid key dongle available' },
  list_edit_sessions: { reply: [] },
  vault_repair_missing: { reply: { ok: true, had_repairs: false, unrecoverable_objects: 0, internal_error: null, summaries: [] } },
  open_external_url_cmd: { reply: null },
  choose_more_files: { reply: null },
  choose_vault_import_folder: { reply: null },
  choose_destination: { reply: null },
};

// Opens the page with a fresh context. replies: the mock's table (merged over the
// defaults); storage: web storage to start with; update: what the updater offers. The
// page's clock is Playwright's, paused at its start, so a test moves time with
// page.clock.runFor(). init: a function (or a script's text) run in the page before its own scripts, after the mock.
export async function openPage(
  browser,
  server,
  { replies = {}, viewport = { width: 1200, height: 800 }, deviceScaleFactor = 1, storage = null, update = null, init = null } = {},
) {
  const context = await browser.newContext({ viewport, deviceScaleFactor, serviceWorkers: 'block' });
  const page = await context.newPage();
  const consoleErrors = [];
  const consoleLines = [];
  const foreignRequests = [];
  page.on('console', (msg) => {
    consoleLines.push(`${msg.type()}: ${msg.text()}`);
    if (msg.type() === 'error') consoleErrors.push(msg.text());
  });
  page.on('pageerror', (err) => consoleErrors.push(`pageerror: ${err.message}`));
  page.on('request', (req) => {
    if (!req.url().startsWith(`${server.origin}/`)) foreignRequests.push(req.url());
  });
  if (storage) {
    await page.addInitScript((entries) => {
      if (window.sessionStorage.getItem('__seeded')) return;
      for (const [k, v] of Object.entries(entries)) window.localStorage.setItem(k, v);
      window.sessionStorage.setItem('__seeded', '1');
    }, storage);
  }
  await page.addInitScript(installMockBridge, { replies: { ...DEFAULT_REPLIES, ...replies }, update });
  if (init) await page.addInitScript(init);
  // The clock flows from the install until the pause: the pause lies well ahead of it.
  await page.clock.install({ time: new Date('2026-03-02T08:59:00Z') });
  await page.clock.pauseAt(new Date('2026-03-02T09:00:00Z'));
  await page.goto(`${server.origin}/index.html`);
  return { page, context, consoleErrors, consoleLines, foreignRequests };
}

// Lets the page's own work run: the timers due within ms, and the promise chains they
// start (those run to their end before the clock returns).
export async function settle(page, ms = 0) {
  await page.clock.runFor(ms);
  await page.evaluate(() => null);
}

export function key(uid, role = 'MASTER', extra = {}) {
  return {
    mount_point: `/media/${uid.slice(0, 6)}`,
    key_path: `/media/${uid.slice(0, 6)}/.USBKEY01.dat`,
    log_path: `/media/${uid.slice(0, 6)}/.${uid}.otpl`,
    log_present: true,
    key_uid_hex: uid,
    role,
    pad_bytes: 1 << 30,
    key_len: 1 << 30,
    dongle_name: 'KEYDRV01',
    dongle_name_hex: '4b45594452563031',
    key_name: 'MYKEY001',
    is_demo: false,
    drive_label: 'USBSTICK',
    drive_capacity: 15931539456,
    drive_filesystem: 'ext4',
    ...extra,
  };
}

export const UID_A = 'a1'.repeat(16);
export const UID_B = 'b2'.repeat(16);

export function vaultEntry(id, name, extra = {}) {
  return { vault_id: id, name, storage_count: 1, requires_pin: false, requires_totp: false, updated_unix: 1767225600, ...extra };
}

export function hex16(n) {
  return BigInt(n).toString(16).padStart(16, '0');
}

// A tree entry as get_vault_tree answers it.
export function treeNode(vaultId, objectId, name, { parent = 0, folder = false, size = 0, time = 0 } = {}) {
  const v = hex16(vaultId);
  return {
    id: `v${v}-o${hex16(objectId)}`,
    parent: parent === 0 || parent === 1 ? '#' : `v${v}-o${hex16(parent)}`,
    text: name,
    icon: folder ? 'jstree-folder' : 'jstree-file',
    data: {
      vault_id: vaultId,
      file_object_id: Number(objectId),
      parent_object_id: Number(parent),
      object_type: folder ? 1 : 0,
      data_len: folder ? 0 : size,
      last_encrypted_unix: folder ? 0 : time,
      start_offset: 0,
      oc_path: `/media/loc/orvune/vault-${v}/n/${hex16(objectId).slice(0, 2)}/${hex16(objectId)}.node`,
    },
  };
}

export function location(targetId, locator, extra = {}) {
  return {
    target_id: targetId,
    kind: 0,
    kind_name: 'Local',
    locator,
    display_name: `Location ${targetId}`,
    priority: targetId,
    active: true,
    online: true,
    updated_unix: 1767225600,
    ...extra,
  };
}

export async function emit(page, event, payload) {
  await page.evaluate(([e, p]) => window.__mock.emit(e, p), [event, payload]);
}

export async function calls(page, name) {
  return page.evaluate((n) => window.__mock.callsOf(n), name);
}

export async function setReplies(page, replies) {
  await page.evaluate((r) => Object.assign(window.__mock.replies, r), replies);
}

export async function text(page, selector) {
  return page.locator(selector).first().textContent();
}

export const UNLOCKED = {
  requires_totp: false,
  integrity_ok: true,
  integrity_had_repairs: false,
  integrity_unrecoverable_objects: 0,
  integrity_summaries: [],
};

export function padUsage(usable, used, role = 'MASTER') {
  return {
    reply: {
      ok: true,
      message: null,
      role,
      key_len: usable + 4096,
      header_size: 128,
      usable_pad_len: usable,
      used,
      log_exists: true,
      key_path: '/media/key/.USBKEY01.dat',
      log_path: '/media/key/.log.otpl',
    },
  };
}

// Opens the page with a key snapshot that the first scan publishes, and lets the gate
// open (1500 ms) and the first vault of the list open by itself.
export async function boot(browser, server, { replies = {}, snapshot = [key(UID_A)], ...options } = {}) {
  const opened = await openPage(browser, server, {
    replies: { dongle_scan_now: { reply: null, emit: [['dongle:list', snapshot]] }, begin_unlock: { reply: UNLOCKED }, ...replies },
    ...options,
  });
  await settle(opened.page, 1600);
  await settle(opened.page, 10);
  return opened;
}

// The replies of one open vault: its tree and its locations.
export function vaultReplies(vaultId, nodes, locations = [location(1, '/media/sync/one')]) {
  return {
    list_vaults_cmd: { reply: [vaultEntry(vaultId, 'Photos')] },
    get_vault_tree: { reply: nodes },
    list_locations_cmd: { reply: locations },
  };
}

// The list item of a tree entry, by object id.
export function row(vaultId, objectId) {
  return `li[id="v${hex16(vaultId)}-o${hex16(objectId)}"]`;
}

export function anchorOf(vaultId, objectId) {
  return `${row(vaultId, objectId)} > .jstree-anchor`;
}

// Collects the texts of the in-app message box, one entry each time a text is shown.
export async function recordAlerts(page) {
  await page.evaluate(() => {
    window.__alertsShown = [];
    const message = document.getElementById('ui-alert-message');
    new MutationObserver((records) => {
      for (const r of records) for (const n of r.addedNodes) window.__alertsShown.push(n.textContent);
    }).observe(message, { childList: true });
  });
}

export async function alertsShown(page) {
  await settle(page, 0);
  return page.evaluate(() => window.__alertsShown);
}

// Drags one tree row onto another with the mouse, as a user does.
export async function dragRow(page, fromSelector, toSelector, { modifiers = [] } = {}) {
  const from = await page.locator(fromSelector).boundingBox();
  const to = await page.locator(toSelector).boundingBox();
  for (const m of modifiers) await page.keyboard.down(m);
  await page.mouse.move(from.x + 20, from.y + from.height / 2);
  await page.mouse.down();
  const steps = 8;
  for (let i = 1; i <= steps; i += 1) {
    await page.mouse.move(from.x + 20 + ((to.x - from.x + 10) * i) / steps, from.y + from.height / 2 + ((to.y - from.y) * i) / steps);
  }
  await page.mouse.move(to.x + 30, to.y + to.height / 2);
  await page.mouse.up();
  for (const m of modifiers) await page.keyboard.up(m);
  await settle(page, 10);
}

// Answers the page's own confirmation (never the browser's box): yes presses "OK", no
// "Cancel". Gives its title and its question; throws when none is on screen.
export async function answerConfirm(page, yes) {
  await settle(page, 0);
  const overlay = page.locator('#ui-confirm-overlay');
  if ((await overlay.count()) !== 1 || !(await overlay.isVisible())) throw new Error('no confirmation on screen');
  const shown = { title: await text(page, '#ui-confirm-title'), question: await text(page, '#ui-confirm-message') };
  await page.locator(yes ? '#ui-confirm-ok' : '#ui-confirm-cancel').click();
  await settle(page, 10);
  return shown;
}
