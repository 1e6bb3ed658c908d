// The settings dialog: the account's profile and the key drives on one pane; the app's
// version and updates, the theme and the tour on the other.
import { el, icon } from '../base/dom.js';
import { errorText, hasBridge, invoke } from '../base/bridge.js';
import { button, openDialog } from '../base/dialogs.js';
import { ACCOUNT_URL, PRODUCT_NAME } from '../base/config.js';
import { warn } from '../base/log.js';
import { applyUiThemeFromSettings, saveUiSettings, uiSettings } from './stored.js';
import { openFeature, provideFeature } from '../base/features.js';
import { wireUpdateCard } from './update-card.js';

const DASH = '—';
const TOUR_DELAY_MS = 150;
const PANES = [
  { name: 'account', icon: 'fa-solid fa-user', title: 'Account' },
  { name: 'appearance', icon: 'fa-solid fa-sliders', title: 'Settings' },
];

function text(value) {
  return typeof value === 'string' && value.trim() !== '' ? value : null;
}

function card(heading, ...children) {
  return el('section', { class: 'settings-card' }, el('h3', { class: 'settings-card-title', text: heading }), ...children);
}

function row(label, ...value) {
  return el('div', { class: 'settings-row' }, el('span', { class: 'settings-row-label', text: label }), el('span', { class: 'settings-row-value' }, ...value));
}

function keyIdText(profile) {
  const fromProfile = text(profile?.key_uid_hex);
  if (fromProfile) return fromProfile;
  const uid = text(window.__physicalDongle?.key_uid_hex);
  if (!uid) return DASH;
  return uid.length > 16 ? `${uid.slice(0, 16)}…` : uid;
}

function accountPane(close) {
  const profile = window.__userProfile && typeof window.__userProfile === 'object' ? window.__userProfile : {};
  const email = text(profile.email);
  const emailValue = [email ?? DASH];
  if (email) {
    emailValue.push(
      ' ',
      profile.email_verified === true
        ? el('span', { class: 'settings-verified', text: '✓ Verified' })
        : el('span', { class: 'settings-unverified', text: 'Unverified' }),
    );
  }
  const edit = button('Edit', { id: 'settings-website-login-btn' });
  edit.addEventListener('click', () => {
    if (!hasBridge()) {
      window.open(ACCOUNT_URL, '_blank', 'noopener');
      return;
    }
    invoke('open_external_url_cmd', { url: ACCOUNT_URL }).catch((e) => warn('opening the account page failed:', errorText(e)));
  });
  const backup = button('Create backup dongle', { id: 'settings-create-backup-btn' });
  backup.addEventListener('click', () => {
    close();
    openFeature('backupDongle');
  });
  const dongles = [backup];
  if (window.__isDemoSession === true) {
    // the local pad's user can move the key onto a USB drive at any time
    const migrate = button('Move key to a USB drive', { id: 'settings-migrate-dongle-btn' });
    migrate.addEventListener('click', () => {
      close();
      openFeature('dongleMigration');
    });
    dongles.push(migrate);
  }
  return el(
    'div',
    { id: 'settings-pane-account', class: 'settings-pane' },
    card(
      'Profile',
      row('Display name', text(profile.name) ?? DASH),
      row('Email', ...emailValue),
      row('Key ID', keyIdText(profile)),
      el('div', { class: 'settings-card-actions' }, edit, el('span', { class: 'settings-note', text: 'Manage your profile, password, and account on the website.' })),
    ),
    card('Dongles', el('div', { class: 'settings-card-actions' }, ...dongles)),
  );
}

