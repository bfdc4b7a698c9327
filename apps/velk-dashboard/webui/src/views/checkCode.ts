// A device's check code, as both devices show it at a join: the first 40
// bits of its signer id (the SHA-256 of its key) in base 32, hyphenated
// after four characters. The core gives the same text as `fingerprint`.
import { toHex } from '../rpc/identifier';

const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';

/** The check code of a signer, from its id (hex text or bytes). */
export function checkCodeOf(signerId: unknown): string {
  const hex = signerId ? toHex(signerId as string).toLowerCase() : '';
  if (!/^[0-9a-f]{10}/.test(hex)) return '?';
  // 40 bits fit a double exactly.
  const bits = parseInt(hex.slice(0, 10), 16);
  let code = '';
  for (let i = 0; i < 8; i++) {
    if (i === 4) code += '-';
    code += ALPHABET[Math.floor(bits / 2 ** (35 - 5 * i)) % 32];
  }
  return code;
}
