// The one destination picker that several flows share (decrypting out of a vault, quick
// encrypt, quick decrypt), routed by the flow that opened it.
import { errorText, invoke } from './bridge.js';
import { warn } from './log.js';
import { state } from './state.js';

// The requester sets its context right before the picker opens; the last one wins.
export function requestDestination(context) {
  state.destPickContext = context;
  invoke('choose_destination').catch((e) => warn('choose_destination failed:', errorText(e)));
}

// A listener of "destination-chosen" takes the event only for its own context.
export function takeDestination(context) {
  if (state.destPickContext !== context) return false;
  state.destPickContext = '';
  return true;
}
