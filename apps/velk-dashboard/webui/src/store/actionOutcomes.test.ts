// Every action that changes something, against a backend that answers
// success, false, an error or never: only a success is reported as one, and
// only a success changes the state.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ERR, FakeLink, flush, hex, id, storeWith, type Answer } from '../test/fakeBackend';
import type { AppState, AppStore } from './appStore';
import type { Outcome } from './outcome';

afterEach(() => vi.restoreAllMocks());

interface Row {
  name: string;
  op: string;
  success: unknown;
  /** Background answers the action needs besides `op`. */
  others?: Record<string, unknown>;
  setup?: (store: AppStore) => void;
  run: (s: AppState) => Promise<Outcome<unknown>>;
  /** What a person sees change once the action succeeded. */
  changed: (s: AppState) => unknown;
}

const pendingRow = { hash: id(10), luid: id(1), ruid: id(2), kind: 'contact', status: 'pending', name: 'Bob' };
const withRequest = (store: AppStore) => store.setState({ contactRequest: { ...store.getState().contactRequest, list: [pendingRow as never] } });
const withAdminRequest = (store: AppStore) =>
  store.getState().adminRequest.handleRequest({ id: 3, appId: id(20), requestType: 'identity', appName: 'Notes' });
const withFocus = (store: AppStore) =>
  store.getState().adminRequest.handleRequest({ id: 4, appId: id(20), requestType: 'identity.manage', appName: 'Notes', access: { uid: id(1).bytes } });
const withWindow = (store: AppStore) =>
  store.setState({ joinMode: { ...store.getState().joinMode, activeIdentity: hex(1), code: '123456', expires: 1 } });

const ROWS: Row[] = [
  { name: 'createIdentity', op: 'identity.create', success: { uid: id(1), hash: id(1) },
    others: { 'velk:identity.list': [{ uid: id(1), name: 'Ann', privkey: true }] },
    run: (s) => s.createIdentity('Ann'), changed: (s) => s.identity?.name },
  { name: 'apps.remove', op: 'velk:app.remove', success: true, others: { 'velk:app.list': [] },
    run: (s) => s.apps.remove(id(20)), changed: () => undefined },
  { name: 'apps.setContactSettings', op: 'velk:app.setContacts', success: true,
    run: (s) => s.apps.setContactSettings(id(20), id(1), { mode: 'all', contacts: [] }),
    changed: (s) => Object.keys(s.apps.contactSettings).length || undefined },
  { name: 'appApproval.approve', op: 'velk:app.approve', success: true,
    others: { 'velk:app.pending': [], 'velk:app.list': [] }, run: (s) => s.appApproval.approve(id(20)), changed: () => undefined },
  { name: 'appApproval.deny', op: 'velk:app.deny', success: true,
    others: { 'velk:app.pending': [], 'velk:app.list': [] }, run: (s) => s.appApproval.deny(id(20)), changed: () => undefined },
  { name: 'adminRequest.grant', op: 'velk:app.grantIdentity', success: true,
    others: { 'velk:app.setContacts': true, 'velk:admin.response': true }, setup: withAdminRequest,
    run: (s) => s.adminRequest.grant(3, id(1)), changed: (s) => (s.adminRequest.pending === null ? 'answered' : undefined) },
  { name: 'adminRequest.cancel', op: 'velk:admin.response', success: true, setup: withAdminRequest,
    run: (s) => s.adminRequest.cancel(3), changed: (s) => (s.adminRequest.pending === null ? 'answered' : undefined) },
  { name: 'adminRequest.complete', op: 'velk:admin.response', success: true, setup: withFocus,
    run: (s) => s.adminRequest.complete(true), changed: (s) => (s.adminRequest.focus === null ? 'answered' : undefined) },
  { name: 'contactRequest.accept', op: 'request.accept', success: { status: 'accepted' }, setup: withRequest,
    others: { 'request.list': [], 'velk:identity.list': [] },
    run: (s) => s.contactRequest.accept(id(10)), changed: (s) => (s.contactRequest.list.length === 0 ? 'decided' : undefined) },
  { name: 'contactRequest.decline', op: 'request.decline', success: { status: 'declined' }, setup: withRequest,
    others: { 'request.list': [], 'velk:identity.list': [] },
    run: (s) => s.contactRequest.decline(id(10)), changed: (s) => (s.contactRequest.list.length === 0 ? 'decided' : undefined) },
  { name: 'joinMode.enable', op: 'joinWindow.open', success: { code: '654321', expires: 1 },
    run: (s) => s.joinMode.enable(id(1)), changed: (s) => s.joinMode.code },
  { name: 'joinMode.disable', op: 'joinWindow.close', success: true, setup: withWindow,
    run: (s) => s.joinMode.disable(id(1)), changed: (s) => (s.joinMode.code === null ? 'closed' : undefined) },
  { name: 'discovery.local.contactRequest', op: 'velk:nearby.contactRequest', success: true,
    run: (s) => s.discovery.local.contactRequest(id(1), { type: 'local', name: 'B', ruid: id(2), rhid: id(3) }), changed: () => undefined },
  { name: 'introduction.create', op: 'introduction.create', success: { hash: 'ab' }, others: { 'introduction.requests': [] },
    run: (s) => s.introduction.create(id(1), id(2), 'hi'), changed: () => undefined },
];

function link(row: Row, answer: Answer) {
  const l = new FakeLink();
  for (const [op, data] of Object.entries(row.others ?? {})) l.answer(op, { data });
  return l.answer(row.op, answer);
}

describe.each(ROWS)('$name', (row) => {
  it.each<[string, Answer, boolean]>([
    ['success', { data: row.success }, true],
    ['false', { data: false }, false],
    ['an error', { err: ERR }, false],
  ])('answered with %s', async (_kind, answer, succeeds) => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const store = storeWith(link(row, answer));
    row.setup?.(store);
    const before = row.changed(store.getState());
    const outcome = await row.run(store.getState());
    expect(outcome.ok).toBe(succeeds);
    if (!outcome.ok) {
      expect(outcome.error).not.toBe('');
      expect(row.changed(store.getState())).toEqual(before);
    } else if (row.changed(store.getState()) !== undefined) {
      expect(row.changed(store.getState())).not.toEqual(before);
    }
  });

  it('never answered: no outcome and no change', async () => {
    const store = storeWith(link(row, 'never'));
    row.setup?.(store);
    const before = row.changed(store.getState());
    let settled = false;
    void row.run(store.getState()).then(() => { settled = true; });
    await flush();
    expect(settled).toBe(false);
    expect(row.changed(store.getState())).toEqual(before);
  });
});
