// A sent request that ended without a contact, in plain words: what the
// other side's answer means and what the owner can do about it. The other
// core's own text is shown only when it says something this page does not
// know how to put.
import type { EndedRequest } from '../store/types';

/** Who was asked, for the sentences below. */
export function askedName(ended: EndedRequest): string {
  return ended.name || 'They';
}

export function requestEndWords(ended: EndedRequest, own: string): string {
  const them = askedName(ended);
  // Inside a sentence.
  const whom = ended.name || 'them';
  const theirDevice = ended.name ? `${ended.name}'s device` : 'Their device';
  if (ended.declined) {
    return `${them} declined your request. Talk to them before you send another one.`;
  }
  if (ended.reason !== undefined) {
    if (ended.reason.includes('declined on this device')) {
      return `${them} answered from a device you declined before, so ${whom} was not added.`;
    }
    if (ended.reason.includes('known here with other signers')) {
      return `This device already knows ${whom} by other devices, and the answer came from one it does not know, so ${whom} was not added.`;
    }
    return `${ended.name ? `${ended.name}'s` : 'Their'} answer was refused on this device (${ended.reason}), so ${whom} was not added.`;
  }
  const msg = ended.msg ?? '';
  if (msg === 'Identity known with other signers') {
    return `${theirDevice} knows ${own} by your other devices, not by this one, so it refused. `
      + `If this device was removed from ${own}, delete the identity here. Otherwise ask ${whom} to remove ${own} `
      + 'from their contacts, then send the request again from this device — or reach them from a device they know.';
  }
  if (msg.startsWith('Signer not proven')) {
    return `${theirDevice} could not confirm that this device belongs to ${own}, so it refused. `
      + `If this device was removed from ${own}, delete the identity here; otherwise send the request again once `
      + `this device has ${own}'s details from your other device.`;
  }
  if (msg === 'Certificate not verified') {
    return `${theirDevice} could not check your request. Ask ${whom} for a fresh code and send it again.`;
  }
  if (ended.code === 500) {
    return `${theirDevice} could not keep your request just now. Send it again later.`;
  }
  const said = msg ? `: “${msg}”` : '';
  return `${theirDevice} refused the request${said}${ended.code ? ` (${ended.code})` : ''}.`;
}