function appearancePane(close, isOpen) {
  const current = el('span', { id: 'settings-version-current' });
  window.__updater
    ?.getCurrentVersion()
    .then((v) => {
      current.textContent = `v${window.__updater.safeVersion(v)}`;
    })
    .catch((e) => warn('reading the version failed:', errorText(e)));
  const desc = el('p', { id: 'settings-version-desc', class: 'settings-note' });
  const update = button('', { id: 'settings-update-btn' });
  wireUpdateCard({ desc, btn: update, isOpen });

  const toggle = el('input', { type: 'checkbox', id: 'settings-darkmode-toggle', title: 'Toggle dark mode', checked: uiSettings().darkMode === true });
  const stateLabel = el('span', { class: 'settings-switch-state', text: toggle.checked ? 'ON' : 'OFF' });
  toggle.addEventListener('change', () => {
    uiSettings().darkMode = toggle.checked;
    saveUiSettings();
    applyUiThemeFromSettings();
    stateLabel.textContent = toggle.checked ? 'ON' : 'OFF';
  });

  const restart = button('Restart tour', { id: 'settings-restart-walkthrough' });
  restart.addEventListener('click', () => {
    close();
    setTimeout(() => {
      try {
        const tour = window.__walkthrough;
        if (tour?.isActive?.()) tour.skip();
        tour?.start?.(0);
      } catch (e) {
        warn('restarting the tour failed:', errorText(e));
      }
    }, TOUR_DELAY_MS);
  });

  return el(
    'div',
    { id: 'settings-pane-appearance', class: 'settings-pane', hidden: true },
    card('App version', el('div', { class: 'settings-version' }, `${PRODUCT_NAME} `, current), desc, el('div', { class: 'settings-card-actions' }, update)),
    card(
      'Theme',
      el(
        'div',
        { class: 'settings-option' },
        el('div', {}, el('div', { class: 'settings-option-title', text: 'Dark mode' }), el('div', { class: 'settings-note', text: 'Switch between Light (default) and Dark theme.' })),
        el('label', { class: 'settings-switch' }, toggle, el('span', { class: 'settings-switch-track', 'aria-hidden': 'true' }), stateLabel),
      ),
    ),
    card(
      'Walkthrough',
      el(
        'div',
        { class: 'settings-option' },
        el(
          'div',
          {},
          el('div', { class: 'settings-option-title', text: 'First-time tour' }),
          el('div', { class: 'settings-note', text: 'Re-run the introductory walkthrough that shows you how to create a vault and encrypt files.' }),
        ),
        restart,
      ),
    ),
  );
}

export function openSettingsModal() {
  const dialog = openDialog({ id: 'settings-modal', title: '', className: 'settings-modal-overlay', panelClass: 'settings-panel', closeOnBackdrop: true, onEscape: () => dialog.close() });
  dialog.overlay.setAttribute('aria-label', 'Settings');
  const paneTitle = el('h2', { id: 'settings-pane-title', class: 'qs-dialog-title', text: 'Account' });
  const closeBtn = button('Close', { id: 'settings-modal-close' });
  closeBtn.addEventListener('click', dialog.close);
  const panes = { account: accountPane(dialog.close), appearance: appearancePane(dialog.close, dialog.isOpen) };
  const navButtons = PANES.map((p) => {
    const b = el('button', { type: 'button', class: 'settings-nav-btn', title: p.title, 'aria-label': p.title, dataset: { pane: p.name } }, icon(p.icon));
    b.addEventListener('click', () => {
      for (const other of navButtons) other.classList.toggle('active', other === b);
      for (const [name, pane] of Object.entries(panes)) pane.hidden = name !== p.name;
      paneTitle.textContent = p.title;
    });
    return b;
  });
  navButtons[0].classList.add('active');
  dialog.panel.append(
    el(
      'div',
      { class: 'settings-layout' },
      el('nav', { class: 'settings-nav' }, ...navButtons),
      el('div', { class: 'settings-main' }, el('div', { class: 'settings-head' }, paneTitle, closeBtn), panes.account, panes.appearance),
    ),
  );
  closeBtn.focus();
  return dialog;
}

export function registerSettingsDialog() {
  provideFeature('settings', openSettingsModal);
}
