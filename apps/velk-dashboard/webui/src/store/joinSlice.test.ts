import { afterEach, describe, expect, it, vi } from 'vitest';
import { decodeFrame } from '../rpc/cbor';
import { Deferred, ERR, FakeLink, flush, hex, id, storeWith, type Answer } from '../test/fakeBackend';
import { createAppStore } from './appStore';
import { joinSecondsLeft, REJECTED_TEXT, UNPROVEN_ANSWER_TEXT } from './joinSlice';
import { loadJoinTempUids } from './joinTempUids';

afterEach(() => vi.restoreAllMocks());

describe('join window', () => {
  it.each<[string, Answer, boolean, string | null]>([
    ['success', { data: { code: '123456', expires: 4200, ttl: 600 } }, true, '123456'],
    ['an answer without code', { data: {} }, true, null],
    ['an error', { err: { code: 500, msg: 'join.enable: 403 Cannot enable join mode for a contact (no private key)' } }, false, null],
  ])('enable: %s', async (_n, answer, succeeds, code) => {
    const store = storeWith(new FakeLink().answer('joinWindow.open', answer), () => 5000);
    const outcome = await store.getState().joinMode.enable(id(1));
    expect(outcome.ok).toBe(succeeds);
    const jm = store.getState().joinMode;
    if (succeeds) {
      expect(outcome).toEqual({ ok: true, value: code });
      // The core's expires (its uptime clock) is not a time; the ttl counts from now.
      expect(jm).toMatchObject({ activeIdentity: hex(1), code, expires: code ? 605_000 : null, locked: false });
    } else {
      expect(jm.activeIdentity).toBeNull();
    }
  });

  it('disable: a refusal keeps the window; success clears it', async () => {
    const link = new FakeLink().answer('joinWindow.open', { data: { code: '111111', expires: 1 } })
      .answer('joinWindow.close', { err: ERR }, { data: true });
    const store = storeWith(link);
    await store.getState().joinMode.enable(id(1));
    expect((await store.getState().joinMode.disable(id(1))).ok).toBe(false);
    expect(store.getState().joinMode.code).toBe('111111');
    expect((await store.getState().joinMode.disable(id(1))).ok).toBe(true);
    expect(store.getState().joinMode).toMatchObject({ activeIdentity: null, code: null, expires: null });
  });

  it('never answered: enable stays pending and opens nothing', async () => {
    const store = storeWith(new FakeLink().answer('joinWindow.open', 'never'));
    let settled = false;
    void store.getState().joinMode.enable(id(1)).then(() => { settled = true; });
    await flush();
    expect(settled).toBe(false);
    expect(store.getState().joinMode.activeIdentity).toBeNull();
  });

  it.each([
    ['a window ending later', 1_700_000_090_000, 1_700_000_000_000, 90],
    ['part of a second rounds up', 1_700_000_000_001, 1_700_000_000_000, 1],
    ['an ended window', 1_700_000_000_000, 1_700_000_500_000, 0],
    ['an unknown end', null, 1_700_000_000_000, null],
  ])('seconds left: %s', (_n, expires, now, left) => {
    expect(joinSecondsLeft(expires, now)).toBe(left);
  });

  const windowRow = (code: string) => ({ uid: id(1), name: 'A', privkey: true, joinMode: true, joinCode: code, joinExpires: 4200 });

  it('syncFromIdentities takes a window opened elsewhere, or before a reload, with its end from its document', async () => {
    const link = new FakeLink().answer('joinWindow.list', { data: [
      { uid: id(1), code: '111111', expires: 1_700_000_100 },
      { uid: id(1), code: '222222', expires: 1_700_000_400 },
    ] });
    const store = storeWith(link);
    store.setState({ contacts: [{ uid: id(2), name: 'C', privkey: false, joinMode: true }, windowRow('222222')] });
    await store.getState().joinMode.syncFromIdentities();
    expect(store.getState().joinMode).toMatchObject({ activeIdentity: hex(1), code: '222222', expires: 1_700_000_400_000 });
    // The same window again asks nothing and keeps its end.
    await store.getState().joinMode.syncFromIdentities();
    expect(link.ops().filter((op) => op === 'joinWindow.list')).toHaveLength(1);
    store.setState({ contacts: [] });
    await store.getState().joinMode.syncFromIdentities();
    expect(store.getState().joinMode).toMatchObject({ activeIdentity: null, code: null, expires: null });
  });

  it.each<[string, Answer]>([
    ['no document of the window', { data: [{ uid: id(3), code: '222222', expires: 1_700_000_400 }] }],
    ['the list failing', { err: ERR }],
  ])('syncFromIdentities with %s shows the window without an end', async (_n, answer) => {
    const store = storeWith(new FakeLink().answer('joinWindow.list', answer));
    store.setState({ contacts: [windowRow('222222')] });
    await store.getState().joinMode.syncFromIdentities();
    expect(store.getState().joinMode).toMatchObject({ activeIdentity: hex(1), code: '222222', expires: null });
  });

  it('a window opened here keeps its end when the identity signal of its opening is synced', async () => {
    const list = new Deferred();
    const link = new FakeLink().answer('joinWindow.open', { data: { code: '222222', expires: 4200, ttl: 600 } }).answer('joinWindow.list', list);
    const store = storeWith(link, () => 1_000_000);
    store.setState({ contacts: [windowRow('222222')] });
    const syncing = store.getState().joinMode.syncFromIdentities();
    await store.getState().joinMode.enable(id(1));
    list.resolveData([]);
    await syncing;
    expect(store.getState().joinMode.expires).toBe(1_600_000);
  });
});

