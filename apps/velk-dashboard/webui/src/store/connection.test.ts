import { afterEach, describe, expect, it, vi } from 'vitest';
import { createAppStore } from './appStore';
import { Deferred, ERR, FakeLink, flush, hex, id } from '../test/fakeBackend';
import { INITIAL_HEALTH, UNPROVEN_CONTACT_TEXT } from './connection';
import { uiStore } from './uiStore';

const READY = { status: 'ready', message: 'Ready', db: 'ready', velk: 'ready', store: 'ready', webserver: 'ready' };

function backend() {
  return new FakeLink()
    .answer('velk:identity.list', { data: [] })
    .answer('velk:nearby.list', { data: [] })
    .answer('request.list', { data: [] })
    .answer('velk:identity.contact.request.sent', { data: [] })
    .answer('velk:connection.list', { data: [] })
    .answer('velk:host.get', { data: { hid: id(7) } })
    .answer('velk:admin.requests', { data: [] })
    .answer('velk:app.pending', { data: [] })
    .answer('introduction.requests', { data: [] })
    .answer('transfer.list', { data: {} });
}

/** Starts connecting and confirms the subscription; the backend is not ready yet. */
async function connecting(link = backend()) {
  const store = createAppStore({ makeLink: () => link });
  const done = store.getState().connect();
  await flush();
  link.emit('ok');
  return { store, link, done };
}

/** Connects as a backend that is up answers: the confirmation, then the ready report. */
async function connected(link = backend()) {
  const { store, done } = await connecting(link);
  link.emit('backend.health', READY);
  await done;
  return { store, link };
}

afterEach(() => vi.restoreAllMocks());

