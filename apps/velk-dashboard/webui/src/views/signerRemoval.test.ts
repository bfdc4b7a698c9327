import { describe, expect, it } from 'vitest';
import { toHex } from '../rpc/identifier';
import { hex } from '../test/fakeBackend';
import { signerRemoval } from './signerRemoval';

const signers = [{ signerId: hex(10) }, { signerId: hex(11) }];
const host = (id: number, signer?: number) => (signer === undefined ? { hostId: hex(id) } : { hostId: hex(id), signerId: hex(signer) });

/** The update's $pull with its identifiers as hex. */
function pulled(hosts: object[], removing = 11) {
  const { $pull } = signerRemoval(hex(removing), signers, hosts);
  return Object.fromEntries(Object.entries($pull).map(([k, cond]) =>
    [k, Object.fromEntries(Object.entries(cond as Record<string, string>).map(([f, v]) => [f, toHex(v)]))]));
}

describe('removing a signer', () => {
  it.each([
    ['takes out the hosts that name the signer', [host(7, 10), host(8, 11)], { hosts: { signerId: hex(11) } }],
    ['takes out the one host no other signer can be its, once every other signer names its host', [host(7, 10), host(8)], { hosts: { hostId: hex(8) } }],
    ['leaves untied hosts while another signer has none of its own either', [host(7), host(8)], {}],
    ['leaves untied hosts when it cannot tell which one was the device\'s', [host(7, 10), host(8), host(9)], {}],
    ['of an identity without hosts takes out the signer alone', [], {}],
  ])('%s', (_name, hosts, more) => {
    expect(pulled(hosts)).toEqual({ signers: { signerId: hex(11) }, ...more });
  });
});
