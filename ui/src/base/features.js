// Dialogs and flows that live in their own modules register their openers here, so the
// controls that open them are wired at start whether or not the module is in this build.
import { warn } from './log.js';

const openers = new Map();

export function provideFeature(name, opener) {
  openers.set(name, opener);
}

export function openFeature(name, ...args) {
  const opener = openers.get(name);
  if (!opener) {
    warn(`${name} is not part of this build`);
    return undefined;
  }
  return opener(...args);
}