describe('connect', () => {
  it('subscribes to the signals before the first loads', async () => {
    const { link } = await connected();
    const ops = link.ops();
    expect(ops[0]).toBe('signals');
    expect(ops.slice(1, 4)).toEqual(['velk:identity.list', 'velk:nearby.list', 'request.list']);
  });

  it('picks up a join window that was open before the page loaded, with its end', async () => {
    const link = backend()
      .answer('velk:identity.list', { data: [{ uid: id(1), name: 'Ann', privkey: true, joinMode: true, joinCode: '222222', joinExpires: 4200 }] })
      .answer('joinWindow.list', { data: [{ uid: id(1), code: '222222', expires: 1_700_000_400 }] });
    const { store } = await connected(link);
    await vi.waitFor(() => expect(store.getState().joinMode).toMatchObject({ activeIdentity: hex(1), code: '222222', expires: 1_700_000_400_000 }));
  });

  it('does not load before the subscription is confirmed', async () => {
    const link = backend();
    const store = createAppStore({ makeLink: () => link });
    void store.getState().connect();
    await flush();
    expect(link.ops()).toEqual(['signals']);
  });

  it('asks for nothing but the signals until the backend reports ready', async () => {
    const { store, link, done } = await connecting();
    link.emit('backend.health', { ...READY, status: 'starting', message: 'Vault: waiting for the system keyring' });
    await flush();
    expect(link.ops()).toEqual(['signals']);
    expect(store.getState().connecting).toBe(true);
    link.emit('backend.health', READY);
    await done;
    expect(link.ops().slice(1, 4)).toEqual(['velk:identity.list', 'velk:nearby.list', 'request.list']);
    expect(store.getState().identityLoad).toEqual({ loaded: true, error: null });
  });

  it('a change signalled while the first load runs is still applied', async () => {
    const link = backend();
    const first = new Deferred();
    link.answer('velk:identity.list', first, { data: [{ uid: id(1), name: 'Ann', privkey: true }] });
    const { store, done } = await connecting(link);
    link.emit('backend.health', READY);
    await flush();
    link.emit('identity');
    await flush();
    first.resolveData([]);
    await done;
    await flush();
    expect(store.getState().identity?.name).toBe('Ann');
  });

  it('becomes ready only with a "ready" health report', async () => {
    const { store, link } = await connecting();
    expect(store.getState().health).toEqual(INITIAL_HEALTH);
    link.emit('backend.health', { ...READY, status: 'starting' });
    expect(store.getState().ready).toBe(false);
    expect(store.getState().health.status).toBe('starting');
    link.emit('backend.health', READY);
    expect(store.getState()).toMatchObject({ ready: true, connecting: false, health: READY });
  });

  it('says a health report\'s notice once, as a toast, and shows the start-up line', async () => {
    const { store, link } = await connecting();
    const before = uiStore.getState().toast.items.length;
    link.emit('backend.health', { ...READY, status: 'starting', message: 'Vault: waiting for the system keyring' });
    expect(store.getState().health.message).toBe('Vault: waiting for the system keyring');
    expect(uiStore.getState().toast.items.length).toBe(before);
    const notice = 'Keys are kept in a key file because the system keyring was refused.';
    link.emit('backend.health', { ...READY, notice });
    expect(store.getState().ready).toBe(true);
    expect(uiStore.getState().toast.items.slice(before).map((t) => [t.type, t.message])).toEqual([['info', notice]]);
  });

  it('a second connect while one runs, or once ready, sends nothing', async () => {
    const link = backend();
    const make = vi.fn(() => link);
    const store = createAppStore({ makeLink: make });
    const a = store.getState().connect();
    await store.getState().connect();
    await flush();
    link.emit('ok');
    link.emit('backend.health', READY);
    await a;
    await store.getState().connect();
    expect(make).toHaveBeenCalledTimes(1);
  });

  it('a failed link returns to waiting and reports the error', async () => {
    const link = backend();
    link.connectError = new Error('rpc_init refused');
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const store = createAppStore({ makeLink: () => link });
    const outcome = await store.getState().connect();
    expect(outcome).toEqual({ ok: false, error: 'rpc_init refused' });
    expect(store.getState()).toMatchObject({ ready: false, connecting: false });
  });

  it('a subscription error shows in the inspection status', async () => {
    const link = backend();
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const store = createAppStore({ makeLink: () => link });
    const done = store.getState().connect();
    await flush();
    link.failSignals({ code: 300, msg: 'No method found: signals' });
    await done;
    expect((window as unknown as { signalSubscriptionStatus: string }).signalSubscriptionStatus)
      .toBe('error: No method found: signals');
  });
});