describe('joining another device', () => {
  const target = { name: 'Ann', ruid: id(8) };
  function joinLink() {
    return new FakeLink()
      .answer('velk:host.get', { data: { name: 'laptop' } })
      .answer('velk:identity.create', { data: { uid: id(5) } })
      .answer('velk:identity.list', { data: [{ uid: id(5), name: 'laptop', privkey: true, signers: [{ signerId: id(6), fingerprint: 'ABCD-EFGH' }] }] })
      .answer('velk:identity.remove', { data: true });
  }

  it('a certificate request refused with a message shows it and removes the temporary identity', async () => {
    const link = joinLink().answer('velk:identity.contact.request.send', { err: { code: 500, msg: 'peer unreachable' } });
    const store = storeWith(link);
    const outcome = await store.getState().joinIdentity.sendRequestToCert(target, new Uint8Array([1]), '123456');
    expect(outcome).toMatchObject({ ok: false, error: 'peer unreachable' });
    expect(store.getState().joinIdentity).toMatchObject({ status: 'error', tempUid: null, error: 'peer unreachable' });
    expect(link.calls.filter((c) => c.op === 'identity.remove').map((c) => String(c.args[0]))).toEqual([hex(5)]);
  });

  it('a sent request waits, carries the join meta data, and succeeds when the identity arrives', async () => {
    const link = joinLink().answer('velk:nearby.contactRequest', { data: true });
    const store = storeWith(link);
    await store.getState().joinIdentity.sendRequest({ type: 'local', name: 'Ann', ruid: id(8), rhid: id(9) }, '654321');
    expect(store.getState().joinIdentity).toMatchObject({ status: 'waiting', fingerprint: 'ABCD-EFGH' });
    expect(loadJoinTempUids()).toEqual([hex(5)]);
    const meta = link.calls.find((c) => c.op === 'nearby.contactRequest')!.args[3] as Uint8Array;
    expect(decodeFrame(meta)).toEqual({ type: 'join-identity', code: '654321' });
    store.setState({ contacts: [{ uid: id(8), name: 'Ann', privkey: false }] });
    store.getState().joinIdentity.checkCompletion();
    expect(store.getState().joinIdentity.status).toBe('waiting');
    store.setState({ contacts: [{ uid: id(8), name: 'Ann', privkey: true }] });
    store.getState().joinIdentity.checkCompletion();
    expect(store.getState().joinIdentity).toMatchObject({ status: 'success', tempUid: null, fingerprint: null });
  });

  it('a new attempt after a refusal shows no check code until its own is known', async () => {
    const link = joinLink()
      .answer('velk:nearby.contactRequest', { data: true })
      .answer('velk:identity.create', { data: { uid: id(5) } }, 'never');
    const store = storeWith(link);
    const peer = { type: 'local' as const, name: 'Ann', ruid: id(8), rhid: id(9) };
    await store.getState().joinIdentity.sendRequest(peer, '000000');
    expect(store.getState().joinIdentity.fingerprint).toBe('ABCD-EFGH');
    store.getState().joinIdentity.rejected(null);
    expect(store.getState().joinIdentity.status).toBe('error');
    await store.getState().joinIdentity.start();
    void store.getState().joinIdentity.sendRequest(peer, '123456');
    await flush();
    // The other device is asked with a new key; the old code would mislead.
    expect(store.getState().joinIdentity).toMatchObject({ status: 'requesting', fingerprint: null });
  });

  // The core drops the temporary identity itself when it takes the joined one over.
  it.each([
    ['already removed by the core', false, []],
    ['still listed', true, [hex(5)]],
  ])('on success a temporary identity %s is removed only if it is still there', async (_n, listed, removed) => {
    const link = joinLink().answer('velk:nearby.contactRequest', { data: true });
    const store = storeWith(link);
    await store.getState().joinIdentity.sendRequest({ type: 'local', name: 'Ann', ruid: id(8), rhid: id(9) }, '654321');
    const temp = { uid: id(5), name: 'laptop', privkey: true };
    store.setState({ contacts: [{ uid: id(8), name: 'Ann', privkey: true }, ...(listed ? [temp] : [])] });
    store.getState().joinIdentity.checkCompletion();
    expect(store.getState().joinIdentity.status).toBe('success');
    expect(link.calls.filter((c) => c.op === 'identity.remove').map((c) => String(c.args[0]))).toEqual(removed);
  });

  it('a failed temporary identity stops the join with an error', async () => {
    const link = joinLink().answer('velk:identity.create', { err: ERR });
    const store = storeWith(link);
    const outcome = await store.getState().joinIdentity.sendRequest({ type: 'local', name: 'Ann', ruid: id(8), rhid: id(9) }, '1');
    expect(outcome).toMatchObject({ ok: false, error: 'Failed to create temporary identity' });
    expect(link.ops()).not.toContain('velk:nearby.contactRequest');
  });

  it.each([
    ['no value', undefined, 'error', REJECTED_TEXT],
    ['a value naming the temporary identity', { luid: id(5).bytes }, 'error', REJECTED_TEXT],
    ['a value naming another identity', { luid: id(4).bytes }, 'waiting', null],
    ['the reason this device refused the answer', { luid: id(5).bytes, reason: 'answer not signed by a signer of the invitation' },
      'error', UNPROVEN_ANSWER_TEXT],
  ])('a rejection with %s', async (_n, value, status, text) => {
    const store = storeWith(joinLink().answer('velk:nearby.contactRequest', { data: true }));
    await store.getState().joinIdentity.sendRequest({ type: 'local', name: 'Ann', ruid: id(8), rhid: id(9) }, '1');
    store.getState().joinIdentity.rejected(value);
    expect(store.getState().joinIdentity.status).toBe(status);
    expect(store.getState().joinIdentity.error).toBe(text);
  });

  it('a rejection while no join waits changes nothing', () => {
    const store = storeWith(new FakeLink());
    store.getState().joinIdentity.rejected(undefined);
    expect(store.getState().joinIdentity.status).toBe('idle');
  });

  it('start removes stored temporary identities that still exist and forgets the list', async () => {
    localStorage.setItem('velk.joinTempUids', JSON.stringify([hex(5), hex(6)]));
    const link = joinLink().answer('velk:nearby.list', { data: [] });
    const store = storeWith(link);
    await store.getState().joinIdentity.start();
    expect(link.calls.filter((c) => c.op === 'identity.remove').map((c) => String(c.args[0]))).toEqual([hex(5)]);
    expect(loadJoinTempUids()).toEqual([]);
    expect(store.getState().joinIdentity.status).toBe('searching');
  });

  it('stored text that is not JSON counts as an empty list', () => {
    localStorage.setItem('velk.joinTempUids', '{nope');
    expect(loadJoinTempUids()).toEqual([]);
  });

  it('after a reload the temporary identity is cleaned before the owner\'s identity is chosen', async () => {
    localStorage.setItem('velk.joinTempUids', JSON.stringify([hex(5)]));
    const link = joinLink().answer('velk:identity.list',
      { data: [{ uid: id(5), name: 'laptop', privkey: true }] }, { data: [] });
    const store = storeWith(link);
    await store.getState().joinIdentity.cleanStale();
    await store.getState().updateIdentity();
    expect(link.ops().slice(0, 2)).toEqual(['velk:identity.list', 'velk:identity.remove']);
    expect(store.getState().identity).toBeNull();
    expect(loadJoinTempUids()).toEqual([]);
  });

  it('cancel without a link resets and calls nothing', async () => {
    const store = createAppStore();
    store.setState((s) => ({ ...s, joinIdentity: { ...s.joinIdentity, status: 'waiting' } }));
    expect((await store.getState().joinIdentity.cancel()).ok).toBe(true);
    expect(store.getState().joinIdentity.status).toBe('idle');
  });
});
