// This device's core takes itself for removed from one of its identities:
// every other device of the identity it reached refused its links for a
// while, and none linked with it. Nothing tells a removed device so, and a
// device added a moment ago is refused by the devices its addition has not
// reached yet, so it is said as a suspicion, and acting as the identity
// asks first rather than failing.
import { toHex } from '../rpc/identifier';
import { appStore, type AppState } from './appStore';
import { uiStore } from './uiStore';

export function refusedWords(name: string): string {
  return `Your other devices are refusing this device. If it was removed from ${name || 'this identity'}, delete the identity here.`;
}

/** The core's word on the own identity `hash` (hex uid). */
export function refusedHere(state: Pick<AppState, 'contacts'>, hash: string): boolean {
  return state.contacts.some((c) => c.privkey && c.refusedByOwnDevices === true && toHex(c.uid) === hash);
}

/** Before acting as the identity: true to go on, asked only under the suspicion. */
export async function goOnDespiteRefusal(hash: string, name: string): Promise<boolean> {
  if (!refusedHere(appStore.getState(), hash)) return true;
  return uiStore.getState().confirm.show({
    title: `Act as ${name || 'this identity'} anyway?`,
    message: refusedWords(name),
    confirmText: 'Go on anyway',
    cancelText: 'Cancel',
  });
}