describe('signal dispatch', () => {
  it.each([
    ['with the reason this device refused a contact answer', { luid: id(1).bytes, reason: 'answer not signed' },
      [['error', UNPROVEN_CONTACT_TEXT]]],
    ['from the other core', undefined, []],
  ])('contactRequest.rejected %s', async (_n, value, toasts) => {
    const { link } = await connected();
    const before = uiStore.getState().toast.items.length;
    link.emit('contactRequest.rejected', value);
    expect(uiStore.getState().toast.items.slice(before).map((t) => [t.type, t.message])).toEqual(toasts);
  });

  it.each([
    ['refused by the other core', 'contactRequest.rejected', { code: 403, msg: 'Identity known with other signers' },
      { declined: false, code: 403, msg: 'Identity known with other signers' }],
    ['declined by its owner', 'contactRequest.declined', {}, { declined: true }],
    ['answered 460 for an earlier decline', 'contactRequest.declined', { code: 460, msg: 'Declined' },
      { declined: true, code: 460, msg: 'Declined' }],
    ['whose answer this device refused', 'contactRequest.rejected', { reason: 'answer signed by a key declined on this device' },
      { declined: false, reason: 'answer signed by a key declined on this device' }],
  ])('a sent request %s is noted under its pair, and the sent list is read again', async (_n, signal, said, noted) => {
    const { store, link } = await connected();
    const reads = () => link.ops().filter((o) => o === 'velk:identity.contact.request.sent').length;
    const before = reads();
    link.emit(signal, { luid: id(1).bytes, ruid: id(2).bytes, name: 'Bob', ...said });
    expect(store.getState().sentRequest.ended).toEqual([{ luid: hex(1), ruid: hex(2), name: 'Bob', code: undefined,
      msg: undefined, reason: undefined, ...noted }]);
    await vi.waitFor(() => expect(reads()).toBe(before + 1));
  });

  it('a refusal that names no request, or a join\'s while it waits, notes no sent request', async () => {
    const { store, link } = await connected();
    link.emit('contactRequest.rejected');
    link.emit('contactRequest.rejected', { luid: id(1).bytes, reason: 'answer not signed' });
    store.setState((s) => ({ ...s, joinIdentity: { ...s.joinIdentity, status: 'waiting', tempUid: id(5) } }));
    link.emit('contactRequest.rejected', { luid: id(5).bytes, ruid: id(6).bytes, code: 403, msg: 'Invalid join code' });
    expect(store.getState().joinIdentity.status).toBe('error');
    expect(store.getState().sentRequest.ended).toEqual([]);
  });

  it('peer.online marks the remote uid and host; the own luid is not marked', async () => {
    const link = backend().answer('velk:identity.list', { data: [{ uid: id(1), name: 'Me', privkey: true }] });
    const { store } = await connected(link);
    link.emit('peer.online', { ruid: id(2).bytes, luid: id(1).bytes, rhid: id(3).bytes });
    expect(store.getState().onlineStatus).toEqual({ [hex(2)]: true });
    expect([...store.getState().peerHosts]).toEqual([hex(3)]);
    link.emit('peer.offline', { ruid: id(2).bytes, rhid: id(3).bytes });
    expect(store.getState().onlineStatus).toEqual({ [hex(2)]: false });
    expect(store.getState().peerHosts.size).toBe(0);
    link.emit('peer.online');
    expect(store.getState().onlineStatus).toEqual({ [hex(2)]: false });
  });

  it.each([
    ['nearby', 'velk:nearby.list'],
    ['connection', 'velk:connection.list'],
    ['app', 'velk:app.list'],
    ['app', 'velk:admin.requests'],
    ['admin.request', 'velk:admin.requests'],
    ['contactRequest', 'request.list'],
    ['document.changed', 'introduction.requests'],
  ])('%s refreshes through %s', async (signal, op) => {
    const { link } = await connected();
    const before = link.ops().filter((o) => o === op).length;
    link.emit(signal);
    await flush();
    expect(link.ops().filter((o) => o === op).length).toBe(before + 1);
  });

  it('an unknown signal only adds its line to the received list', async () => {
    const { store, link } = await connected();
    const state = store.getState();
    const count = link.calls.length;
    link.emit('core.connected', { x: 1 });
    await flush();
    expect(store.getState()).toBe(state);
    expect(link.calls.length).toBe(count);
    const received = (window as unknown as { receivedSignals: { message: string }[] }).receivedSignals;
    expect(received[received.length - 1].message).toBe('Signal: core.connected with data');
  });

  it('joinMode.locked refreshes identities and locks the window', async () => {
    const { store, link } = await connected();
    link.emit('joinMode.locked');
    expect(store.getState().joinMode.locked).toBe(true);
    await flush();
    expect(link.ops().filter((o) => o === 'velk:identity.list').length).toBe(2);
  });

  it('admin.request with a value queues the request', async () => {
    const { store, link } = await connected();
    link.emit('admin.request', { id: 4, appId: id(5).bytes, requestType: 'identity', appName: 'Notes' });
    expect(store.getState().adminRequest.pending?.id).toBe(4);
  });

  it('a failed first load never reads as "no identities"', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const link = backend().answer('velk:identity.list', { err: ERR });
    const { store } = await connected(link);
    expect(store.getState().identityLoad).toEqual({ loaded: false, error: 'boom' });
  });
});
