// Where the spotlight's hole and its popover go: a pure function of the target's
// rectangle, the popover's size and the window's.

const PAD = 8; // the hole around the target
const GAP = 14; // between the hole and the popover
const MARGIN = 8; // from the window's edges
const ARROW_INSET = 16; // the arrow keeps this far from the popover's corners
const EMPTY_HOLE_INSET = 20;
const DEFAULT_SIZE = { width: 320, height: 280 };
const ORDER = ['below', 'above', 'right', 'left'];

function clamp(value, low, high) {
  return Math.max(low, Math.min(value, high));
}

// target: { left, top, width, height } or null; size: the measured popover or null;
// viewport: { width, height }; prefer: a side or null.
// Returns { hole: { left, top, width, height }, ring: bool, side, left, top,
// arrow: { edge, offset } } with the arrow's offset along its edge.
export function layoutSpotlight(target, size, viewport, prefer = null) {
  const W = viewport.width;
  const H = viewport.height;
  const hole = target
    ? { left: target.left - PAD, top: target.top - PAD, width: target.width + 2 * PAD, height: target.height + 2 * PAD }
    : { left: W - EMPTY_HOLE_INSET, top: EMPTY_HOLE_INSET, width: 0, height: 0 };
  const width = size && size.width > 0 ? size.width : DEFAULT_SIZE.width;
  const height = size && size.height > 0 ? size.height : DEFAULT_SIZE.height;
  const right = hole.left + hole.width;
  const bottom = hole.top + hole.height;

  const fits = {
    below: bottom + GAP + height <= H - MARGIN,
    above: hole.top - GAP - height >= MARGIN,
    right: right + GAP + width <= W - MARGIN,
    left: hole.left - GAP - width >= MARGIN,
  };
  const side = prefer && fits[prefer] ? prefer : (ORDER.find((s) => fits[s]) ?? 'below');

  const centreX = hole.left + hole.width / 2;
  const centreY = hole.top + hole.height / 2;
  let left;
  let top;
  if (side === 'below' || side === 'above') {
    left = clamp(centreX - width / 2, MARGIN, W - width - MARGIN);
    top = side === 'below' ? bottom + GAP : hole.top - GAP - height;
  } else {
    top = clamp(centreY - height / 2, MARGIN, H - height - MARGIN);
    left = side === 'right' ? right + GAP : hole.left - GAP - width;
  }
  // a target as large as the whole tree would push the popover out of the window
  left = Math.max(MARGIN, Math.min(left, W - width - MARGIN));
  top = Math.max(MARGIN, Math.min(top, H - height - MARGIN));

  const edge = { below: 'top', above: 'bottom', right: 'left', left: 'right' }[side];
  const offset =
    edge === 'top' || edge === 'bottom'
      ? clamp(centreX - left, ARROW_INSET, width - ARROW_INSET)
      : clamp(centreY - top, ARROW_INSET, height - ARROW_INSET);
  return { hole, ring: target !== null, side, left, top, arrow: { edge, offset } };
}
