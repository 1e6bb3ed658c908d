// Shared formatters of sizes and times.

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

// A byte count in binary steps: divided by 1024 while at least 1024 and a larger unit of
// B, KB, MB, GB, TB remains.
export function inBinaryUnits(bytes) {
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return { value, unit: UNITS[unit] };
}

// 0 B, 1.5 KB, 12 MB: binary steps, one decimal below 10 (but never for bytes).
export function humanBytes(bytes) {
  let count = Number(bytes);
  if (!Number.isFinite(count) || count < 0) count = 0;
  const { value, unit } = inBinaryUnits(count);
  const text = unit !== 'B' && value < 10 ? value.toFixed(1) : Math.round(value).toString();
  return `${text} ${unit}`;
}

const NOMINAL_SIZES = [1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1000, 2000, 4000].map((gb) => gb * 1e9);

// A drive's size as its label would read: the nearest standard size within 20 %
// ("16GB", "1TB"), else the measured size.
export function nominalCapacity(bytes) {
  const value = Number(bytes);
  if (!Number.isFinite(value) || value <= 0) return '0B';
  let best = NOMINAL_SIZES[0];
  let bestDistance = Infinity;
  for (const size of NOMINAL_SIZES) {
    const distance = Math.abs(value - size) / size;
    if (distance < bestDistance) {
      best = size;
      bestDistance = distance;
    }
  }
  if (bestDistance <= 0.2) return best >= 1e12 ? `${Math.round(best / 1e12)}TB` : `${Math.round(best / 1e9)}GB`;
  if (value >= 1e12) return `${(value / 1e12).toFixed(1)}TB`;
  if (value >= 1e9) return `${Math.round(value / 1e9)}GB`;
  if (value >= 1e6) return `${Math.round(value / 1e6)}MB`;
  return `${Math.round(value)}B`;
}

export function localDateTime(unixSeconds) {
  return new Date(unixSeconds * 1000).toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
}

// The tree's date column: numeric year, two-digit month, day, hour and minute.
export function treeDate(unixSeconds) {
  const value = Number(unixSeconds);
  if (!Number.isFinite(value) || value <= 0) return '';
  return new Date(value * 1000).toLocaleString(undefined, {
    year: 'numeric',
    month: '2-digit',
    day: '2-digit',
    hour: '2-digit',
    minute: '2-digit',
  });
}
