// Apps, app approval and admin requests: the owner's decisions on local apps.
import { hexOrNull, toHex, type Identifier } from '../rpc/identifier';
import { NOT_CONNECTED } from '../rpc/rpcService';
import type { AppGet, AppState, ImmerSet } from './appStore';
import { fail, failFrom, ok, refusal, type Outcome } from './outcome';
import type { AdminRequest, AppRow, ContactSettings, FocusRecord, PeerRow, PendingApp } from './types';

const notConnected = () => fail(NOT_CONNECTED.msg, NOT_CONNECTED);
const FOCUS_KINDS = new Set(['contact', 'join', 'manage']);
const PREFIX = 'identity.';

/** The contact mode a grant gives, and the sentence the prompt shows. */
export function describeAccess(access?: unknown): { contactMode: 'all' | 'none'; summary: string } {
  const all = (access as { contacts?: unknown } | null | undefined)?.contacts === 'all';
  return all
    ? { contactMode: 'all', summary: 'will use this identity and see all its contacts' }
    : { contactMode: 'none', summary: 'will use this identity only — you choose which contacts to share' };
}

const settingsKey = (wsid: Identifier, uid: Identifier) => `${toHex(wsid)}:${toHex(uid)}`;

export function createAppsSlices(set: ImmerSet, get: AppGet) {
  const respond = (args: unknown[]) => get().rpc?.velk('admin.response', args) ?? Promise.resolve([null] as const);
  const removeQueued = (id: number) => set((s) => {
    s.adminRequest.queue = s.adminRequest.queue.filter((r) => r.id !== id);
    s.adminRequest.pending = s.adminRequest.queue[0] ?? null;
  });
  const queued = (id: number) => get().adminRequest.queue.find((r) => r.id === id) ?? null;

  const slice: Pick<AppState, 'apps' | 'appApproval' | 'adminRequest'> = {
    apps: {
      list: [],
      error: null,
      peers: {},
      contactSettings: {},
      async refresh() {
        const rpc = get().rpc;
        if (!rpc) return notConnected();
        const [err, data] = await rpc.velk('app.list', []);
        if (err) {
          const outcome = failFrom(err, 'Could not list apps');
          set((s) => { s.apps.error = outcome.error; });
          return outcome;
        }
        set((s) => {
          s.apps.list = (Array.isArray(data) ? data : []) as AppRow[];
          s.apps.error = null;
        });
        return ok();
      },
      async remove(wsid) {
        const rpc = get().rpc;
        if (!rpc) return notConnected();
        const [err, data] = await rpc.velk('app.remove', [wsid]);
        if (err) return failFrom(err, 'Failed to remove app');
        if (data === false) return fail('Failed to remove app', data);
        await get().apps.refresh();
        return ok();
      },
      async refreshPeers(wsid) {
        const rpc = get().rpc;
        if (!rpc) return notConnected();
        const [err, data] = await rpc.velk('app.peers', [wsid]);
        if (err) return failFrom(err, 'Could not list the app\'s peers');
        if (data) set((s) => { s.apps.peers[toHex(wsid)] = data as PeerRow[]; });
        return ok();
      },
      async getContactSettings(wsid, uid) {
        const rpc = get().rpc;
        if (!rpc) return notConnected();
        const [err, data] = await rpc.velk('app.getContacts', [wsid, uid]);
        if (err || !data) return failFrom(err, 'Could not read the app\'s contact settings');
        set((s) => { s.apps.contactSettings[settingsKey(wsid, uid)] = data as ContactSettings; });
        return ok(data as ContactSettings);
      },
      async setContactSettings(wsid, uid, settings) {
        const rpc = get().rpc;
        if (!rpc) return notConnected();
        const [err, data] = await rpc.velk('app.setContacts', [wsid, uid, settings]);
        const refused = refusal(err, data, 'Could not save the app\'s contact settings');
        if (refused) return refused;
        set((s) => { s.apps.contactSettings[settingsKey(wsid, uid)] = settings; });
        return ok();
      },
    },

    appApproval: {
      pending: [],
      async refresh() {
        const rpc = get().rpc;
        if (!rpc) return notConnected();
        const [err, data] = await rpc.velk('app.pending', []);
        if (err) {
          console.error('Failed to list pending apps:', err);
          return failFrom(err, 'Could not list pending apps');
        }
        if (!Array.isArray(data)) return fail('Could not list pending apps', data);
        const before = new Set(get().appApproval.pending.map((p) => toHex(p.appId)));
        const rows = data as PendingApp[];
        const isNew = rows.some((p) => !before.has(toHex(p.appId)));
        set((s) => { s.appApproval.pending = rows; });
        return ok(isNew);
      },
      async approve(appId) {
        return decideApp(get, 'app.approve', appId, 'Failed to approve app:', 'Could not approve the app');
      },
      async deny(appId) {
        return decideApp(get, 'app.deny', appId, 'Failed to deny app:', 'Could not deny the app');
      },
    },

    adminRequest: {
      pending: null,
      queue: [],
      focus: null,

      async refresh() {
        const rpc = get().rpc;
        if (!rpc) return notConnected();
        const [err, data] = await rpc.velk('admin.requests', []);
        if (err) {
          console.error('Failed to list admin requests:', err);
          return failFrom(err, 'Could not list app requests');
        }
        if (!Array.isArray(data)) return fail('Could not list app requests', data);
        // The core's list is what waits: a request it no longer keeps (its
        // app removed, answered elsewhere) leaves the prompt.
        const kept = new Set((data as AdminRequest[]).map((r) => r.id));
        set((s) => {
          s.adminRequest.queue = s.adminRequest.queue.filter((r) => kept.has(r.id));
          s.adminRequest.pending = s.adminRequest.queue[0] ?? null;
          if (s.adminRequest.focus && !kept.has(s.adminRequest.focus.requestId)) s.adminRequest.focus = null;
        });
        // Every waiting request gets its own turn; known ones are skipped.
        for (const request of data as AdminRequest[]) {
          if (!queued(request.id) && get().adminRequest.focus?.requestId !== request.id) {
            get().adminRequest.handleRequest(request);
          }
        }
        return ok();
      },

      handleRequest(request) {
        const kind = request.requestType.startsWith(PREFIX) ? request.requestType.slice(PREFIX.length) : null;
        if (kind && FOCUS_KINDS.has(kind)) {
          const uid = hexOrNull((request.access as { uid?: unknown } | null | undefined)?.uid);
          if (!uid) {
            void respond([request.id, false, `${request.requestType} requires { uid }`]);
            return;
          }
          const focus = get().adminRequest.focus;
          if (focus && focus.requestId !== request.id) void respond([focus.requestId, false, 'Superseded']);
          const record: FocusRecord = { requestId: request.id, appId: request.appId, appName: request.appName, kind: kind as FocusRecord['kind'], uid };
          set((s) => { s.adminRequest.focus = record; });
          return;
        }
        // Queued, not replaced: each request waits for its own answer.
        if (queued(request.id)) return;
        set((s) => {
          s.adminRequest.queue.push(request as never);
          s.adminRequest.pending = s.adminRequest.queue[0] ?? null;
        });
      },

      // Acts on the request the prompt showed, by id; any failed step stops
      // and leaves the request waiting, so the prompt can show the error.
      async grant(requestId, uid) {
        const request = queued(requestId);
        if (!request) return fail('This request has already been answered');
        const rpc = get().rpc;
        if (!rpc) return notConnected();
        const [err, granted] = await rpc.velk('app.grantIdentity', [request.appId, uid]);
        if (err) {
          console.error('Failed to grant identity:', err);
          return failFrom(err, 'Could not grant the identity');
        }
        if (granted === false) return fail('The app could not be given this identity', granted);
        const mode = describeAccess(request.access).contactMode;
        const settings = await get().apps.setContactSettings(request.appId as Identifier, uid, { mode, contacts: [] });
        if (!settings.ok) return settings;
        const [answerErr, answered] = await rpc.velk('admin.response', [request.id, true]);
        const unanswered = refusal(answerErr, answered, 'Could not answer the app');
        if (unanswered) return unanswered;
        removeQueued(requestId);
        return ok();
      },

      async cancel(requestId, reason) {
        const request = queued(requestId);
        if (!request) return ok();
        const rpc = get().rpc;
        if (rpc) {
          const [err, data] = await rpc.velk('admin.response', [request.id, false, reason ?? 'User cancelled']);
          const refused = answerRefusal(err, data);
          if (refused) return refused;
        }
        removeQueued(requestId);
        return ok();
      },

      async complete(success, message) {
        const focus = get().adminRequest.focus;
        if (!focus) return ok();
        const rpc = get().rpc;
        if (rpc) {
          const args: unknown[] = message === undefined ? [focus.requestId, success] : [focus.requestId, success, message];
          const [err, data] = await rpc.velk('admin.response', args);
          const refused = answerRefusal(err, data);
          if (refused) return refused;
        }
        set((s) => { if (s.adminRequest.focus?.requestId === focus.requestId) s.adminRequest.focus = null; });
        return ok();
      },

      async contactDone(uid) {
        const focus = get().adminRequest.focus;
        if (!focus || focus.kind !== 'contact' || focus.uid !== uid) return false;
        return (await get().adminRequest.complete(true)).ok;
      },
    },
  };
  return slice;
}

// A request the core no longer knows (404) is gone anyway: that answer
// closes it like a success.
function answerRefusal(err: unknown, data: unknown) {
  if ((err as { code?: number } | null)?.code === 404) return null;
  return refusal(err, data, 'Could not answer the app');
}

async function decideApp(get: AppGet, op: string, appId: Identifier, logText: string, fallback: string): Promise<Outcome> {
  const rpc = get().rpc;
  if (!rpc) return notConnected();
  const [err, data] = await rpc.velk(op, [appId]);
  if (err) console.error(logText, err);
  await get().appApproval.refresh();
  await get().apps.refresh();
  if (err) return failFrom(err, fallback);
  return data === false ? fail(fallback, data) : ok();
}
