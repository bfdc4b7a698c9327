// The edit that removes a signer from an identity document. A device's host
// entry names its signer, so the device's hosts leave in the same edit: no
// device or contact then counts or dials the removed device.
import { Identifier, toHex } from '../rpc/identifier';

interface SignerEntry { signerId: unknown }
interface HostEntry { hostId?: unknown; host_id?: unknown; signerId?: unknown }

const hexOf = (v: unknown) => (v ? toHex(v as string) : undefined);

/**
 * `$pull` of the signer and of its hosts. A host entry written before
 * entries named their signer is taken out only when it can be nobody
 * else's: it is the one such entry, and every other signer names its own
 * host.
 */
export function signerRemoval(signerId: string, signers: SignerEntry[], hosts: HostEntry[]) {
  const pull: Record<string, object> = { signers: { signerId: Identifier.fromHex(signerId) } };
  const tiedTo = (h: HostEntry) => hexOf(h.signerId);
  if (hosts.some((h) => tiedTo(h) === signerId)) {
    pull.hosts = { signerId: Identifier.fromHex(signerId) };
  } else {
    const untied = hosts.filter((h) => tiedTo(h) === undefined);
    const othersTied = signers.map((s) => hexOf(s.signerId)).filter((id) => id !== signerId)
      .every((id) => hosts.some((h) => tiedTo(h) === id));
    const id = untied.length === 1 ? hexOf(untied[0].hostId ?? untied[0].host_id) : undefined;
    if (othersTied && id) pull.hosts = { hostId: Identifier.fromHex(id) };
  }
  return { $pull: pull };
}

/**
 * The question before a device is removed: which device (its name and
 * check code, as the join showed them), what removal does, and what it does
 * not do, since nothing tells the removed device.
 */
export function removalQuestion(identityName: string, deviceName: string, checkCode: string) {
  const identity = identityName || 'this identity';
  const device = deviceName || 'this device';
  return {
    title: `Remove ${device} from ${identity}?`,
    message: [
      `${device} · check code ${checkCode}`,
      `Your other devices and your contacts will no longer take its links or its new changes for ${identity}.`,
      `It is not told. If you still have it, delete the identity on it. Until then it can still introduce itself as ${identity} to people who have never met your other devices.`,
    ].join('\n\n'),
    confirmText: 'Remove device',
    danger: true,
  };
}
