import { describe, expect, it } from 'vitest';
import { signerRights } from './deviceSigner';

describe('signer rights', () => {
  it.each([
    ['no signer', undefined, { modify: true, removeSigners: true }],
    ['no flags', {}, { modify: true, removeSigners: true }],
    ['both granted', { canModifyIdentity: true, canRemoveSigners: true }, { modify: true, removeSigners: true }],
    ['no modifying', { canModifyIdentity: false }, { modify: false, removeSigners: true }],
    ['no removing', { canRemoveSigners: false }, { modify: true, removeSigners: false }],
  ])('%s', (_n, permissions, rights) => {
    expect(signerRights(permissions)).toEqual(rights);
  });
});
