import { encode } from 'cbor2';
import { describe, expect, it } from 'vitest';
import { ERR, FakeLink, id } from '../test/fakeBackend';
import { buildInvite, encodeInvite, fromBase64Url, inviteTransports, parseInvite, toBase64Url, type InviteBuild } from './invite';

const uid = new Uint8Array(32).fill(5);
const cert = encode({ data: encode({ uid, name: 'Ann', signers: [], hosts: [{ host_id: new Uint8Array(32).fill(1), transports: ['tcp://10.0.0.1:4000', 7] }] }) });
const text = (map: Record<string, unknown>) => `VELK1:${toBase64Url(encode(map))}`;
const good = { v: 1, kind: 'contact', name: 'Ann', uid, cert };

describe('invite texts', () => {
  it('round-trips, with the fixed key order the prefixes show', () => {
    const plain = encodeInvite({ kind: 'contact', name: 'Ann', uid, cert });
    const coded = encodeInvite({ kind: 'join', name: 'Ann', uid, cert, code: '123456' });
    expect(plain.startsWith('VELK1:pWF2AWRraW5k')).toBe(true);
    expect(coded.startsWith('VELK1:pmF2AWRraW5k')).toBe(true);
    expect(encodeInvite({ kind: 'join', name: 'Ann', uid, cert, code: '' }).startsWith('VELK1:pWF2')).toBe(true);
    expect(parseInvite(coded)).toEqual({ kind: 'join', name: 'Ann', uid, cert, code: '123456' });
    expect(parseInvite(plain)?.code).toBeUndefined();
  });

  it.each([
    ['split over lines with spaces', (t: string) => `${t.slice(0, 10)}\n  ${t.slice(10, 20)} \t${t.slice(20)}`, true],
    ['with its = padding', (t: string) => `${t}${'='.repeat((4 - ((t.length - 6) % 4)) % 4)}`, true],
    ['a lower-case prefix', (t: string) => t.replace('VELK1:', 'velk1:'), false],
    ['a byte more after the map', (t: string) => `VELK1:${toBase64Url(new Uint8Array([...fromBase64Url(t.slice(6))!, 0]))}`, false],
    ['a character outside the alphabet', (t: string) => `${t}*`, false],
  ])('reads a text %s: %s', (_name, change, accepted) => {
    expect(parseInvite(change(text(good))) !== null).toBe(accepted);
  });

  it.each([
    ['v 2', { ...good, v: 2 }],
    ['kind "Join"', { ...good, kind: 'Join' }],
    ['a 31-byte uid', { ...good, uid: uid.slice(1) }],
    ['an empty cert', { ...good, cert: new Uint8Array(0) }],
  ])('refuses a map with %s', (_name, map) => {
    expect(parseInvite(text(map))).toBeNull();
  });

  it('takes a number name as unknown and drops a number code; ignores other keys', () => {
    expect(parseInvite(text({ ...good, name: 5, code: 5, extra: true }))).toEqual({ kind: 'contact', name: '(unknown)', uid, cert });
  });

  it('lists text transports of every host; bad certificates give none', () => {
    expect(inviteTransports({ cert })).toEqual(['tcp://10.0.0.1:4000']);
    expect(inviteTransports({ cert: new Uint8Array([0xff, 0x00]) })).toEqual([]);
    expect(inviteTransports({ cert: encode({ data: encode({ uid }) }) })).toEqual([]);
  });
});

describe('buildInvite', () => {
  const exported = {
    uid: id(5), name: 'Ann', signers: [{ signerId: id(9), pubkey: id(8) }],
    hosts: [{ host_id: id(1), transports: [] }, { host_id: id(2), transports: ['tcp://a'] }, { host_id: id(3), transports: ['tcp://b'] }],
  };
  const hostsOf = (built: InviteBuild | null) => {
    const parsed = parseInvite(built && 'text' in built ? built.text : '')!;
    return inviteTransports(parsed);
  };

  it.each([
    ['its own host when that one is dialable', { data: { hid: id(3) } }, ['tcp://b']],
    ['the first dialable host when its own has no transport', { data: { hid: id(1) } }, ['tcp://a']],
    ['the first dialable host when host.get fails', { err: ERR }, ['tcp://a']],
  ])('puts %s in the certificate', async (_name, host, transports) => {
    const link = new FakeLink().answer('velk:identity.export', { data: exported }).answer('velk:host.get', host as never);
    expect(hostsOf(await buildInvite(link, id(5), 'contact'))).toEqual(transports);
  });

  it('tells an identity without a dialable host from an export that failed', async () => {
    const none = new FakeLink().answer('velk:identity.export', { data: { ...exported, hosts: [exported.hosts[0]] } }).answer('velk:host.get', { data: {} });
    expect(await buildInvite(none, id(5), 'contact')).toEqual({ noAddress: true });
    expect(await buildInvite(new FakeLink().answer('velk:identity.export', { err: ERR }), id(5), 'contact')).toBeNull();
  });
});
