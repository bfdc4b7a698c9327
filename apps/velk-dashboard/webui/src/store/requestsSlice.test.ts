import { afterEach, describe, expect, it, vi } from 'vitest';
import { Deferred, ERR, FakeLink, flush, hex, id, storeWith, type Answer } from '../test/fakeBackend';

afterEach(() => vi.restoreAllMocks());

const row = (hash: number, ruid: number, status = 'pending') =>
  ({ hash: id(hash), luid: id(1), ruid: id(ruid), kind: 'contact', status, name: `Peer${ruid}` });

function withRequests(...answers: Answer[]) {
  return new FakeLink().answer('request.list', ...answers).answer('velk:identity.list', { data: [] });
}

describe('contact requests', () => {
  it('keeps only pending rows; a failed list keeps the previous ones', async () => {
    const link = withRequests({ data: [row(10, 2), row(11, 3, 'accepted')] }, { err: ERR }, { data: [row(11, 3, 'declined')] });
    const store = storeWith(link);
    await store.getState().contactRequest.refresh();
    expect(store.getState().contactRequest.list.map((r) => r.name)).toEqual(['Peer2']);
    expect((await store.getState().contactRequest.refresh()).ok).toBe(false);
    expect(store.getState().contactRequest.list).toHaveLength(1);
    expect(store.getState().contactRequest.error).toBe('boom');
    await store.getState().contactRequest.refresh();
    expect(store.getState().contactRequest.list).toEqual([]);
  });

  it('decides the shown row by its hash, not the first row of the same pair', async () => {
    // Two requests from the same peer to the same identity.
    const link = withRequests({ data: [row(10, 2), row(11, 2)] }).answer('request.accept', { data: true });
    const store = storeWith(link);
    await store.getState().contactRequest.refresh();
    expect((await store.getState().contactRequest.accept(id(11))).ok).toBe(true);
    const accept = link.calls.find((c) => c.op === 'request.accept');
    expect(String(accept?.args[0])).toBe(hex(11));
    const after = link.ops().slice(link.ops().indexOf('request.accept') + 1);
    expect(after).toEqual(['request.list', 'velk:identity.list']);
  });

  it.each<[string, Answer]>([
    ['409 already decided', { err: { code: 409, msg: 'Request already decided' } }],
    ['404 no such request', { err: { code: 404, msg: 'No such request' } }],
  ])('a refused decision (%s) is reported and keeps the list', async (_n, answer) => {
    const link = withRequests({ data: [row(10, 2)] }).answer('request.decline', answer);
    const store = storeWith(link);
    await store.getState().contactRequest.refresh();
    const outcome = await store.getState().contactRequest.decline(hex(10));
    expect(outcome).toMatchObject({ ok: false, error: (answer as { err: { msg: string } }).err.msg });
    expect(store.getState().contactRequest.list).toHaveLength(1);
    expect(link.ops().filter((o) => o === 'request.list')).toHaveLength(1);
  });

  it('a hash that is no longer listed calls nothing', async () => {
    const link = withRequests({ data: [row(10, 2)] });
    const store = storeWith(link);
    await store.getState().contactRequest.refresh();
    expect((await store.getState().contactRequest.accept(id(99))).ok).toBe(false);
    expect(link.ops()).toEqual(['request.list']);
  });

  it('an older list answer arriving last does not overwrite a newer one', async () => {
    const slow = new Deferred();
    const link = withRequests(slow, { data: [row(11, 3)] });
    const store = storeWith(link);
    const first = store.getState().contactRequest.refresh();
    await store.getState().contactRequest.refresh();
    slow.resolveData([row(10, 2)]);
    await first;
    expect(store.getState().contactRequest.list.map((r) => r.name)).toEqual(['Peer3']);
  });
});

describe('nearby, introductions and transfers', () => {
  it('hides own identities from the nearby list, keeps contacts', async () => {
    const link = new FakeLink().answer('velk:nearby.list', {
      data: [{ type: 'local', name: 'me', ruid: id(1), rhid: id(7) }, { type: 'local', name: 'Bob', ruid: id(2), rhid: id(8) }],
    });
    const store = storeWith(link);
    store.setState({ contacts: [{ uid: id(1), name: 'me', privkey: true }, { uid: id(2), name: 'Bob', privkey: false }] });
    await store.getState().discovery.local.refresh();
    expect(store.getState().discovery.local.list.map((e) => e.name)).toEqual(['Bob']);
  });

  it('introduction.create failing resolves to a failure and logs it', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const link = new FakeLink();
    const outcome = await storeWith(link).getState().introduction.create(id(1), id(2), 'hi');
    expect(outcome).toMatchObject({ ok: false, error: 'No method found: introduction.create' });
    expect(error.mock.calls[0][0]).toBe('Failed to create introduction:');
  });

  it('two download events with one hash keep the second', async () => {
    const store = storeWith(new FakeLink());
    store.getState().transfer.download.event({ hash: 'h', n: 1 });
    store.getState().transfer.download.event({ hash: 'h', n: 2 });
    expect(store.getState().transfer.download.active).toEqual({ h: { hash: 'h', n: 2 } });
  });

  it('a nearby contact request reports a refusal', async () => {
    const link = new FakeLink().answer('velk:nearby.contactRequest', { err: ERR });
    const outcome = await storeWith(link).getState().discovery.local.contactRequest(id(1), { type: 'local', name: 'B', ruid: id(2), rhid: id(3) });
    expect(outcome.ok).toBe(false);
    await flush();
  });
});
