// The onboarding tour and the first-use explainers.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { UID_A, UNLOCKED, answerConfirm, boot, emit, key, location, pageSuite, setReplies, settle, vaultEntry } from './harness.mjs';

const env = pageSuite();
const LOCAL_PAD = key(UID_A, 'MASTER', { is_demo: true, dongle_name: 'DEMO0001' });
const ONE_VAULT = {
  list_vaults_cmd: { reply: [vaultEntry(4, 'Demo Vault')] },
  get_vault_tree: { reply: [] },
  // one cloud folder: the steps speak of the cloud
  list_locations_cmd: { reply: [location(1, '/media/sync/one', { kind_name: 'Dropbox' }), location(2, '/media/sync/two')] },
  open_in_explorer: { reply: null },
};

async function stored(page) {
  return page.evaluate(() => JSON.parse(localStorage.getItem('uiSettings') || '{}'));
}

// The popover as a user reads it: counter, title, paragraphs, buttons.
async function popover(page) {
  return page.evaluate(() => {
    const pop = document.getElementById('wt-popover');
    if (!pop) return null;
    return {
      counter: pop.querySelector('.wt-counter')?.textContent ?? null,
      title: pop.querySelector('.wt-title').textContent,
      text: [...pop.querySelectorAll('.wt-text')].map((p) => p.textContent),
      buttons: [...pop.querySelectorAll('button')].map((b) => b.textContent.trim()),
    };
  });
}

// Whether the ring sits 8 px around the union of the given elements.
async function ringAround(page, selectors) {
  return page.evaluate((sels) => {
    const rects = sels.map((s) => document.querySelector(s).getBoundingClientRect()).filter((r) => r.width && r.height);
    const left = Math.min(...rects.map((r) => r.left)) - 8;
    const top = Math.min(...rects.map((r) => r.top)) - 8;
    // the ring's own place, not its rectangle: it glides there by a transition
    const ring = document.getElementById('wt-cutout').style;
    return Math.abs(parseFloat(ring.left) - left) < 1 && Math.abs(parseFloat(ring.top) - top) < 1;
  }, selectors);
}

async function startTour(replies = {}, storage = null) {
  const opened = await boot(env.browser, env.server, {
    snapshot: [LOCAL_PAD],
    replies,
    ...(storage ? { storage: { uiSettings: JSON.stringify(storage) } } : {}),
  });
  await settle(opened.page, 500);
  await settle(opened.page, 20);
  return opened;
}

describe('the spotlight layout', () => {
  test('layoutSpotlight: the side that fits, the preferred side, clamping into the window, the arrow', async () => {
    const { page, context } = await boot(env.browser, env.server);
    const W = { width: 1200, height: 800 };
    const S = { width: 320, height: 280 };
    const cases = [
      ['a small target near the top: below, clamped to the left margin', { left: 100, top: 100, width: 100, height: 40 }, S, null,
        { hole: { left: 92, top: 92, width: 116, height: 56 }, ring: true, side: 'below', left: 8, top: 162, arrow: { edge: 'top', offset: 142 } }],
      ['no measured size: 320 × 280', { left: 100, top: 100, width: 100, height: 40 }, null, null,
        { hole: { left: 92, top: 92, width: 116, height: 56 }, ring: true, side: 'below', left: 8, top: 162, arrow: { edge: 'top', offset: 142 } }],
      ['a target near the bottom: above', { left: 500, top: 740, width: 200, height: 40 }, S, null,
        { hole: { left: 492, top: 732, width: 216, height: 56 }, ring: true, side: 'above', left: 440, top: 438, arrow: { edge: 'bottom', offset: 160 } }],
      ['a tall target on the right: left', { left: 1000, top: 100, width: 150, height: 600 }, S, null,
        { hole: { left: 992, top: 92, width: 166, height: 616 }, ring: true, side: 'left', left: 658, top: 260, arrow: { edge: 'right', offset: 140 } }],
      ['the preferred side when it fits', { left: 100, top: 300, width: 200, height: 100 }, S, 'right',
        { hole: { left: 92, top: 292, width: 216, height: 116 }, ring: true, side: 'right', left: 322, top: 210, arrow: { edge: 'left', offset: 140 } }],
      ['the preferred side that does not fit gives way', { left: 1000, top: 300, width: 150, height: 50 }, S, 'right',
        { hole: { left: 992, top: 292, width: 166, height: 66 }, ring: true, side: 'below', left: 872, top: 372, arrow: { edge: 'top', offset: 203 } }],
      ['a target filling the window: below, pulled back inside', { left: 300, top: 60, width: 600, height: 700 }, S, null,
        { hole: { left: 292, top: 52, width: 616, height: 716 }, ring: true, side: 'below', left: 440, top: 512, arrow: { edge: 'top', offset: 160 } }],
      ['no target: an empty hole near the top right, no ring', null, S, null,
        { hole: { left: 1180, top: 20, width: 0, height: 0 }, ring: false, side: 'below', left: 872, top: 34, arrow: { edge: 'top', offset: 304 } }],
    ];
    for (const [what, target, size, prefer, want] of cases) {
      const got = await page.evaluate(([t, s, w, p]) => window.__walkthrough._layoutSpotlight(t, s, w, p), [target, size, W, prefer]);
      assert.deepEqual(got, want, what);
    }
    await context.close();
  });
});

