// The name the page shows for a vault: the selection card's when the card shows that
// vault, else the sidebar's.
import { vaultHex } from './state.js';

export function shownVaultName(vaultId) {
  const card = window.__vaultInspectorDetails;
  if (card && card.vaultId === vaultId && typeof card.name === 'string') return card.name;
  const summary = window.__vaultSidebarSummaries?.[vaultId];
  return typeof summary?.name === 'string' ? summary.name : null;
}

// "vault-" and the id as 16 hex digits: a vault without a name.
export function unnamedVault(vaultId) {
  return `vault-${vaultHex(vaultId)}`;
}
