// The tour's steps and the phases of its first spotlight step while the create-vault
// wizard is open. A text is a list of parts: a string, or { b: string } in bold.
import { BRAND, PRODUCT_NAME } from '../base/config.js';

export const STEP_COUNT = 7;
export const SPOTLIGHT_COUNT = 6;

function openVault() {
  return typeof window.vaultBrowserOpenFor === 'number';
}

function sidebarListsVault() {
  const summaries = window.__vaultSidebarSummaries;
  if (summaries && typeof summaries === 'object' && Object.keys(summaries).length > 0) return true;
  return document.querySelector('#sidebar-vault-items .vault-item') !== null;
}

const byIds = (...ids) => () => ids.map((id) => document.getElementById(id));

// The open vault's locations as their cards show them: true when there are some and none of
// them is a cloud folder (every one is a local folder), where "cloud" would be wrong.
export function onlyLocalLocations() {
  const cards = [...document.querySelectorAll('#inspector-location-list .location-card')];
  return cards.length > 0 && cards.every((card) => String(card.dataset.kind ?? '').trim().toLowerCase() === 'local');
}

// The "Open folder" button of the open location card, else any shown one, else the first
// card: the first of these on screen, alone.
function openFolderTarget() {
  const candidates = [
    document.querySelector('#inspector-location-list .location-card.expanded .btn-loc-open'),
    ...document.querySelectorAll('#inspector-location-list .btn-loc-open'),
    document.querySelector('#inspector-location-list .location-card'),
  ];
  const shown = candidates.find((e) => {
    const r = e?.getBoundingClientRect();
    return r && r.width > 0 && r.height > 0;
  });
  return shown ? [shown] : [];
}

export const STEPS = [
  {
    id: 'welcome',
    kind: 'dialog',
    title: `Welcome to ${BRAND} ${PRODUCT_NAME}`,
    label: "Let's go",
  },
  {
    id: 'create-vault',
    title: 'Create your first vault',
    text: ["Let's create your first vault. A vault is a private, end-to-end encrypted folder that syncs to your cloud — only you can read it."],
    targets: byIds('btn-create-vault'),
    waitsFor: 'vault-created',
    skip: sidebarListsVault,
  },
  {
    id: 'post-create',
    title: "Your vault's locations",
    text: () =>
      onlyLocalLocations()
        ? ["Vault created. The folder(s) you picked are listed here — that's where your encrypted files are kept."]
        : ['Vault created. The cloud folder(s) you picked are listed here — that\'s where your encrypted files will sync.'],
    targets: byIds('inspector-location-list'),
    needsVault: true,
    skip: () => !openVault(),
  },
  {
    id: 'add-files',
    title: 'Add files',
    text: [
      'Now put some files in your vault. The easiest way is to drag files or folders straight into the vault explorer. Or use the buttons at the top to choose them.',
    ],
    targets: byIds('btn-add', 'btn-add-folder', 'vault-tree'),
    waitsFor: 'files-imported',
    needsVault: true,
  },
  {
    id: 'post-import',
    title: 'Your encrypted folder',
    text: () => [
      onlyLocalLocations()
        ? 'Great! Your files are encrypted and saved in the folder(s) you picked. Nothing is stored in plaintext. Take a look at the secure folder.'
        : 'Great! Your files are encrypted and saved in your cloud storage. Nothing is stored locally in plaintext. Take a look at the remote secure folder.',
    ],
    targets: openFolderTarget,
    needsVault: true,
    opensFirstLocation: true,
  },
  {
    id: 'decrypt',
    title: 'Get your files back',
    text: [
      "When you need your files back, first select them in the vault explorer — use shift-click to select multiple — and then click Decrypt Files. You'll pick a folder where they'll be extracted.",
    ],
    targets: byIds('vault-tree', 'btn-decrypt'),
    needsVault: true,
  },
  {
    id: 'settings',
    title: 'Settings',
    text: [
      'Your account, backup dongles, theme and updates are managed from here.',
      '\n',
      "You can re-run this tour anytime from Settings → Settings. You're all set.",
    ],
    targets: byIds('btn-insp-settings'),
    label: 'Finish',
  },
];

const pickButtons = () => [...document.querySelectorAll('#vw-step2 .vw-pick')];

export const PHASES = {
  'vw-step1': {
    targets: byIds('vw-name', 'vw-next'),
    title: 'Name your vault',
    text: ['Give your vault a memorable name.'],
  },
  'vw-step2a': {
    targets: pickButtons,
    title: 'Pick cloud locations',
    text: [
      'Pick at least one folder where your encrypted files will sync. Make sure the cloud provider’s desktop sync client is installed on your machine.',
    ],
  },
  'vw-step2b': {
    targets: () => [...pickButtons(), document.getElementById('vw-locations-area'), document.getElementById('vw-create')],
    title: 'Mirror & self-heal',
    text: [
      'Ideally you should have 2 or more different locations so your vault is ',
      { b: 'mirrored' },
      ' and ',
      { b: 'self-healing' },
      '.',
      '\n',
      `This is one of the unique features of ${BRAND} ${PRODUCT_NAME}.`,
      '\n',
      'When you’re done click the Next button.',
    ],
    prefer: 'right',
  },
  'vw-step3': {
    targets: byIds('vw-2fa-no', 'vw-2fa-yes'),
    title: 'Two-factor authentication',
    text: ['Two-factor authentication is optional — you can skip it for now and add it later from the vault inspector.'],
  },
};

export const WELCOME_BODY = {
  lead: 'We encrypt your files locally before they touch the cloud — only you can decrypt them.',
  // one item for each step that the tour's counter counts
  intro: "We'll walk you through 6 quick steps:",
  items: ['Create a vault', 'See where it is kept', 'Add a file', 'Look at its encrypted folder', 'Get it back', 'Find the settings'],
};
