// Reading key snapshots: the entries of a "dongle:list" payload.

export function snapshotList(payload) {
  return Array.isArray(payload) ? payload.filter((d) => d && typeof d === 'object') : [];
}

export function roleOf(entry) {
  return String(entry?.role ?? '').trim().toUpperCase();
}

export function isMasterEntry(entry) {
  return roleOf(entry) === 'MASTER';
}

export function isSlaveEntry(entry) {
  return roleOf(entry) === 'SLAVE';
}

export function firstMaster(list) {
  return list.find(isMasterEntry) ?? null;
}

export function firstSlave(list) {
  return list.find(isSlaveEntry) ?? null;
}

export function uidOf(entry) {
  return String(entry?.key_uid_hex ?? '').trim();
}

// The sorted non-empty key uids of a snapshot joined with "|".
export function keyUidSignature(list) {
  return list
    .map(uidOf)
    .filter((uid) => uid !== '')
    .sort()
    .join('|');
}

export function hasLocalPad(list) {
  return list.some((d) => d.is_demo === true);
}