describe('starting the tour', () => {
  test('a first start with the local pad and no vault: the welcome, then step 1 on "Create / Import Vault"', async () => {
    const { page, context, consoleErrors } = await startTour();
    assert.equal(await page.locator('#wt-modal').isVisible(), true);
    assert.deepEqual(
      await page.locator('#wt-modal').evaluate((m) => [...m.querySelectorAll('.wt-title, .wt-text, li, button')].map((e) => e.textContent.trim())),
      [
        'Welcome to Orvune Quillstave',
        'We encrypt your files locally before they touch the cloud — only you can decrypt them.',
        // as many steps as the counter counts ("Step 1 of 6")
        "We'll walk you through 6 quick steps:",
        'Create a vault',
        'See where it is kept',
        'Add a file',
        'Look at its encrypted folder',
        'Get it back',
        'Find the settings',
        'Skip tour',
        "LET'S GO",
      ],
    );
    assert.equal(await page.locator('#wt-modal li strong').count(), 6);
    assert.equal(await page.locator('#wt-modal').evaluate((m) => getComputedStyle(m).zIndex), '150000');
    await settle(page, 60);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'wt-primary-btn');
    assert.deepEqual(await stored(page), { walkthroughStep: 0, walkthroughCompleted: false });

    await page.click('#wt-primary-btn');
    await settle(page, 20);
    assert.equal(await page.locator('#wt-modal').count(), 0);
    assert.deepEqual(await popover(page), {
      counter: 'Step 1 of 6',
      title: 'Create your first vault',
      text: ["Let's create your first vault. A vault is a private, end-to-end encrypted folder that syncs to your cloud — only you can read it."],
      buttons: ['Skip tour', 'BACK'],
    });
    assert.equal(await ringAround(page, ['#btn-create-vault']), true);
    assert.deepEqual(await stored(page), { walkthroughStep: 1, walkthroughCompleted: false });
    // Only the popover takes the pointer: the highlighted control stays usable.
    assert.deepEqual(
      await page.evaluate(() => ['wt-overlay', 'wt-cutout', 'wt-popover'].map((id) => getComputedStyle(document.getElementById(id)).pointerEvents)),
      ['none', 'none', 'auto'],
    );
    assert.equal(await page.locator('.wt-scrim').evaluate((r) => getComputedStyle(r).fill), 'rgba(0, 0, 0, 0.35)');
    assert.deepEqual(consoleErrors, []);
    await context.close();
  });

  test('resuming: stored step 3 without a vault rewinds to 1; with the vault open it stays; a key drive gets no tour', async () => {
    const rewound = await startTour({}, { walkthroughStep: 3, walkthroughCompleted: false });
    assert.equal((await popover(rewound.page)).counter, 'Step 1 of 6');
    assert.equal((await stored(rewound.page)).walkthroughStep, 1);
    await rewound.context.close();

    const kept = await startTour(ONE_VAULT, { walkthroughStep: 3 });
    assert.deepEqual(await popover(kept.page), {
      counter: 'Step 3 of 6',
      title: 'Add files',
      text: [
        'Now put some files in your vault. The easiest way is to drag files or folders straight into the vault explorer. Or use the buttons at the top to choose them.',
      ],
      buttons: ['Skip tour', 'BACK'],
    });
    assert.equal(await ringAround(kept.page, ['#btn-add', '#btn-add-folder', '#vault-tree']), true);
    await kept.context.close();

    for (const [storage, visible] of [
      [{ walkthroughStep: 'x' }, '#wt-modal'],
      [{ walkthroughCompleted: true, walkthroughStep: 2 }, null],
    ]) {
      const opened = await startTour({}, storage);
      assert.equal(await opened.page.locator('#wt-modal, #wt-overlay').count(), visible ? 1 : 0, JSON.stringify(storage));
      await opened.context.close();
    }
    const drive = await boot(env.browser, env.server);
    await settle(drive.page, 600);
    assert.equal(await drive.page.evaluate(() => window.__walkthrough.isActive()), false);
    await drive.context.close();
  });
});

