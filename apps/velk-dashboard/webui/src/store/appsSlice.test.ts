import { afterEach, describe, expect, it, vi } from 'vitest';
import { Deferred, ERR, FakeLink, flush, hex, id, storeWith, type Answer } from '../test/fakeBackend';
import { describeAccess } from './appsSlice';
import type { AdminRequest } from './types';

afterEach(() => vi.restoreAllMocks());

const request = (n: number, type = 'identity', access?: unknown): AdminRequest =>
  ({ id: n, appId: id(50 + n), requestType: type, appName: `App${n}`, access });

describe('app actions against success / false / error / never', () => {
  type Row = [string, Answer, boolean];
  const table: Row[] = [
    ['success', { data: true }, true],
    ['false', { data: false }, false],
    ['error', { err: ERR }, false],
  ];

  it.each(table)('remove: %s', async (_n, answer, succeeds) => {
    const link = new FakeLink().answer('velk:app.remove', answer).answer('velk:app.list', { data: [] });
    const store = storeWith(link);
    const outcome = await store.getState().apps.remove(id(1));
    expect(outcome.ok).toBe(succeeds);
    expect(link.ops().includes('velk:app.list')).toBe(succeeds);
  });

  it.each(table)('approve: %s (refreshes whatever the answer)', async (_n, answer, succeeds) => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const link = new FakeLink().answer('velk:app.approve', answer)
      .answer('velk:app.pending', { data: [] }).answer('velk:app.list', { data: [] });
    const store = storeWith(link);
    const outcome = await store.getState().appApproval.approve(id(1));
    expect(outcome.ok).toBe(succeeds);
    expect(link.ops()).toEqual(['velk:app.approve', 'velk:app.pending', 'velk:app.list']);
  });

  it.each(table)('deny: %s', async (_n, answer, succeeds) => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const link = new FakeLink().answer('velk:app.deny', answer)
      .answer('velk:app.pending', { data: [] }).answer('velk:app.list', { data: [] });
    const outcome = await storeWith(link).getState().appApproval.deny(id(1));
    expect(outcome.ok).toBe(succeeds);
  });

  it('never: nothing is reported while the core does not answer', async () => {
    const link = new FakeLink().answer('velk:app.remove', 'never');
    let settled = false;
    void storeWith(link).getState().apps.remove(id(1)).then(() => { settled = true; });
    await flush();
    expect(settled).toBe(false);
  });

  it('setContactSettings stores the settings only on success', async () => {
    const link = new FakeLink().answer('velk:app.setContacts', { err: ERR }, { data: true });
    const store = storeWith(link);
    const settings = { mode: 'all', contacts: [] };
    expect((await store.getState().apps.setContactSettings(id(1), id(2), settings)).ok).toBe(false);
    expect(store.getState().apps.contactSettings).toEqual({});
    expect((await store.getState().apps.setContactSettings(id(1), id(2), settings)).ok).toBe(true);
    expect(store.getState().apps.contactSettings[`${hex(1)}:${hex(2)}`]).toEqual(settings);
  });

  it('appApproval.refresh says whether an app is newly pending', async () => {
    const a = { appId: id(1), name: 'A', protocols: [], admin: false };
    const b = { appId: id(2), name: 'B', protocols: [], admin: true };
    const link = new FakeLink().answer('velk:app.pending', { data: [a, b] }, { data: [b, a] }, { data: 'x' });
    const store = storeWith(link);
    expect(await store.getState().appApproval.refresh()).toEqual({ ok: true, value: true });
    expect(await store.getState().appApproval.refresh()).toEqual({ ok: true, value: false });
    expect((await store.getState().appApproval.refresh()).ok).toBe(false);
    expect(store.getState().appApproval.pending).toHaveLength(2);
  });
});

