import { act, fireEvent, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { ERR, id } from '../test/fakeBackend';
import { connect, own, show } from '../test/viewHarness';
import { OwnCheckCode } from './OwnCheckCode';

const ann = own(1, 'Ann', {
  signers: [{ signerId: id(10), fingerprint: 'AAAA-BBBB' }, { signerId: id(11), fingerprint: 'CCCC-DDDD' }] as never,
});

describe('own check code on the invite screen', () => {
  it.each([
    ['this device\'s signer', { data: { uid: id(1), signerId: id(11), sign: new Uint8Array(64) } }, 'CCCC-DDDD'],
    ['the first signer while the core does not say', { err: ERR }, 'AAAA-BBBB'],
  ])('is one click away: %s', async (_name, signed, code) => {
    connect({ contacts: [ann] }).answer('velk:identity.sign', signed);
    show(<OwnCheckCode uid={id(1)} />);
    expect(screen.queryByText(code)).toBeNull();
    await act(async () => { fireEvent.click(screen.getByTestId('own-check-code-show')); });
    expect(screen.getByTestId('own-check-code').textContent).toContain(code);
    expect(screen.getByTestId('own-check-code').textContent).toContain('accept only if it matches');
  });
});