describe('the steps', () => {
  test('with a vault: step 1 skipped both ways, the action step waits for its event, the location card opens, Finish stores the end', async () => {
    const { page, context } = await startTour(ONE_VAULT);
    await page.click('#wt-primary-btn');
    await settle(page, 20);
    assert.deepEqual(await popover(page), {
      counter: 'Step 2 of 6',
      title: "Your vault's locations",
      text: ["Vault created. The cloud folder(s) you picked are listed here — that's where your encrypted files will sync."],
      buttons: ['Skip tour', 'BACK', 'NEXT'],
    });
    await page.click('#wt-back-btn');
    await settle(page, 20);
    assert.equal(await page.locator('#wt-modal').isVisible(), true, 'back past the skipped step to the welcome');
    await page.click('#wt-primary-btn');
    await settle(page, 20);
    await page.click('#wt-next-btn');
    await settle(page, 20);
    assert.equal((await popover(page)).counter, 'Step 3 of 6');

    await page.evaluate(() => window.__walkthrough._onEvent('vault-created'));
    await settle(page, 300);
    assert.equal((await popover(page)).counter, 'Step 3 of 6', 'another step\'s event moves nothing');
    await page.evaluate(() => window.__walkthrough._onEvent('files-imported'));
    await settle(page, 199);
    assert.equal((await popover(page)).counter, 'Step 3 of 6');
    await settle(page, 1);
    assert.deepEqual(await popover(page), {
      counter: 'Step 4 of 6',
      title: 'Your encrypted folder',
      text: [
        'Great! Your files are encrypted and saved in your cloud storage. Nothing is stored locally in plaintext. Take a look at the remote secure folder.',
      ],
      buttons: ['Skip tour', 'BACK', 'NEXT'],
    });
    await settle(page, 300);
    assert.equal(await page.locator('#inspector-location-list .location-card').first().getAttribute('class'), 'location-card status-online expanded');
    await settle(page, 20);
    assert.equal(await ringAround(page, ['#inspector-location-list .location-card.expanded .btn-loc-open']), true);

    await page.click('#wt-next-btn');
    await settle(page, 20);
    assert.deepEqual(await popover(page), {
      counter: 'Step 5 of 6',
      title: 'Get your files back',
      text: [
        "When you need your files back, first select them in the vault explorer — use shift-click to select multiple — and then click Decrypt Files. You'll pick a folder where they'll be extracted.",
      ],
      buttons: ['Skip tour', 'BACK', 'NEXT'],
    });
    await page.click('#wt-next-btn');
    await settle(page, 20);
    const last = await popover(page);
    assert.equal(last.counter, 'Step 6 of 6');
    assert.equal(last.text[1], "You can re-run this tour anytime from Settings → Settings. You're all set.");
    assert.deepEqual(last.buttons, ['Skip tour', 'BACK', 'FINISH']);
    assert.equal(await page.locator('#wt-next-btn i.fa-check').count(), 1);
    assert.equal(await ringAround(page, ['#btn-insp-settings']), true);
    await page.click('#wt-next-btn');
    await settle(page, 20);
    assert.equal(await page.locator('#wt-overlay, #wt-modal').count(), 0);
    assert.equal(await page.evaluate(() => window.__walkthrough.isActive()), false);
    assert.deepEqual(await stored(page), { walkthroughStep: 7, walkthroughCompleted: true });
    await context.close();
  });

  test('a vault whose every location is a local folder: the steps on its locations speak of folders, not of a cloud', async () => {
    const { page, context } = await startTour({
      ...ONE_VAULT,
      list_locations_cmd: { reply: [location(1, '/media/sync/one'), location(2, '/home/ann/Backup')] },
    });
    await page.click('#wt-primary-btn');
    await settle(page, 20);
    assert.deepEqual((await popover(page)).text, ["Vault created. The folder(s) you picked are listed here — that's where your encrypted files are kept."]);
    await page.click('#wt-next-btn');
    await settle(page, 20);
    await page.evaluate(() => window.__walkthrough._onEvent('files-imported'));
    await settle(page, 200);
    assert.deepEqual(await popover(page), {
      counter: 'Step 4 of 6',
      title: 'Your encrypted folder',
      text: ['Great! Your files are encrypted and saved in the folder(s) you picked. Nothing is stored in plaintext. Take a look at the secure folder.'],
      buttons: ['Skip tour', 'BACK', 'NEXT'],
    });
    assert.equal((await page.textContent('#wt-overlay')).includes('cloud'), false);
    await context.close();
  });

  test('one Escape does one thing: in the create-vault wizard of step 1 it closes the wizard and asks nothing', async () => {
    const { page, context } = await startTour();
    await page.click('#wt-primary-btn');
    await settle(page, 20);
    assert.equal((await popover(page)).counter, 'Step 1 of 6');
    await page.click('#btn-create-vault');
    await settle(page, 20);
    assert.equal(await page.locator('#vault-wizard').isVisible(), true);
    assert.equal((await popover(page)).title, 'Name your vault');
    await page.keyboard.press('Escape');
    await settle(page, 20);
    assert.equal(await page.locator('#vault-wizard').count(), 0, 'the wizard closes');
    assert.equal(await page.locator('#ui-confirm-overlay').count(), 0, 'and the tour asks nothing');
    assert.equal(await page.evaluate(() => window.__walkthrough.isActive()), true);
    assert.equal((await popover(page)).counter, 'Step 1 of 6');
    // With the wizard gone, Escape is the tour's again.
    await page.keyboard.press('Escape');
    await settle(page, 20);
    assert.equal((await answerConfirm(page, false)).question, 'Skip the walkthrough?');
    await context.close();
  });

  test('the create-vault wizard\'s phases lead the first step; vault-created moves on 200 ms later', async () => {
    const { page, context } = await startTour();
    await page.click('#wt-primary-btn');
    await settle(page, 20);
    // The wizard's steps as the create-vault dialog shows them.
    await page.evaluate(() => {
      const wizard = document.createElement('div');
      wizard.id = 'vault-wizard';
      wizard.className = 'qs-dialog-overlay';
      wizard.innerHTML = `<div class="qs-dialog" style="margin:120px auto;width:460px">
        <div id="vw-step1"><input id="vw-name"><button id="vw-next">Next</button></div>
        <div id="vw-step2" hidden><button class="vw-pick">Local</button><button class="vw-pick">Drive</button>
          <div id="vw-locations-area"><div id="vw-locations-list"></div></div><button id="vw-create">Next</button></div>
        <div id="vw-step3" hidden><button id="vw-2fa-no">No</button><button id="vw-2fa-yes">Yes</button></div></div>`;
      document.body.append(wizard);
    });
    await settle(page, 20);
    const phase = async () => ({ ...(await popover(page)), paused: await page.locator('#wt-overlay.wt-paused').count() });
    assert.deepEqual(await phase(), { counter: null, title: 'Name your vault', text: ['Give your vault a memorable name.'], buttons: ['Skip tour'], paused: 0 });
    assert.equal(await ringAround(page, ['#vw-name', '#vw-next']), true);

    const show = (id) => page.evaluate((shown) => ['vw-step1', 'vw-step2', 'vw-step3'].forEach((s) => (document.getElementById(s).hidden = s !== shown)), id);
    await show('vw-step2');
    await settle(page, 20);
    assert.deepEqual(await phase(), {
      counter: null,
      title: 'Pick cloud locations',
      text: ['Pick at least one folder where your encrypted files will sync. Make sure the cloud provider’s desktop sync client is installed on your machine.'],
      buttons: ['Skip tour'],
      paused: 0,
    });
    await page.evaluate(() => {
      const row = document.createElement('div');
      row.className = 'vw-location-row filled';
      row.textContent = '/media/sync/one';
      document.getElementById('vw-locations-list').append(row);
    });
    await settle(page, 20);
    assert.deepEqual(await phase(), {
      counter: null,
      title: 'Mirror & self-heal',
      text: [
        'Ideally you should have 2 or more different locations so your vault is mirrored and self-healing.',
        'This is one of the unique features of Orvune Quillstave.',
        'When you’re done click the Next button.',
      ],
      buttons: ['Skip tour'],
      paused: 0,
    });
    assert.deepEqual(await page.locator('#wt-popover strong').allTextContents(), ['mirrored', 'self-healing']);
    assert.equal(await page.locator('#wt-popover').getAttribute('data-side'), 'right');
    await show('vw-step3');
    await settle(page, 20);
    assert.deepEqual((await phase()).text, ['Two-factor authentication is optional — you can skip it for now and add it later from the vault inspector.']);

    await page.evaluate(() => {
      document.getElementById('vault-wizard').remove();
      window.__walkthrough._onEvent('vault-created');
    });
    await settle(page, 20);
    assert.equal((await popover(page)).counter, 'Step 1 of 6', 'the wizard gone, the step itself again');
    await settle(page, 200);
    // no vault is open in this test, so the step after "vault-created" is the first that applies
    assert.equal((await popover(page)).counter, 'Step 3 of 6');
    await context.close();
  });

  test('the step on the new vault\'s locations comes once the wizard has opened the vault, however long that takes', async () => {
    const { page, context } = await startTour({
      create_vault_cmd: { reply: { vault_id: 4, name: 'Demo Vault', storage_count: 1, requires_pin: false, requires_totp: false, updated_unix: 1767225600 } },
      begin_unlock: { pending: true },
      choose_vault_folder: { reply: null },
      ...ONE_VAULT,
      list_vaults_cmd: { reply: [] },
    });
    await page.click('#wt-primary-btn');
    await settle(page, 20);
    await page.click('#btn-create-vault');
    await settle(page, 20);
    await page.fill('#vw-name', 'Demo Vault');
    await page.click('#vw-next');
    await page.click('#vault-wizard .vw-pick[data-kind="Local"]');
    await settle(page, 0);
    await emit(page, 'vault-folder-chosen', '/media/sync/one');
    await settle(page, 20);
    await page.click('#vw-create');
    await setReplies(page, { list_vaults_cmd: ONE_VAULT.list_vaults_cmd });
    await page.click('#vw-2fa-no');
    // The program takes its time to open the new vault: the tour stays where it is.
    await settle(page, 1000);
    assert.equal((await popover(page)).title, 'Two-factor authentication');
    await page.evaluate((reply) => window.__mock.release('begin_unlock', { reply }), UNLOCKED);
    await settle(page, 20);
    await settle(page, 200);
    assert.equal(await page.evaluate(() => window.vaultBrowserOpenFor), 4);
    assert.equal((await popover(page)).counter, 'Step 2 of 6');
    await context.close();
  });

  test('another dialog pauses the tour until it closes; Escape asks before skipping; skipping keeps the step', async () => {
    const { page, context } = await startTour();
    await page.evaluate(() => window.alert('Hello'));
    await settle(page, 20);
    assert.equal(await page.locator('#wt-modal.wt-paused').count(), 1, 'the welcome steps aside');
    await page.click('#ui-alert-ok');
    await settle(page, 20);
    assert.equal(await page.locator('#wt-modal.wt-paused').count(), 0);
    await page.click('#wt-primary-btn');
    await settle(page, 20);
    for (const open of [
      () => page.evaluate(() => window.alert('Hello')),
      () => page.evaluate(() => document.body.append(Object.assign(document.createElement('div'), { id: 'rename-vault-modal', textContent: 'Rename' }))),
    ]) {
      await open();
      await settle(page, 20);
      assert.equal(await page.locator('#wt-overlay').evaluate((o) => [o.classList.contains('wt-paused'), o.inert, getComputedStyle(o).visibility].join()), 'true,true,hidden');
      await page.evaluate(() => {
        document.getElementById('rename-vault-modal')?.remove();
        document.getElementById('ui-alert-ok').click();
      });
      await settle(page, 20);
      assert.equal(await page.locator('#wt-overlay.wt-paused').count(), 0);
    }

    // The question in the page's own box under the program's title, never a browser box.
    const browserBoxes = [];
    page.on('dialog', (d) => {
      browserBoxes.push(d.message());
      d.dismiss();
    });
    const asked = [];
    await page.keyboard.press('Escape');
    await settle(page, 20);
    asked.push(await answerConfirm(page, false));
    await settle(page, 20);
    assert.equal(await page.evaluate(() => window.__walkthrough.isActive()), true, 'a "no" keeps the tour');
    assert.equal(await page.locator('#wt-overlay.wt-paused').count(), 0, 'and it goes on');
    await page.keyboard.press('Escape');
    await settle(page, 20);
    // An Escape while the question shows is its "Cancel", not a second question.
    await page.keyboard.press('Escape');
    await settle(page, 20);
    assert.equal(await page.locator('#ui-confirm-overlay').count(), 0);
    assert.equal(await page.evaluate(() => window.__walkthrough.isActive()), true);
    await page.keyboard.press('Escape');
    await settle(page, 20);
    asked.push(await answerConfirm(page, true));
    await settle(page, 20);
    const question = { title: 'Orvune Quillstave', question: 'Skip the walkthrough?' };
    assert.deepEqual(asked, [question, question]);
    assert.deepEqual(browserBoxes, []);
    assert.equal(await page.locator('#wt-overlay').count(), 0);
    assert.deepEqual(await stored(page), { walkthroughStep: 1, walkthroughCompleted: true });
    await context.close();
  });
});

