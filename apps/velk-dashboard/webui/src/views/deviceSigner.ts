// This device's signer of an identity, and what the identity document lets
// that signer do.
import { toHex, type Identifier } from '../rpc/identifier';
import type { BackendLink } from '../store/types';

export interface SignerPermissions {
  canModifyIdentity?: boolean;
  canRemoveSigners?: boolean;
}

export interface SignerRights {
  modify: boolean;
  removeSigners: boolean;
}

// Signed only to learn the signer; no document or claim has these bytes.
const PROBE = new TextEncoder().encode('velk: which signer is this device');

/**
 * The hex id of the signer this device holds the key of: the core signs
 * for an identity with its own signer and names it in the signature. Null
 * when the core holds none or does not answer.
 */
export async function deviceSignerId(rpc: BackendLink, uid: Identifier): Promise<string | null> {
  const [err, data] = await rpc.velk('identity.sign', [uid, PROBE]).catch(() => [{ code: 0, msg: '' }] as const);
  const signerId = (data as { signerId?: Identifier } | undefined)?.signerId;
  return !err && signerId ? toHex(signerId) : null;
}

/** A right is withheld only by its flag set to false; no signer withholds nothing. */
export function signerRights(permissions: SignerPermissions | undefined): SignerRights {
  return {
    modify: permissions?.canModifyIdentity !== false,
    removeSigners: permissions?.canRemoveSigners !== false,
  };
}
