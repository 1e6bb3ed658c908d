// The name the page shows for a vault: the selection card's when the card shows that
// vault, else the sidebar's; null when neither has one.
import { vaultHex } from '../base/state.js';

function named(name) {
  return typeof name === 'string' && name !== '' ? name : null;
}

export function shownVaultName(vaultId) {
  const card = window.__vaultInspectorDetails;
  const fromCard = card && card.vaultId === vaultId ? named(card.name) : null;
  return fromCard ?? named(window.__vaultSidebarSummaries?.[vaultId]?.name);
}

// "vault-" and the id as 16 hex digits: a vault without a name.
export function unnamedVault(vaultId) {
  return `vault-${vaultHex(vaultId)}`;
}
