// The page's script: start-up in the order the page depends on.
import { byId, setText, setTitle } from './base/dom.js';
import { appVersion, errorText, invoke, listen, whenBridge } from './base/bridge.js';
import { BRAND, PRODUCT_NAME } from './base/config.js';
import { debug, warn } from './base/log.js';
import { installErrorLineReset, installMessageModal } from './base/messages.js';
import { startGate } from './gate/gate.js';
import { wireLoginForm } from './gate/login.js';
import { applyUiThemeFromSettings, loadUiSettings } from './settings/stored.js';
import { onDongleListKeys, wireKeyCard } from './drives/dongles.js';
import { onDongleListVaults, refreshSidebarVaults, wireCreateVaultButton } from './vaults/sidebar.js';
import { clearInspectorVaultDetails, wireInspector } from './vaults/inspector.js';
// Dialogs that register their openers with base/features.js as they load.
import './wizards/create-vault.js';
import './locations/add-dialog.js';
import './second-factor/setup.js';
import './vaults/import-to-backup.js';
import './vaults/manage.js';
import { registerImportListeners, wireAddButtons, wireDrops } from './files/add.js';
import { registerDecryptListener, wireDecryptButton } from './files/decrypt.js';
import { registerBusyProgressListener } from './files/busy.js';
import { registerIntegrityListener, wireIntegrity } from './vaults/integrity.js';
import { updateVaultDecryptButtonEnabled } from './vaults/toolbar.js';
import { openVaultId } from './base/state.js';
import { installUpdater, safeVersion } from './settings/updater.js';
import { registerQuickEncrypt } from './quick/encrypt.js';
import { registerQuickDecrypt } from './quick/decrypt.js';
import { registerSettingsDialog } from './settings/dialog.js';
import { registerKeyDriveWizards } from './wizards/key-drive-wizards.js';

const KEY_LISTENER_RETRY_MS = 100;

// The title names the program's own version, the one the settings show, once the program
// has told it.
function showTitle() {
  document.title = `${BRAND} ${PRODUCT_NAME}`;
  whenBridge(KEY_LISTENER_RETRY_MS, async () => {
    const version = safeVersion(await appVersion().catch(() => ''));
    if (version !== '(unknown)') document.title = `${BRAND} ${PRODUCT_NAME} ${version}`;
  });
}

function showProductName() {
  showTitle();
  setText('app-name', PRODUCT_NAME.toUpperCase());
  for (const id of ['app-logo-dark', 'app-logo-light']) {
    const logo = byId(id);
    if (!logo) continue;
    setTitle(logo, `${BRAND} ${PRODUCT_NAME}`);
    logo.addEventListener('error', () => {
      logo.hidden = true;
    });
    if (logo.complete && logo.naturalWidth === 0 && logo.getAttribute('src')) logo.hidden = true;
  }
}

function registerKeyListeners() {
  whenBridge(KEY_LISTENER_RETRY_MS, async () => {
    await listen('dongle:list', onDongleListKeys);
    await listen('dongle:list', onDongleListVaults);
    // The per-drive events only reach the debug log (the wrapper writes each event there).
    for (const name of ['dongle:added', 'dongle:removed', 'dongle:changed']) {
      await listen(name, () => {});
    }
    // The first snapshot comes without the user doing anything.
    invoke('dongle_scan_now').catch((e) => warn('initial dongle_scan_now failed:', errorText(e)));
  });
}

function onDocumentReady() {
  const steps = [
    wireInspector,
    wireIntegrity,
    wireKeyCard,
    wireCreateVaultButton,
    wireDrops,
    wireAddButtons,
    wireDecryptButton,
    wireLoginForm,
    () => refreshSidebarVaults(),
    // a vault that a key snapshot opened before the document was ready keeps its card
    () => openVaultId() === null && clearInspectorVaultDetails(),
    updateVaultDecryptButtonEnabled,
  ];
  for (const step of steps) {
    try {
      step();
    } catch (e) {
      warn('start-up step failed:', errorText(e));
    }
  }
  debug('page ready');
}

installMessageModal();
installErrorLineReset();
startGate();
loadUiSettings();
applyUiThemeFromSettings();
installUpdater();
showProductName();
registerSettingsDialog();
registerKeyDriveWizards();
registerImportListeners();
registerDecryptListener();
registerBusyProgressListener();
registerQuickEncrypt();
registerQuickDecrypt();
registerIntegrityListener();
registerKeyListeners();
if (window.jQuery) window.jQuery(onDocumentReady);
else warn('jQuery is missing: the page cannot start');
