import { afterEach, describe, expect, it, vi } from 'vitest';
import { Identifier } from '../rpc/identifier';
import { ERR, FakeLink, flush, hex, id, storeWith, type Answer } from '../test/fakeBackend';
import { createAppStore } from './appStore';

afterEach(() => vi.restoreAllMocks());

const ann = { uid: id(1), name: 'Ann', privkey: true };
const bob = { uid: id(2), name: 'Bob', privkey: false };

describe('identity list', () => {
  it('identity is the first own row, never a contact listed before it', async () => {
    const store = storeWith(new FakeLink().answer('velk:identity.list', { data: [bob, ann] }));
    await store.getState().updateIdentity();
    const s = store.getState();
    expect(s.identity?.name).toBe('Ann');
    expect(s.contacts).toHaveLength(2);
    expect(Object.keys(s.contactMap)).toEqual([hex(2), hex(1)]);
  });

  it('a temporary identity of a join is never taken for the owner\'s', async () => {
    localStorage.setItem('velk.joinTempUids', JSON.stringify([hex(3)]));
    const temp = { uid: id(3), name: 'laptop', privkey: true };
    const store = storeWith(new FakeLink().answer('velk:identity.list', { data: [temp] }));
    await store.getState().updateIdentity();
    expect(store.getState().identity).toBeNull();
    expect(store.getState().identityLoad.loaded).toBe(true);
  });

  it('an empty list clears identity, contacts and the map', async () => {
    const link = new FakeLink().answer('velk:identity.list', { data: [ann] }, { data: [] });
    const store = storeWith(link);
    await store.getState().updateIdentity();
    await store.getState().updateIdentity();
    expect(store.getState()).toMatchObject({ identity: null, contacts: [], contactMap: {} });
  });

  it('a failed read keeps the rows and records the error', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const link = new FakeLink().answer('velk:identity.list', { data: [ann] }, { err: ERR });
    const store = storeWith(link);
    await store.getState().updateIdentity();
    const outcome = await store.getState().updateIdentity();
    expect(outcome).toEqual({ ok: false, error: 'boom', details: ERR });
    expect(store.getState().identity?.name).toBe('Ann');
    expect(store.getState().identityLoad).toEqual({ loaded: true, error: 'boom' });
  });
});

describe('createIdentity', () => {
  const created = { uid: id(1), hash: id(9) };
  it.each<[string, Answer, boolean, string | null]>([
    ['success', { data: created }, true, 'Ann'],
    ['an answer without uid', { data: false }, false, null],
    ['an error', { err: { code: 500, msg: 'identity.create: store failed' } }, false, null],
  ])('%s', async (_name, answer, succeeds, identityName) => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const link = new FakeLink().answer('identity.create', answer).answer('velk:identity.list', { data: [ann] });
    const store = storeWith(link);
    const outcome = await store.getState().createIdentity('Ann');
    expect(outcome.ok).toBe(succeeds);
    if (outcome.ok) expect(outcome.value.uid).toBeInstanceOf(Identifier);
    else expect(outcome.error).not.toBe('');
    expect(store.getState().identity?.name ?? null).toBe(identityName);
    expect(link.calls[0]).toEqual({ kind: 'request', op: 'identity.create', args: ['Ann'] });
  });

  it('never answered: stays pending and changes nothing', async () => {
    const store = storeWith(new FakeLink().answer('identity.create', 'never'));
    let settled = false;
    void store.getState().createIdentity('Ann').then(() => { settled = true; });
    await flush();
    expect(settled).toBe(false);
    expect(store.getState().identity).toBeNull();
  });

  it('an empty name or no link calls nothing', async () => {
    const link = new FakeLink();
    expect((await storeWith(link).getState().createIdentity('')).ok).toBe(false);
    expect((await createAppStore().getState().createIdentity('Ann')).ok).toBe(false);
    expect(link.calls).toHaveLength(0);
  });
});

describe('hosts and connections', () => {
  it('host.get without hid leaves localHid', async () => {
    const store = storeWith(new FakeLink().answer('velk:host.get', { data: { port: 1 } }, { data: { hid: id(4) } }));
    await store.getState().loadLocalHid();
    expect(store.getState().localHid).toBeNull();
    await store.getState().loadLocalHid();
    expect(store.getState().localHid).toBe(hex(4));
  });

  it('connection rows without rhid add no host; an error empties the list', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const link = new FakeLink().answer('velk:connection.list', { data: [{ rhid: id(5) }, { cid: 2 }] }, { err: ERR });
    const store = storeWith(link);
    await store.getState().connections.refresh();
    expect([...store.getState().connectedHosts]).toEqual([hex(5)]);
    const outcome = await store.getState().connections.refresh();
    expect(outcome.ok).toBe(false);
    expect(store.getState().connections.list).toEqual([]);
    expect(store.getState().connectedHosts.size).toBe(0);
  });

  it('backend address follows the page protocol', () => {
    const store = createAppStore();
    store.getState().backend.init();
    expect(store.getState().backend.socket).toBe(`ws://${window.location.host}`);
  });
});