describe('the first-use explainers', () => {
  test('each shows once, before its dialog; a SLAVE-only key sees the encrypt explainer and no dialog', async () => {
    const { page, context } = await boot(env.browser, env.server, {
      storage: { uiSettings: JSON.stringify({ walkthroughCompleted: true, darkMode: true }) },
    });
    for (const [tile, dialog, title, body, flag] of [
      [
        '#btn-insp-encrypt',
        '#quick-enc-modal',
        'Quick Encrypt',
        'Quick Encrypt bundles your selected files into a single encrypted archive (.orvx). You choose the output filename and destination — the result is a self-contained encrypted file you can store locally or share with someone.',
        'quickEncryptExplainerShown',
      ],
      [
        '#btn-insp-decrypt',
        '#quick-dec-modal',
        'Quick Decrypt',
        'Quick Decrypt takes a .orvx file and restores it to a .zip archive containing the original files. Select the encrypted file and a destination folder to begin.',
        'quickDecryptExplainerShown',
      ],
    ]) {
      await page.click(tile);
      await settle(page, 60);
      assert.equal(await page.locator(dialog).count(), 0, `${title}: the explainer first`);
      assert.deepEqual(await page.locator('.wt-explainer').evaluate((e) => [...e.querySelectorAll('.wt-title, .wt-text, button')].map((n) => n.textContent.trim())), [title, body, 'GOT IT']);
      assert.equal(await page.locator('.wt-explainer').evaluate((e) => e.parentElement.className), 'wt-modal-overlay');
      await page.click('#wt-explainer-ok');
      await settle(page, 10);
      assert.equal(await page.locator(dialog).isVisible(), true);
      assert.equal((await stored(page))[flag], true);
      assert.equal((await stored(page)).darkMode, true, 'other fields stay');
      await page.keyboard.press('Escape');
      await page.click(tile);
      await settle(page, 10);
      assert.equal(await page.locator('.wt-explainer').count(), 0, `${title}: once`);
      assert.equal(await page.locator(dialog).isVisible(), true);
      await page.keyboard.press('Escape');
    }
    await context.close();

    const slave = await boot(env.browser, env.server, { snapshot: [key(UID_A, 'SLAVE')] });
    await slave.page.click('#btn-insp-encrypt');
    await settle(slave.page, 10);
    await slave.page.click('#wt-explainer-ok');
    await settle(slave.page, 10);
    assert.equal(await slave.page.locator('#quick-enc-modal').count(), 0);
    await slave.context.close();
  });
});

