import { describe, expect, it } from 'vitest';
import { Identifier } from '../rpc/identifier';
import { checkCodeOf } from './checkCode';

// The core's fingerprint of the all-zero key is "MZUH-VLPY"; that key's
// signer id is the SHA-256 of 32 zero bytes.
const ZERO_KEY_SIGNER = '66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925';

describe('check code of a signer', () => {
  it.each<[string, unknown, string]>([
    ['hex text', ZERO_KEY_SIGNER, 'MZUH-VLPY'],
    ['upper-case hex text', ZERO_KEY_SIGNER.toUpperCase(), 'MZUH-VLPY'],
    ['an identifier', Identifier.fromHex(ZERO_KEY_SIGNER), 'MZUH-VLPY'],
    ['the highest bits set', 'ffffffffff', '7777-7777'],
    ['too short to read', 'abcd', '?'],
    ['none', undefined, '?'],
  ])('from %s', (_n, signerId, code) => {
    expect(checkCodeOf(signerId)).toBe(code);
  });
});