describe('admin requests', () => {
  it('a request arriving while another waits is queued; each prompt answers its own', async () => {
    const link = new FakeLink().answer('velk:app.grantIdentity', { data: true })
      .answer('velk:app.setContacts', { data: true }).answer('velk:admin.response', { data: true });
    const store = storeWith(link);
    store.getState().adminRequest.handleRequest(request(1));
    store.getState().adminRequest.handleRequest(request(2));
    expect(store.getState().adminRequest.pending?.id).toBe(1);
    // The prompt for request 2 answers request 2, whatever is shown first.
    expect((await store.getState().adminRequest.grant(2, id(9))).ok).toBe(true);
    expect(link.calls.find((c) => c.op === 'app.grantIdentity')?.args.map(String)).toEqual([hex(52), hex(9)]);
    expect(link.calls.find((c) => c.op === 'admin.response')?.args).toEqual([2, true]);
    expect(store.getState().adminRequest.queue.map((r) => r.id)).toEqual([1]);
    await store.getState().adminRequest.cancel(1);
    expect(store.getState().adminRequest.pending).toBeNull();
  });

  it('the prompt acts on its own request even when another arrives during the grant', async () => {
    const grant = new Deferred();
    const link = new FakeLink().answer('velk:app.grantIdentity', grant)
      .answer('velk:app.setContacts', { data: true }).answer('velk:admin.response', { data: true });
    const store = storeWith(link);
    store.getState().adminRequest.handleRequest(request(1, 'identity', { contacts: 'all' }));
    const granting = store.getState().adminRequest.grant(1, id(9));
    store.getState().adminRequest.handleRequest(request(2));
    grant.resolveData(true);
    expect((await granting).ok).toBe(true);
    expect(link.calls.find((c) => c.op === 'app.setContacts')?.args[2]).toEqual({ mode: 'all', contacts: [] });
    expect(link.calls.filter((c) => c.op === 'admin.response').map((c) => c.args)).toEqual([[1, true]]);
    expect(store.getState().adminRequest.pending?.id).toBe(2);
  });

  it.each<[string, Answer, Answer, Answer]>([
    ['a refused grant', { err: ERR }, { data: true }, { data: true }],
    ['a grant answered false', { data: false }, { data: true }, { data: true }],
    ['failed contact settings', { data: true }, { err: ERR }, { data: true }],
    ['a failed answer', { data: true }, { data: true }, { err: ERR }],
  ])('%s is not a success and keeps the request', async (_n, grant, settings, response) => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const link = new FakeLink().answer('velk:app.grantIdentity', grant)
      .answer('velk:app.setContacts', settings).answer('velk:admin.response', response);
    const store = storeWith(link);
    store.getState().adminRequest.handleRequest(request(1));
    const outcome = await store.getState().adminRequest.grant(1, id(9));
    expect(outcome.ok).toBe(false);
    expect(store.getState().adminRequest.pending?.id).toBe(1);
  });

  it('focus requests: missing uid refused at once, a newer one supersedes', async () => {
    const link = new FakeLink().answer('velk:admin.response', { data: true });
    const store = storeWith(link);
    store.getState().adminRequest.handleRequest(request(1, 'identity.contact'));
    await flush();
    expect(link.calls[0].args).toEqual([1, false, 'identity.contact requires { uid }']);
    expect(store.getState().adminRequest.focus).toBeNull();
    store.getState().adminRequest.handleRequest(request(2, 'identity.join', { uid: id(3).bytes }));
    store.getState().adminRequest.handleRequest(request(2, 'identity.join', { uid: id(3).bytes }));
    store.getState().adminRequest.handleRequest(request(4, 'identity.contact', { uid: hex(5) }));
    await flush();
    expect(link.calls.slice(1).map((c) => c.args)).toEqual([[2, false, 'Superseded']]);
    expect(store.getState().adminRequest.focus).toEqual({ requestId: 4, appId: id(54), appName: 'App4', kind: 'contact', uid: hex(5) });
    expect(await store.getState().adminRequest.contactDone(hex(6))).toBe(false);
    expect(await store.getState().adminRequest.contactDone(hex(5))).toBe(true);
    expect(store.getState().adminRequest.focus).toBeNull();
  });

  it('refresh queues every waiting request once', async () => {
    const link = new FakeLink().answer('velk:admin.requests', { data: [request(1), request(2), request(3)] });
    const store = storeWith(link);
    await store.getState().adminRequest.refresh();
    await store.getState().adminRequest.refresh();
    expect(store.getState().adminRequest.queue.map((r) => r.id)).toEqual([1, 2, 3]);
  });

  it('refresh drops what the core no longer keeps: an app removed, a request answered elsewhere', async () => {
    const focus = request(4, 'identity.contact', { uid: hex(5) });
    const link = new FakeLink().answer('velk:admin.requests',
      { data: [request(1), request(2), request(3), focus] }, { data: [request(2), focus] }, { data: [request(3)] });
    const store = storeWith(link);
    await store.getState().adminRequest.refresh();
    expect(store.getState().adminRequest.pending?.id).toBe(1);
    await store.getState().adminRequest.refresh();
    expect(store.getState().adminRequest.queue.map((r) => r.id)).toEqual([2]);
    expect(store.getState().adminRequest.pending?.id).toBe(2);
    expect(store.getState().adminRequest.focus?.requestId).toBe(4);
    await store.getState().adminRequest.refresh();
    expect(store.getState().adminRequest.queue.map((r) => r.id)).toEqual([3]);
    expect(store.getState().adminRequest.focus).toBeNull();
  });

  it('describeAccess gives "all" only for contacts "all"', () => {
    expect(describeAccess({ contacts: 'all' }).contactMode).toBe('all');
    expect(describeAccess({ contacts: 'allow' }).contactMode).toBe('none');
    expect(describeAccess(undefined).summary).toBe('will use this identity only — you choose which contacts to share');
  });
});
